// One change of the account files as one file transaction: the user files, /etc/group
// and /etc/group_desc, and smb.conf, whichever the change touched. Renames and deletions
// that the user and group handles recorded reach the group member lists and the share
// access lists first, so that the lists change in the same transaction as the accounts.
#pragma once

#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"

namespace tavo::accounts {

// The set whose dump was asked for: its files are written even when it did not change.
enum class Primary { kUsers, kGroups, kShares };

// Writes the primary set and every other given set that changed (the group and share
// sets are opened here when the recorded renames need them and none is given), then
// stores the stamps of the written sets. 0 when the change is stored. -1 when it is
// not: every set that had changed is abandoned (rebuilt from the files at its next
// open), so that no part of the change reaches the files later.
int commit_change(Primary primary, TAVOUSERDB *users, TAVOGROUPDB *groups, TAVOSHAREDB *shares);

}  // namespace tavo::accounts
