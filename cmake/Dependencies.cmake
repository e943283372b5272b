# Third-party code, all of it from Debian's packages:
#   - libtorrent-rasterbar 2.0.8 (original tarball, pinned) with engine/patches
#   - google-glog, minizip and openssl source packages (with Debian's own
#     patches; cmake/OpenSSL.cmake says which one OpenSSL's build leaves out)
#   - zlib for mingw (libz-mingw-w64-dev), Boost headers (libboost-dev)
#   - GoogleTest from Debian's googletest sources in /usr/src/googletest

set(KZ_DEPS_DIR "${CMAKE_BINARY_DIR}/_deps")
file(MAKE_DIRECTORY "${KZ_DEPS_DIR}")

execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/tools/fetch-sources" "${KZ_DEPS_CACHE}"
    RESULT_VARIABLE _fetch_rc)
if(NOT _fetch_rc EQUAL 0)
    message(FATAL_ERROR "Could not obtain the Debian source packages (see above)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/deps/sources.lock")

# Unpacks a Debian source package with its Debian patches into DEST,
# once per .dsc and list of patches left out. The patches named after
# LEAVE_OUT (names as in debian/patches/series) are not applied.
function(kz_unpack_dsc dsc dest)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LEAVE_OUT")
    set(stamp "${dest}.stamp")
    file(SHA256 "${KZ_DEPS_CACHE}/${dsc}" sum)
    string(JOIN " " key ${sum} ${arg_LEAVE_OUT})
    if(EXISTS "${stamp}")
        file(READ "${stamp}" old)
        if(old STREQUAL key AND EXISTS "${dest}")
            return()
        endif()
    endif()
    file(REMOVE_RECURSE "${dest}")
    set(skip)
    if(arg_LEAVE_OUT)
        set(skip --skip-patches)
    endif()
    execute_process(
        COMMAND dpkg-source --no-check ${skip} -x "${KZ_DEPS_CACHE}/${dsc}" "${dest}"
        OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-source could not unpack ${dsc}")
    endif()
    if(arg_LEAVE_OUT)
        # the series by hand: one patch a line, '#' starts a comment
        file(STRINGS "${dest}/debian/patches/series" lines)
        set(left_out)
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "#.*" "" line "${line}")
            string(STRIP "${line}" line)
            if(NOT line)
                continue()
            endif()
            separate_arguments(words UNIX_COMMAND "${line}")
            list(POP_FRONT words patch)
            if(patch IN_LIST arg_LEAVE_OUT)
                list(APPEND left_out "${patch}")
                continue()
            endif()
            if(NOT words)
                set(words -p1)
            endif()
            execute_process(
                COMMAND patch ${words} --batch --forward --quiet
                    -i "debian/patches/${patch}"
                WORKING_DIRECTORY "${dest}" RESULT_VARIABLE rc)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR "${dsc}: Debian's ${patch} does not apply")
            endif()
        endforeach()
        foreach(patch IN LISTS arg_LEAVE_OUT)
            if(NOT patch IN_LIST left_out)
                message(FATAL_ERROR "${dsc}: no patch ${patch} in its series")
            endif()
        endforeach()
    endif()
    file(WRITE "${stamp}" "${key}")
endfunction()

# ---- Boost: a folder that exposes boost/ and nothing else of /usr/include
set(KZ_BOOST_INCLUDE "${KZ_DEPS_DIR}/boost-include")
if(NOT EXISTS "/usr/include/boost/version.hpp")
    message(FATAL_ERROR "Boost headers missing: install libboost-dev")
endif()
file(MAKE_DIRECTORY "${KZ_BOOST_INCLUDE}")
file(CREATE_LINK /usr/include/boost "${KZ_BOOST_INCLUDE}/boost" SYMBOLIC)
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(Boost_INCLUDE_DIR "${KZ_BOOST_INCLUDE}" CACHE PATH "" FORCE)

# ---- zlib for mingw (static)
set(ZLIB_INCLUDE_DIR "/usr/${MINGW_TRIPLE}/include" CACHE PATH "" FORCE)
set(ZLIB_LIBRARY "/usr/${MINGW_TRIPLE}/lib/libz.a" CACHE FILEPATH "" FORCE)
find_package(ZLIB REQUIRED)

# ---- The engine
include(cmake/EngineSource.cmake)
kz_prepare_engine_source(KZ_ENGINE_SOURCE)

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(build_tests OFF CACHE BOOL "" FORCE)
set(build_examples OFF CACHE BOOL "" FORCE)
set(build_tools OFF CACHE BOOL "" FORCE)
set(python-bindings OFF CACHE BOOL "" FORCE)
set(encryption ON CACHE BOOL "" FORCE)
set(gnutls OFF CACHE BOOL "" FORCE)
# The engine takes OpenSSL from the targets OpenSSL::SSL and OpenSSL::Crypto
# of our own build (cmake/OpenSSL.cmake) for hashing, randomness and TLS;
# its own RC4 / Diffie-Hellman stay for peer encryption. Its lookups are
# switched off, so that no library of the host (OpenSSL, GnuTLS, libgcrypt)
# is ever picked up.
include(cmake/OpenSSL.cmake)
set(CMAKE_DISABLE_FIND_PACKAGE_OpenSSL ON)
set(CMAKE_DISABLE_FIND_PACKAGE_GnuTLS ON)
set(CMAKE_DISABLE_FIND_PACKAGE_LibGcrypt ON)
add_subdirectory("${KZ_ENGINE_SOURCE}" "${KZ_DEPS_DIR}/libtorrent-build" EXCLUDE_FROM_ALL SYSTEM)

# ---- minizip
kz_unpack_dsc(minizip_1.1-8+deb12u1.dsc "${KZ_DEPS_DIR}/minizip")
set(_mz "${KZ_DEPS_DIR}/minizip")
add_library(minizip STATIC
    ${_mz}/ioapi.c ${_mz}/unzip.c ${_mz}/zip.c ${_mz}/iowin32.c ${_mz}/mztools.c)
target_include_directories(minizip SYSTEM PUBLIC ${_mz})
target_link_libraries(minizip PUBLIC ZLIB::ZLIB)

# ---- glog
kz_unpack_dsc(google-glog_0.6.0-2.dsc "${KZ_DEPS_DIR}/glog")
set(WITH_GFLAGS OFF CACHE BOOL "" FORCE)
set(WITH_GTEST OFF CACHE BOOL "" FORCE)
set(WITH_UNWIND OFF CACHE BOOL "" FORCE)
set(WITH_PKGCONFIG OFF CACHE BOOL "" FORCE)
set(BUILD_TESTING OFF CACHE BOOL "" FORCE)
add_subdirectory("${KZ_DEPS_DIR}/glog" "${KZ_DEPS_DIR}/glog-build" EXCLUDE_FROM_ALL SYSTEM)

# ---- GoogleTest
if(KZ_BUILD_TESTS)
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest sources missing: install googletest")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${KZ_DEPS_DIR}/googletest-build" EXCLUDE_FROM_ALL SYSTEM)
endif()
