/*
 * Describes the factory partition layout of the simulated disk-on-chip and writes a new device
 * from any layout. Each partition is filled from its start with generated image bytes, and the
 * rest of it stays erased.
 */
#include "sim/common/doc_layout.hpp"

#include <cerrno>

#include "sim/common/nor_layout.hpp"

namespace tavo::sim::doc {

const std::array<const char *, kPartitions> kPartitionNames = {
    "RedBoot", "zImage", "rd.gz", "AllLib.tgz", "vendor", "tavocfg", "RedBoot Config", "FIS Directory"};

Layout factory_layout()
{
    // The unit counts sum to 967, every unit of the device, and each data length fits within its
    // partition's units.
    return {{
        {16, 0x3A448},
        {192, 0x29A3C0},
        {320, 0x3C1234},
        {407, 0x4F0A10},
        {8, 0x10000},
        {8, 0x2000},
        {8, 0x1000},
        {8, 0x800},
    }};
}

int lay_down(const std::string &root, const Layout &layout, uint32_t seed)
{
    UnitList units;
    // Every length is checked before create runs, so a layout whose data overflows its partition
    // returns -EINVAL and leaves the device as it was.
    for (int k = 0; k < kPartitions; ++k) {
        if (layout[k].data_length > uint64_t{layout[k].units} * kUnitSize)
            return -EINVAL;
        units[k] = layout[k].units;
    }
    DiskOnChip device(root);
    if (int rc = device.create(units); rc != 0)
        return rc;
    uint64_t offset = 0;
    for (int k = 0; k < kPartitions; ++k) {
        const std::string data = nor::image_bytes(kPartitionNames[k], layout[k].data_length, seed);
        if (int rc = device.program_raw(offset, data); rc != 0)
            return rc;
        // Partitions lie back to back: with 16 KiB units, partition 1 starts at 16 * 16384 =
        // 262144.
        offset += uint64_t{layout[k].units} * kUnitSize;
    }
    return 0;
}

uint32_t partition_offset(const Table &table, int node)
{
    uint32_t offset = 0;
    for (int k = 0; k < node; ++k)
        offset += table[k].size;
    return offset;
}

}  // namespace tavo::sim::doc
