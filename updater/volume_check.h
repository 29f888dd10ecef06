/* Whether the system volume can hold the unpacked package. */
#ifndef TAVO_UPDATER_VOLUME_CHECK_H
#define TAVO_UPDATER_VOLUME_CHECK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room kept free beyond the package's extract size, in KiB. */
#define UPDT_VOLUME_MARGIN_KB 10240

/* 1 when need_kb (plus the margin) fits the system volume, 0 when not or unknown. */
int UPDTCheckSystemVolume(int64_t need_kb);
/* 1 when the appliance keeps its system on RAID, else 0. */
int conf_support_raid(void);
/* Size in sectors of partition n of disk ("hda" or "/dev/hda"), or -1. */
int64_t RCPartitionConfigs(int n, const char *disk, uint32_t *start, uint32_t *type);
/* The partition line that sfdisk prints first ("device start end size type ..."): the
 * size in sectors, or -1; start and type are stored only on success. */
int64_t UPDTReadPartitionLine(FILE *listing, uint32_t *start, uint32_t *type);

#ifdef __cplusplus
}
#endif

#endif
