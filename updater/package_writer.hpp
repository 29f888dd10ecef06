// Writing the manifest of a package directory and its signature (package_sign and the
// simulator's packages).
#pragma once

#include <string>
#include <vector>

#include "updater/package_manifest.hpp"

namespace tavo::package {

// Writes dir/MANIFEST of entries and, given a private key, dir/MANIFEST.sig; without
// one an old signature is removed. Both new files are complete and synced before the
// first replaces anything, so a failure leaves the old pair (and an interrupted
// replacement leaves a pair that does not verify, never one that does by mistake).
// False with the reason in error.
bool write_manifest(const std::string &dir, const std::vector<Entry> &entries, const Seed *seed,
                    std::string &error);

}  // namespace tavo::package
