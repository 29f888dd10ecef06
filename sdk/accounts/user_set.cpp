// Adding, changing and renaming users, one or a batch, and what follows a change.
#include <sys/file.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/accounts/user_links.hpp"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/proc_exec.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/backup.h"

namespace {

using namespace tavo::user;
using tavo::accounts::field_number;
using tavo::accounts::Found;
using tavo::accounts::lookup_text;
using tavo::accounts::OpenReport;
using tavo::accounts::PasswdLine;

// Exclusive and not waiting, over the passwd, group and samba locks together, since a rename
// reaches group member and share access lists.
constexpr int kWriteLock = TLIB_LOCK_PW | TLIB_LOCK_GR | TLIB_LOCK_SMB | LOCK_EX | LOCK_NB;
// The same number TAVOUserSetPasswd sends after its changes.
constexpr int kCfgdSignal = 47;

// A change of an existing user ("UserSetUpdate"). updated holds the old names changed
// so far in this batch.
bool update_user(TAVOUSERDB *db, const char *old_name, const TAVOUSER &given, std::set<std::string> &updated,
                 tavo::bdb::Edit &edit, Change &out)
{
    // A copy, so home, gid and uid can be filled in without touching the caller's record.
    TAVOUSER u = given;
    if (!TAVOUserNameIsValid(u.szName)) {
        TLIB_LOG(LOG_NOTICE, "pUser->szName[%s] is BAD.", u.szName ? u.szName : "");
        TLIB_ERR(ERR_BAD_USER_NAME);
        return false;
    }
    std::string okey, nkey;
    if (!upper_key(old_name, okey) || !upper_key(u.szName, nkey))
        return false;
    // The name as stored, read back whole.
    std::string old_line, other;
    const Found old_found = lookup_text(mirror(db, kName), okey, old_line);
    // The new name is looked up only when the keys differ, so a new name with the same key as the
    // old one is no clash with itself.
    const Found new_found = okey != nkey ? lookup_text(mirror(db, kName), nkey, other) : Found::kAbsent;
    if (old_found == Found::kFailed || new_found == Found::kFailed)
        return false;
    if (new_found == Found::kYes) {
        TLIB_LOG(LOG_NOTICE, "pUser->szName[%s] is EXIST.", u.szName);
        TLIB_ERR(ERR_USER_EXISTS);
        return false;
    }
    if (old_found == Found::kAbsent) {
        TLIB_LOG(LOG_NOTICE, "szOldName=[%s] is NOT EXIST.", old_name);
        TLIB_ERR(ERR_USER_NOT_FOUND);
        return false;
    }
    // updated holds old keys stored in this batch, so a second entry naming the same stored user
    // is refused with ERR_BAD_PARAMETERS.
    if (updated.count(okey)) {
        TLIB_LOG(LOG_NOTICE, "Duplicated key:[%s]", okey.c_str());
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return false;
    }
    // The home is always the homes path plus the new name, whatever the caller gave; home must
    // outlive store, as u points into it.
    const std::string home = std::string(kHomesPath) + "/" + u.szName;
    u.szHomeDir = const_cast<char *>(home.c_str());
    if (u.gid == -1)
        u.gid = TAVO_GID_USERS;
    const PasswdLine stored = PasswdLine::parse(old_line);
    // uid -1 keeps the stored uid; gid -1 above became TAVO_GID_USERS.
    if (u.uid == -1)
        u.uid = field_number(stored.uid, -1);
    if (store(db, okey.c_str(), u, edit) != 0)
        return false;
    updated.insert(okey);
    // old_name is the name as the passwd line stores it, so renamed() compares stored text with
    // the new name exactly; a change only of case counts as a rename.
    out = Change{std::string(stored.name), u.szName, &given, u.uid, u.gid};
    return true;
}

// A new user ("UserSetNew").
bool add_user(TAVOUSERDB *db, const TAVOUSER &given, tavo::bdb::Edit &edit, Change &out)
{
    TAVOUSER u = given;
    if (!TAVOUserNameIsValid(u.szName)) {
        TLIB_ERR(ERR_BAD_USER_NAME);
        return false;
    }
    if (u.gid == -1)
        u.gid = TAVO_GID_USERS;
    // Only an allocated uid advances the stored current-uid value, and only after store succeeded;
    // a caller's uid leaves it as it was.
    const bool allocate = u.uid == -1;
    if (allocate && (u.uid = TAVOUserGetFreeUid(db)) < 0)
        return false;
    if (store(db, nullptr, u, edit) != 0)
        return false;
    if (allocate && tavo::bdb::set_int(mirror(db, kUid), kCurrentUidKey, kCurrentUidKeyLen, u.uid) != 0) {
        TLIB_ERR(ERR_DB_WRITE_FAILED);
        return false;
    }
    // The empty old name makes created() true for this change.
    out = Change{"", u.szName, &given, u.uid, u.gid};
    return true;
}

// Runs after the files are committed, so each failure here is only logged and the call still
// succeeds.
void after_store(const std::vector<Change> &done)
{
    for (const Change &c : done) {
        if (!strcasecmp(c.new_name.c_str(), "guest"))
            set_guest_afpd(*c.user);
        if (NetBackupIsRsyncUser(c.new_name.c_str()) || NetBackupIsRsyncUser(c.old_name.c_str())) {
            // A service user's links need the caller's password text; without one the error is set
            // and logged and no link changes.
            if (!c.user->szPasswd) {
                TLIB_ERR(ERR_BAD_PARAMETERS);
                TLIB_LOG(LOG_ERR, "NetBackupAuthUserSet [%s] failed. tavoerr=0x%04X", c.new_name.c_str(), TLIBErrGet());
            } else if (service_user_links(c) != 0) {
                TLIB_LOG(LOG_ERR, "NetBackupAuthUserSet [%s] failed. tavoerr=0x%04X", c.new_name.c_str(), TLIBErrGet());
            }
        }
    }
    update_home_folders(done);
    bool renamed = false;
    for (const Change &c : done)
        renamed = renamed || c.renamed();
    // The chroot list is read only when some change renamed a user.
    if (renamed && ftp_chroot_rename(done) != 0)
        TLIB_LOG(LOG_ERR, "FTP chroot list not renamed. tavoerr=0x%04X", TLIBErrGet());
}

int set_list(const char *const *old_names, const TAVOUSER *const *users, int count)
{
    Session session(kWriteLock);
    if (!session.ok())
        return -1;
    TAVOUSERDB *db = session.db();
    // The lists that renames reach are opened before the user mirrors change: their
    // builds read the users as the files hold them.
    tavo::accounts::SetHandle<TAVOGROUPDB> groups;
    tavo::accounts::SetHandle<TAVOSHAREDB> shares;
    // Opened once, and only when some entry is an update (old name and record both given); a batch
    // of only new users commits with null lists.
    for (int i = 0; old_names && i < count; ++i) {
        if (old_names[i] && users[i]) {
            groups = tavo::accounts::open_live<TAVOGROUPDB>(tavo::group::kGroupSet, OpenReport::kOpenFailed);
            shares = tavo::accounts::open_live<TAVOSHAREDB>(tavo::share::kShareSet, OpenReport::kOpenFailed);
            if (!groups || !shares) {
                TLIB_LOG(LOG_ERR, "the member and access lists cannot be opened. tavoerr=0x%04X", TLIBErrGet());
                return -1;
            }
            break;
        }
    }
    std::vector<Change> done;
    std::set<std::string> updated;
    std::vector<tavo::accounts::SavedError> failed;
    const int applied = run_batch(
        db, count, failed,
        [&](int i, tavo::bdb::Edit &edit) {
            // A null record counts as a success.
            if (!users[i])
                return true;
            const char *old_name = old_names ? old_names[i] : nullptr;
            Change change{};
            if (old_name ? update_user(db, old_name, *users[i], updated, edit, change)
                         : add_user(db, *users[i], edit, change)) {
                done.push_back(change);
                return true;
            }
            if (old_name)
                TLIB_LOG(LOG_NOTICE, "UserSetUpdate() failed. tavoerr=0x%04X", TLIBErrGet());
            else
                TLIB_LOG(LOG_NOTICE, "UserSetNew() failed. tavoerr=0x%04X", TLIBErrGet());
            return false;
        },
        [&] {
            // The second callback empties done and updated, the state the first one builds.
            done.clear();
            updated.clear();
        });
    if (applied != 0)
        return -1;
    // The scheduler is told before the commit, and only when support_download is yes; a failure is
    // only logged.
    if (TLIBFileCheckKeyValue(tavo::sys_path(tavo::files::kInfoDefaults).c_str(), "support_download", "yes", 0) ==
            1 &&
        download_service_notify() != 0)
        syslog(LOG_ERR, "%s (%d)Failed to signal scheduled.", __FILE_NAME__, __LINE__);
    // The user files, and the member and access lists that renames reach: one transaction.
    if (!done.empty() &&
        tavo::accounts::commit_change(tavo::accounts::Primary::kUsers, db, groups.get(), shares.get()) != 0) {
        // A failed commit returns before after_store, so no home folder, guest or link changes
        // follow it.
        TLIB_LOG(LOG_ERR, "TAVOUserDBDump failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    after_store(done);
    // finish_stored after a commit, plain finish when nothing was stored.
    if (!done.empty())
        session.finish_stored();
    else if (session.finish() != 0)
        return -1;
    // A batch in which an entry failed says so, with the first failure's code; the
    // entries that succeeded are stored.
    for (const tavo::accounts::SavedError &e : failed) {
        if (e.code) {
            e.restore();
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// old_names may be null, making every entry a new user; users must be given and count positive.
int TAVOUserSetList(const char *const *old_names, const TAVOUSER *const *users, int count)
{
    if (!users || count <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int rc = tlib_guarded([&] { return set_list(old_names, users, count); });
    // The daemon's signal sets codes of its own: the call's failure is what it says.
    tavo::accounts::SavedError failure;
    if (rc != 0)
        failure.save();
    TLIBCfgdSignal(kCfgdSignal);
    failure.restore();
    return rc;
}

// A batch of one: a null old_name adds the user, otherwise the stored user of that name is changed
// or renamed.
int TAVOUserSet(const char *old_name, const TAVOUSER *user)
{
    const char *const olds[] = {old_name};
    const TAVOUSER *const users[] = {user};
    return TAVOUserSetList(old_name ? olds : nullptr, users, 1);
}

}  // extern "C"
