/* The backup of the old flash as a checked, durable record: every copy synced, read back
 * against its device and digested, the flash directory (or the disk-on-chip table) saved
 * beside the copies, and a manifest written last. Nothing is erased, formatted or
 * re-partitioned before the manifest is durable; a manifest present therefore means the
 * flash may be half-written and the copies hold its old contents in full. */
#ifndef TAVO_UPDATER_FLASH_BACKUP_RECORD_H
#define TAVO_UPDATER_FLASH_BACKUP_RECORD_H

#include "updater/flash/mtd/fis_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Files of the backup directory besides the copies "mtd_<name>". */
#define UPDT_BACKUP_MANIFEST "manifest"
#define UPDT_BACKUP_LAYOUT "layout"

/* 1 when the run backs the flash up before writing it (the plan made): always but on a
 * group update, and on a group update too when the plan moves or resizes a partition
 * or re-partitions the device, which a run killed part-way could not finish or undo
 * without the old layout and contents. */
int UPDTNeedBackup(void);

/* Seals the copies that UPDTBackupOldPartition made of the count entries: syncs each,
 * reads it back against its device, saves the entries (the directory or the table) as
 * the layout copy, then writes the manifest and syncs it and its directory. 0 or -1. */
int UPDTSealBackup(const FISDIRENTRY *pEntries, int count);

/* Brings the flash back to what the sealed backup holds: the directory partition (NOR)
 * or the table (disk-on-chip, fDoc 1) first, then every partition at its old extent.
 * What already matches is left alone; what differs is erased, rewritten from its copy
 * and read back. 0 when the whole flash matches the backup, -1 when something could not
 * be put back or the backup is not a sound record (logged). */
int UPDTRestoreBackup(int fDoc);

/* The start of every run: a sealed backup left by an interrupted run is checked in full
 * and restored before anything else touches the flash or the settings, then released.
 * Returns 0 (no sealed backup, or restored and released), UPDT_ERR_BACKUP for a backup
 * that is not sound (nothing touched, kept), or UPDT_ERR_PATCH_WRITE when the restore
 * did not complete (kept). Sets *pPhase to 'P' when there is a backup to restore. */
int UPDTResumeInterruptedUpdate(int fDoc, char *pPhase);

/* The backup directory after the run: released once the flash holds the old or the new
 * partitions in full, manifest first; kept after a restore or roll-back that did not
 * complete, since it is then the only copy of the old partitions, with a line in the
 * system log, the update log and the message file that says where it is. */
void UPDTRemoveBackupDir(void);
void UPDTKeepBackupDir(void);

#ifdef __cplusplus
}
#endif

#endif
