// Renames carried into the access lists of shares and the member lists of groups.
//
// A rename changes several files that cannot be replaced at one instant (the account
// files, /etc/group, smb.conf). So that every account keeps exactly its old access or
// exactly its new access at every moment, even when the process dies in between, the
// lists change in two steps: first each changed list holds its old and its new entries
// together (a renamed account exists under only one of the names at any time, so the
// extra entry names nobody), then, once the renamed accounts are written, only the new
// entries. The mirrors stay marked as not matching their files between the two steps:
// after an interruption they are rebuilt from the files, which drops the entries that
// name no account, and the next dump writes the lists clean.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/sz_hash.h"

namespace tavo::links {

// How one list changes: 1 with its new form in out, 0 unchanged, -1 on failure.
using ListChange = std::function<int(const char *list, std::string &out)>;

// The shares whose invalid users, write list or read list a change reaches.
class ShareLists {
public:
    ShareLists();
    ~ShareLists();
    ShareLists(const ShareLists &) = delete;
    ShareLists &operator=(const ShareLists &) = delete;

    // Walks every share of the open mirror. 0, or -1.
    int plan(TAVOSHAREDB *db, const ListChange &change);
    bool empty() const;
    // Step one: old and new entries; smb.conf rewritten, the mirror left unstamped.
    int write_both(TAVOSHAREDB *db);
    // Step two: the new entries only; the mirror stamped as matching smb.conf again.
    int write_new(TAVOSHAREDB *db);

private:
    struct Share;
    int write(TAVOSHAREDB *db, bool both);
    std::vector<std::unique_ptr<Share>> shares_;
};

// The groups whose member lists a user rename reaches.
class GroupMembers {
public:
    GroupMembers();
    ~GroupMembers();
    GroupMembers(const GroupMembers &) = delete;
    GroupMembers &operator=(const GroupMembers &) = delete;

    // Walks every group of the open mirror; table maps upper-cased old names to new ones.
    int plan(TAVOGROUPDB *db, const SZHASH *table);
    bool empty() const;
    // As ShareLists; users is the user set whose stored names the members are checked
    // against in step two (null: the set is opened for it).
    int write_both(TAVOGROUPDB *db);
    int write_new(TAVOGROUPDB *db, TAVOUSERDB *users);

private:
    struct Group;
    int write(TAVOGROUPDB *db, TAVOUSERDB *users, bool both);
    std::vector<std::unique_ptr<Group>> groups_;
};

// The list changes of a user rename (through the rename table) and of a group rename.
ListChange user_renames(const SZHASH *table);
ListChange group_rename(const std::string &old_name, const std::string &new_name);

}  // namespace tavo::links
