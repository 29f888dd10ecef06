// The disk-on-chip path from the partition table to the final steps.
#include <syslog.h>

#include <cstring>

#include "updater/flash/backup_record.h"
#include "updater/flash/doc_abi.h"
#include "updater/flash/doc_update.h"
#include "updater/flash/patch_write.h"
#include "updater/library_archive.hpp"
#include "updater/migration/migration.h"
#include "updater/report.h"
#include "updater/updater.h"
#include "updater/updt_log.hpp"

namespace {

// Logs the name, base, size and data length of each of the eight entries read from the device.
void log_table(const FISDIRENTRY (&entries)[MSYS_PARTITIONS])
{
    syslog(LOG_ERR, "number of partitions = [%d]", MSYS_PARTITIONS);
    for (const FISDIRENTRY &e : entries)
        syslog(LOG_ERR, "[%s]  0x%08lX  0x%08lX  0x%08lX\n", e.name, static_cast<unsigned long>(e.flash_base),
               static_cast<unsigned long>(e.size), static_cast<unsigned long>(e.data_length));
}

}  // namespace

// Runs phase 'P' (table, plan, backup, write), then 'C' (the settings, skipped on a group update),
// then 'R'. *pPhase always names the phase being worked on. Returns UPDT_OK or the first error
// code.
extern "C" int UPDTMSysUpdate(char *pPhase)
{
    FISDIRENTRY entries[MSYS_PARTITIONS];
    memset(entries, 0, sizeof entries);
    int repartitioned = 0;
    UPDTProgressSet(*pPhase = 'P', 0);
    // Any count other than eight stops the run here, before a plan is made or the flash is
    // written.
    if (UPDTMSysGetPartitionInfo(entries) != MSYS_PARTITIONS)
        return UPDT_ERR_PARTITION_INFO;
    log_table(entries);
    UPDTProgressSet(*pPhase, 10);
    if (UPDTMSysInitPatchInfo(entries, MSYS_PARTITIONS) != 0) {
        UPDT_ERR("fail to initialize patch info ");
        return UPDT_ERR_PATCH_PLAN;
    }
    UPDTProgressSet(*pPhase, 20);
    // The backup precedes every write, so UPDT_ERR_BACKUP leaves the flash untouched.
    const bool backed_up = UPDTNeedBackup();
    if (backed_up && UPDTBackupOldPartition(entries, MSYS_PARTITIONS) != 0) {
        UPDT_ERR("fail to backup old patch info ");
        return UPDT_ERR_BACKUP;
    }
    UPDTProgressSet(*pPhase, 60);

    int result = UPDT_OK;
    // Sets repartitioned to 1 before its format request, so the roll-back knows the old table must
    // be made again.
    if (UPDTMSysDoPatch(entries, MSYS_PARTITIONS, &repartitioned) != 0) {
        UPDT_ERR("fail to patch new binaries!!");
        result = UPDT_ERR_PATCH_WRITE;
    } else {
        UPDT_ERR("Turn on the reinstall library flag...!!");
        UPDTProgressSet(*pPhase, 100);
        UPDTProgressSet(*pPhase = 'C', 0);
        // When the settings fail, the flash already holds the new partitions. The non-OK result
        // still sends it back through the roll-back and restore when a backup exists.
        if (!gblGroupUpdate && UPDTUpdateConfig() == -1) {
            result = UPDT_ERR_UPDATE_CONFIG;
        } else {
            UPDTProgressSet(*pPhase, 100);
            UPDTProgressSet(*pPhase = 'R', 0);
            syslog(LOG_ERR, "Congratulation!! The update has been completed!!");
            UPDTLogWrite("Congratulation!! The update has been completed!!");
        }
    }
    // Starts true, so a successful run, or a run without a backup, releases the backup directory.
    bool restored = true;
    if (result != UPDT_OK && backed_up) {
        // A group update's backup goes back through the restore alone, which rewrites
        // only what differs.
        if (!gblGroupUpdate && UPDTMSysRollBack(entries, MSYS_PARTITIONS, repartitioned) != 0)
            syslog(LOG_ERR, "%s: UPDTRollBack() fail", __func__);
        // Only a device that matches the whole backup lets it go; what the roll-back
        // missed is written again from it.
        restored = UPDTRestoreBackup(1) == 0;
        if (!gblGroupUpdate)
            UPDT_ERR("Turn on the reinstall library flag...!!");
    }
    // Reached on success and on every write or settings failure; the early returns above skip it.
    tavo::move_library_archive(__func__);
    if (restored)
        UPDTRemoveBackupDir();
    else
        UPDTKeepBackupDir();
    return result;
}
