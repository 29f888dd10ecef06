// How the preload library turns a caller's path into an appliance path.
#pragma once

#include <string>
#include <string_view>

namespace tavo::sim::preload {

// The absolute path with "//", "." and ".." resolved by text (symbolic links are not
// followed: a claimed path names a device that need not exist on disk).
std::string lexical_normal(std::string_view abs);

// The path a descriptor was opened with (from /proc/self/fd), or the working directory
// for AT_FDCWD; "" when unknown.
std::string descriptor_path(int fd);

// The appliance path ("/dev/mtd3") of path, taken relative to dirfd (or AT_FDCWD) when
// it is relative, if it lies under root; false otherwise.
bool appliance_path(int dirfd, const char *path, const std::string &root, std::string &out);

}  // namespace tavo::sim::preload
