/* The flash partitions of the two board classes: names, device nodes, image files. */
#ifndef TAVO_UPDATER_FLASH_PART_MAP_H
#define TAVO_UPDATER_FLASH_PART_MAP_H

#include <stdint.h>

#include "updater/flash/mtd/fis_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_MAX_PARTITIONS 8

/* Partition name to device node; the array ends at the first null device. */
typedef struct {
    const char *szName;
    const char *szDev;
} PARTDEVMAP;

/* The plan for one partition. */
typedef struct {
    const char *part;  /* partition name, as in the flash directory */
    const char *file;  /* image file name in the update directory */
    uint32_t start;    /* flash_base */
    uint32_t datalen;  /* bytes of image data */
    uint32_t size;     /* partition size in bytes */
    int32_t balance;   /* erase blocks of the partition minus the blocks its data needs */
    int32_t nresize;   /* erase blocks given (+) or taken (-) by the size adjustment */
    int fneedupdate;   /* 1 when the partition is erased and rewritten */
} PATCHINFO;

/* Working tables of the board class, filled by UPDTInitBoardTables. */
extern PARTDEVMAP gPartDevMap[UPDT_MAX_PARTITIONS + 1];
extern PATCHINFO gPatchInfo[UPDT_MAX_PARTITIONS];
extern int gnPatchInfo;
/* Device of the "FIS Directory" partition (an appliance path). */
extern const char *gszDevMtdPartition;

/* Copies the junior (1) or the standard (0) class's tables into the working tables. */
void UPDTInitBoardTables(int junior);

/* The device of a partition name (ignoring case), or null. */
const char *SzUPDTGetDeviceByName(const char *szName);

/* Index of the first of count directory entries with that name (ignoring case), or -1. */
int GetIdxByName(const char *szName, const FISDIRENTRY *pEntries, int count);

/* 1 for the partitions that are never moved or resized, else 0. */
int UPDTIsFixedPartition(const char *szName);

/* Locks (1) or unlocks (0) every partition of the map but the boot loader's
 * configuration and the flash directory. */
int UPDTLockAll(int fLock);

#ifdef __cplusplus
}
#endif

#endif
