// Ownership changes that a test running without root privileges cannot make: the
// simulator records them under the root instead (ROOT/.sim/owners), so that tests can
// check who a file was given to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace tavo::sim {

// Appends "uid gid path" for an appliance path (a path under the root, without it).
bool record_owner(const std::string &root, const std::string &app_path, uid_t uid, gid_t gid);
// The last owner recorded for the appliance path, if any.
std::optional<std::pair<uid_t, gid_t>> recorded_owner(const std::string &root, const std::string &app_path);

}  // namespace tavo::sim
