// The partition tables of both board classes and the lookups on them.
#include "updater/flash/part_map.h"

#include <strings.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "sdk/core/sys_path.hpp"
#include "updater/updt_log.hpp"
#include "updater/flash/mtd/mtd.h"

// One slot more than the largest table. copy_tables always leaves that slot zeroed, so the loops
// that stop at a null device always end.
PARTDEVMAP gPartDevMap[UPDT_MAX_PARTITIONS + 1];
// Record i matches table row i. Only part and file are set; the plan fields stay zero until a plan
// fills them.
PATCHINFO gPatchInfo[UPDT_MAX_PARTITIONS];
int gnPatchInfo;
// Null until UPDTInitBoardTables runs.
const char *gszDevMtdPartition;

namespace {

struct BoardPartition {
    const char *name;
    const char *dev;
    const char *file;
};

// Movable partitions first, fixed ones last; the directory's partition is the last of all.
constexpr BoardPartition kJunior[] = {
    {"RedBoot", "/dev/mtd0", "RedBoot.msys"},
    {"zImage", "/dev/mtd1", "zImage"},
    {"rd.gz", "/dev/mtd2", "rd.bin"},
    {"vendor", "/dev/mtd3", "vendor"},
    {"RedBoot Config", "/dev/mtd4", "RedBoot Config"},
    {"FIS Directory", "/dev/mtd5", "FIS Directory"},
};

// Eight rows against the junior table's six; both end with the directory's partition.
constexpr BoardPartition kStandard[] = {
    {"RedBoot", "/dev/mtd0", "RedBoot.msys"},
    {"zImage", "/dev/mtd1", "zImage"},
    {"rd.gz", "/dev/mtd2", "rd.bin"},
    {"AllLib.tgz", "/dev/mtd3", "AllLib.tgz"},
    {"vendor", "/dev/mtd4", "vendor"},
    {"tavocfg", "/dev/mtd5", "tavocfg"},
    {"RedBoot Config", "/dev/mtd6", "RedBoot Config"},
    {"FIS Directory", "/dev/mtd7", "FIS Directory"},
};

// tavocfg appears only in the standard table. Matching a name here does not depend on which board
// tables are loaded.
constexpr const char *kFixed[] = {"tavocfg", "vendor", "RedBoot Config", "FIS Directory"};

template <size_t N>
void copy_tables(const BoardPartition (&table)[N])
{
    // N at most 8 keeps the map's extra slot free as its terminator.
    static_assert(N <= UPDT_MAX_PARTITIONS);
    // Clears the other class's rows. Switching from standard to junior leaves rows 6 and 7 zero,
    // so the map ends after six.
    memset(gPartDevMap, 0, sizeof gPartDevMap);
    memset(gPatchInfo, 0, sizeof gPatchInfo);
    for (size_t i = 0; i < N; ++i) {
        gPartDevMap[i] = {table[i].name, table[i].dev};
        gPatchInfo[i].part = table[i].name;
        gPatchInfo[i].file = table[i].file;
    }
    gnPatchInfo = static_cast<int>(N);
    // The last row's device: /dev/mtd5 for junior, /dev/mtd7 for standard.
    gszDevMtdPartition = table[N - 1].dev;
}

}  // namespace

extern "C" {

void UPDTInitBoardTables(int junior)
{
    if (junior)
        copy_tables(kJunior);
    else
        copy_tables(kStandard);
}

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (!szName) {
        UPDT_ERR("parameter error");
        return nullptr;
    }
    // Before any table is loaded the first device is already null, so every lookup fails.
    for (const PARTDEVMAP *p = gPartDevMap; p->szDev; ++p)
        if (strcasecmp(p->szName, szName) == 0)
            return p->szDev;
    UPDT_ERR("unknown partition name [%s]", szName);
    return nullptr;
}

int GetIdxByName(const char *szName, const FISDIRENTRY *pEntries, int count)
{
    if (!szName || !pEntries) {
        UPDT_ERR("parameter error");
        return -1;
    }
    // A count of 0 or less finds nothing and returns -1.
    for (int i = 0; i < count; ++i)
        if (strcasecmp(pEntries[i].name, szName) == 0)
            return i;
    UPDT_ERR("unknown partition name [%s]", szName);
    return -1;
}

int UPDTIsFixedPartition(const char *szName)
{
    if (!szName)
        return 0;
    for (const char *fixed : kFixed)
        if (strcasecmp(fixed, szName) == 0)
            return 1;
    return 0;
}

int UPDTLockAll(int fLock)
{
    // The first failure stops the loop, leaving the partitions before it already locked or
    // unlocked.
    for (const PARTDEVMAP *p = gPartDevMap; p->szDev; ++p) {
        if (strcasecmp(p->szName, "RedBoot Config") == 0 || strcasecmp(p->szName, "FIS Directory") == 0)
            continue;
        // Each table path goes through sys_path before the request.
        const std::string dev = tavo::sys_path(p->szDev);
        if (fLock) {
            if (TAVOMTDLockPartition(dev.c_str()) != 0) {
                syslog(LOG_ERR, "%s: TAVOMTDLockPartition(%s) fail", __func__, dev.c_str());
                return -1;
            }
        } else if (TAVOMTDUnlockPartition(dev.c_str()) != 0) {
            syslog(LOG_ERR, "%s: TAVOMTDUnlockPartition(%s) fail", __func__, dev.c_str());
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
