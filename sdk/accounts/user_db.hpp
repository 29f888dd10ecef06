// The user mirrors inside the library: the set, its keys and its text lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/links.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/user.h"
#include "sdk/core/appliance_files.hpp"

namespace tavo {
class FileTransaction;
}

struct TAVOUSERDB {
    tavo::bdb::Set set;
    // Users renamed or deleted since the last dump, for the member and access lists.
    tavo::links::ListRenames renames;
};

namespace tavo::user {

// File order of the set.
enum Mirror { kName = 0, kUid = 1, kSmb = 2, kMisc = 3, kShadow = 4 };

extern const bdb::SetLayout kUserSet;

inline TAVOBDB *mirror(const bdb::Set &set, Mirror m) { return set.at(m); }
inline TAVOBDB *mirror(const TAVOUSERDB *db, Mirror m) { return db->set.at(m); }

// Appliance paths of the text files.
inline constexpr const char *kPasswdPath = files::kPasswd;
inline constexpr const char *kShadowPath = files::kShadow;
inline constexpr const char *kMiscPath = files::kUserConf;
inline constexpr const char *kSmbPath = files::kSmbPasswd;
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

// Whether guest support is on (key "guestsupport" of /etc.defaults/tavoinfo.conf, read
// once per process); the guest has uid 1025.
bool guest_support();
// Users up to this uid are built in.
inline int last_builtin_uid() { return guest_support() ? 1025 : 1024; }

// TAVOUserDBSet within one edit of the set: everything is checked and formed before
// edit.begin() and the first write. A rename is recorded for the lists.
int store(TAVOUSERDB *db, const char *old_upper, const TAVOUSER &user, bdb::Edit &edit);
// Writes the four user files from the mirrors into the transaction. 0 or -1.
int add_files(TAVOUSERDB *db, FileTransaction &txn);

// A batch of changes to the user set: apply(i, edit) stores entry i, true when it did.
// An entry that fails before its edit began is refused; one that fails after it has the
// set abandoned and opened again (rebuilt from the files), and the batch runs again
// without it (restart() runs before each pass), so every entry is stored whole or not
// at all. failed[i] holds each refused entry's error. 0, or -1 when the set could not
// be opened again (then nothing of the batch is in it).
int run_batch(TAVOUSERDB *db, int count, std::vector<accounts::SavedError> &failed,
              const std::function<bool(int i, bdb::Edit &edit)> &apply, const std::function<void()> &restart);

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
