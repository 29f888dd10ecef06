// The user mirrors inside the library: the set, its keys and its text lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/user.h"

struct TAVOUSERDB {
    tavo::bdb::Set set;
};

namespace tavo::user {

// File order of the set.
enum Mirror { kName = 0, kUid = 1, kSmb = 2, kMisc = 3, kShadow = 4 };

extern const bdb::SetLayout kUserSet;

inline TAVOBDB *mirror(const bdb::Set &set, Mirror m) { return set.at(m); }
inline TAVOBDB *mirror(const TAVOUSERDB *db, Mirror m) { return db->set.at(m); }

// Appliance paths of the text files.
inline constexpr char kPasswdPath[] = "/etc/passwd";
inline constexpr char kShadowPath[] = "/etc/shadow";
inline constexpr char kMiscPath[] = "/etc/tavouser.conf";
inline constexpr char kSmbPath[] = "/usr/tavo/etc/private/smbpasswd";
inline constexpr char kHomesPath[] = "/var/services/homes";
inline constexpr char kCurrentUidKey[] = "#CURRENT_UID";
inline constexpr int kCurrentUidKeyLen = 12;
inline constexpr char kUidIndexName[] = "_@UID__INDEX@_";

// The database key of a name: upper-cased (a 492-byte buffer, as every program of the
// appliance forms it), its terminator included in the key. False when the name cannot
// be upper-cased (logged).
bool upper_key(const char *name, std::string &key);
// The uid mirror's key: "%06d" and its terminator.
std::string uid_key(int uid);

// A text record of a mirror (the stored line, without the terminator): nullopt when
// absent (ERR_NOT_FOUND) or unreadable.
std::optional<std::string> get_text(TAVOBDB *db, const std::string &key);
int set_text(TAVOBDB *db, const std::string &key, const std::string &text);

// The fields of a line split at every ':'; they point into the line, which must outlive
// them (a temporary string is refused).
std::vector<std::string_view> split_fields(std::string_view line);
std::vector<std::string_view> split_fields(std::string &&line) = delete;

// Whether guest support is on (key "guestsupport" of /etc.defaults/tavoinfo.conf, read
// once per process); the guest has uid 1025.
bool guest_support();
// Users up to this uid are built in.
inline int last_builtin_uid() { return guest_support() ? 1025 : 1024; }

// Deletes one user from all five mirrors (its uid record only, others of the same uid
// stay). 0, or -1.
int delete_user(TAVOUSERDB *db, const std::string &upper, int uid);

// Whether the appliance is a member of a Windows domain and runs samba (the domain
// query: "security" of smb.conf's global section, "runsamba" of tavoinfo.conf).
bool domain_member();

// The valid-list filter over names already split: the stored names of the users that
// exist (with a group set, also "@" and the stored name of each group that exists),
// once each, joined by ',' into the caller's growing buffer. 0, or -1.
int valid_list(const std::vector<const char *> &names, char **pbuf, int *psize, TAVOGROUPDB *groups,
               TAVOUSERDB *users);

// The set opened for one operation under named locks.
struct Session : bdb::Session<TAVOUSERDB> {
    explicit Session(int lock_request) : bdb::Session<TAVOUSERDB>(kUserSet, lock_request) {}
};

}  // namespace tavo::user
