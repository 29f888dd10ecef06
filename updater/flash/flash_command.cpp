/*
 * Builds a flash-writer shell command through shell_command with a 256-byte limit, but only while
 * the update directory is one plain word; otherwise logs and returns an empty string.
 */
#include "updater/flash/flash_command.hpp"

#include <syslog.h>

#include "updater/updater.h"

namespace tavo::flash {

std::string flash_command(const char *func, const char *fmt, std::initializer_list<ShellArg> args)
{
    if (!is_plain_path(gszUpdateDir)) {
        syslog(LOG_ERR, "%s: unsafe update directory [%s]", func, gszUpdateDir);
        return {};
    }
    return shell_command(func, kCommandBytes, fmt, args);
}

}  // namespace tavo::flash
