// Shell commands of the flash writer: formatted as every command of the updater is,
// within the buffer they ran from on the appliance.
#pragma once

#include <initializer_list>
#include <string>

#include "updater/shell_command.hpp"

namespace tavo::flash {

constexpr size_t kCommandBytes = 256;

// The command, or "" (logged with the operation func) when it would be cut off or when
// the update directory, which these commands act on, is more than one plain word.
std::string flash_command(const char *func, const char *fmt, std::initializer_list<ShellArg> args);

}  // namespace tavo::flash
