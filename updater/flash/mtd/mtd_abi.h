/* Requests of the appliance's MTD driver and the records they carry.
 * The records are the kernel's ABI, so they stay in host order. */
#ifndef TAVO_UPDATER_FLASH_MTD_MTD_ABI_H
#define TAVO_UPDATER_FLASH_MTD_MTD_ABI_H

#include <linux/ioctl.h>
#include <mtd/mtd-abi.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Moves or resizes the partition behind the node: it then covers size bytes from
 * flash address offset (a flash_base value). */
typedef struct {
    uint32_t offset;
    uint32_t size;
} MTDPARTPLACEMENT;

/* Rewrites flash_base, size and data_length of the flash directory entry that
 * carries this name; the entry's other fields stay. */
#define MTD_FIS_NAME_LEN 16
typedef struct {
    char name[MTD_FIS_NAME_LEN];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} MTDFISENTRYUPDATE;

/* The two requests of the appliance's own kernel, built like the standard ones. */
#define MEMSETPARTPLACEMENT _IOW('M', 22, MTDPARTPLACEMENT)
#define MEMSETFISENTRY      _IOW('M', 23, MTDFISENTRYUPDATE)

#ifdef __cplusplus
}

static_assert(sizeof(MTDPARTPLACEMENT) == 8, "placement record is 8 bytes");
static_assert(sizeof(MTDFISENTRYUPDATE) == 28, "entry update record is 28 bytes");
static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO record is 32 bytes");
static_assert(sizeof(struct erase_info_user) == 8, "erase region record is 8 bytes");

#ifdef __powerpc__
/* The numbers of the appliance's kernel. */
static_assert(MEMGETINFO == 0x40204D01u);
static_assert(MEMERASE == 0x80084D02u);
static_assert(MEMLOCK == 0x80084D05u);
static_assert(MEMUNLOCK == 0x80084D06u);
static_assert(MEMSETPARTPLACEMENT == 0x80084D16u);
static_assert(MEMSETFISENTRY == 0x801C4D17u);
#endif
#endif

#endif
