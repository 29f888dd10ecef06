// The migration's view of the accounts: lines of the system root's /etc/passwd and
// /etc/group read and inserted as text.
#pragma once

#include "sdk/core/appliance_files.hpp"

namespace tavo::migration {

using tavo::files::kGroup;
using tavo::files::kPasswd;
using tavo::files::kShadow;
constexpr long kUserCreated = 1024;  // ids above it were made by users of the appliance

// The id of the named account of a passwd- or group-form file (abs_path is an appliance
// path): 1 with *id set (-1 when the id field is not a number), 0 when there is none,
// -1 when the file cannot be read.
int account_id(const char *abs_path, const char *name, long *id);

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
