// The migration's view of the accounts: lines of the system root's /etc/passwd and
// /etc/group read and inserted as text (their line forms: sdk/accounts/account_lines.hpp).
#pragma once

#include "sdk/core/appliance_files.hpp"

namespace tavo::migration {

using tavo::files::kGroup;
using tavo::files::kPasswd;
using tavo::files::kShadow;
constexpr long kUserCreated = 1024;  // ids above it were made by users of the appliance

// The uid of the named user of /etc/passwd, or the gid of the named group of /etc/group:
// 1 with *id set (-1 when the field is not a number), 0 when there is none, -1 when the
// file cannot be read.
int user_id(const char *name, long *id);
int group_id(const char *name, long *id);

// Inserts line at the top of the appliance file: what the insertion returned.
int insert_line(const char *abs_path, const char *line);

// A system account of the new build and its lines.
struct ServiceUser {
    const char *name, *passwd, *shadow;
};
// Inserts what is missing of a system user: its /etc/passwd line, and its /etc/shadow
// line unless /etc/passwd holds a user-made account of that name. Each file is looked
// at by itself, so a run that stopped between the two finishes the second. Null, or
// the appliance path of the file whose line could not be inserted.
const char *add_service_user(const ServiceUser &user);

}  // namespace tavo::migration
