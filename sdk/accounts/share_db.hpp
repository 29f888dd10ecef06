// The share mirror inside the library: the set, its keys, and the forms of reading and
// dumping that the cross-module changes need.
#pragma once

#include <string>

#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/db_cursor.hpp"
#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/appliance_files.hpp"

namespace tavo {
class FileTransaction;
}

struct TAVOSHAREDB {
    tavo::bdb::Set set;
};

namespace tavo::share {

extern const bdb::SetLayout kShareSet;

inline TAVOBDB *mirror(const TAVOSHAREDB *db) { return db->set.at(0); }

inline constexpr const char *kSmbConfPath = files::kSmbConf;
// How many sections of smb.conf the last build could not mirror (4-byte integer): a
// dump would drop them from the file, so none is made while there are any.
inline constexpr char kUnmirroredKey[] = "#TAVO@UNMIRRORED";
inline constexpr int kUnmirroredKeyLen = 16;

// Sections of smb.conf that are no shares: kept as their lines, never a share's name
// (compared ignoring case).
inline constexpr const char *kReservedSections[] = {"global", "homes", "home", "printers"};

bool name_is_valid(const char *name);
int kind_of(const char *name);
// The database key of a share name: upper-cased through a 492-byte buffer, terminator
// included. False when it cannot be formed (logged).
bool upper_key(const char *name, std::string &key);

// TAVOShareDBSet on the mirror file; with edit, edit->begin() comes right before the
// first write.
int store(TAVOBDB *db, const char *old_name, const ShareRecord &share, bdb::Edit *edit = nullptr);

// The next share of a walk over the mirror, unpacked into *pp (grown as needed):
// kRecord, kEnd, or kFailed.
accounts::Step next_share(accounts::Cursor &walk, PShareRecord *pp);

// ShareAllocFromConf with the group and user sets already open.
PShareRecord alloc_from_conf(const char *name, const SZHASH *keys, TAVOGROUPDB *groups, TAVOUSERDB *users);
// Fills a new mirror from smb.conf.
int build(bdb::Set &set);
// Writes smb.conf from the mirror into the transaction. 0, or -1 (ERR_BAD_FORMAT while
// the file has sections that the mirror could not hold).
int add_files(TAVOSHAREDB *db, FileTransaction &txn);

// The set opened for one operation under named locks.
struct Session : bdb::Session<TAVOSHAREDB> {
    explicit Session(int lock_request) : bdb::Session<TAVOSHAREDB>(kShareSet, lock_request) {}
};

}  // namespace tavo::share
