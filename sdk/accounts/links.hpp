// Renames and deletions of accounts carried into the lists that name them: the member
// lists of groups and the access lists of shares. The changed lists are written in the
// same file transaction as the accounts themselves (account_commit.hpp), so that no
// list names an account under a name the account files do not have, and a new account
// never inherits the access of an old one of the same name.
#pragma once

#include <map>
#include <string>

#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/sz_hash.h"

namespace tavo::links {

// How the entries of member and access lists change. Keys are entries as the lists hold
// them, upper-cased: a user's name ("ALICE") or "@" and a group's name ("@STAFF"; user
// names hold no "@"). The value is the entry that stands for it from now on, or empty
// when the entry goes.
class ListRenames {
public:
    // The entry upper_old becomes new_entry (empty: removed). A later rename of an entry
    // that an earlier one made follows it; an entry renamed before keeps its first
    // target, since the lists never named a new account of its old name.
    void rename(const std::string &upper_old, const std::string &new_entry);
    void merge(const ListRenames &other);
    bool empty() const { return map_.empty(); }
    void clear() { map_.clear(); }
    // 1 with the changed list in out, 0 when no entry of list changes.
    int apply(const char *list, std::string &out) const;

private:
    std::map<std::string, std::string> map_;
};

// The three lists of every share; changed shares are stored. 0, or -1.
int rename_in_shares(TAVOSHAREDB *db, const ListRenames &renames);
// The members of every local group but "users" (which holds everyone without a list);
// changed groups are stored with the members that users holds. 0, or -1.
int rename_in_groups(TAVOGROUPDB *db, const ListRenames &renames, TAVOUSERDB *users);

// The renames of a rename table of the C API (upper-cased old user name -> new name).
int from_table(const SZHASH *table, ListRenames &out);

}  // namespace tavo::links
