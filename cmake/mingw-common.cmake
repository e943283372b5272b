# Shared part of the mingw-w64 toolchain files. MINGW_TRIPLE is set by the caller.
set(CMAKE_C_COMPILER   ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -fno-ipa-ra: GCC's interprocedural register allocation miscompiles calls
# between COMDAT copies on mingw; everything that links the engine needs it.
#
# -include stddef.h: on i686 the compiler's <stddef.h> and mingw-w64's each
# define max_align_t, the compiler's aligned to 16 bytes (for __float128) and
# mingw-w64's to 8, and a unit gets whichever its first headers happen to
# pull in first. The engine sizes its handler storage by that alignment, so
# units that include in another order disagree on the layout of the same
# classes (a session's UDP sockets, among others) and write over each
# other's members. Reading the full <stddef.h> first gives every unit
# mingw-w64's definition, which is also what malloc guarantees on Windows.
set(CMAKE_C_FLAGS_INIT   "-fno-ipa-ra -include stddef.h")
set(CMAKE_CXX_FLAGS_INIT "-fno-ipa-ra -include stddef.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine: a 64-bit prefix runs the 64-bit build with wine64
# and the 32-bit build with Wine's 32-bit part (wine32).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
