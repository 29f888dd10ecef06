// The migration's view of the accounts: lines of the system root's /etc/passwd and
// /etc/group read and inserted as text.
#pragma once

namespace tavo::migration {

constexpr char kPasswd[] = "/etc/passwd";
constexpr char kShadow[] = "/etc/shadow";
constexpr char kGroup[] = "/etc/group";

// The id of the named account of a passwd- or group-form file (abs_path is an appliance
// path): 1 with *id set (-1 when the id field is not a number), 0 when there is none,
// -1 when the file cannot be read.
int account_id(const char *abs_path, const char *name, long *id);

// Inserts line at the top of the appliance file: what the insertion returned.
int insert_line(const char *abs_path, const char *line);

}  // namespace tavo::migration
