// Rewrites the flash directory of one junior model whose directory an old build left wrong.
#include "updater/flash/fis_repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "updater/updt_log.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/part_map.h"

namespace {

// One row of the built-in directory; when encoded, flash_base is written to both flash_base and
// mem_base.
struct BuiltInEntry {
    const char *name;
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};

// Encoded in this order, so row i lands at byte i * 256. The last row's data_length, 0x600, is the
// 1536 bytes of this table's own encoding.
constexpr BuiltInEntry kDirectory[] = {
    {"RedBoot", 0xFFF00000, 0x00040000, 0x0003A448},
    {"zImage", 0xFFE00000, 0x000D0000, 0x000C5EDA},
    {"rd.gz", 0xFFF40000, 0x000B0000, 0x000AEE2C},
    {"vendor", 0xFFED0000, 0x00010000, 0x00010000},
    {"RedBoot Config", 0xFFEE0000, 0x00010000, 0x00010000},
    {"FIS Directory", 0xFFFF0000, 0x00010000, 0x00000600},
};
// Six rows of 256 bytes each: 6 * 256 = 1536.
constexpr size_t kDirectoryBytes = sizeof kDirectory / sizeof kDirectory[0] * FIS_ENTRY_SIZE;
static_assert(kDirectoryBytes == 1536);

// out must hold kDirectoryBytes. Each entry starts zeroed, so entry_point, padding and both
// checksums are stored as zero. snprintf keeps the name NUL-terminated within 16 bytes.
void encode_directory(unsigned char *out)
{
    for (size_t i = 0; i < sizeof kDirectory / sizeof kDirectory[0]; ++i) {
        FISDIRENTRY e;
        memset(&e, 0, sizeof e);
        snprintf(e.name, sizeof e.name, "%s", kDirectory[i].name);
        e.flash_base = e.mem_base = kDirectory[i].flash_base;
        e.size = kDirectory[i].size;
        e.data_length = kDirectory[i].data_length;
        FISEntryEncode(&e, out + i * FIS_ENTRY_SIZE);
    }
}

// Names the operation in every trace message of the repair.
constexpr const char *kOp = "RecoverFISDirTable_X4K2Plus_V284";

// Unlocks, erases and writes the directory; false after logging the failure.
bool rewrite_directory(const char *dev)
{
    // Unlocking comes first. The caller locks the partition again on every path.
    if (TAVOMTDUnlockPartition(dev) != 0) {
        UPDT_TRACE_IN(kOp, "TAVOMTDUnlockPartition(%s) fail", dev);
        return false;
    }
    // The erase leaves the bytes after the 1536 written ones erased. TAVOMTDGetPartitionInfo then
    // meets the 0xFF end mark right after the sixth entry.
    if (TAVOMTDErasePartition(dev) != 0) {
        UPDT_TRACE_IN(kOp, "TAVOMTDErasePartition(%s) fail", dev);
        return false;
    }
    const int fd = open(dev, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        UPDT_TRACE_IN(kOp, "open(%s) fail", dev);
        TLIB_ERR(ERR_OPEN_FAILED);
        return false;
    }
    unsigned char image[kDirectoryBytes];
    encode_directory(image);
    size_t done = 0;
    // Loops over short writes. A return of 0 counts as a failure so the loop cannot spin.
    while (done < sizeof image) {
        const ssize_t n = write(fd, image + done, sizeof image - done);
        if (n <= 0) {
            UPDT_TRACE_IN(kOp, "write(%s) fail", dev);
            TLIB_ERR(ERR_READ_FAILED);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

}  // namespace

extern "C" int RecoverFISDirTable_X4K2Plus_V284(void)
{
    // The directory's partition is the last device of the table UPDTInitBoardTables chose, which
    // must have run first.
    const std::string dev = tavo::sys_path(gszDevMtdPartition);
    const bool ok = rewrite_directory(dev.c_str());
    // Locked again whatever happened, so a failed repair leaves no partition open to writes.
    const bool locked = TAVOMTDLockPartition(dev.c_str()) == 0;
    // 0 only when both the rewrite and the relock succeeded.
    return ok && locked ? 0 : -1;
}
