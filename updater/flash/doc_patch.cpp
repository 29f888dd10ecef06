// The plan, the write phase and the roll-back of the disk-on-chip path.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "sdk/core/sys_path.hpp"
#include "updater/flash/doc_abi.h"
#include "updater/flash/doc_update.h"
#include "updater/flash/flash_command.hpp"
#include "updater/flash/flash_copy.hpp"
#include "updater/flash/patch_layout.hpp"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"
#include "updater/report.h"
#include "updater/updater.h"
#include "updater/updt_log.hpp"

namespace {

using tavo::flash::flash_command;

constexpr int kFirstProgress = 65;
constexpr int kProgressStep = 5;

uint64_t units_for(uint64_t bytes) { return bytes / MSYS_UNIT_SIZE + (bytes % MSYS_UNIT_SIZE != 0); }

int clamp_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

std::string node_path(int k) { return tavo::sys_path("/dev/mtd" + std::to_string(k)); }

// The backup copy of a partition is the whole old partition. One that is missing,
// unreadable or of another size is not written anywhere.
bool backup_usable(const char *func, const std::string &path, uint32_t size)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
        access(path.c_str(), R_OK) == 0)
        return true;
    syslog(LOG_ERR, "%s: backup [%s] is missing, unreadable or not 0x%08X bytes", func, path.c_str(), size);
    return false;
}

// A group update keeps no backup: a re-partition then needs every image in the package.
bool every_image_present()
{
    for (int i = 0; i < gnPatchInfo; ++i) {
        if (access(gPatchInfo[i].file, F_OK) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", "UPDTMSysDoPatch", __LINE__,
                   gPatchInfo[i].file);
            return false;
        }
    }
    return true;
}

// Writes partition i from its new image, or else from the data of its backup, and reads
// it back like the NOR path's verify.
bool write_partition(int i, const FISDIRENTRY &old)
{
    const PATCHINFO &rec = gPatchInfo[i];
    const std::string dev = node_path(i);
    std::string src = std::string(gszUpdateDir) + "/" + rec.file;
    struct stat st;
    std::string cmd;
    uint64_t len;
    if (stat(src.c_str(), &st) == 0) {
        len = static_cast<uint64_t>(st.st_size);
        cmd = flash_command("UPDTMSysDoPatch", "/bin/dd if=\"%s\" of=\"%s\" bs=%s", {src, dev, MSYS_UNIT_SIZE});
        if (cmd.empty())
            return false;
    } else {
        // Only the old data, in whole units: the whole old partition would not fit a
        // partition that shrank.
        src = tavo::flash::backup_copy(old.name);
        const uint64_t units = units_for(old.data_length);
        len = units * MSYS_UNIT_SIZE;
        if (!backup_usable("UPDTMSysDoPatch", src, old.size))
            return false;
        cmd = flash_command("UPDTMSysDoPatch", "/bin/dd if=\"%s\" of=\"%s\" bs=%s count=%s",
                            {src, dev, MSYS_UNIT_SIZE, units});
        if (cmd.empty())
            return false;
    }
    syslog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
    return UPDTExecute(cmd.c_str()) == 0 &&
           tavo::flash::compare_head("UPDTMSysDoPatch", src.c_str(), dev.c_str(), len, MSYS_UNIT_SIZE) == 0;
}

}  // namespace

extern "C" {

int UPDTMSysInitPatchInfo(const FISDIRENTRY *pEntries, int count)
{
    if (!pEntries || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    gEraseBlockSize = MSYS_UNIT_SIZE;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", MSYS_UNITS, MSYS_UNIT_SIZE);
    int64_t total = 0;
    for (int j = 0; j < std::min(count, gnPatchInfo); ++j) {
        // Paired by position: the driver's partitions have no names.
        PATCHINFO &rec = gPatchInfo[j];
        const int64_t nblock = tavo::flash::plan_record(__func__, rec, pEntries[j]);
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%08X] datalen=[0x%08X] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               rec.part, rec.file, rec.start, rec.size, rec.datalen, clamp_int(nblock), rec.balance,
               rec.fneedupdate);
        total += nblock;
    }
    if (total > static_cast<int64_t>(MSYS_UNITS)) {
        UPDT_ERR("the binary size exceeds flash size limit(total = %d blocks)", clamp_int(total));
        return -1;
    }
    // As on the NOR path: an empty image (which dd would copy without complaint) or one
    // that the re-partition cannot make room for is refused before the backup.
    PATCHINFO adjusted[UPDT_MAX_PARTITIONS];
    return tavo::flash::adjust_and_check(adjusted) ? 0 : -1;
}

int UPDTMSysDoPatch(const FISDIRENTRY *pEntries, int count, int *pfRepartitioned)
{
    if (!pEntries || count <= 0 || !pfRepartitioned) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    const int n = std::min(count, gnPatchInfo);
    if (UPDTNeedResize(gPatchInfo, n)) {
        UPDT_ERR("NEED RE-PARTITION!!");
        if (gblGroupUpdate && !every_image_present())
            return -1;
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, n) != 0) {
            UPDT_ERR("fail to resize");
            return -1;
        }
        uint32_t units[MSYS_PARTITIONS] = {};
        for (int i = 0; i < n && i < MSYS_PARTITIONS; ++i)
            units[i] = static_cast<uint32_t>(units_for(gPatchInfo[i].size));
        // Set before the first request: after a format whose partition request failed,
        // the roll-back must put the old table back before it writes anything.
        *pfRepartitioned = 1;
        if (UPDTMSysFormat(units, MSYS_PARTITIONS) != 0) {
            UPDT_ERR("fail to resize");
            return -1;
        }
    }
    int progress = kFirstProgress;
    for (int i = 0; i < n; ++i, progress += kProgressStep) {
        if (*pfRepartitioned == 0 && gPatchInfo[i].fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, gPatchInfo[i].part);
            continue;
        }
        if (!write_partition(i, pEntries[i]))
            return -1;
        UPDTProgressSet('P', progress);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, gPatchInfo[i].part);
    }
    return 0;
}

int UPDTMSysRollBack(const FISDIRENTRY *pOld, int count, int fRepartitioned)
{
    if (!pOld || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    const int n = std::min(count, MSYS_PARTITIONS);
    if (fRepartitioned == 1) {
        uint32_t units[MSYS_PARTITIONS] = {};
        for (int i = 0; i < n; ++i)
            units[i] = static_cast<uint32_t>(units_for(pOld[i].size));
        if (UPDTMSysFormat(units, MSYS_PARTITIONS) != 0) {
            UPDT_ERR("fail to resize");
            return -1;
        }
    }
    // Every partition is tried, even after a failure: each one restored is one less lost.
    int result = 0;
    int progress = kFirstProgress;
    for (int i = 0; i < n; ++i, progress += kProgressStep) {
        const std::string src = tavo::flash::backup_copy(pOld[i].name);
        const std::string cmd =
            backup_usable(__func__, src, pOld[i].size)
                ? flash_command(__func__, "/bin/dd if=\"%s\" of=\"%s\" bs=%s", {src, node_path(i), MSYS_UNIT_SIZE})
                : std::string();
        if (cmd.empty()) {
            result = -1;
            continue;
        }
        UPDT_ERR("command=[%s]", cmd.c_str());
        if (UPDTExecute(cmd.c_str()) != 0) {
            result = -1;
            continue;
        }
        UPDTProgressSet('P', progress);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, pOld[i].name);
    }
    if (result != 0)
        UPDT_ERR("the roll-back did not put everything back");
    return result;
}

}  // extern "C"
