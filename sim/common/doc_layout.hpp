// The factory layout of the simulated disk-on-chip flash and how it is laid down.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/common/doc_flash.hpp"

namespace tavo::sim::doc {

// The names the updater gives the eight partitions, by position: those of the standard
// board's table. The driver itself has no names; listings use these.
extern const std::array<const char *, kPartitions> kPartitionNames;

struct PartitionEntry {
    uint32_t units = 0;
    uint32_t data_length = 0;
};
using Layout = std::array<PartitionEntry, kPartitions>;

// The factory layout: every unit of the device in one of the eight partitions.
Layout factory_layout();

// Lays down a new device with these partitions under the root: partition k holds
// data_length bytes of nor::image_bytes(kPartitionNames[k], ..., seed), the rest erased.
// Returns 0 or -errno.
int lay_down(const std::string &root, const Layout &layout, uint32_t seed);

// Partition offsets as the updater computes them: the sum of the sizes before each.
uint32_t partition_offset(const Table &table, int node);

}  // namespace tavo::sim::doc
