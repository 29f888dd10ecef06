/* The disk-on-chip flash path: boards whose probe reports the disk-on-chip device take
 * it instead of the NOR partition update. It plans like the NOR path, backs the eight
 * partitions up, writes them with dd, reads each back, can re-partition the whole
 * device when an image does not fit, and rolls back from the backup. */
#ifndef TAVO_UPDATER_FLASH_DOC_UPDATE_H
#define TAVO_UPDATER_FLASH_DOC_UPDATE_H

#include <stdint.h>

#include "updater/flash/mtd/fis_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The whole flash phase, the configuration migration and the final steps; returns the
 * run's result code and keeps *pPhase up to date ('P', then 'C', then 'R'). */
int UPDTMSysUpdate(char *pPhase);

/* Fills eight directory entries from the driver's table (flash_base: the offset from the
 * start of the device), named from gPatchInfo. Returns 8, or -1 when the table cannot be
 * read or is not one the device can hold, or the board's table has no eight records. */
int UPDTMSysGetPartitionInfo(FISDIRENTRY *pEntries);

/* The patch plan of the eight partitions, record j paired with entry j; -1 when a plan
 * cannot be made or needs more than the device's units. */
int UPDTMSysInitPatchInfo(const FISDIRENTRY *pEntries, int count);

/* Formats the device and partitions it into count (8) unit counts; stops at the first
 * failed request. */
int UPDTMSysFormat(const uint32_t *pUnits, int count);

/* Writes the plan: re-partitions the device when an image does not fit (setting
 * *pfRepartitioned before the first request), then writes and reads back each partition. */
int UPDTMSysDoPatch(const FISDIRENTRY *pEntries, int count, int *pfRepartitioned);

/* Puts back the old table (when the device was re-partitioned) and every partition's
 * old contents from the backup. */
int UPDTMSysRollBack(const FISDIRENTRY *pOld, int count, int fRepartitioned);

#ifdef __cplusplus
}
#endif

#endif
