// Regenerating /etc/group and /etc/group_desc from the mirrors: both are written and
// synced before the first is renamed, each keeps its owner and mode, and a failure
// leaves both old files.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/accounts/dump_file.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::group {

namespace {

using tavo::user::get_text;

enum Target { kGroupFile, kDescFile, kTargets };
constexpr const char *kTargetPaths[kTargets] = {kGroupPath, kDescPath};

using Output = tavo::accounts::DumpFile;
using tavo::accounts::write_line;

// Every program reads the group files: a new one is readable by all.
bool open_output(Output &o, const char *abs_path)
{
    return tavo::accounts::open_dump_file(o, abs_path, 0644, "Fail to open", "Fail to open");
}

// The local groups in gid order, each once, with their descriptions.
bool write_groups(TAVOGROUPDB *db, std::array<Output, kTargets> &out)
{
    int32_t current;
    if (tavo::bdb::get_int(mirror(db, kId), kCurrentGidKey, kCurrentGidKeyLen, current) != 0)
        return false;
    if (!write_line(out[kGroupFile], std::string("#$") + kGidIndexName + "$" + std::to_string(current) + "$"))
        return false;
    TAVOBDB *ids = mirror(db, kId);
    void *k = nullptr, *d = nullptr;
    int ks = 0, ds = 0;
    std::set<std::string> written;
    bool ok = TAVOBDbCursorSetType(ids, TAVOBDB_CURSOR_FIRST) == 0;
    while (ok && TAVOBDbCursorGet(ids, 1, &k, &ks, &d, &ds) == 0) {
        TAVOBDbCursorSetType(ids, TAVOBDB_CURSOR_NEXT);
        const std::string upper(static_cast<const char *>(d), strnlen(static_cast<const char *>(d), ds));
        if (upper.find('\\') != std::string::npos || !written.insert(upper).second)
            continue;
        const std::string key = upper + '\0';
        const auto line = get_text(mirror(db, kName), key);
        if (!line) {
            TLIB_LOG(LOG_ERR, "SzTLIBSzHashGetValue(%s) failed", upper.c_str());
            TLIB_ERR(ERR_NOT_FOUND);
            ok = false;
            break;
        }
        const auto desc = get_text(mirror(db, kDesc), key);
        ok = write_line(out[kGroupFile], *line) && (!desc || write_line(out[kDescFile], *desc));
    }
    free(k);
    free(d);
    return ok && TLIBErrGet() == ERR_DB_END;
}

}  // namespace

int dump(TAVOGROUPDB *db, bool keep_stamps)
{
    if (!db || !mirror(db, kName) || !mirror(db, kId) || !mirror(db, kDesc)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        std::array<Output, kTargets> out;
        for (int t = 0; t < kTargets; ++t)
            if (!open_output(out[t], kTargetPaths[t]))
                return -1;
        if (!write_groups(db, out))
            return -1;
        for (Output &o : out) {
            if (!tavo::accounts::seal(o)) {
                const int e = errno;
                TLIB_LOG(LOG_ERR, "fflush() failed!! errno=%d/%m", e);
                TLIB_ERR(e == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
                return -1;
            }
        }
        for (Output &o : out) {
            if (!o.tmp.rename_to(o.path.c_str())) {
                const int e = errno;
                TLIB_LOG(LOG_ERR, "Rename [%s] fail, errno=%d/%m", o.path.c_str(), e);
                TLIB_ERR(ERR_RENAME_FAILED);
                TLIB_LOG(LOG_ERR, "GROUPIRenameTempFiles() failed!! errno=%d/%m", e);
                return -1;
            }
            if (!tavo::sync_directory_of(o.path.c_str())) {
                TLIB_LOG(LOG_ERR, "fail to sync the folder of file[%s]", o.path.c_str());
                TLIB_ERR(ERR_WRITE_FAILED);
                return -1;
            }
        }
        if (keep_stamps && tavo::bdb::store_stamps(kGroupSet, db->set) != 0) {
            TLIB_LOG(LOG_ERR, "GroupDbConfSyncTimeSet() failed! tavoerr=0x%04X", TLIBErrGet());
            return -1;
        }
        return 0;
    });
}

}  // namespace tavo::group

extern "C" int TAVOGroupDBDump(TAVOGROUPDB *pdb) { return tavo::group::dump(pdb, true); }
