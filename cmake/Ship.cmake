# kz_ship_binary(TARGET)
#
# For every file that goes out to players (KZBT.dll, kz_seeder.exe, the
# downloader): after the link, the file's debug information moves into
# symbols/TARGET_FILE.debug of the build tree and the file itself is
# stripped, keeping only a .gnu_debuglink section that names the debug file
# and holds its CRC-32. A minidump of the shipped file is then read with the
# kept debug file:
# tools/symbolize-minidump --symbols build/<arch>/bin --symbols build/<arch>/symbols DUMP.dmp
#
# The debug files are kept out of the folder of the files they belong to:
# Wine's dbghelp follows a debug link to a file beside the module (or in its
# .debug folder) and reads it whole, hundreds of MB, whenever the fault guard
# writes a minidump. Keep the .debug files of every build that goes out; a
# dump can only be read with the debug file of the very build that wrote it.
# Test programs keep their debug information inside.
set(KZ_SYMBOLS_DIR "${CMAKE_BINARY_DIR}/symbols")

function(kz_ship_binary target)
    if(NOT CMAKE_OBJCOPY)
        message(FATAL_ERROR "kz_ship_binary(${target}): the toolchain has no objcopy")
    endif()
    set(file "$<TARGET_FILE:${target}>")
    set(debug "${KZ_SYMBOLS_DIR}/$<TARGET_FILE_NAME:${target}>.debug")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${KZ_SYMBOLS_DIR}"
        # a debug file an earlier build left beside the file
        COMMAND "${CMAKE_COMMAND}" -E rm -f "${file}.debug"
        COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${file}" "${debug}"
        COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug}" "${file}"
        COMMENT "Shipping ${target} without its debug information (kept in symbols/)"
        VERBATIM)
    set_property(GLOBAL APPEND PROPERTY KZ_SHIPPED_TARGETS ${target})
endfunction()
