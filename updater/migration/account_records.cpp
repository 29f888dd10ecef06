// The account steps that go through the user and group modules: the FTP accounts with
// copies of the user-created accounts whose names they take, and the per-user
// privilege file.
#include <crypt.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/group.h"
#include "sdk/accounts/user.h"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/kv_keys.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_hash.hpp"
#include "sdk/core/tlib_err.h"
#include "updater/migration/account_access.hpp"
#include "updater/migration/service_accounts.h"

using namespace tavo::migration;

namespace {

struct Free {
    void operator()(void *p) const { free(p); }
};
using UserPtr = std::unique_ptr<TAVOUSER, Free>;
using GroupPtr = std::unique_ptr<GroupRecord, Free>;

bool same_members(const GroupRecord &a, const GroupRecord &b)
{
    size_t i = 0;
    for (; a.ppszMember[i] && b.ppszMember[i]; ++i)
        if (strcmp(a.ppszMember[i], b.ppszMember[i]) != 0)
            return false;
    return !a.ppszMember[i] && !b.ppszMember[i];
}

// A user-created group "ftp" is copied to the first free "ftp<n>", members and all; a
// user-created "ftp<n>" with the same members is the copy of an earlier run.
int copy_conflict_group()
{
    GroupRecord *raw = nullptr;
    if (TAVOGroupGet("ftp", &raw) < 0 || !raw) {
        syslog(LOG_ERR, "%s (%d) Failed to TAVOGroupGet() group [ftp].", __func__, __LINE__);
        return -1;
    }
    GroupPtr ftp(raw);
    for (int i = 1; i <= 63; ++i) {
        char name[8];
        snprintf(name, sizeof name, "ftp%d", i);
        long gid;
        const int found = group_id(name, &gid);
        if (found < 0)
            return -1;
        if (found == 1) {
            GroupRecord *other = nullptr;
            if (gid > kUserCreated && TAVOGroupGet(name, &other) >= 0 && other) {
                const GroupPtr held(other);
                if (same_members(*ftp, *held))
                    return 0;
            }
            continue;
        }
        ftp->szName = name;
        // Without its copy the group stays as it is, and the step fails.
        if (TAVOGroupSet(nullptr, ftp.get()) < 0) {
            syslog(LOG_ERR, "%s (%d) Group [ftp] made by a user is kept: its copy [%s] could not be made. "
                   "tavoerr=[0x%04X]", __func__, __LINE__, name, TLIBErrGet());
            return -1;
        }
        return 0;
    }
    syslog(LOG_ERR, "%s (%d) Group [ftp] made by a user is kept: no free name for its copy.", __func__, __LINE__);
    return -1;
}

// The password a copy is made with until it gets the old account's hashes: known only
// to who can read those hashes, and proof that an account is an unfinished copy. At
// most the characters the NT hash takes.
std::string interim_password(const TAVOUSER &old, const char *lm, const char *nt)
{
    return (std::string(old.szPasswd) + lm + nt).substr(0, 127);
}

// What the user-created account of a copy's name is to the account it would copy.
enum class CopyState { Other, Unfinished, Finished };

CopyState copy_state(const char *name, const TAVOUSER &old, const char *lm, const char *nt)
{
    TAVOUSER *raw = nullptr;
    if (TAVOUserGet(name, &raw) < 0 || !raw)
        return CopyState::Other;
    const UserPtr user(raw);
    if (user->uid <= kUserCreated || strcmp(user->szDescription, old.szDescription) != 0 ||
        user->expireDay != old.expireDay || !*user->szPasswd)
        return CopyState::Other;
    if (strcmp(user->szPasswd, old.szPasswd) == 0) {
        char copy_lm[33] = "", copy_nt[33] = "";
        const bool same = TAVOUserGetSmbPasswd(name, copy_lm, sizeof copy_lm, copy_nt, sizeof copy_nt) == 0 &&
                          strcmp(copy_lm, lm) == 0 && strcmp(copy_nt, nt) == 0;
        return same ? CopyState::Finished : CopyState::Other;
    }
    // Added by an earlier run that stopped before it gave the copy the old hashes.
    const std::string interim = interim_password(old, lm, nt);
    const char *hashed = crypt(interim.c_str(), user->szPasswd);
    return hashed && strcmp(hashed, user->szPasswd) == 0 ? CopyState::Unfinished : CopyState::Other;
}

}  // namespace

extern "C" int CopyConflictUser(const char *name)
{
    long uid;
    const int found = user_id(name, &uid);
    if (found <= 0 || uid <= kUserCreated)
        return found < 0 ? -1 : 0;
    TAVOUSER *raw = nullptr;
    if (TAVOUserGet(name, &raw) < 0 || !raw) {
        syslog(LOG_ERR, "%s (%d) Failed to TAVOUserGet() user [%s].", __func__, __LINE__, name);
        return -1;
    }
    const UserPtr old(raw);
    char lm[33] = "", nt[33] = "";
    if (TAVOUserGetSmbPasswd(name, lm, sizeof lm, nt, sizeof nt) < 0) {
        syslog(LOG_ERR, "%s (%d) Failed to TAVOUserGetSmbPasswd() user [%s].", __func__, __LINE__, name);
        return -1;
    }
    // The first name that is free or holds an unfinished copy; a finished copy means
    // there is nothing left to do.
    char copy[64] = "";
    bool unfinished = false;
    for (int i = 1; i <= 127 && !*copy; ++i) {
        char candidate[64];
        if (snprintf(candidate, sizeof candidate, "%s%d", name, i) >= static_cast<int>(sizeof candidate))
            break;
        long other;
        const int taken = user_id(candidate, &other);
        if (taken < 0)
            return -1;
        const CopyState state = taken == 0 ? CopyState::Other : copy_state(candidate, *old, lm, nt);
        if (state == CopyState::Finished)
            return 0;
        unfinished = state == CopyState::Unfinished;
        if (taken == 0 || unfinished)
            strcpy(copy, candidate);
    }
    if (!*copy) {
        syslog(LOG_ERR, "%s (%d) User [%s] made by a user is kept: no free name for its copy.", __func__, __LINE__,
               name);
        return -1;
    }
    if (!unfinished) {
        std::string password = interim_password(*old, lm, nt);
        char empty[] = "";
        TAVOUSER user = {};
        user.szName = copy;
        user.szPasswd = password.data();
        user.uid = -1;
        user.gid = TAVO_GID_USERS;
        user.szDescription = old->szDescription;
        user.szHomeDir = empty;
        user.szShell = empty;
        user.expireDay = old->expireDay;
        user.szMail = empty;
        user.type = TAVO_USER_LOCAL;
        // Without its copy the account stays as it is, and the step fails.
        if (TAVOUserSet(nullptr, &user) != 0) {
            syslog(LOG_ERR, "%s (%d) User [%s] made by a user is kept: its copy [%s] could not be made. "
                   "tavoerr=[0x%04X]", __func__, __LINE__, name, copy, TLIBErrGet());
            return -1;
        }
    }
    TAVOUSER user = {};
    user.szName = copy;
    const TAVOUSER *const users[] = {&user};
    const char *const hashes[] = {old->szPasswd}, *const lms[] = {lm}, *const nts[] = {nt};
    if (TAVOUserSetPasswd(users, hashes, lms, nts, 1) < 0) {
        syslog(LOG_ERR, "%s (%d) Failed to TAVOUserSetPasswd() user [%s].", __func__, __LINE__, copy);
        return -1;
    }
    return 0;
}

extern "C" int AddFTPAccounts(void)
{
    long id;
    int found = group_id("ftp", &id);
    if (found < 0 || (found == 1 && id > kUserCreated && copy_conflict_group() < 0))
        return -1;
    if (CopyConflictUser("ftp") < 0 || CopyConflictUser("anonymous") < 0)
        return -1;
    static const ServiceUser users[] = {
        {"anonymous", "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin", "anonymous:*:10933:0:99999:7:::"},
        {"ftp", "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin", "ftp:*:10933:0:99999:7:::"},
    };
    bool ok = (found = group_id("ftp", &id)) == 1 ||
              (found == 0 && insert_line(kGroup, "ftp:x:21:nobody,ftp,nobody") > 0);
    for (const ServiceUser &u : users)
        ok = ok && !add_service_user(u);
    if (!ok)
        syslog(LOG_ERR, "%s (%d) Failed to TLIBFileAddLine in to /etc/shadow.", __func__, __LINE__);
    return ok ? 0 : -1;
}

extern "C" int CreateUserConf(void)
{
    char enabled[4] = "";
    if (TLIBFileGetKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), "download_enabled", enabled, sizeof enabled,
                            0) < 0)
        syslog(LOG_ERR, "%s:%d TLIBFileGetKeyValue failed. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__, TLIBErrGet());
    const std::string level = strcmp(enabled, "yes") == 0 ? "11" : "3";

    // The mail addresses are read once for all users.
    std::unique_ptr<SZHASH, tavo::SzHashFree> mail(TLIBSzHashAlloc(1024));
    if (!mail) {
        syslog(LOG_ERR, "%s:%d TLIBSzHashAlloc failed. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__, TLIBErrGet());
        return -1;
    }
    const std::string mail_file = tavo::sys_path("/etc/mail");
    if (access(mail_file.c_str(), F_OK) == 0) {
        PSZHASH raw = mail.release();
        const int got = TLIBFileGetKeys(mail_file.c_str(), nullptr, &raw, "=");
        mail.reset(raw);
        if (got < 0) {
            syslog(LOG_ERR, "%s:%d TLIBFileGetKeyValue failed. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__,
                   TLIBErrGet());
            TLIBSzHashClear(mail.get());
        }
    }

    // Old builds have no privilege file, and the user mirrors are built from it too: an
    // empty one stands in until the new one replaces it.
    const std::string conf = tavo::sys_path(tavo::files::kUserConf);
    if (access(conf.c_str(), F_OK) != 0 && tavo::create_file(conf.c_str(), [](FILE *) { return true; }, 0644) != 0)
        syslog(LOG_ERR, "%s:%d create %s failed. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__, tavo::files::kUserConf,
               TLIBErrGet());
    PTAVOLOCALUSERINFO users = nullptr;
    if (TAVOLocalUserInfoEnum(&users) < 0) {
        syslog(LOG_ERR, "%s:%d TAVOLocalUserInfoEnum failed. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__,
               TLIBErrGet());
        return -1;
    }
    const auto write = [&](FILE *out) {
        for (const TAVOLOCALUSERINFO *u = users; u; u = u->pNext) {
            if (u->uid <= 1025)
                continue;
            const char *address = SzTLIBSzHashGetValue(mail.get(), u->szName);
            const std::string line = tavo::accounts::PrivilegeLine{u->szName, level, address ? address : ""}.format();
            if (fprintf(out, "%s\n", line.c_str()) < 0) {
                syslog(LOG_ERR, "%s:%d fprintf failed. errno:%d, message:%m", __FILE_NAME__, __LINE__, errno);
                TLIBErrSet(ERR_WRITE_FAILED);
                return false;
            }
        }
        return true;
    };
    const int written = tavo::create_file(conf.c_str(), write, 0644);
    TAVOLocalUserInfoFree(users);
    if (written != 0) {
        syslog(LOG_ERR, "%s:%d write %s failed. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__, tavo::files::kUserConf,
               TLIBErrGet());
        return -1;
    }
    return 0;
}
