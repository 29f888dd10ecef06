#include "updater/flash/flash_command.hpp"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "updater/shell_word.hpp"
#include "updater/updater.h"

namespace tavo::flash {

bool format_command(const char *func, CommandBuffer &cmd, const char *fmt, ...)
{
    if (!tavo::is_plain_path(gszUpdateDir)) {
        syslog(LOG_ERR, "%s: unsafe update directory [%s]", func, gszUpdateDir);
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) {
        syslog(LOG_ERR, "%s: command too long for [%s]", func, gszUpdateDir);
        return false;
    }
    return true;
}

}  // namespace tavo::flash
