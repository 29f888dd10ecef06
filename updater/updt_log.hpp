// Diagnostics of the updater, all at error priority.
#pragma once

#include <syslog.h>

// "name(line): ..." with the operation's name and the source line.
#define UPDT_ERR(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "file:line(name) ..." with the source file, the line and the name of the operation op.
#define UPDT_TRACE_IN(op, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, __FILE_NAME__, __LINE__, (op)__VA_OPT__(, ) __VA_ARGS__)
#define UPDT_TRACE(fmt, ...) UPDT_TRACE_IN(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
