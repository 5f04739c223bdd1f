#pragma once

// cpp-httplib, the way the tests and benchmarks must include it.
//
// Debian's cpp-httplib is a compiled library whose header changes the
// members of its classes (Client, ClientImpl, Server, ...) with these three
// macros, which its pkg-config flags carry. A file compiled without them
// sees other layouts of the same inline classes than the library and than
// the files compiled with them in the same program: an object built by one
// is freed by the other, and a plain Client::Delete ends in "double free or
// corruption". So a file that lacks the flags does not compile: link the
// target to tlw_test_support (which passes cpp-httplib's flags on) or to
// the library's pkg-config target. The build refuses a direct
// #include <httplib.h> under tests/ and bench/ (cmake/httplib_includes.cmake).
#if !defined(CPPHTTPLIB_OPENSSL_SUPPORT) || !defined(CPPHTTPLIB_ZLIB_SUPPORT) || \
    !defined(CPPHTTPLIB_BROTLI_SUPPORT)
#error "cpp-httplib needs the macros of its pkg-config flags (CPPHTTPLIB_OPENSSL_SUPPORT, CPPHTTPLIB_ZLIB_SUPPORT, CPPHTTPLIB_BROTLI_SUPPORT): link this target to tlw_test_support or PkgConfig cpp-httplib"
#endif

#include <httplib.h>
