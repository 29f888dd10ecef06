// The simulated disk-on-chip flash: 967 units of 16 KiB behind the driver's own table of
// eight partitions that lie back to back, partition k exposed as /dev/mtdk. Kept in
// files under ROOT/.sim/doc and changed only under a lock on them (ROOT/.sim/doc.lock),
// since the updater and the dd it runs use it at once.
//
// Unlike NOR cells, the driver rewrites data in place: a write needs no erase. A format
// sets every unit to the erased value 0xFF and leaves no partition (all sizes 0) until
// the next partition request. The table's data length of a partition is the driver's
// count of the bytes it holds: up to and including its last byte that is not erased.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/common/fault_plan.hpp"
#include "updater/flash/doc_abi.h"

namespace tavo::sim::doc {

constexpr uint32_t kUnitSize = MSYS_UNIT_SIZE;
constexpr uint32_t kUnits = MSYS_UNITS;
constexpr uint64_t kDeviceSize = uint64_t{kUnits} * kUnitSize;
constexpr int kPartitions = MSYS_PARTITIONS;

// Requests the device counts, per node; format, partition and table are made on node 0.
enum class Op { Format, Partition, Table, Read, Write };
constexpr int kOpCount = 5;
static_assert(kOpCount <= kMaxOps);
const char *op_name(Op op);
const OpNames &op_names();

// One row of the driver's table, in bytes.
struct Row {
    uint32_t size = 0;
    uint32_t data_length = 0;
    bool operator==(const Row &) const = default;
};
using Table = std::array<Row, kPartitions>;
using UnitList = std::array<uint32_t, kPartitions>;

// What the device holds, for checks and listings.
struct Snapshot {
    std::string bytes;  // the whole device
    Table table;
    bool operator==(const Snapshot &) const = default;
};

class DiskOnChip {
public:
    explicit DiskOnChip(std::string root);

    // Lays down a formatted device partitioned into these unit counts (at most kUnits in
    // all; units past the last partition stay unused), with no counts and no faults.
    // Returns 0 or -errno.
    int create(const UnitList &units);
    bool present() const;

    // The driver's side of the requests. Each is counted, may be failed by the fault
    // plan, and returns -errno on failure.
    int format(uint32_t units);
    int partition(const UnitList &units);
    int get_table(Table &out);
    // Reads stop at the partition's end (0 there); writes stop at the end and fail with
    // ENOSPC from it on, as the kernel's MTD character device does.
    ssize_t read(int node, uint64_t pos, void *buf, size_t len);
    ssize_t write(int node, uint64_t pos, const void *buf, size_t len);

    // Uncounted access for tools and tests.
    // The size of a node's partition; false for a node that does not exist.
    bool partition_size(int node, uint32_t &out) const;
    Snapshot snapshot() const;
    // Sets device bytes at an offset from the start of the device.
    int program_raw(uint64_t offset, std::string_view data);
    // Makes the driver report this table as it is, unchecked, until the next format or
    // partition request: for tables that a sound driver never reports.
    int set_raw_table(const Table &table);
    // Replaces the fault plan and forgets every count; -EINVAL on a bad plan.
    int set_faults(std::string_view plan, std::string *error = nullptr);
    Counts counts() const;

private:
    std::string root_;
    std::string dir_;
};

}  // namespace tavo::sim::doc
