# kz_ship_binary(TARGET)
#
# For every file that goes out to players (KZBT.dll, kz_seeder.exe, the
# downloader): after the link, the file's debug information moves into
# TARGET_FILE.debug beside it and the file itself is stripped, keeping only
# a .gnu_debuglink section that names the debug file and holds its CRC-32.
# A minidump of the shipped file is then read with the kept debug file:
# tools/symbolize-minidump --symbols build/<arch>/bin DUMP.dmp
#
# Keep the .debug files of every build that goes out, with the files they
# belong to; a dump can only be read with the debug file of the very build
# that wrote it. Test programs keep their debug information inside.
function(kz_ship_binary target)
    if(NOT CMAKE_OBJCOPY)
        message(FATAL_ERROR "kz_ship_binary(${target}): the toolchain has no objcopy")
    endif()
    set(file "$<TARGET_FILE:${target}>")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${file}" "${file}.debug"
        COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${file}.debug" "${file}"
        COMMENT "Shipping ${target} without its debug information (kept in its .debug file)"
        VERBATIM)
    set_property(GLOBAL APPEND PROPERTY KZ_SHIPPED_TARGETS ${target})
endfunction()
