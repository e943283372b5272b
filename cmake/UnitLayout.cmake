# The configure stops when a unit compiled as the build compiles them (the
# toolchain, CMAKE_CXX_FLAGS, and the options and definitions every unit
# gets) would still see a layout that differs between units: a max_align_t
# other than mingw-w64's 8 bytes on i686 (a unit whose first headers bring
# in the compiler's <stddef.h>, as <cstdint> does), or a 4-byte off_t.
set(_kz_probe "${CMAKE_BINARY_DIR}/CMakeFiles/kz_unit_layout.cpp")
file(WRITE "${_kz_probe}" [[
#include <cstdint>
#include <cstddef>
#include <sys/types.h>
#if defined(__i386__)
static_assert(alignof(std::max_align_t) == 8,
              "max_align_t is aligned to 16 bytes: this unit did not read mingw-w64's <stddef.h> first");
#endif
static_assert(sizeof(off_t) == 8, "off_t has 4 bytes: _FILE_OFFSET_BITS=64 did not reach this unit");
int main() { return 0; }
]])
set(_kz_flags)
foreach(_o IN LISTS KZ_UNIT_OPTIONS)
    string(REGEX REPLACE "^SHELL:" "" _o "${_o}")
    separate_arguments(_o UNIX_COMMAND "${_o}")
    list(APPEND _kz_flags ${_o})
endforeach()
# the definitions every unit gets, as this folder has them
get_property(_kz_defs DIRECTORY PROPERTY COMPILE_DEFINITIONS)
foreach(_d IN LISTS _kz_defs)
    list(APPEND _kz_flags "-D${_d}")
endforeach()
try_compile(_kz_layout_ok "${CMAKE_BINARY_DIR}/CMakeFiles/kz_unit_layout"
    SOURCES "${_kz_probe}"
    COMPILE_DEFINITIONS ${_kz_flags}
    OUTPUT_VARIABLE _kz_layout_out)
if(NOT _kz_layout_ok)
    message(FATAL_ERROR "A unit compiled as this build compiles them would see a layout "
        "that differs between units (see cmake/UnitLayout.cmake):\n${_kz_layout_out}")
endif()
