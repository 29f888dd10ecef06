// Adding, changing and renaming users, one or a batch, and what follows a change.
#include <sys/file.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sdk/accounts/user_db.hpp"
#include "sdk/accounts/user_links.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/proc_exec.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

using namespace tavo::user;

constexpr int kWriteLock = TLIB_LOCK_PW | TLIB_LOCK_GR | TLIB_LOCK_SMB | LOCK_EX | LOCK_NB;
constexpr int kCfgdSignal = 47;

struct HashFree {
    void operator()(PSZHASH h) const { TLIBSzHashFree(h); }
};
using HashPtr = std::unique_ptr<SZHASH, HashFree>;

bool is_service_user(const char *name)
{
    return name && (!strcasecmp(name, "root") || !strcasecmp(name, "admin") || !strcasecmp(name, "rsync"));
}

// A change of an existing user ("UserSetUpdate").
bool update_user(TAVOUSERDB *db, const char *old_name, const TAVOUSER &given, PSZHASH *renames, Change &out)
{
    TAVOUSER u = given;
    if (!TAVOUserNameIsValid(u.szName)) {
        TLIB_LOG(LOG_NOTICE, "pUser->szName[%s] is BAD.", u.szName ? u.szName : "");
        TLIB_ERR(ERR_BAD_USER_NAME);
        return false;
    }
    std::string okey, nkey;
    if (!upper_key(old_name, okey) || !upper_key(u.szName, nkey))
        return false;
    char stored[TAVO_USER_NAME_MAX * 4 + 1];
    const bool old_exists = TAVOUserDBCheckExists(db, okey.data(), static_cast<int>(okey.size()), stored, sizeof stored);
    if (okey != nkey && TAVOUserDBCheckExists(db, nkey.data(), static_cast<int>(nkey.size()), nullptr, 0)) {
        TLIB_LOG(LOG_NOTICE, "pUser->szName[%s] is EXIST.", u.szName);
        TLIB_ERR(ERR_USER_EXISTS);
        return false;
    }
    if (!old_exists) {
        TLIB_LOG(LOG_NOTICE, "szOldName=[%s] is NOT EXIST.", old_name);
        TLIB_ERR(ERR_USER_NOT_FOUND);
        return false;
    }
    if (SzTLIBSzHashGetValue(*renames, okey.c_str())) {
        TLIB_LOG(LOG_NOTICE, "Duplicated key:[%s]", okey.c_str());
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return false;
    }
    const std::string home = std::string(kHomesPath) + "/" + u.szName;
    u.szHomeDir = const_cast<char *>(home.c_str());
    if (u.gid == -1)
        u.gid = TAVO_GID_USERS;
    if (u.uid == -1) {
        const std::string line = get_text(mirror(db, kName), okey).value_or("");
        const auto f = split_fields(line);
        u.uid = f.size() > 2 ? atoi(std::string(f[2]).c_str()) : -1;
    }
    if (TAVOUserDBSet(db, okey.c_str(), &u) != 0)
        return false;
    // Recorded once stored: a failed entry renames nobody in groups and shares.
    if (TLIBSzHashSetValue(renames, okey.c_str(), u.szName) < 0)
        return false;
    out = Change{stored, u.szName, &given, u.uid, u.gid, strcmp(old_name, u.szName) == 0};
    return true;
}

// A new user ("UserSetNew").
bool add_user(TAVOUSERDB *db, const TAVOUSER &given, Change &out)
{
    TAVOUSER u = given;
    if (!TAVOUserNameIsValid(u.szName)) {
        TLIB_ERR(ERR_BAD_USER_NAME);
        return false;
    }
    if (u.gid == -1)
        u.gid = TAVO_GID_USERS;
    const bool allocate = u.uid == -1;
    if (allocate && (u.uid = TAVOUserGetFreeUid(db)) < 0)
        return false;
    if (TAVOUserDBSet(db, nullptr, &u) != 0)
        return false;
    if (allocate && tavo::bdb::set_int(mirror(db, kUid), kCurrentUidKey, kCurrentUidKeyLen, u.uid) != 0) {
        TLIB_ERR(ERR_DB_WRITE_FAILED);
        return false;
    }
    out = Change{"", u.szName, &given, u.uid, u.gid, false};
    return true;
}

// Renames whose old and new names are the same bytes change nothing elsewhere.
void drop_unchanged(PSZHASH renames, const std::vector<Change> &done)
{
    for (const Change &c : done) {
        std::string okey;
        if (c.same_bytes && upper_key(c.new_name.c_str(), okey))
            SzTLIBSzHashRemoveKey(renames, okey.c_str());
    }
}

void after_store(const std::vector<Change> &done)
{
    for (const Change &c : done) {
        if (!strcasecmp(c.new_name.c_str(), "guest"))
            set_guest_afpd(*c.user);
        if (is_service_user(c.new_name.c_str()) || is_service_user(c.old_name.c_str())) {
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
    if (renamed && ftp_chroot_rename(done) != 0)
        TLIB_LOG(LOG_ERR, "FTP chroot list not renamed. tavoerr=0x%04X", TLIBErrGet());
}

int set_list(const char *const *old_names, const TAVOUSER *const *users, int count)
{
    Session session(kWriteLock);
    if (!session.ok())
        return -1;
    TAVOUSERDB *db = session.db();
    if (tavo::bdb::stamp_forget(mirror(db, kName)) != 0)
        return -1;
    HashPtr renames(TLIBSzHashAlloc(512));
    if (!renames) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    std::vector<Change> done;
    for (int i = 0; i < count; ++i) {
        if (!users[i])
            continue;
        const char *old_name = old_names ? old_names[i] : nullptr;
        Change change{};
        PSZHASH table = renames.release();
        const bool ok = old_name ? update_user(db, old_name, *users[i], &table, change) : add_user(db, *users[i], change);
        renames.reset(table);
        if (!renames) {
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (ok)
            done.push_back(change);
        else if (old_name)
            TLIB_LOG(LOG_NOTICE, "UserSetUpdate() failed. tavoerr=0x%04X", TLIBErrGet());
        else
            TLIB_LOG(LOG_NOTICE, "UserSetNew() failed. tavoerr=0x%04X", TLIBErrGet());
    }
    drop_unchanged(renames.get(), done);
    if (TLIBFileCheckKeyValue(tavo::sys_path("/etc.defaults/tavoinfo.conf").c_str(), "support_download", "yes", 0) ==
            1 &&
        download_service_notify() != 0)
        syslog(LOG_ERR, "%s (%d)Failed to signal scheduled.", __FILE_NAME__, __LINE__);
    int rc = 0;
    if (done.empty() && tavo::bdb::store_stamps(kUserSet, db->set) != 0)
        rc = -1;  // nothing changed: the mirrors are current again
    if (!done.empty()) {
        if (TAVOUserDBDump(db) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOUserDBDump failed. tavoerr=0x%04X", TLIBErrGet());
            rc = -1;
        } else if (renames->nEntry > 0) {
            if (TAVOUserModifySmbConf(renames.get()) != 0)
                TLIB_LOG(LOG_ERR, "TAVOUserModifySmbConf failed. tavoerr=0x%04X", TLIBErrGet());
            if (TAVOUserModifyGroup(renames.get()) != 0)
                TLIB_LOG(LOG_ERR, "TAVOUserModifyGroup failed. tavoerr=0x%04X", TLIBErrGet());
        }
    }
    if (rc == 0)
        after_store(done);
    return session.finish() != 0 ? -1 : rc;
}

}  // namespace

extern "C" {

int TAVOUserSetList(const char *const *old_names, const TAVOUSER *const *users, int count)
{
    if (!users || count <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int rc;
    try {
        rc = set_list(old_names, users, count);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        rc = -1;
    }
    TLIBCfgdSignal(kCfgdSignal);
    return rc;
}

int TAVOUserSet(const char *old_name, const TAVOUSER *user)
{
    const char *const olds[] = {old_name};
    const TAVOUSER *const users[] = {user};
    return TAVOUserSetList(old_name ? olds : nullptr, users, 1);
}

}  // extern "C"
