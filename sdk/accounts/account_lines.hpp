// The lines of the account files, one type each: which field is where, how a line is
// read and how it is written. Every reader and writer of these files goes through here.
//
//   /etc/passwd          name:x:uid:gid:description:home:shell   (':' of the description escaped)
//   /etc/shadow          name:hash:last change:min:max:warn:inactive:expire:
//   smbpasswd            name:uid:LM hash:NT hash:[flags]:LCT-hex time:
//   /etc/tavouser.conf   name:privilege:mail
//   /etc/group           name:x:gid:member,member,...
//   /etc/group_desc      name:description (the rest of the line)
//
// /etc/tavouser.conf and /etc/group start with an index line "#$<index name>$<id>$".
//
// parse() never fails: it keeps the fields the line has (missing ones empty) and their
// count, and each type says what form its readers need. The fields are views into the
// parsed line, or into the caller's strings when a line is formed: either must outlive
// them. A line that has exactly its fields comes back byte for byte from format().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::accounts {

// The name that keys a line of any of the files: the text before its first ':';
// nullopt for a line without one.
std::optional<std::string_view> line_name(std::string_view line);

// A decimal field as the account readers take it: empty is otherwise, else the number
// its leading digits make (as atoi: 0 when there are none).
int field_number(std::string_view field, int otherwise);

struct PasswdLine {
    static constexpr size_t kFields = 7;
    std::string_view name, password, uid, gid, description, home, shell;
    size_t fields = kFields;

    static PasswdLine parse(std::string_view line);
    std::string format() const;
    bool complete() const { return fields == kFields; }
    bool has_uid() const { return fields >= 3; }
    // The line reaches its gid: what the user mirror keeps.
    bool has_ids() const { return fields >= 4; }
};

struct ShadowLine {
    static constexpr size_t kFields = 9;
    std::string_view name, hash, last_change, min_age, max_age, warn, inactive, expire, reserved;
    size_t fields = kFields;

    static ShadowLine parse(std::string_view line);
    std::string format() const;
    bool complete() const { return fields == kFields; }
    bool has_last_change() const { return fields >= 3; }
};

struct SmbLine {
    static constexpr size_t kFields = 7;
    std::string_view name, uid, lm_hash, nt_hash, flags, last_change, reserved;
    size_t fields = kFields;

    static SmbLine parse(std::string_view line);
    std::string format() const;
    bool complete() const { return fields == kFields; }
};

struct PrivilegeLine {
    static constexpr size_t kFields = 3;
    std::string_view name, privilege, mail;
    size_t fields = kFields;

    static PrivilegeLine parse(std::string_view line);
    std::string format() const;
    // Name and privilege: what the readers need (the mail may be missing).
    bool has_privilege() const { return fields >= 2; }
};

struct GroupLine {
    static constexpr size_t kFields = 4;
    std::string_view name, password, gid, members;
    size_t fields = kFields;

    static GroupLine parse(std::string_view line);
    std::string format() const;
    bool complete() const { return fields == kFields; }
    bool has_gid() const { return fields >= 3; }
    // The members between the commas (empty entries kept); none for an empty field.
    std::vector<std::string_view> member_list() const;
    static std::string join_members(const std::vector<std::string_view> &names);
};

// The description is the rest of the line: it may hold ':'.
struct GroupDescLine {
    std::string_view name, description;
    bool has_description = true;  // false: a line without ':'

    static GroupDescLine parse(std::string_view line);
    std::string format() const;
};

// The index line of /etc/tavouser.conf ("_@UID__INDEX@_") and /etc/group
// ("_@GID__INDEX@_"): the last id the library handed out.
struct IndexLine {
    static std::string marker(const char *index_name);
    static std::string format(const char *index_name, long id);
    // Whether the line holds the marker at all.
    static bool holds(std::string_view line, const char *index_name);
    // The number after the marker when a '$' ends it; nullopt otherwise.
    static std::optional<long> value(std::string_view line, const char *index_name);
};

// The heading line that follows the index line of /etc/tavouser.conf.
inline constexpr char kPrivilegeHeading[] = "# record user misc, format \"user_name:user_privilege:user_mail\"";

}  // namespace tavo::accounts
