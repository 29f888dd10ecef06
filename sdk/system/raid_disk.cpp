/*
 * Builds the member list of a software RAID array from sysfs and judges the array's health.
 * raid_disk_list_get globs the member directories under /sys/block/mdN/md. raid_disk_create turns
 * each directory into a heap RaidDisk with its /dev path and a state read from its state (and
 * slot) attribute, and raid_disk_list_push links it at the head, so the list ends in reverse glob
 * order. raid_decide_status then counts the members by state against the array's slot count and
 * level. RaidDiskListFree releases any list built here.
 */
#include <glob.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/raid.h"
#include "sdk/system/raid_internal.hpp"

namespace {

// The first line of a small kernel attribute file, at most 31 characters.
bool read_first_line(const std::string &path, char (&buf)[32])
{
    std::unique_ptr<FILE, tavo::FileCloser> fp(fopen(path.c_str(), "r"));
    if (!fp) {
        TLIB_LOG(LOG_DEBUG, "Failed to fopen %s, errno=%m", path.c_str());
        TLIB_ERR(ERR_OPEN_FAILED);
        return false;
    }
    // fgets stops at a newline, which stays in buf when it fits; longer content is cut at 31
    // characters.
    if (!fgets(buf, sizeof buf, fp.get())) {
        TLIB_LOG(LOG_DEBUG, "Failed to fgets %s, errno=%m", path.c_str());
        TLIB_ERR(ERR_READ_FAILED);
        return false;
    }
    return true;
}

// Releases the glob results on every return of raid_disk_list_get, including the early error
// returns.
struct GlobOwner {
    glob_t g = {};
    ~GlobOwner() { globfree(&g); }
};

}  // namespace

extern "C" {

void raid_disk_list_push(RaidDisk **ppHead, RaidDisk *pDisk)
{
    if (!ppHead || !pDisk)
        return;
    // The new disk becomes the head, in front of the disks pushed before it.
    pDisk->pNext = *ppHead;
    *ppHead = pDisk;
}

void RaidDiskListFree(RaidDisk *pHead)
{
    while (pHead) {
        RaidDisk *next = pHead->pNext;
        free(pHead);
        pHead = next;
    }
}

int raid_disk_create(const char *dir, RaidDisk **ppDisk)
{
    if (!dir || !ppDisk) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The kernel name follows "dev-" in the member directory's own name; a system
    // root in front of it must not be searched.
    const char *base = strrchr(dir, '/');
    // For "/sys/block/md0/md/dev-sda1" the last component is "dev-sda1", the name becomes "sda1"
    // and szPath becomes "/dev/sda1".
    const char *name = strstr(base ? base + 1 : dir, "dev-");
    if (!name) {
        TLIB_LOG(LOG_DEBUG, "Failed to strstr %s, errno=%m", dir);
        TLIB_ERR(ERR_BAD_PATH);
        return -1;
    }
    name += 4;
    char state[32];
    if (!read_first_line(std::string(dir) + "/state", state)) {
        TLIB_LOG(LOG_DEBUG, "Failed to get status from %s, errno=0X%X", dir, TLIBErrGet());
        return -1;
    }
    int disk_state = RAID_DISK_ACTIVE;
    // The first word found in this order wins; a state containing none of them leaves the disk
    // active.
    if (strstr(state, "faulty")) {
        disk_state = RAID_DISK_FAULTY;
    } else if (strstr(state, "error")) {
        disk_state = RAID_DISK_ERROR;
    } else if (strstr(state, "in_sync")) {
        disk_state = RAID_DISK_ACTIVE;
    } else if (strstr(state, "spare")) {
        char slot[32];
        if (!read_first_line(std::string(dir) + "/slot", slot)) {
            TLIB_LOG(LOG_DEBUG, "Failed to get status from %s, errno=0X%X", dir, TLIBErrGet());
            return -1;
        }
        // A spare whose slot reads "none" is idle; a slot number means it is being synced into
        // that slot.
        disk_state = strstr(slot, "none") ? RAID_DISK_SPARE : RAID_DISK_SPARE_SYNCING;
    }
    auto *disk = static_cast<RaidDisk *>(calloc(1, sizeof(RaidDisk)));
    if (!disk) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A name too long for szPath is cut by snprintf.
    snprintf(disk->szPath, sizeof disk->szPath, "/dev/%s", name);
    disk->state = disk_state;
    *ppDisk = disk;
    return 0;
}

int raid_disk_list_get(const char *path, RaidDisk **ppHead)
{
    if (!path || !ppHead) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int md = 0;
    if (!tavo::md_number_from_path(path, &md)) {
        TLIB_LOG(LOG_DEBUG, "invalide path %s, errno=%m", path);
        TLIB_ERR(ERR_BAD_MD_DEVICE);
        return -1;
    }
    char pattern[64];
    snprintf(pattern, sizeof pattern, "/sys/block/md%d/md/dev-*", md);
    const std::string resolved = tavo::sys_path(pattern);
    GlobOwner found;
    int rc = glob(resolved.c_str(), 0, nullptr, &found.g);
    // An array with no member directories gives an empty list and success.
    if (rc == GLOB_NOMATCH) {
        *ppHead = nullptr;
        return 0;
    }
    if (rc != 0) {
        TLIB_LOG(LOG_DEBUG, "failed to glob '%s', errno=%m", resolved.c_str());
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    RaidDisk *head = nullptr;
    for (size_t i = 0; i < found.g.gl_pathc; ++i) {
        RaidDisk *disk = nullptr;
        if (raid_disk_create(found.g.gl_pathv[i], &disk) != 0) {
            TLIB_LOG(LOG_DEBUG, "Failed to create disk info from %s ,errno=0X%X",
                     found.g.gl_pathv[i], TLIBErrGet());
            // One unreadable member fails the whole list, and the disks built so far are freed.
            RaidDiskListFree(head);
            return -1;
        }
        raid_disk_list_push(&head, disk);
    }
    *ppHead = head;
    return 0;
}

int raid_decide_status(const mdu_array_info_t *pArray, const RaidDisk *pHead, int *pStatus)
{
    if (!pArray || !pStatus) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // In 64 bits: the slot count is the kernel's int, and slots - 1 or slots - active
    // must not wrap for any value of it.
    long long members = 0, active = 0, with_errors = 0;
    for (const RaidDisk *d = pHead; d; d = d->pNext) {
        ++members;
        if (d->state == RAID_DISK_ACTIVE)
            ++active;
        else if (d->state == RAID_DISK_ERROR)
            ++with_errors;
    }
    long long tolerated = 0;
    switch (pArray->level) {
    // RAID1 tolerates all slots but one missing, RAID5 one and RAID6 two; other levels, such as 0
    // or linear, tolerate none.
    case 1: tolerated = pArray->raid_disks - 1LL; break;
    case 5: tolerated = 1; break;
    case 6: tolerated = 2; break;
    default: break;
    }
    // Spare, syncing and faulty members do not count as active. A RAID5 with 4 slots and 3 active
    // members misses 1, within the 1 tolerated, so it is degraded; with 2 active it misses 2 and
    // is crashed. No members at all, or any member in error, is always crashed.
    const long long missing = pArray->raid_disks - active;
    if (members == 0 || with_errors > 0)
        *pStatus = RAID_STATUS_CRASHED;
    else if (missing <= 0)
        *pStatus = RAID_STATUS_NORMAL;
    else if (missing <= tolerated)
        *pStatus = RAID_STATUS_DEGRADED;
    else
        *pStatus = RAID_STATUS_CRASHED;
    return 0;
}

}  // extern "C"
