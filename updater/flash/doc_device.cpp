// The disk-on-chip driver's requests on /dev/mtd0: its partition table, and the format
// and partition requests that re-partition the whole device.
#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sdk/core/sys_path.hpp"
#include "updater/flash/doc_abi.h"
#include "updater/flash/doc_update.h"
#include "updater/flash/mtd/mtd_fd.hpp"
#include "updater/flash/part_map.h"
#include "updater/updt_log.hpp"

namespace {

// The control node of the driver. By the device's numbering it is also the node of partition 0.
// Both the table read and the format go through it.
constexpr const char *kControlDev = "/dev/mtd0";

// A table the device cannot hold is never used: every later write would land in a
// layout nobody checked. Logs the first fault found.
bool table_fits_device(const uint32_t (&pairs)[2 * MSYS_PARTITIONS])
{
    // Kept in 64 bits because eight sizes of up to 0xFFFFFFFF each would overflow 32 bits. The
    // limit is 967 * 0x4000 = 0xF1C000 bytes.
    uint64_t total = 0;
    for (int k = 0; k < MSYS_PARTITIONS; ++k) {
        const uint32_t size = pairs[2 * k], data_length = pairs[2 * k + 1];
        // A size of 0x8000 is two whole units and passes; a size of 0x9000 is refused.
        if (size % MSYS_UNIT_SIZE != 0) {
            syslog(LOG_ERR, "%s(%d): partition %d [%s]: size 0x%08X is not a whole number of units",
                   "UPDTMSysGetPartitionInfo", __LINE__, k, gPatchInfo[k].part, size);
            return false;
        }
        // A data length equal to the size is allowed, meaning a full partition.
        if (data_length > size) {
            syslog(LOG_ERR, "%s(%d): partition %d [%s]: data length 0x%08X exceeds its size 0x%08X",
                   "UPDTMSysGetPartitionInfo", __LINE__, k, gPatchInfo[k].part, data_length, size);
            return false;
        }
        total += size;
    }
    if (total > uint64_t{MSYS_UNITS} * MSYS_UNIT_SIZE) {
        syslog(LOG_ERR, "%s(%d): the partitions take 0x%llX bytes, the device has 0x%llX",
               "UPDTMSysGetPartitionInfo", __LINE__, static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(uint64_t{MSYS_UNITS} * MSYS_UNIT_SIZE));
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Fills exactly eight entries, so pEntries must hold MSYS_PARTITIONS of them. Returns 8 on success
// and -1 on any failure.
int UPDTMSysGetPartitionInfo(FISDIRENTRY *pEntries)
{
    if (!pEntries) {
        UPDT_ERR("parameter error");
        return -1;
    }
    // The partitions are named from the board's table, by position.
    if (gnPatchInfo != MSYS_PARTITIONS) {
        UPDT_ERR("the board's table names %d partitions, the disk-on-chip device has %d", gnPatchInfo,
                 MSYS_PARTITIONS);
        return -1;
    }
    // The driver fills these pairs, and nothing is copied out until table_fits_device accepts
    // them.
    uint32_t pairs[2 * MSYS_PARTITIONS] = {};
    tavo::mtd::DeviceFd fd(tavo::sys_path(kControlDev).c_str(), O_RDWR);
    if (!fd.ok()) {
        UPDT_ERR("fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MSYS_GET_TABLE, pairs) != 0) {
        UPDT_ERR("fail to get partition information, errno = %d", errno);
        return -1;
    }
    if (!table_fits_device(pairs))
        return -1;
    // The table holds only sizes, so each base is the running sum of the sizes before it, since
    // the partitions lie back to back. For example, sizes 0x40000 and 0x100000 give bases 0,
    // 0x40000 and 0x140000. The 32-bit offset cannot wrap, because the checked total is at most
    // 0xF1C000.
    uint32_t offset = 0;
    for (int k = 0; k < MSYS_PARTITIONS; ++k) {
        FISDIRENTRY &e = pEntries[k];
        // Clears every field that this loop does not set.
        memset(&e, 0, sizeof e);
        snprintf(e.name, sizeof e.name, "%s", gPatchInfo[k].part);
        e.flash_base = offset;
        e.size = pairs[2 * k];
        e.data_length = pairs[2 * k + 1];
        offset += e.size;
    }
    return MSYS_PARTITIONS;
}

// Needs exactly eight unit counts. After a successful format, a failed partition request still
// returns -1, with every partition's contents already gone.
int UPDTMSysFormat(const uint32_t *pUnits, int count)
{
    if (!pUnits || count != MSYS_PARTITIONS) {
        UPDT_ERR("parameter error");
        return -1;
    }
    tavo::mtd::DeviceFd fd(tavo::sys_path(kControlDev).c_str(), O_RDWR);
    if (!fd.ok()) {
        UPDT_ERR("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The driver takes the number of units as the argument itself.
    if (ioctl(fd.get(), MSYS_FORMAT, static_cast<unsigned long>(MSYS_UNITS)) != 0) {
        UPDT_ERR("failed to format, errno = %d", errno);
        return -1;
    }
    uint32_t units[MSYS_PARTITIONS];
    memcpy(units, pUnits, sizeof units);
    if (ioctl(fd.get(), MSYS_PARTITION, units) != 0) {
        UPDT_ERR("failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

}  // extern "C"
