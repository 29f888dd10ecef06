// Regenerating /etc/passwd, /etc/shadow, /etc/tavouser.conf and the samba password
// file from the mirrors: all four are written and synced before the first is renamed,
// so a failure leaves all of the old files, and each keeps its owner and mode. Each
// rename is made durable before the next, so a power loss keeps the rename order too.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/accounts/user_db.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

using namespace tavo::user;

// In the order of the renames.
enum Target { kSmbFile, kShadowFile, kPasswdFile, kMiscFile, kTargets };
constexpr const char *kTargetPaths[kTargets] = {kSmbPath, kShadowPath, kPasswdPath, kMiscPath};

struct Output {
    std::string path;
    struct stat like {};
    bool existed = false;
    tavo::TempFile tmp;
};

bool write_line(Output &o, const std::string &line)
{
    if (tavo::write_all(o.tmp.out(), line) && fputc('\n', o.tmp.out()) != EOF)
        return true;
    TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
    return false;
}

bool open_output(Output &o, const char *abs_path)
{
    o.path = tavo::sys_path(abs_path);
    // A new file holds hashes or names: nobody else reads it until root says so. Only a
    // missing file is new: one that cannot be looked at must not lose its owner and mode.
    o.existed = stat(o.path.c_str(), &o.like) == 0;
    if (!o.existed && errno != ENOENT) {
        TLIB_LOG(LOG_ERR, "fail to stat file[%s]", o.path.c_str());
        TLIB_ERR(ERR_STAT_FAILED);
        return false;
    }
    if (!o.existed)
        o.like.st_mode = 0600;
    if (!o.tmp.create(o.path.c_str())) {
        TLIB_LOG(LOG_ERR, "fail to open file[%s]", o.path.c_str());
        TLIB_ERR(ERR_OPEN_FAILED);
        return false;
    }
    return true;
}

// The lines of one user, in uid order; a user without passwd or shadow line fails the
// dump, missing misc and samba lines are left out.
bool write_user(TAVOUSERDB *db, const std::string &upper, std::array<Output, kTargets> &out)
{
    const std::string key = upper + '\0';
    const auto passwd = get_text(mirror(db, kName), key);
    if (!passwd) {
        TLIB_LOG(LOG_ERR, "TAVOBDbGet(pUserDb->pPWDName) [%s] failed. tavoerr=0x%04X", upper.c_str(), TLIBErrGet());
        return false;
    }
    const auto shadow = get_text(mirror(db, kShadow), key);
    if (!shadow) {
        TLIB_LOG(LOG_ERR, "TAVOBDbGet(pUserDb->pPWDShadow) [%s] failed. tavoerr=0x%04X", upper.c_str(),
                 TLIBErrGet());
        return false;
    }
    if (!write_line(out[kPasswdFile], *passwd) || !write_line(out[kShadowFile], *shadow))
        return false;
    const auto misc = get_text(mirror(db, kMisc), key);
    if (misc && !write_line(out[kMiscFile], *misc))
        return false;
    const auto smb = get_text(mirror(db, kSmb), key);
    return !smb || write_line(out[kSmbFile], *smb);
}

bool write_all_users(TAVOUSERDB *db, std::array<Output, kTargets> &out)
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

extern "C" int TAVOUserDBDump(TAVOUSERDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        std::array<Output, kTargets> out;
        for (int t = 0; t < kTargets; ++t)
            if (!open_output(out[t], kTargetPaths[t]))
                return -1;
        if (!write_all_users(pdb, out))
            return -1;
        for (Output &o : out) {
            if (!o.tmp.seal(o.existed ? &o.like : nullptr, o.like.st_mode)) {
                TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
                TLIB_LOG(LOG_ERR, "fail to write file[%s]", o.path.c_str());
                return -1;
            }
        }
        for (Output &o : out) {
            if (!o.tmp.rename_to(o.path.c_str())) {
                TLIB_LOG(LOG_ERR, "rename %s file failed!", o.path.c_str());
                TLIB_ERR(ERR_RENAME_FAILED);
                return -1;
            }
            if (!tavo::sync_directory_of(o.path.c_str())) {
                TLIB_LOG(LOG_ERR, "fail to sync the folder of file[%s]", o.path.c_str());
                TLIB_ERR(ERR_WRITE_FAILED);
                return -1;
            }
        }
        // The files now match the mirrors: the next check must not rebuild.
        return tavo::bdb::store_stamps(kUserSet, pdb->set);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}
