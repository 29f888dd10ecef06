// Regenerating /etc/passwd, /etc/shadow, /etc/tavouser.conf and the samba password
// file from the mirrors, as one file transaction (with the group files and smb.conf
// when the change reached them): each file keeps its owner and mode, and a failure
// leaves every file as it was.
#include <cstdlib>
#include <cstring>

#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/dump_file.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/file_transaction.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::user {

namespace {

enum Target { kSmbFile, kShadowFile, kPasswdFile, kMiscFile, kTargets };
constexpr const char *kTargetPaths[kTargets] = {kSmbPath, kShadowPath, kPasswdPath, kMiscPath};

using tavo::accounts::write_line;

// The lines of one user, in uid order. A user without a passwd line fails the dump; one
// without a shadow line is written without one (a board may have such users, and they
// must not block every change), as are missing misc and samba lines.
bool write_user(TAVOUSERDB *db, const std::string &upper, FILE *const out[kTargets])
{
    const std::string key = upper + '\0';
    const auto passwd = get_text(mirror(db, kName), key);
    if (!passwd) {
        TLIB_LOG(LOG_ERR, "TAVOBDbGet(pUserDb->pPWDName) [%s] failed. tavoerr=0x%04X", upper.c_str(), TLIBErrGet());
        return false;
    }
    const auto shadow = get_text(mirror(db, kShadow), key);
    if (!shadow && TLIBErrGet() != ERR_NOT_FOUND) {
        TLIB_LOG(LOG_ERR, "TAVOBDbGet(pUserDb->pPWDShadow) [%s] failed. tavoerr=0x%04X", upper.c_str(),
                 TLIBErrGet());
        return false;
    }
    if (!shadow)
        TLIB_LOG(LOG_WARNING, "user %s has no line in %s: written without one",
                 passwd->substr(0, passwd->find(':')).c_str(), kShadowPath);
    if (!write_line(out[kPasswdFile], *passwd) || (shadow && !write_line(out[kShadowFile], *shadow)))
        return false;
    const auto misc = get_text(mirror(db, kMisc), key);
    if (misc && !write_line(out[kMiscFile], *misc))
        return false;
    const auto smb = get_text(mirror(db, kSmb), key);
    return !smb || write_line(out[kSmbFile], *smb);
}

bool write_all_users(TAVOUSERDB *db, FILE *const out[kTargets])
{
    int32_t current;
    if (tavo::bdb::get_int(mirror(db, kUid), kCurrentUidKey, kCurrentUidKeyLen, current) != 0)
        return false;
    if (!write_line(out[kMiscFile], std::string("#$") + kUidIndexName + "$" + std::to_string(current) + "$") ||
        !write_line(out[kMiscFile], "# record user misc, format \"user_name:user_privilege:user_mail\""))
        return false;
    TAVOBDB *uids = mirror(db, kUid);
    void *k = nullptr, *d = nullptr;
    int ks = 0, ds = 0;
    bool ok = TAVOBDbCursorSetType(uids, TAVOBDB_CURSOR_FIRST) == 0;
    while (ok && TAVOBDbCursorGet(uids, 1, &k, &ks, &d, &ds) == 0) {
        TAVOBDbCursorSetType(uids, TAVOBDB_CURSOR_NEXT);
        const std::string upper(static_cast<const char *>(d), strnlen(static_cast<const char *>(d), ds));
        if (upper.find('\\') == std::string::npos)  // domain users live elsewhere
            ok = write_user(db, upper, out);
    }
    free(k);
    free(d);
    return ok && TLIBErrGet() == ERR_DB_END;
}

}  // namespace

int add_files(TAVOUSERDB *db, FileTransaction &txn)
{
    FILE *out[kTargets];
    for (int t = 0; t < kTargets; ++t) {
        // A new file holds hashes or names: nobody else reads it until root says so.
        if (!(out[t] = txn.add(kTargetPaths[t], 0600))) {
            TLIB_LOG(LOG_ERR, "fail to open file[%s]", kTargetPaths[t]);
            return -1;
        }
    }
    return write_all_users(db, out) ? 0 : -1;
}

}  // namespace tavo::user

extern "C" int TAVOUserDBDump(TAVOUSERDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tavo::accounts::commit_change(tavo::accounts::Primary::kUsers, pdb, nullptr, nullptr);
}
