// The simulated NOR flash: 2 MiB ending at 0xFFFFFFFF, 64 KiB erase blocks, its
// partitions exposed as MTD nodes. Kept in files under ROOT/.sim/nor and changed only
// under a lock on them (ROOT/.sim/nor.lock), since the updater and the dd it runs use it at once.
#pragma once

#include <mtd/mtd-abi.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common/nor_faults.hpp"
#include "updater/flash/mtd/mtd_abi.h"

namespace tavo::sim::nor {

constexpr uint32_t kFlashSize = 0x200000;
constexpr uint32_t kFlashBase = 0xFFE00000;  // the flash ends at 0xFFFFFFFF
constexpr uint32_t kEraseSize = 0x10000;
constexpr int kBlocks = kFlashSize / kEraseSize;

// Where a node's partition lies: a flash address and a size in bytes.
struct Extent {
    uint32_t base = 0;
    uint32_t size = 0;
    bool operator==(const Extent &) const = default;
};

// What a node shows and what the flash holds, for checks and listings.
struct Snapshot {
    std::string bytes;             // the whole flash
    std::vector<Extent> extents;   // per node
    std::string locks;             // per erase block, '1' locked
    bool operator==(const Snapshot &) const = default;
};

class Flash {
public:
    // The flash of the system root root.
    explicit Flash(std::string root);

    // Lays down an erased, unlocked flash with these nodes and no counts or faults. A node
    // whose extent does not start and end on erase-block boundaries is read-only, as the
    // kernel makes such a partition (writable() is false). Returns 0 or -errno.
    int create(const std::vector<Extent> &nodes);
    bool present() const;

    // The kernel's side of the requests. Each is counted, may be failed by the fault
    // plan, and returns -errno on failure.
    int info(int node, struct mtd_info_user &out);
    // Reads stop at the partition's end (0 there); writes only clear bits, stop at the
    // end and fail with ENOSPC from it on.
    ssize_t read(int node, uint64_t pos, void *buf, size_t len);
    ssize_t write(int node, uint64_t pos, const void *buf, size_t len);
    int erase(int node, uint32_t start, uint32_t len);
    int lock(int node, uint32_t start, uint32_t len, bool locked);
    // The node then covers size bytes from flash address base.
    int place(int node, uint32_t base, uint32_t size);
    // Rewrites flash_base, size and data_length of the directory entry with the record's
    // name (ignoring case) in the node's partition; the kernel's own directory code, so
    // it works on locked blocks too.
    int update_entry(int node, const MTDFISENTRYUPDATE &rec);

    // Uncounted access for tools and tests.
    int node_count() const;
    // The node's extent; false for a node that does not exist.
    bool extent(int node, Extent &out) const;
    // False for a node off the erase-block boundaries, which the kernel makes read-only.
    static bool writable(const Extent &e);
    Snapshot snapshot() const;
    // Sets flash bytes at a flash offset as they are (no erase needed), for laying out contents.
    int program_raw(uint32_t offset, std::string_view data);
    int set_locked(int node, bool locked);
    // Replaces the fault plan and forgets every count; -EINVAL on a bad plan.
    int set_faults(std::string_view plan, std::string *error = nullptr);
    Counts counts() const;

private:
    std::string root_;
    std::string dir_;
};

}  // namespace tavo::sim::nor
