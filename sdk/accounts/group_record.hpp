// The one-block group record inside the library, for the modules that read groups.
#pragma once

#include <string_view>
#include <vector>

#include "sdk/accounts/group.h"

namespace tavo::group {

// The record of name, gid and members ("nobody" and empty entries left out), laid out
// in *pp (grown as needed; what the allocation left on failure). 0, or -1.
int build_record(PGroupRecord *pp, std::string_view name, int gid, const std::vector<std::string_view> &members);
// The record of a mirror line ("name:x:gid:members"): 0, or -1 (ERR_BAD_FORMAT,
// ERR_BAD_GROUP_NAME, or the record's allocation).
int unpack(std::string_view line, PGroupRecord *pp);

}  // namespace tavo::group
