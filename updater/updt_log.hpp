// Diagnostics of the updater, all at error priority.
#pragma once

#include <syslog.h>

// "name(line): ..." with the operation's name and the source line.
#define UPDT_ERR(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
