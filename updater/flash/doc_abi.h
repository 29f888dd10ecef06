/* The disk-on-chip flash: its driver's requests on /dev/mtd0 and its geometry.
 * The words the requests carry are the kernel's ABI, so they stay in host order. */
#ifndef TAVO_UPDATER_FLASH_DOC_ABI_H
#define TAVO_UPDATER_FLASH_DOC_ABI_H

#include <linux/ioctl.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The device offers 967 units of 16 KiB, in eight partitions that lie back to back;
 * partition k is /dev/mtdk. */
#define MSYS_UNIT_SIZE 16384u
#define MSYS_UNITS 967u
#define MSYS_PARTITIONS 8

/* Format: the argument is the number of units itself, not an address. Destroys every
 * partition's contents. */
#define MSYS_FORMAT _IOW('M', 24, uint32_t)
/* Partition: the address of eight unit counts, one per partition. */
#define MSYS_PARTITION _IOW('M', 25, uint32_t)
/* Get table: the address of eight (size, data length) pairs of bytes, which the driver fills. */
#define MSYS_GET_TABLE _IOR('M', 26, uint32_t)

#ifdef __cplusplus
}

#ifdef __powerpc__
/* The numbers of the appliance's kernel. */
static_assert(MSYS_FORMAT == 0x80044D18u);
static_assert(MSYS_PARTITION == 0x80044D19u);
static_assert(MSYS_GET_TABLE == 0x40044D1Au);
#endif
#endif

#endif
