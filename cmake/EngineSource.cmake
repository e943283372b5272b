# The engine's source tree in the build folder: the pinned original tarball,
# unpacked afresh and patched by engine/patches/series, then synced into
# place so that only files whose content changed get a new time stamp (a
# changed patch recompiles what it touches, not the whole engine).

set(KZ_ENGINE_TARBALL "libtorrent-rasterbar_2.0.8.orig.tar.xz")

function(kz_prepare_engine_source out_var)
    set(patch_dir "${CMAKE_SOURCE_DIR}/engine/patches")
    set(src "${KZ_DEPS_DIR}/libtorrent")
    set(stage "${KZ_DEPS_DIR}/libtorrent-stage")
    set(stamp "${KZ_DEPS_DIR}/libtorrent.stamp")

    # The patch series: one file name a line, '#' starts a comment.
    set(patches)
    file(STRINGS "${patch_dir}/series" lines)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "#.*" "" line "${line}")
        string(STRIP "${line}" line)
        if(line)
            list(APPEND patches "${patch_dir}/${line}")
        endif()
    endforeach()
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY
        CMAKE_CONFIGURE_DEPENDS "${patch_dir}/series" ${patches})

    file(SHA256 "${KZ_DEPS_CACHE}/${KZ_ENGINE_TARBALL}" key)
    foreach(p IN LISTS patches)
        file(SHA256 "${p}" s)
        string(APPEND key ";${s}")
    endforeach()

    if(EXISTS "${stamp}" AND EXISTS "${src}/CMakeLists.txt")
        file(READ "${stamp}" old)
        if(old STREQUAL key)
            set(${out_var} "${src}" PARENT_SCOPE)
            return()
        endif()
    endif()

    message(STATUS "Unpacking and patching the engine source")
    file(REMOVE_RECURSE "${stage}")
    file(MAKE_DIRECTORY "${stage}")
    file(ARCHIVE_EXTRACT INPUT "${KZ_DEPS_CACHE}/${KZ_ENGINE_TARBALL}"
        DESTINATION "${stage}")
    file(GLOB top LIST_DIRECTORIES true "${stage}/*")
    list(LENGTH top n)
    if(NOT n EQUAL 1)
        message(FATAL_ERROR "Unexpected layout of ${KZ_ENGINE_TARBALL}")
    endif()
    foreach(p IN LISTS patches)
        execute_process(
            COMMAND patch -p1 --batch --forward --no-backup-if-mismatch -i "${p}"
            WORKING_DIRECTORY "${top}"
            OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "Engine patch ${p} does not apply:\n${out}")
        endif()
    endforeach()

    # Sync the staged tree into place.
    file(GLOB_RECURSE staged LIST_DIRECTORIES true RELATIVE "${top}" "${top}/*")
    file(GLOB_RECURSE present RELATIVE "${src}" "${src}/*")
    foreach(f IN LISTS staged)
        if(IS_DIRECTORY "${top}/${f}")
            file(MAKE_DIRECTORY "${src}/${f}")
        else()
            get_filename_component(d "${src}/${f}" DIRECTORY)
            file(MAKE_DIRECTORY "${d}")
            file(COPY_FILE "${top}/${f}" "${src}/${f}" ONLY_IF_DIFFERENT)
        endif()
    endforeach()
    if(present)
        list(REMOVE_ITEM present ${staged})
        foreach(f IN LISTS present)
            file(REMOVE "${src}/${f}")
        endforeach()
    endif()
    file(REMOVE_RECURSE "${stage}")
    file(WRITE "${stamp}" "${key}")
    set(${out_var} "${src}" PARENT_SCOPE)
endfunction()
