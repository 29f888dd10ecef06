// Helpers shared by the RAID source files.
#pragma once

namespace tavo {

// N of a "/dev/mdN" path. Under a system root the caller passes the resolved
// node, so the root is taken off before the appliance path is read.
bool md_number_from_path(const char *path, int *number);

}  // namespace tavo
