/* Access to the flash partitions through the kernel's MTD character devices.
 * Every operation opens the node itself, closes it on every path, returns 0 (or a
 * count) or -1 and logs each failure once. Paths are used as given. */
#ifndef TAVO_UPDATER_FLASH_MTD_MTD_H
#define TAVO_UPDATER_FLASH_MTD_MTD_H

#include "updater/flash/mtd/fis_entry.h"
#include "updater/flash/mtd/mtd_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Erases the whole partition in one request. */
int TAVOMTDErasePartition(const char *szDev);

/* Clears cbInfo bytes of pInfo (at least 32) and fills the kernel's information record. */
int TAVOMTDGetDeviceInfo(const char *szDev, void *pInfo, int cbInfo);

/* Reads the flash directory on szDev. With pEntries null and cbBuf 0 it only counts;
 * otherwise it fills up to cbBuf bytes of entries. Stores the bytes the directory needs
 * in *pcbNeeded and returns the number of entries, or -1. */
int TAVOMTDGetPartitionInfo(const char *szDev, FISDIRENTRY *pEntries, int cbBuf, int *pcbNeeded);

/* Asks the kernel to rewrite the directory entry named in pRec (szDev is the
 * directory's partition). */
int TAVOMTDModifyFISEntry(const char *szDev, const MTDFISENTRYUPDATE *pRec);

/* Moves or resizes the partition: its node then covers ulSize bytes from flash address ulOffset. */
int TAVOMTDModifyPartitionSize(const char *szDev, uint32_t ulOffset, uint32_t ulSize);

/* Flag 1 locks the whole partition, any other value unlocks it. */
int TAVOMTDILock(const char *szDev, int fLock);
int TAVOMTDLockPartition(const char *szDev);
int TAVOMTDUnlockPartition(const char *szDev);

/* 1 when the board's flash is the disk-on-chip device, else 0. */
int TAVOMSysProbe(void);

#ifdef __cplusplus
}
#endif

#endif
