// The flash directory and the two requests of the appliance's kernel that change it.
#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>

#include "updater/updt_log.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/mtd/mtd_fd.hpp"

extern "C" {

int TAVOMTDGetPartitionInfo(const char *szDev, FISDIRENTRY *pEntries, int cbBuf, int *pcbNeeded)
{
    // pEntries and cbBuf come together: both given with cbBuf above 0, or null with 0 to only
    // count.
    if (!szDev || !pcbNeeded || (pEntries && cbBuf <= 0) || (!pEntries && cbBuf > 0)) {
        UPDT_ERR("parameter error");
        return -1;
    }
    tavo::mtd::DeviceFd fd(szDev, O_RDONLY);
    if (!fd.ok()) {
        UPDT_ERR("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    int count = 0;
    long long total = 0;
    for (;;) {
        // Each read takes the next 256-byte entry. Reaching the partition's end without an end
        // mark is a short read and fails.
        unsigned char raw[FIS_ENTRY_SIZE] = {};
        errno = 0;
        if (read(fd.get(), raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
            UPDT_ERR("failed to read from %s(errno = %d)", szDev, errno);
            return -1;
        }
        // Checked before counting, so the marker entry is not counted. For example, six entries
        // then 0xFF gives 6 and *pcbNeeded = 1536. *pcbNeeded is written only here.
        if (raw[0] == FIS_END_MARK) {
            *pcbNeeded = static_cast<int>(total);
            return count;
        }
        total += FIS_ENTRY_SIZE;
        ++count;
        if (!pEntries)
            continue;
        // A cbBuf of 1536 holds six entries. A seventh makes total 1792 and fails, leaving
        // *pcbNeeded unset.
        if (total > cbBuf) {
            UPDT_ERR("not enough memory");
            return -1;
        }
        FISEntryDecode(raw, &pEntries[count - 1]);
    }
}

int TAVOMTDModifyFISEntry(const char *szDev, const MTDFISENTRYUPDATE *pRec)
{
    if (!szDev || !pRec) {
        UPDT_ERR("parameter error");
        return -1;
    }
    tavo::mtd::DeviceFd fd(szDev, O_RDWR);
    if (!fd.ok()) {
        UPDT_ERR("fail to open mtd device %s, errno = %d", szDev, errno);
        return -1;
    }
    // The record goes to the kernel unchanged, in host order, as the driver's ABI keeps it.
    if (ioctl(fd.get(), MEMSETFISENTRY, pRec) != 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, szDev,
               errno);
        return -1;
    }
    return 0;
}

int TAVOMTDModifyPartitionSize(const char *szDev, uint32_t ulOffset, uint32_t ulSize)
{
    if (!szDev) {
        UPDT_ERR("parameter error");
        return -1;
    }
    tavo::mtd::DeviceFd fd(szDev, O_RDWR);
    if (!fd.ok()) {
        UPDT_ERR("fail to open mtd device %s, errno = %d", szDev, errno);
        return -1;
    }
    // Placement in host order, offset first, as MTDPARTPLACEMENT lays it out.
    MTDPARTPLACEMENT rec = {ulOffset, ulSize};
    if (ioctl(fd.get(), MEMSETPARTPLACEMENT, &rec) != 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

}  // extern "C"
