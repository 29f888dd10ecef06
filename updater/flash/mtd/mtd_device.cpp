// Whole-partition requests: information, erase, lock and unlock; the disk-on-chip probe.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "updater/updt_log.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/mtd/mtd_fd.hpp"

namespace {

// Vendor system call of the appliance's kernel: sets bit 0 of the word on disk-on-chip boards.
constexpr long kSysMSysProbe = 401;

// Opens the node, asks its size and issues request for the whole partition; the
// messages name the operation func.
int whole_partition_request(const char *func, const char *szDev, unsigned long request,
                            const char *szFailure)
{
    if (!szDev) {
        syslog(LOG_ERR, "%s(%d): parameter error", func, __LINE__);
        return -1;
    }
    // Opened read-write because the request issued below changes the partition.
    tavo::mtd::DeviceFd fd(szDev, O_RDWR);
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", func, __LINE__, szDev, errno);
        return -1;
    }
    struct mtd_info_user info;
    memset(&info, 0, sizeof info);
    // The reported size becomes the length of the region, so the request always spans the whole
    // partition.
    if (ioctl(fd.get(), MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", func, __LINE__,
               szDev, errno);
        return -1;
    }
    // The region starts at offset 0. For example, a 0x10000-byte partition gives {0, 0x10000}.
    struct erase_info_user region = {0, info.size};
    if (ioctl(fd.get(), request, &region) != 0) {
        // This message carries the caller's failure text rather than the function name.
        syslog(LOG_ERR, "%s: %s, errno = %d\n", szFailure, szDev, errno);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int TAVOMTDErasePartition(const char *szDev)
{
    return whole_partition_request(__func__, szDev, MEMERASE, "Could not erase MTD device");
}

int TAVOMTDGetDeviceInfo(const char *szDev, void *pInfo, int cbInfo)
{
    // cbInfo must be at least 32, the size of mtd_info_user.
    if (!szDev || !pInfo || cbInfo < static_cast<int>(sizeof(struct mtd_info_user))) {
        UPDT_ERR("parameter error");
        return -1;
    }
    // The whole buffer is cleared first, so any bytes past the kernel's record read as zero, even
    // when the request fails.
    memset(pInfo, 0, static_cast<size_t>(cbInfo));
    tavo::mtd::DeviceFd fd(szDev, O_RDONLY);
    if (!fd.ok()) {
        UPDT_ERR("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pInfo) != 0) {
        UPDT_ERR("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}

int TAVOMTDILock(const char *szDev, int fLock)
{
    // Only a flag of exactly 1 locks; 0, 2 or -1 all unlock.
    return whole_partition_request(__func__, szDev, fLock == 1 ? MEMLOCK : MEMUNLOCK,
                                   "Could not lock/unlock MTD device");
}

int TAVOMTDLockPartition(const char *szDev) { return TAVOMTDILock(szDev, 1); }

int TAVOMTDUnlockPartition(const char *szDev) { return TAVOMTDILock(szDev, 0); }

int TAVOMSysProbe(void)
{
    uint32_t word = 0;
    // A failing system call is taken to mean the board is not a disk-on-chip one.
    if (syscall(kSysMSysProbe, &word) != 0)
        return 0;
    // Only bit 0 of the word counts.
    return (word & 1u) ? 1 : 0;
}

}  // extern "C"
