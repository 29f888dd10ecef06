// The simulator's signed packages: a manifest of the package files signed with the
// simulator's test key, whose public half every new appliance trusts.
#pragma once

#include <string>

namespace tavo::sim::tool {

enum class Manifest { none, unsigned_only, signed_by_test_key };

// Replaces the manifest (and signature) of the package in dir by one of the package
// files it now holds; none removes both. False after a message on stderr.
bool seal_package(const std::string &dir, Manifest kind);

}  // namespace tavo::sim::tool
