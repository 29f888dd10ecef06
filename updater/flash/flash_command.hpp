// Shell commands of the flash writer, formatted into the fixed buffer they run from.
#pragma once

namespace tavo::flash {

using CommandBuffer = char[256];

// Formats a command into cmd. A command cut short by the buffer, or an update directory
// that the shell would read as more than one word, would act on another path: refused,
// with a log line that names the operation func.
__attribute__((format(printf, 3, 4))) bool format_command(const char *func, CommandBuffer &cmd, const char *fmt,
                                                           ...);

}  // namespace tavo::flash
