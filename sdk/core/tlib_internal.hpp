// Helpers shared by the library's own source files; not part of the C API.
#pragma once

#include <syslog.h>

#include "sdk/core/tlib_err.h"

// Every setting site records its own source file and line.
#define TLIB_ERR(code) TLIBErrSetEx((code), __FILE_NAME__, __LINE__)

// Library diagnostics start with "file:line ".
#define TLIB_LOG(pri, fmt, ...) \
    syslog((pri), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
