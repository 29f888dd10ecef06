/*
 * Builds the RaidInfo record of one /dev/mdN node. raid_info_get checks the path, allocates the
 * record and opens the node. fill_info then asks the kernel for the array information,
 * block-device size and sync status, reads the members with raid_disk_list_get and decides the
 * status. A "no such device" answer to the first request means the array is not running and yields
 * 0. For every result but 1 the record is freed.
 */
#include "sdk/system/raid.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/raid_internal.hpp"

#ifdef __powerpc__
// On powerpc the request numbers must be the appliance kernel's own values.
static_assert(GET_ARRAY_INFO == 0x40480911 && BLKGETSIZE64 == 0x40041272 &&
              RAID_GET_SYNC_STATUS == 0x400C0960, "appliance request numbers");
#endif
// The record must have the size the kernel copies for GET_ARRAY_INFO.
static_assert(sizeof(mdu_array_info_t) == 72);

namespace tavo {

bool md_number_from_path(const char *path, int *number)
{
    const std::string &root = sys_root();
    // With root "/tmp/r", "/tmp/r/dev/md3" becomes "/dev/md3" and gives 3; "/tmp/rx/..." is not
    // stripped, because the root must be followed by a slash.
    if (!root.empty() && strncmp(path, root.c_str(), root.size()) == 0 && path[root.size()] == '/')
        path += root.size();
    return sscanf(path, "/dev/md%d", number) == 1;
}

}  // namespace tavo

namespace {

// A failed md request: "no such device" means the array is not running.
int request_failed(const char *what)
{
    // ERR_NOT_PRESENT is what fill_info reads back to return 0 instead of -1.
    if (errno == ENODEV) {
        TLIB_ERR(ERR_NOT_PRESENT);
    } else {
        TLIB_LOG(LOG_DEBUG, "Failed to ioctl for %s, errno=%m", what);
        TLIB_ERR(ERR_UNKNOWN);
    }
    return -1;
}

// "/dev/sd" and exactly two letters: the first names the disk.
int first_disk_letter(const RaidDisk *first)
{
    if (!first)
        return -1;
    const char *p = first->szPath;
    // "/dev/sdab" gives 0 for 'a'; "/dev/sda" (8 characters) and "/dev/sdb1" (second character not
    // a letter) give -1. Only the head of the list, the last member in glob order, is checked.
    if (strncmp(p, "/dev/sd", 7) != 0 || strlen(p) != 9)
        return -1;
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    return lower(p[7]) && lower(p[8]) ? p[7] - 'a' : -1;
}

int map_level(int kernel_level)
{
    switch (kernel_level) {
    // The kernel reports a linear array as level -1.
    case -1: return RAID_LEVEL_LINEAR;
    case 0: return RAID_LEVEL_0;
    case 1: return RAID_LEVEL_1;
    case 5: return RAID_LEVEL_5;
    case 6: return RAID_LEVEL_6;
    default:
        TLIB_LOG(LOG_DEBUG, "Not supported RAID level: %d", kernel_level);
        return RAID_LEVEL_UNKNOWN;
    }
}

// Fills the record from the open array node; 1, 0 (not running) or -1.
int fill_info(int fd, const char *path, RaidInfo *info)
{
    mdu_array_info_t array;
    if (raid_ioctl_info(fd, &array) != 0) {
        if (TLIBErrGet() == ERR_NOT_PRESENT)
            return 0;
        TLIB_LOG(LOG_DEBUG, "Failed to ioctl for raid status, errno=0X%X", TLIBErrGet());
        return -1;
    }
    info->level = map_level(array.level);
    // The kernel's size counts KiB; read as unsigned 32 bits so a value past INT_MAX is not
    // sign-extended. For example, 2097152 gives 2 GiB.
    info->arraySize = static_cast<uint64_t>(static_cast<uint32_t>(array.size)) * 1024;
    info->slots = array.raid_disks;
    if (raid_ioctl_size(fd, &info->devSize) != 0) {
        TLIB_LOG(LOG_DEBUG, "Failed to ioctl for raid size, errno=0X%X", TLIBErrGet());
        return -1;
    }
    // The list is stored in info at once, so RaidInfoFree releases it even if a later step fails.
    if (raid_disk_list_get(path, &info->pDisks) != 0) {
        TLIB_LOG(LOG_DEBUG, "Failed to get disk list for /dev/md%d, errno=0X%X", info->mdNumber,
                 TLIBErrGet());
        return -1;
    }
    info->firstDiskLetter = first_disk_letter(info->pDisks);
    if (raid_rebuild_status_get(fd, &info->sync) != 0) {
        TLIB_LOG(LOG_DEBUG, "Failed to get disk list for /dev/md%d, errno=0X%X", info->mdNumber,
                 TLIBErrGet());
        return -1;
    }
    if (raid_decide_status(&array, info->pDisks, &info->status) != 0) {
        TLIB_LOG(LOG_DEBUG, "Failed to decide raid status for /dev/md%d, errno=0X%X",
                 info->mdNumber, TLIBErrGet());
        return -1;
    }
    return 1;
}

}  // namespace

extern "C" {

int raid_ioctl_info(int fd, mdu_array_info_t *pArray)
{
    if (!pArray) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (ioctl(fd, GET_ARRAY_INFO, pArray) != 0)
        return request_failed("raid status");
    return 0;
}

int raid_ioctl_size(int fd, uint64_t *pSize)
{
    if (!pSize) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    *pSize = 0;
    if (ioctl(fd, BLKGETSIZE64, pSize) != 0)
        return request_failed("raid status");
    return 0;
}

int raid_rebuild_status_get(int fd, RaidSyncStatus *pSync)
{
    if (fd < 0 || !pSync) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    RaidSyncKernel k = {};
    if (ioctl(fd, RAID_GET_SYNC_STATUS, &k) != 0)
        return request_failed("sync status");
    // w[0] of 0 means no sync; a zero w[1] means a sync without counters; otherwise w[1] and w[2]
    // are the counters.
    if (k.w[0] == 0)
        *pSync = {RAID_SYNC_NONE, 0, 0};
    else if (k.w[1] == 0)
        *pSync = {RAID_SYNC_UNCOUNTED, 0, 0};
    else
        *pSync = {RAID_SYNC_COUNTED, k.w[1], k.w[2]};
    return 0;
}

int raid_info_get(const char *path, RaidInfo **ppInfo)
{
    if (!path || !ppInfo) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int md = 0;
    if (!tavo::md_number_from_path(path, &md)) {
        TLIB_LOG(LOG_DEBUG, "invalide path %s, errno=%m", path);
        TLIB_ERR(ERR_BAD_MD_DEVICE);
        return -1;
    }
    auto *info = static_cast<RaidInfo *>(calloc(1, sizeof(RaidInfo)));
    if (!info) {
        TLIB_LOG(LOG_DEBUG, "Failed to calloc, errno=%m");
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    info->mdNumber = md;
    // A path longer than the buffer is cut to 127 characters.
    snprintf(info->szPath, sizeof info->szPath, "%s", path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TLIB_LOG(LOG_DEBUG, "Failed to open %s, errno=%m", path);
        TLIB_ERR(ERR_OPEN_FAILED);
        RaidInfoFree(info);
        return -1;
    }
    int rc = fill_info(fd, path, info);
    // The node is closed before the result is looked at, so no return path keeps it open.
    close(fd);
    if (rc != 1) {
        RaidInfoFree(info);
        return rc;
    }
    *ppInfo = info;
    return 1;
}

void RaidInfoFree(RaidInfo *pInfo)
{
    if (!pInfo)
        return;
    RaidDiskListFree(pInfo->pDisks);
    free(pInfo);
}

}  // extern "C"
