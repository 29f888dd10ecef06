/* Software RAID arrays (/dev/mdN): level, sizes, members and health in one record. */
#ifndef TAVO_SDK_SYSTEM_RAID_H
#define TAVO_SDK_SYSTEM_RAID_H

#include <stdint.h>

#include <linux/major.h>
#include <linux/raid/md_u.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RaidInfo.level */
#define RAID_LEVEL_UNKNOWN 0
#define RAID_LEVEL_0       1
#define RAID_LEVEL_1       2
#define RAID_LEVEL_5       3
#define RAID_LEVEL_6       4
#define RAID_LEVEL_LINEAR  5

/* RaidInfo.status */
#define RAID_STATUS_NORMAL   1
#define RAID_STATUS_DEGRADED 2
#define RAID_STATUS_CRASHED  3

/* RaidDisk.state */
#define RAID_DISK_ACTIVE        0
#define RAID_DISK_FAULTY        1
#define RAID_DISK_ERROR         2
#define RAID_DISK_SPARE         3
#define RAID_DISK_SPARE_SYNCING 4

/* RaidSyncStatus.state */
#define RAID_SYNC_NONE          0
#define RAID_SYNC_COUNTED       1
#define RAID_SYNC_UNCOUNTED     2

#define RAID_PATH_LEN 128

typedef struct {
    int32_t state;
    int32_t counter1; /* both 0 unless state is RAID_SYNC_COUNTED */
    int32_t counter2;
} RaidSyncStatus;

typedef struct RaidDisk {
    char szPath[RAID_PATH_LEN]; /* "/dev/" and the member's kernel name */
    int state;
    struct RaidDisk *pNext;
} RaidDisk;

typedef struct {
    int mdNumber;
    int firstDiskLetter; /* -1, or 0 for 'a' when the first member is /dev/sd and two letters */
    char szPath[RAID_PATH_LEN];
    int level;
    int status;
    RaidSyncStatus sync;
    uint64_t devSize;   /* bytes of the array's block device */
    uint64_t arraySize; /* bytes, from the array information */
    int slots;          /* member slots (raid disks) */
    RaidDisk *pDisks;
} RaidInfo;

/* The appliance kernel's sync-status request: three 32-bit words. */
typedef struct {
    int32_t w[3];
} RaidSyncKernel;
#define RAID_GET_SYNC_STATUS _IOR(MD_MAJOR, 0x60, RaidSyncKernel)

/* 1 with a new record in *ppInfo; 0 when the array is not running; -1 on failure. */
int raid_info_get(const char *path, RaidInfo **ppInfo);
void RaidInfoFree(RaidInfo *pInfo);

int raid_ioctl_info(int fd, mdu_array_info_t *pArray);
int raid_ioctl_size(int fd, uint64_t *pSize);
int raid_rebuild_status_get(int fd, RaidSyncStatus *pSync);

/* Members of /dev/mdN from /sys/block/mdN/md/dev-*, in reverse order of their names. */
int raid_disk_list_get(const char *path, RaidDisk **ppHead);
void raid_disk_list_push(RaidDisk **ppHead, RaidDisk *pDisk);
void RaidDiskListFree(RaidDisk *pHead);
int raid_disk_create(const char *dir, RaidDisk **ppDisk);
int raid_decide_status(const mdu_array_info_t *pArray, const RaidDisk *pHead, int *pStatus);

#ifdef __cplusplus
}
#endif

#endif
