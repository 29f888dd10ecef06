/*
 * Builds the partition tables of both board classes, fills partitions with reproducible
 * pseudo-random bytes, encodes a flash directory as fixed-size entries and lays the result onto a
 * Flash under a root. lay_down ties these together: it checks the specs, has Flash::create make
 * the nodes from their extents, programs each partition's bytes raw, with the directory in the
 * last one, and locks every other partition except the boot loader's configuration. read_directory
 * inverts encode_directory on a Snapshot, walking entries until an end mark.
 */
#include "sim/common/nor_layout.hpp"

#include <cerrno>
#include <cstring>

#include "updater/flash/mtd/fis_entry.h"

namespace tavo::sim::nor {

std::vector<PartitionSpec> board_layout(bool junior)
{
    // Junior: zImage 0xFFE00000 to 0xFFED0000, vendor and config fill two blocks to 0xFFEF0000,
    // one block stays unlisted, then RedBoot to 0xFFF40000 and rd.gz to 0xFFFF0000, where the
    // directory's block ends the flash. Every base and size is a multiple of 0x10000, so create
    // leaves every node writable.
    if (junior)
        return {
            {"RedBoot", 0xFFF00000, 0x40000, 0x3A448},
            {"zImage", 0xFFE00000, 0xD0000, 0xC5EDA},
            {"rd.gz", 0xFFF40000, 0xB0000, 0xAEE2C},
            {"vendor", 0xFFED0000, 0x10000, 0x10000},
            {"RedBoot Config", 0xFFEE0000, 0x10000, 0x1000},
            {"FIS Directory", 0xFFFF0000, 0x10000, 0x600},
        };
    // Standard: the extents cover the 2 MiB without a gap, e.g. zImage 0xFFE00000 + 0xA0000 meets
    // rd.gz at 0xFFEA0000, and rd.gz + 0x80000 meets AllLib.tgz at 0xFFF20000.
    return {
        {"RedBoot", 0xFFF80000, 0x40000, 0x3A448},
        {"zImage", 0xFFE00000, 0xA0000, 0x95000},
        {"rd.gz", 0xFFEA0000, 0x80000, 0x71234},
        {"AllLib.tgz", 0xFFF20000, 0x60000, 0x52000},
        {"vendor", 0xFFFC0000, 0x10000, 0x10000},
        {"tavocfg", 0xFFFD0000, 0x10000, 0x2000},
        {"RedBoot Config", 0xFFFE0000, 0x10000, 0x1000},
        {"FIS Directory", 0xFFFF0000, 0x10000, 0x800},
    };
}

std::string image_bytes(std::string_view name, size_t len, uint32_t seed)
{
    // xorshift32 seeded from the name, so every partition's bytes differ.
    uint32_t x = 2166136261u ^ seed;
    // Each name byte is folded into the state with an xor and a multiply, so names that differ in
    // any byte start from different states.
    for (char c : name)
        x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    // A zero state would stay zero under the shifts below and give all-zero bytes.
    if (x == 0)
        x = 1;
    std::string out(len, '\0');
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the state's low 8 bits are kept for each byte.
        out[i] = static_cast<char>(x);
    }
    return out;
}

std::string encode_directory(const std::vector<PartitionSpec> &parts)
{
    // No end mark here; directory_image appends one, lay_down programs the entries alone.
    std::string out(parts.size() * FIS_ENTRY_SIZE, '\0');
    for (size_t i = 0; i < parts.size(); ++i) {
        FISDIRENTRY e;
        // Clears name padding and the fields not set below.
        memset(&e, 0, sizeof e);
        // A name longer than the field is cut short and still NUL-terminated.
        snprintf(e.name, sizeof e.name, "%s", parts[i].name.c_str());
        e.flash_base = e.mem_base = parts[i].base;
        e.size = parts[i].size;
        e.data_length = parts[i].data_length;
        FISEntryEncode(&e, reinterpret_cast<unsigned char *>(out.data()) + i * FIS_ENTRY_SIZE);
    }
    return out;
}

std::string directory_image(const std::vector<PartitionSpec> &parts)
{
    return encode_directory(parts) + std::string(FIS_ENTRY_SIZE, static_cast<char>(FIS_END_MARK));
}

int lay_down(const std::string &root, const std::vector<PartitionSpec> &parts, uint32_t seed)
{
    // Also keeps parts.size() - 1 below from wrapping around.
    if (parts.empty())
        return -EINVAL;
    std::vector<Extent> extents;
    for (const PartitionSpec &p : parts) {
        // Checked for every spec before create touches the flash.
        if (p.data_length > p.size)
            return -EINVAL;
        extents.push_back({p.base, p.size});
    }
    Flash flash(root);
    if (int rc = flash.create(extents); rc != 0)
        return rc;
    const size_t dir_node = parts.size() - 1;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string data = i == dir_node ? encode_directory(parts)
                                               : image_bytes(parts[i].name, parts[i].data_length, seed);
        // Flash offsets count from kFlashBase: the directory at 0xFFFF0000 lands at 0x1F0000.
        if (int rc = flash.program_raw(parts[i].base - kFlashBase, data); rc != 0)
            return rc;
        // A failure part-way returns at once and leaves a partly laid-down flash.
        if (parts[i].name != "RedBoot Config" && i != dir_node)
            if (int rc = flash.set_locked(static_cast<int>(i), true); rc != 0)
                return rc;
    }
    return 0;
}

bool read_directory(const Snapshot &snap, int node, std::vector<PartitionSpec> &out)
{
    out.clear();
    // The size check keeps the pointer arithmetic below inside bytes.
    if (node < 0 || static_cast<size_t>(node) >= snap.extents.size() || snap.bytes.size() != kFlashSize)
        return false;
    const Extent e = snap.extents[static_cast<size_t>(node)];
    const auto *base = reinterpret_cast<const unsigned char *>(snap.bytes.data()) + (e.base - kFlashBase);
    // A 0x10000 partition holds 256 entry slots of FIS_ENTRY_SIZE.
    for (uint32_t pos = 0; pos + FIS_ENTRY_SIZE <= e.size; pos += FIS_ENTRY_SIZE) {
        // Only the entry's first byte is tested for the mark.
        if (base[pos] == FIS_END_MARK)
            return true;
        FISDIRENTRY entry;
        FISEntryDecode(base + pos, &entry);
        out.push_back({entry.name, entry.flash_base, entry.size, entry.data_length});
    }
    // No slot began with the mark; out still holds every entry decoded.
    return false;
}

}  // namespace tavo::sim::nor
