// Helpers shared by the library's own source files; not part of the C API.
#pragma once

#include <syslog.h>

#include <new>

#include "sdk/core/tlib_err.h"

// Every setting site records its own source file and line.
#define TLIB_ERR(code) TLIBErrSetEx((code), __FILE_NAME__, __LINE__)

// Library diagnostics start with "file:line ".
#define TLIB_LOG(pri, fmt, ...) \
    syslog((pri), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The C API lets no exception out: running out of memory fails the call with
// ERR_OUT_OF_MEMORY and the caller's failure value.
template <typename F>
auto tlib_guarded(F &&f, decltype(f()) failed = -1) -> decltype(f())
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return failed;
    }
}
