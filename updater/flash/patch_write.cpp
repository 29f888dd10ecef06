// Backup of the old partitions, the write phase and the roll-back.
#include "updater/flash/patch_write.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sdk/core/sys_path.hpp"
#include "updater/updt_log.hpp"
#include "updater/flash/backup_record.h"
#include "updater/flash/flash_command.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/patch_plan.h"
#include "updater/flash/write_progress.hpp"
#include "updater/report.h"
#include "updater/updater.h"

namespace {

// Unlock, erase, write and verify are tried this many times for each partition.
constexpr int kAttempts = 3;

using tavo::flash::flash_command;

// Rewrites the directory entry of a partition through the directory's device.
bool modify_fis_entry(const char *name, uint32_t flash_base, uint32_t size, uint32_t data_length)
{
    // Zeroed so that unused bytes are zero; snprintf cuts the name to the field and ends it with a
    // terminator.
    MTDFISENTRYUPDATE rec;
    memset(&rec, 0, sizeof rec);
    snprintf(rec.name, sizeof rec.name, "%s", name);
    rec.flash_base = flash_base;
    rec.size = size;
    rec.data_length = data_length;
    return TAVOMTDModifyFISEntry(tavo::sys_path(gszDevMtdPartition).c_str(), &rec) == 0;
}

// Puts a partition's old extent and contents back from its backup copy; the first failed
// step ends it (each is logged as the roll-back's own).
bool restore_partition(const std::string &dev, const FISDIRENTRY &old)
{
    // Fixed so that these messages read as the roll-back's own.
    static const char *const func = "UPDTRollBack";
    // The old extent is restored first, so that the erase and the copy cover the old flash.
    if (TAVOMTDModifyPartitionSize(dev.c_str(), old.flash_base, old.size) != 0) {
        syslog(LOG_ERR, "%s: TAVOMTDModifyPartitionSize() fail", func);
        return false;
    }
    if (TAVOMTDUnlockPartition(dev.c_str()) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", func, dev.c_str());
        return false;
    }
    UPDT_TRACE_IN(func, "TAVOMTDErasePartition(%s)...", dev.c_str());
    if (TAVOMTDErasePartition(dev.c_str()) != 0) {
        syslog(LOG_ERR, "%s: TAVOMTDErasePartition() fail", func);
        return false;
    }
    const std::string cmd = flash_command(func, "/bin/dd if=\"%s/%s/mtd_%s\" of=\"%s\" bs=131072",
                                          {gszUpdateDir, UPDT_BACKUP_DIR, old.name, dev});
    if (cmd.empty())
        return false;
    syslog(LOG_ERR, "%s(%d): command=[%s]", func, __LINE__, cmd.c_str());
    return UPDTExecute(cmd.c_str()) == 0;
}

// The bytes written and read back for the updated records before record j.
int64_t bytes_before(int j)
{
    // Each updated record counts twice, once written and once read back: with records of 0x1000
    // (updated) and 0x2000 (skipped), bytes_before(2) is 0x2000.
    int64_t done = 0;
    for (int i = 0; i < j; ++i)
        if (gPatchInfo[i].fneedupdate == 1)
            done += gPatchInfo[i].datalen;
    return done * 2;
}

}  // namespace

extern "C" {

int UPDTBackupOldPartition(const FISDIRENTRY *pEntries, int count)
{
    if (!pEntries || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    // Clears any earlier backup so that no stale copy remains next to the new ones.
    const std::string clear = flash_command(__func__, "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s",
                                            {gszUpdateDir, UPDT_BACKUP_DIR, gszUpdateDir, UPDT_BACKUP_DIR});
    if (clear.empty())
        return -1;
    syslog(LOG_ERR, "szCmd=[%s]", clear.c_str());
    if (UPDTExecute(clear.c_str()) != 0)
        return -1;
    // Every directory entry is copied, whether or not it is in the plan, under the name mtd_<entry
    // name>.
    for (int i = 0; i < count; ++i) {
        const char *dev = SzUPDTGetDeviceByName(pEntries[i].name);
        if (!dev) {
            UPDT_ERR("fail to get device path");
            return -1;
        }
        const std::string copy = flash_command(__func__, "/bin/dd if=\"%s\" of=\"%s/%s/mtd_%s\" bs=16384",
                                               {tavo::sys_path(dev), gszUpdateDir, UPDT_BACKUP_DIR, pEntries[i].name});
        if (copy.empty())
            return -1;
        UPDT_ERR("command=[%s]", copy.c_str());
        if (UPDTExecute(copy.c_str()) != 0)
            return -1;
        // The progress rises 5 for each partition from 30: with 6 entries the last report is 55.
        UPDTProgressSet('P', 30 + 5 * i);
    }
    return UPDTSealBackup(pEntries, count);
}

int UPDTDoPatch(const FISDIRENTRY *pEntries, int count)
{
    if (!pEntries || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    // Until the size adjustment a record is rewritten exactly when the package holds its image.
    bool has_image[UPDT_MAX_PARTITIONS];
    // Captured before the adjustment, which sets fneedupdate on every record that it moves or
    // resizes.
    for (int j = 0; j < gnPatchInfo; ++j)
        has_image[j] = gPatchInfo[j].fneedupdate == 1;
    // This is the same adjustment that check_plan ran on a copy, so the outcome matches the plan
    // that was checked.
    if (UPDTNeedResize(gPatchInfo, gnPatchInfo)) {
        UPDT_ERR("NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gnPatchInfo) != 0) {
            UPDT_ERR("fail to resize");
            return -1;
        }
    }
    // The total covers every record, so the progress ends at 100 only after the last one is
    // verified.
    gllPatchBytesTotal = bytes_before(gnPatchInfo);

    for (int j = 0; j < gnPatchInfo; ++j) {
        const PATCHINFO &rec = gPatchInfo[j];
        if (rec.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, rec.part);
            continue;
        }
        const char *name = SzUPDTGetDeviceByName(rec.part);
        if (!name) {
            UPDT_ERR("fail to get device path");
            return -1;
        }
        const std::string dev = tavo::sys_path(name);
        // A partition without a new image keeps its old data, which its backup copy holds.
        const char *old_name = nullptr;
        if (!has_image[j]) {
            // The old entry's name selects the backup copy that holds the data.
            const int idx = GetIdxByName(rec.part, pEntries, count);
            if (idx < 0) {
                UPDT_ERR("get idx of partition %d [%s] fail", j, rec.part);
                return -1;
            }
            old_name = pEntries[idx].name;
            syslog(LOG_ERR, "%s: no image of [%s] in the package, its old data is written back from the backup",
                   __func__, rec.part);
        }
        // The new extent is set before the erase, so that the erase and the write cover it.
        if (TAVOMTDModifyPartitionSize(dev.c_str(), rec.start, rec.size) != 0) {
            syslog(LOG_ERR, "%s: TAVOMTDModifyPartitionSize() fail", __func__);
            return -1;
        }
        const std::string image = std::string(gszUpdateDir) + "/" + rec.file;
        bool written = false;
        // Any failed step moves to the next attempt; after kAttempts failures the whole patch
        // fails.
        for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
            // A failed attempt's progress is taken back.
            gllPatchBytesDone = bytes_before(j);
            tavo::flash::report_write_progress();
            if (TAVOMTDUnlockPartition(dev.c_str()) != 0) {
                syslog(LOG_ERR, "%s: unlock [%s] fail", __func__, dev.c_str());
                continue;
            }
            UPDT_TRACE("Try to Erase MTD Partition(%s), [%d/%d]...", dev.c_str(), attempt, kAttempts);
            if (TAVOMTDErasePartition(dev.c_str()) != 0) {
                syslog(LOG_ERR, "%s: TAVOMTDErasePartition() fail", __func__);
                continue;
            }
            UPDT_TRACE("Try to Write MTD Partition(%s), [%d/%d]...", dev.c_str(), attempt, kAttempts);
            if ((old_name ? UPDTCopyFromBackup(old_name, dev.c_str(), rec.datalen)
                          : UPDTCopyFile(image.c_str(), dev.c_str(), rec.datalen, UPDT_COPY_BUFFER)) != 0)
                continue;
            UPDT_TRACE("Try to Verify MTD Partition(%s), [%d/%d]...", dev.c_str(), attempt, kAttempts);
            written = (old_name ? UPDTVerifyFromBackup(old_name, dev.c_str(), rec.datalen)
                                : UPDTVerifyFile(image.c_str(), dev.c_str(), rec.datalen, UPDT_VERIFY_BUFFER)) == 0;
        }
        if (!written) {
            UPDT_TRACE("Try to Update [%s] %d counts failed ...", dev.c_str(), kAttempts);
            return -1;
        }
        // The directory entry is rewritten only after the data is verified.
        if (!modify_fis_entry(rec.part, rec.start, rec.size, rec.datalen)) {
            syslog(LOG_ERR, "%s: TAVOMTDModifyFISEntry() fail", __func__);
            return -1;
        }
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, rec.part);
    }
    return 0;
}

int UPDTRollBack(const FISDIRENTRY *pOld, int count)
{
    if (!pOld || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    // The directory's own partition first: an image of it that the write phase left
    // behind may lack the entries that the other partitions' restores rewrite.
    int order[UPDT_MAX_PARTITIONS];
    int n = 0;
    // Pass 0 takes the directory record and pass 1 the others, each in table order, so n ends
    // equal to gnPatchInfo.
    for (int pass = 0; pass < 2; ++pass)
        for (int j = 0; j < gnPatchInfo; ++j)
            if ((strcasecmp(gPatchInfo[j].part, "FIS Directory") == 0) == (pass == 0))
                order[n++] = j;
    bool complete = true;
    for (int k = 0; k < n; ++k) {
        const int j = order[k];
        const PATCHINFO &rec = gPatchInfo[j];
        // A record that was never rewritten still holds its old data and extent.
        if (rec.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, rec.part);
            continue;
        }
        // The old extent comes from the directory as read before the update, not from the adjusted
        // record.
        const int idx = GetIdxByName(rec.part, pOld, count);
        if (idx < 0) {
            UPDT_ERR("get idx of partition %d [%s] fail", j, rec.part);
            complete = false;
            continue;
        }
        const FISDIRENTRY &old = pOld[idx];
        const char *name = SzUPDTGetDeviceByName(rec.part);
        if (!name) {
            UPDT_ERR("fail to get device path");
            complete = false;
            continue;
        }
        // A failure is kept in complete and the roll-back goes on.
        complete &= restore_partition(tavo::sys_path(name), old);
        // The old entry goes back even when the data could not: the other partitions
        // are back at their old extents, which the new entry could overlap.
        if (!modify_fis_entry(old.name, old.flash_base, old.size, old.data_length)) {
            syslog(LOG_ERR, "%s: TAVOMTDModifyFISEntry() fail", __func__);
            complete = false;
        }
    }
    if (!complete)
        UPDT_ERR("the roll-back did not put everything back");
    // 0 only when every rewritten partition got back both its data and its entry.
    return complete ? 0 : -1;
}

}  // extern "C"
