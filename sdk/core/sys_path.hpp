#pragma once

#include <string>
#include <string_view>

#include "sdk/core/sys_path.h"

namespace tavo {

// The root from TAVO_SYSROOT (read once); empty when the program runs on the appliance.
const std::string &sys_root();

// An absolute appliance path placed under the system root; other paths are returned as given.
std::string sys_path(std::string_view abs_path);

}  // namespace tavo
