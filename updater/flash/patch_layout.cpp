// Layout checks of the patch plan and of a package's flash directory image.
#include "updater/flash/patch_layout.hpp"

#include <strings.h>
#include <syslog.h>

#include <algorithm>

#include "updater/flash/mtd/mtd.h"

namespace tavo::flash {

namespace {

// The directory's own partition, matched without regard to case; its entry is exempt from the
// data-in-size check and from the data-length comparison with the plan.
constexpr const char *kDirectoryPartition = "FIS Directory";

// Summed in 64 bits so that a base near the top of the 32-bit range cannot wrap: 0xFFFE0000 +
// 0x40000 gives 0x1_0002_0000, not 0x20000, and so still fails the bound check.
uint64_t end_of(const Extent &e) { return uint64_t{e.base} + e.size; }

}  // namespace

// Takes the extents by value because it drops empty ones and sorts its own copy, which leaves the
// caller's order as it was. flash.block must not be zero, since it is the divisor of both
// alignment tests.
bool check_extents(const char *func, const char *what, std::vector<Extent> extents, const FlashWindow &flash)
{
    for (const Extent &e : extents) {
        // With a block of 0x20000, a base of 0x10000 or a size of 0x30000 fails here, before the
        // bounds are looked at.
        if (e.base % flash.block != 0 || e.size % flash.block != 0) {
            syslog(LOG_ERR, "%s(%d): %s partition [%s] at 0x%08X size 0x%08X is not on erase-block boundaries (0x%X)",
                   func, __LINE__, what, e.name, e.base, e.size, flash.block);
            return false;
        }
        // flash.end is exclusive: an extent that ends exactly at it passes.
        if (e.base < flash.begin || end_of(e) > flash.end) {
            syslog(LOG_ERR, "%s(%d): %s partition [%s] at 0x%08X size 0x%08X lies outside the flash (0x%08llX-0x%08llX)",
                   func, __LINE__, what, e.name, e.base, e.size, static_cast<unsigned long long>(flash.begin),
                   static_cast<unsigned long long>(flash.end));
            return false;
        }
    }
    // An empty extent holds no flash, so it overlaps nothing.
    std::erase_if(extents, [](const Extent &e) { return e.size == 0; });
    // Once the extents are sorted by base, only neighbours need comparing: if a reached past a
    // later c, it would also reach past b, because b.base <= c.base. Empty extents are already
    // gone, so two extents at the same base always count as overlapping.
    std::stable_sort(extents.begin(), extents.end(), [](const Extent &a, const Extent &b) { return a.base < b.base; });
    for (size_t i = 1; i < extents.size(); ++i) {
        const Extent &a = extents[i - 1], &b = extents[i];
        // Touching is allowed: a at 0x0 size 0x20000 ends at 0x20000, which does not exceed b.base
        // 0x20000. With size 0x40000 it does, and the pair is refused.
        if (end_of(a) > b.base) {
            syslog(LOG_ERR, "%s(%d): %s partition [%s] at 0x%08X size 0x%08X overlaps [%s] at 0x%08X size 0x%08X",
                   func, __LINE__, what, a.name, a.base, a.size, b.name, b.base, b.size);
            return false;
        }
    }
    return true;
}

// others need no order and may themselves overlap. An empty extent is always covered. Each pass
// that moves pos moves it strictly forward, so the walk ends.
bool covered_by(const Extent &extent, const std::vector<Extent> &others)
{
    // Walk the extent from its start, jumping over every other extent that holds the
    // next uncovered byte.
    uint64_t pos = extent.base;
    const uint64_t end = end_of(extent);
    bool moved = true;
    // The walk stops once pos reaches end, or after a pass moves nothing, which means a gap. For
    // example, with extent 0x0-0x60000 and others listed as [0x40000-0x80000] then [0x0-0x40000],
    // the first pass reaches 0x40000 and the second reaches 0x80000, so the extent is covered.
    while (pos < end && moved) {
        moved = false;
        for (const Extent &o : others) {
            if (o.base <= pos && pos < end_of(o)) {
                pos = end_of(o);
                moved = true;
            }
        }
    }
    // pos may overshoot end when the last extent reaches further, hence >=.
    return pos >= end;
}

bool check_package_directory(const char *func, const char *path, const PATCHINFO *plan, int count,
                             const FlashWindow &flash)
{
    // The first call's result is used as the entry count, and needed as the byte size given to the
    // second call. The second call must yield the same count.
    int needed = 0;
    const int n = TAVOMTDGetPartitionInfo(path, nullptr, 0, &needed);
    // A negative count leaves the vector empty and takes the error path. A count of zero skips the
    // second call, so every planned record then fails to be found below.
    std::vector<FISDIRENTRY> entries(static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0 || (n > 0 && TAVOMTDGetPartitionInfo(path, entries.data(), needed, &needed) != n)) {
        syslog(LOG_ERR, "%s(%d): package directory image [%s] is not a flash directory (a cut entry or no end mark)",
               func, __LINE__, path);
        return false;
    }
    // Compares every pair, ignoring case, so two entries whose names differ only in case count as
    // the same partition.
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t k = i + 1; k < entries.size(); ++k)
            if (strcasecmp(entries[i].name, entries[k].name) == 0) {
                syslog(LOG_ERR, "%s(%d): package directory names partition [%s] twice", func, __LINE__,
                       entries[i].name);
                return false;
            }
    std::vector<Extent> extents;
    for (const FISDIRENTRY &e : entries) {
        if (e.data_length > e.size && strcasecmp(e.name, kDirectoryPartition) != 0) {
            syslog(LOG_ERR, "%s(%d): package directory gives partition [%s] 0x%08X bytes of data in 0x%08X", func,
                   __LINE__, e.name, e.data_length, e.size);
            return false;
        }
        // The extents point into entries' names; entries outlives check_extents.
        extents.push_back({e.name, e.flash_base, e.size});
    }
    // Only planned entries are compared field by field; the rest are checked only through the
    // extents.
    for (int j = 0; j < count; ++j) {
        const PATCHINFO &rec = plan[j];
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const FISDIRENTRY &e) { return strcasecmp(e.name, rec.part) == 0; });
        if (it == entries.end()) {
            syslog(LOG_ERR, "%s(%d): package directory does not name partition [%s]", func, __LINE__, rec.part);
            return false;
        }
        // The write phase sets the directory's own data length after writing it.
        const bool own = strcasecmp(rec.part, kDirectoryPartition) == 0;
        if (it->flash_base != rec.start || it->size != rec.size || (!own && it->data_length != rec.datalen)) {
            syslog(LOG_ERR,
                   "%s(%d): package directory puts partition [%s] at 0x%08X size 0x%08X with 0x%08X bytes, "
                   "the plan at 0x%08X size 0x%08X with 0x%08X bytes",
                   func, __LINE__, rec.part, it->flash_base, it->size, it->data_length, rec.start, rec.size,
                   rec.datalen);
            return false;
        }
    }
    // Entries outside the plan are checked against the flash window here as well.
    return check_extents(func, "package directory:", std::move(extents), flash);
}

}  // namespace tavo::flash
