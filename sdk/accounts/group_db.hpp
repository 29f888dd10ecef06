// The group mirrors inside the library: the set, its keys, and the forms of storing and
// dumping that the cross-module changes need.
#pragma once

#include <string>

#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/db_cursor.hpp"
#include "sdk/accounts/group.h"
#include "sdk/accounts/links.hpp"
#include "sdk/accounts/user.h"
#include "sdk/core/appliance_files.hpp"

namespace tavo {
class FileTransaction;
}

struct TAVOGROUPDB {
    tavo::bdb::Set set;
    // Groups renamed or deleted since the last dump, for the share access lists.
    tavo::links::ListRenames renames;
};

namespace tavo::group {

// File order of the set.
enum Mirror { kName = 0, kId = 1, kDesc = 2 };

extern const bdb::SetLayout kGroupSet;

inline TAVOBDB *mirror(const TAVOGROUPDB *db, Mirror m) { return db->set.at(m); }

inline constexpr const char *kGroupPath = files::kGroup;
inline constexpr const char *kDescPath = files::kGroupDesc;
inline constexpr char kCurrentGidKey[] = "#CURRENT_GID";
inline constexpr int kCurrentGidKeyLen = 12;
inline constexpr char kGidIndexName[] = "_@GID__INDEX@_";

bool name_is_valid(const char *name);
// The database key of a group name: upper-cased through a 129-byte buffer, terminator
// included. False when it cannot be formed (logged).
bool upper_key(const char *name, std::string &key);
// The id mirror's key: "%06d" and its terminator.
std::string gid_key(int gid);

// The mirror's line of a system group record ("name:x:gid:members"), its members
// filtered to existing users through users (null: the user set is opened for it).
int pack_line(const struct group &grp, TAVOUSERDB *users, std::string &line);

// TAVOGroupDBSet with the user set that filters the members (a caller that is changing
// users passes its own open set, whose changes are not in the text files yet), within
// one edit of the set. A rename is recorded for the share access lists.
int store(TAVOGROUPDB *db, const char *old_key, int old_key_len, const GroupRecord &group, TAVOUSERDB *users,
          bdb::Edit &edit);
// The next group of a walk over the name mirror, into *pp (grown as needed), of a type
// in type_mask; with the local type and include_reserved 0, the reserved local groups
// but "users" are passed over. kRecord, kEnd, or kFailed (a failed step is
// ERR_GROUP_NOT_FOUND, a line that does not unpack keeps its own code).
accounts::Step next_group(accounts::Cursor &walk, PGroupRecord *pp, int type_mask, int include_reserved);
// Writes /etc/group and /etc/group_desc from the mirror into the transaction. 0 or -1.
int add_files(TAVOGROUPDB *db, FileTransaction &txn);

// The set opened for one operation under named locks.
struct Session : bdb::Session<TAVOGROUPDB> {
    explicit Session(int lock_request) : bdb::Session<TAVOGROUPDB>(kGroupSet, lock_request) {}
};

}  // namespace tavo::group
