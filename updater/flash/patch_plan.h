/* The patch plan: where every partition lies, what its data needs, what is rewritten. */
#ifndef TAVO_UPDATER_FLASH_PATCH_PLAN_H
#define TAVO_UPDATER_FLASH_PATCH_PLAN_H

#include <stdint.h>

#include "updater/flash/part_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Erase block size in bytes, from the flash directory's device. */
extern uint32_t gEraseBlockSize;

/* Fills gPatchInfo from the directory entries and the image files in the current
 * directory; -1 when the plan cannot be made or does not fit the flash. */
int UPDTInitPatchInfo(const FISDIRENTRY *pEntries, int count);

/* 1 when one of the first count records has a negative balance, else 0. */
int UPDTNeedResize(const PATCHINFO *pInfo, int count);

/* Moves erase blocks from the movable partitions with spare blocks to those that lack
 * them, then shifts the partitions behind each change; 0 or -1. */
int ErrUPDTAdjustPartitionSize(PATCHINFO *pInfo, int count);

#ifdef __cplusplus
}
#endif

#endif
