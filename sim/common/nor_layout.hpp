// The flash of a simulated appliance: the partitions of both board classes, their
// contents and the flash directory in the bytes of its own partition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common/nor_flash.hpp"

namespace tavo::sim::nor {

// One partition as the directory records it; the index in a layout is the node number.
struct PartitionSpec {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t data_length = 0;
};

// The factory layout of a junior (six partitions) or a standard board (eight); the
// flash directory's partition is the last.
std::vector<PartitionSpec> board_layout(bool junior);

// Reproducible image bytes for a partition or a package file: the same name, length
// and seed give the same bytes.
std::string image_bytes(std::string_view name, size_t len, uint32_t seed);

// The 256-byte entries of a directory that lists these partitions, in this order.
std::string encode_directory(const std::vector<PartitionSpec> &parts);

// The same entries followed by an erased entry that ends the directory: an image of the
// directory's partition as an update package carries it.
std::string directory_image(const std::vector<PartitionSpec> &parts);

// Lays down a new flash with these partitions under the root: each holds data_length
// bytes of image_bytes(name, ..., seed), the last one the directory; every partition
// but the boot loader's configuration and the directory is locked, as the boot loader
// leaves them. The nodes ROOT/dev/mtdN need no file: the preload library claims them.
// Returns 0 or -errno.
int lay_down(const std::string &root, const std::vector<PartitionSpec> &parts, uint32_t seed);

// The directory entries stored in a node's partition, up to the first erased one.
// False when the partition has no end mark or cannot be read.
bool read_directory(const Snapshot &snap, int node, std::vector<PartitionSpec> &out);

}  // namespace tavo::sim::nor
