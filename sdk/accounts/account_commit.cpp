#include "sdk/accounts/account_commit.hpp"

#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/links.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/file_transaction.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::accounts {

namespace {

bool open_primary(Primary primary, TAVOUSERDB *users, TAVOGROUPDB *groups, TAVOSHAREDB *shares)
{
    switch (primary) {
    case Primary::kUsers: return users && !users->set.empty();
    case Primary::kGroups: return groups && !groups->set.empty();
    case Primary::kShares: return shares && !shares->set.empty();
    }
    return false;
}

}  // namespace

int commit_change(Primary primary, TAVOUSERDB *users, TAVOGROUPDB *groups, TAVOSHAREDB *shares)
{
    // A handle abandoned by a failed edit has no open set: nothing of it may be written.
    if (!open_primary(primary, users, groups, shares)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    SetHandle<TAVOGROUPDB> own_groups;
    SetHandle<TAVOSHAREDB> own_shares;
    FileTransaction txn;
    const bool users_written = users && (primary == Primary::kUsers || users->set.changed());
    bool groups_written = false, shares_written = false;
    const int rc = tlib_guarded([&] {
        links::ListRenames renames;
        if (users && !users->renames.empty()) {
            if (!groups) {
                own_groups = open_live<TAVOGROUPDB>(group::kGroupSet, OpenReport::kOpenFailed);
                if (!(groups = own_groups.get()))
                    return -1;
            }
            if (links::rename_in_groups(groups, users->renames, users) != 0)
                return -1;
            renames.merge(users->renames);
        }
        if (groups && !groups->renames.empty())
            renames.merge(groups->renames);
        if (!renames.empty()) {
            if (!shares) {
                own_shares = open_live<TAVOSHAREDB>(share::kShareSet, OpenReport::kOpenFailed);
                if (!(shares = own_shares.get()))
                    return -1;
            }
            if (links::rename_in_shares(shares, renames) != 0)
                return -1;
        }
        groups_written = groups && (primary == Primary::kGroups || groups->set.changed());
        shares_written = shares && (primary == Primary::kShares || shares->set.changed());
        if ((users_written && user::add_files(users, txn) != 0) ||
            (groups_written && group::add_files(groups, txn) != 0) ||
            (shares_written && share::add_files(shares, txn) != 0))
            return -1;
        return txn.commit();
    });
    if (users)
        users->renames.clear();
    if (groups)
        groups->renames.clear();
    if (rc != 0) {
        // Changed sets differ from the files, and after a commit that stopped past its
        // commit point so do the files from every set: none may be used any more.
        const bool past = txn.past_commit_point();
        if (users && (users->set.changed() || (past && users_written)))
            users->set.abandon();
        if (groups && (groups->set.changed() || (past && groups_written)))
            groups->set.abandon();
        if (shares && (shares->set.changed() || (past && shares_written)))
            shares->set.abandon();
        return -1;
    }
    // The change is stored. The stamps that say the sets match the text files reach the
    // disk after the records (bdb::store_stamps): a set whose records or stamps cannot be
    // written stays marked stale, and the next open rebuilds it from the new files.
    const auto stamp = [](const bdb::SetLayout &layout, bdb::Set &set) {
        if (bdb::store_stamps(layout, set) != 0)
            TLIB_LOG(LOG_ERR, "%s: stamps not stored, rebuilt at the next open. tavoerr=0x%04X", layout.base,
                     TLIBErrGet());
    };
    if (users_written)
        stamp(user::kUserSet, users->set);
    if (groups_written)
        stamp(group::kGroupSet, groups->set);
    if (shares_written)
        stamp(share::kShareSet, shares->set);
    return 0;
}

}  // namespace tavo::accounts
