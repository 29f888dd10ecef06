// The patch plan and the size adjustment that makes room for a grown image.
#include "updater/flash/patch_plan.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "updater/updater.h"
#include "updater/updt_log.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/patch_layout.hpp"

// Zero until UPDTInitPatchInfo sets it; it refuses a zero size. ErrUPDTAdjustPartitionSize scales
// its block counts by this value.
uint32_t gEraseBlockSize;

namespace {

// Erase blocks that len bytes need; never wraps, whatever the length.
int64_t blocks_for(uint64_t len, uint32_t block) { return static_cast<int64_t>(len / block + (len % block != 0)); }

// Saturates instead of wrapping, so an out-of-range count shows as INT_MIN or INT_MAX.
int clamp_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

using tavo::flash::Extent;
using tavo::flash::FlashWindow;

// Refuses, before anything is backed up or erased, a plan that the write phase could not
// carry out without destroying data that nothing restores. The size adjustment runs on a
// copy of the records, exactly as the write phase will run it on the plan.
bool check_plan(const FISDIRENTRY *pEntries, int count, const FlashWindow &flash)
{
    // The adjustment works on a copy so that gPatchInfo stays unadjusted; the write phase then
    // applies the same adjustment to the same input. Requires gnPatchInfo <= UPDT_MAX_PARTITIONS.
    PATCHINFO adjusted[UPDT_MAX_PARTITIONS];
    std::copy(gPatchInfo, gPatchInfo + gnPatchInfo, adjusted);
    // The adjustment fails only when the best donor has no block to spare, which leaves some
    // record still below zero; that first record is named.
    if (UPDTNeedResize(adjusted, gnPatchInfo) && ErrUPDTAdjustPartitionSize(adjusted, gnPatchInfo) != 0) {
        for (int j = 0; j < gnPatchInfo; ++j)
            if (adjusted[j].balance < 0) {
                UPDT_ERR("partition [%s]: no movable partition has an erase block to spare for its data",
                         adjusted[j].part);
                break;
            }
        return false;
    }

    // before holds every directory entry as it is now; planned holds the adjusted records first,
    // in record order, so that planned[j] is record j, followed by the entries outside the plan.
    std::vector<Extent> planned, before;
    std::vector<bool> planned_entry(static_cast<size_t>(count), false);
    for (int j = 0; j < gnPatchInfo; ++j) {
        const PATCHINFO &rec = adjusted[j];
        // Before the adjustment a record is rewritten exactly when the package has its image.
        const bool has_image = gPatchInfo[j].fneedupdate == 1;
        if (has_image && rec.datalen == 0) {
            UPDT_ERR("partition [%s]: image file [%s] is empty", rec.part, rec.file);
            return false;
        }
        // Checked after the adjustment: with a block of 0x20000, size 0x40000 and data 0x50000
        // give a balance of -1, and a donated block makes the size 0x60000. Phase 2 never grows a
        // fixed partition, so a fixed one stays too small and fails here.
        if (rec.datalen > rec.size) {
            UPDT_ERR("partition [%s]: 0x%08X bytes of data do not fit its 0x%08X bytes%s", rec.part, rec.datalen,
                     rec.size, UPDTIsFixedPartition(rec.part) ? " (a fixed partition)" : "");
            return false;
        }
        // A moved record without an image would have to be refilled from a backup, and a group
        // update has none.
        if (gblGroupUpdate && rec.fneedupdate == 1 && !has_image) {
            UPDT_ERR("partition [%s] must move or change size but the package has no image [%s] for it, "
                     "and a group update keeps no backup of its data",
                     rec.part, rec.file);
            return false;
        }
        planned.push_back({rec.part, rec.start, rec.size});
        // UPDTInitPatchInfo has already found every record in pEntries, so the index is not
        // negative.
        planned_entry[static_cast<size_t>(GetIdxByName(rec.part, pEntries, count))] = true;
    }
    // Directory entries outside the plan keep their flash.
    for (int i = 0; i < count; ++i) {
        before.push_back({pEntries[i].name, pEntries[i].flash_base, pEntries[i].size});
        if (!planned_entry[static_cast<size_t>(i)])
            planned.push_back(before.back());
    }
    // check_extents gets its own copy, so planned keeps the record order that the loop below
    // indexes.
    if (!tavo::flash::check_extents(__func__, "planned", planned, flash))
        return false;
    // The roll-back restores partitions from their backup, which holds only flash that
    // some partition held before.
    if (!gblGroupUpdate)
        for (int j = 0; j < gnPatchInfo; ++j)
            if (adjusted[j].fneedupdate == 1 && !tavo::flash::covered_by(planned[static_cast<size_t>(j)], before)) {
                UPDT_ERR("partition [%s] at 0x%08X size 0x%08X would reach flash that no partition holds, "
                         "which the roll-back could not restore",
                         adjusted[j].part, adjusted[j].start, adjusted[j].size);
                return false;
            }
    // Only when the package brings a directory image. It is compared with the adjusted records,
    // the extents that the write phase will give the partitions.
    for (int j = 0; j < gnPatchInfo; ++j)
        if (gPatchInfo[j].fneedupdate == 1 && strcasecmp(gPatchInfo[j].part, "FIS Directory") == 0 &&
            !tavo::flash::check_package_directory(__func__, gPatchInfo[j].file, adjusted, gnPatchInfo, flash))
            return false;
    return true;
}

}  // namespace

extern "C" {

// Steps in order: erase size from the directory's device, the flash window, one record per plan
// entry with its block balance, the total block count, then check_plan.
int UPDTInitPatchInfo(const FISDIRENTRY *pEntries, int count)
{
    if (!pEntries || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    const char *dev = SzUPDTGetDeviceByName("FIS Directory");
    if (!dev) {
        UPDT_ERR("fail to get device info");
        return -1;
    }
    struct mtd_info_user info;
    if (TAVOMTDGetDeviceInfo(tavo::sys_path(dev).c_str(), &info, sizeof info) == -1) {
        UPDT_ERR("fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        UPDT_ERR("gEraseBlockSize == 0");
        return -1;
    }

    uint32_t ulAddrMtd7 = 0, ulSizeMtd7 = 0, ulAddrMtd0 = 0;
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(pEntries[i].name, "FIS Directory") == 0) {
            ulAddrMtd7 = pEntries[i].flash_base;
            ulSizeMtd7 = pEntries[i].size;
        } else if (strcasecmp(pEntries[i].name, "zImage") == 0) {
            ulAddrMtd0 = pEntries[i].flash_base;
        }
    }
    // Requires zImage to start below the directory partition and the directory partition to have a
    // size.
    if (!(ulAddrMtd0 < ulAddrMtd7 && ulSizeMtd7 != 0)) {
        UPDT_ERR("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(ulAddrMtd7),
                  static_cast<unsigned long>(ulAddrMtd0), static_cast<unsigned long>(ulSizeMtd7));
        UPDT_ERR("flashsize == 0");
        return -1;
    }
    // Window from the start of zImage through the end of the directory partition: zImage at
    // 0x80000 and the directory at 0x01FE0000 with size 0x20000 give 0x01F80000.
    const uint32_t flashsize = ulAddrMtd7 - ulAddrMtd0 + ulSizeMtd7;
    if (flashsize == 0) {
        UPDT_ERR("flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashsize, gEraseBlockSize);

    int64_t total = 0;
    for (int j = 0; j < gnPatchInfo; ++j) {
        PATCHINFO &rec = gPatchInfo[j];
        const int idx = GetIdxByName(rec.part, pEntries, count);
        if (idx < 0) {
            UPDT_ERR("get idx of partition %d [%s] fail", j, rec.part);
            return -1;
        }
        const FISDIRENTRY &entry = pEntries[idx];
        // Extent taken from the directory; nresize is cleared so that any adjustment starts from
        // zero.
        rec.size = entry.size;
        rec.start = entry.flash_base;
        rec.nresize = 0;
        int64_t nblock;
        struct stat st;
        // Without an image the record keeps its old data length and is not rewritten unless the
        // adjustment moves it.
        if (stat(rec.file, &st) != 0) {
            UPDT_ERR("file [%s] not included in the patch package ", rec.file);
            rec.datalen = entry.data_length;
            rec.fneedupdate = 0;
            nblock = blocks_for(rec.datalen, gEraseBlockSize);
        } else {
            rec.datalen = static_cast<uint32_t>(st.st_size);
            rec.fneedupdate = 1;
            nblock = blocks_for(static_cast<uint64_t>(st.st_size), gEraseBlockSize);
        }
        // Blocks the partition holds minus blocks its data needs. Size 0x60000 with a block of
        // 0x20000 holds 3 blocks; data of 0x41000 needs 3, giving 0; data of 0x61000 needs 4,
        // giving -1.
        rec.balance = clamp_int(static_cast<int64_t>(rec.size / gEraseBlockSize) - nblock);
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%08X] datalen=[0x%08X] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               rec.part, rec.file, rec.start, rec.size, rec.datalen, clamp_int(nblock), rec.balance,
               rec.fneedupdate);
        total += nblock;
    }
    // The whole window counts, including extents outside the plan: 0x01F80000 / 0x20000 is 252
    // blocks.
    if (total > static_cast<int64_t>(flashsize / gEraseBlockSize)) {
        UPDT_ERR("the binary size exceeds flash size limit(total = %d)", clamp_int(total));
        return -1;
    }
    // The end is computed in 64 bits, as in end_of.
    const FlashWindow flash = {ulAddrMtd0, uint64_t{ulAddrMtd7} + ulSizeMtd7, gEraseBlockSize};
    return check_plan(pEntries, count, flash) ? 0 : -1;
}

int UPDTNeedResize(const PATCHINFO *pInfo, int count)
{
    for (int i = 0; i < count; ++i)
        if (pInfo[i].balance < 0)
            return 1;
    return 0;
}

int ErrUPDTAdjustPartitionSize(PATCHINFO *pInfo, int count)
{
    // Phase 1: one block at a time, always from the movable record with the most to spare.
    for (;;) {
        // Serves the first record in table order that still lacks a block.
        int needy = -1;
        for (int i = 0; i < count && needy < 0; ++i)
            if (pInfo[i].balance < 0)
                needy = i;
        if (needy < 0)
            break;
        // The movable record with the greatest balance, other than the needy one; strict > gives a
        // tie to the earlier record. A fixed record can receive a block but never gives one.
        int donor = -1;
        for (int i = 0; i < count; ++i) {
            if (i == needy || UPDTIsFixedPartition(pInfo[i].part))
                continue;
            if (donor < 0 || pInfo[i].balance > pInfo[donor].balance)
                donor = i;
        }
        // On failure the blocks already moved stay moved in pInfo.
        if (donor < 0 || pInfo[donor].balance <= 0) {
            UPDT_ERR("negative balance");
            return -1;
        }
        // A donor's balance is above zero before this step, so it never drops below zero and never
        // becomes needy. nresize keeps the net blocks: below zero for donors, above zero for
        // receivers.
        --pInfo[donor].balance;
        --pInfo[donor].nresize;
        ++pInfo[needy].balance;
        ++pInfo[needy].nresize;
    }

    // Phase 2: in table order, every movable partition from the first change on moves by
    // the blocks given to or taken from those before it.
    int32_t shift = 0;
    // Example with a block of 0x20000: A (+1, start 0x0, size 0x40000) keeps its start, gets size
    // 0x60000, and shift becomes 1; B (-1, start 0x40000, size 0x60000) gets start 0x60000 and
    // size 0x40000, and shift becomes 0; C (0) is then skipped and keeps its flash.
    for (int i = 0; i < count; ++i) {
        PATCHINFO &rec = pInfo[i];
        // A fixed record neither moves nor changes size, even when phase 1 gave it blocks.
        if (UPDTIsFixedPartition(rec.part) || (shift == 0 && rec.nresize == 0))
            continue;
        // A moved or resized partition has to be rewritten, whether or not the package has its
        // image.
        rec.fneedupdate = 1;
        // A negative shift wraps in the cast, and the unsigned product subtracts: a shift of -1
        // takes 0x20000 off start.
        rec.start += static_cast<uint32_t>(shift) * gEraseBlockSize;
        rec.size += static_cast<uint32_t>(rec.nresize) * gEraseBlockSize;
        shift += rec.nresize;
    }
    return 0;
}

}  // extern "C"
