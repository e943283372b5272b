# OpenSSL for the engine: static libcrypto (SHA-1/SHA-256/SHA-512 and
# randomness) and libssl (TLS clients for https trackers and web seeds),
# from Debian's source package, built with OpenSSL's own Configure and make
# for this build's mingw target. Configure runs as a build step, so the
# build goes on in parallel with the rest; the engine's units wait only for
# the headers, the programs that link the engine for the libraries.
#
# Sets the targets OpenSSL::Crypto and OpenSSL::SSL, which the engine's
# CMakeLists.txt takes when they exist.

include(ExternalProject)

set(_ossl_src "${KZ_DEPS_DIR}/openssl")
set(_ossl_bld "${KZ_DEPS_DIR}/openssl-build")
set(_ossl_inc "${KZ_DEPS_DIR}/openssl-include")
# Debian's pic.patch makes the 32-bit assembly position-independent through
# the ELF global offset table and PLT (_GLOBAL_OFFSET_TABLE_, @PLT), which a
# COFF object cannot express: the i686 build fails in bf-586.S without
# leaving it out. Windows DLLs are relocated instead.
kz_unpack_dsc(openssl_3.0.20-1~deb12u2.dsc "${_ossl_src}" LEAVE_OUT pic.patch)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_ossl_target mingw64)
else()
    set(_ossl_target mingw)
endif()

# What the engine needs and nothing more: no programs, tests, modules,
# engines or shared libraries; no legacy provider (the engine has its own
# RC4 and Diffie-Hellman for peer encryption); none of the algorithms and
# protocols a TLS 1.2/1.3 client of today's servers does not use (DTLS,
# national and retired ciphers and digests, CMS, CMP, timestamps, SRP).
# DH stays for DHE key exchange, DES for keys in old PEM files.
# --api=1.1.1 with no-deprecated drops what was deprecated before 3.0 and
# keeps the 3.0-deprecated calls the engine and Boost.Asio make (SHA1_Init,
# SSL_CTX_set_tmp_dh and the like); the units that include the headers say
# the same with OPENSSL_API_COMPAT (below), which also takes the engine's
# start-up past the calls of before 1.1.0.
# no-autoload-config: the DLL never reads an openssl.cnf it happens to find
# on the player's machine (or through OPENSSL_CONF).
set(_ossl_options
    no-shared no-module no-dso no-engine no-legacy no-tests
    --api=1.1.1 no-deprecated no-autoload-config no-async no-comp
    no-ui-console no-ssl-trace no-dtls no-srtp no-srp no-ct no-cms no-cmp no-ts
    no-aria no-bf no-camellia no-cast no-gost no-idea no-md4 no-mdc2 no-ocb
    no-rc2 no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3
    no-sm4 no-whirlpool
    --libdir=lib)
# Optimised for size (it comes after OpenSSL's -O3, so it is the one that
# counts): with -O3, KZBT.dll went from 5.9 MB without OpenSSL to 10.1 MB,
# past the 10 MB a shipped file may have; with -Os it is 9.2 MB. Hashing,
# AES and the big-number code run in OpenSSL's assembly anyway.
list(APPEND _ossl_options -Os)
# The Windows version OpenSSL's sources test: at 0x0501 (XP) they take
# CryptGenRandom for seeding and critical sections for locks, where a
# Vista value takes BCryptGenRandom, slim reader/writer locks and InitOnce.
list(APPEND _ossl_options -D_WIN32_WINNT=0x0501)

# The build's compiler, through ccache when the build uses it.
string(JOIN " " _ossl_cc ${CMAKE_C_COMPILER_LAUNCHER} "${CMAKE_C_COMPILER}")

# make's jobs: those of the build when ./run's caller sets KZ_JOBS, else
# one a core.
file(WRITE "${KZ_DEPS_DIR}/openssl-make.sh" [[
exec make -j"${KZ_JOBS:-$(nproc)}" "$@"
]])
set(_ossl_make sh "${KZ_DEPS_DIR}/openssl-make.sh")

# The public headers in a folder of their own, as OpenSSL installs them:
# the source tree's include/ also holds its internal headers.
file(GLOB _ossl_headers "${_ossl_src}/include/openssl/*.h")
file(GLOB _ossl_generated RELATIVE "${_ossl_src}/include/openssl"
    "${_ossl_src}/include/openssl/*.h.in")
list(TRANSFORM _ossl_generated REPLACE "\\.in$" "")
list(TRANSFORM _ossl_generated PREPEND "${_ossl_bld}/include/openssl/")
file(MAKE_DIRECTORY "${_ossl_inc}/openssl")

set(_ossl_libcrypto "${_ossl_bld}/libcrypto.a")
set(_ossl_libssl "${_ossl_bld}/libssl.a")

ExternalProject_Add(openssl
    PREFIX "${KZ_DEPS_DIR}/openssl-ep"
    SOURCE_DIR "${_ossl_src}"
    BINARY_DIR "${_ossl_bld}"
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env
        "CC=${_ossl_cc}" "AR=${CMAKE_AR}" "RANLIB=${CMAKE_RANLIB}"
        "RC=${CMAKE_RC_COMPILER}"
        perl "${_ossl_src}/Configure" ${_ossl_target} ${_ossl_options}
    # OpenSSL's make does not rebuild on changed options: start afresh
    COMMAND make clean
    BUILD_COMMAND ${_ossl_make} build_libs
    BUILD_BYPRODUCTS "${_ossl_libcrypto}" "${_ossl_libssl}"
    INSTALL_COMMAND ""
    LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
# Unpacked anew (another package or patch set): configure again.
ExternalProject_Add_StepDependencies(openssl configure "${_ossl_src}.stamp")
ExternalProject_Add_Step(openssl headers
    COMMAND ${_ossl_make} build_generated
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
        ${_ossl_headers} ${_ossl_generated} "${_ossl_inc}/openssl"
    WORKING_DIRECTORY "${_ossl_bld}"
    DEPENDEES configure DEPENDERS build
    LOG ON)
ExternalProject_Add_StepTargets(openssl headers)

# What OpenSSL's Windows code calls: Winsock (BIO sockets), advapi32
# (CryptoAPI seeding, the event log), user32 (its fatal-error message box
# and service check).
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${_ossl_libcrypto}"
    INTERFACE_INCLUDE_DIRECTORIES "${_ossl_inc}"
    INTERFACE_COMPILE_DEFINITIONS "OPENSSL_API_COMPAT=0x10101000L"
    INTERFACE_LINK_LIBRARIES "ws2_32;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION "${_ossl_libssl}"
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
# Units that include the headers wait for them; whatever links the
# libraries waits for the whole build (the libraries are its byproducts).
add_dependencies(OpenSSL::Crypto openssl-headers)
add_dependencies(OpenSSL::SSL openssl-headers)
