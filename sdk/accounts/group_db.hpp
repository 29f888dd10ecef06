// The group mirrors inside the library: the set, its keys, and the forms of storing and
// dumping that the cross-module changes need.
#pragma once

#include <string>

#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/group.h"
#include "sdk/accounts/user.h"

struct TAVOGROUPDB {
    tavo::bdb::Set set;
};

namespace tavo::group {

// File order of the set.
enum Mirror { kName = 0, kId = 1, kDesc = 2 };

extern const bdb::SetLayout kGroupSet;

inline TAVOBDB *mirror(const TAVOGROUPDB *db, Mirror m) { return db->set.at(m); }

inline constexpr char kGroupPath[] = "/etc/group";
inline constexpr char kDescPath[] = "/etc/group_desc";
inline constexpr char kCurrentGidKey[] = "#CURRENT_GID";
inline constexpr int kCurrentGidKeyLen = 12;
inline constexpr char kGidIndexName[] = "_@GID__INDEX@_";

bool name_is_valid(const char *name);
// The database key of a group name: upper-cased through a 129-byte buffer, terminator
// included. False when it cannot be formed (logged).
bool upper_key(const char *name, std::string &key);
// The id mirror's key: "%06d" and its terminator.
std::string gid_key(int gid);

// How the members of a stored group are checked.
enum class Members {
    kExisting,  // only existing users, by their stored names
    kAsGiven,   // as the record holds them (a rename's list of old and new names)
};

// The mirror's line of a system group record ("name:x:gid:members"), its members
// filtered to existing users through users (null: the user set is opened for it).
int pack_line(const struct group &grp, TAVOUSERDB *users, Members members, std::string &line);

// TAVOGroupDBSet with the user set that filters the members: a caller that is changing
// users passes its own open set, whose changes are not in the text files yet.
int store(TAVOGROUPDB *db, const char *old_key, int old_key_len, const GroupRecord &group, TAVOUSERDB *users,
          Members members = Members::kExisting);
// TAVOGroupDBDump; with keep_stamps false the mirror stays marked as not matching the
// files, so that a change interrupted after this dump is rebuilt from the files.
int dump(TAVOGROUPDB *db, bool keep_stamps);

// The set opened for one operation under named locks.
struct Session : bdb::Session<TAVOGROUPDB> {
    explicit Session(int lock_request) : bdb::Session<TAVOGROUPDB>(kGroupSet, lock_request) {}
};

}  // namespace tavo::group
