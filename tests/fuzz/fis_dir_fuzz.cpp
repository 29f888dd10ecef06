// A package's flash directory image: read like the board's own directory and checked
// against a plan (entries, end mark, names, extents, sizes). The check accepts exactly
// the images that a plain reading of the rules accepts, and never crashes on any other.
// Input: one byte that chooses the plan (bit 0: junior board), then the image.
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "updater/flash/mtd/fis_entry.h"
#include "updater/flash/patch_layout.hpp"

namespace {

constexpr uint32_t kBlock = 0x10000;
const tavo::flash::FlashWindow kFlash = {0xFFE00000, 0x100000000, kBlock};

// The plans: the factory layouts of both board classes, nothing moved.
const std::vector<PATCHINFO> kJunior = {
    {"RedBoot", "RedBoot.msys", 0xFFF00000, 0x3A448, 0x40000, 0, 0, 0},
    {"zImage", "zImage", 0xFFE00000, 0xC5EDA, 0xD0000, 0, 0, 1},
    {"rd.gz", "rd.bin", 0xFFF40000, 0xAEE2C, 0xB0000, 0, 0, 0},
    {"vendor", "vendor", 0xFFED0000, 0x10000, 0x10000, 0, 0, 0},
    {"RedBoot Config", "RedBoot Config", 0xFFEE0000, 0x1000, 0x10000, 0, 0, 0},
    {"FIS Directory", "FIS Directory", 0xFFFF0000, 0x600, 0x10000, 0, 0, 1},
};
const std::vector<PATCHINFO> kStandard = {
    {"RedBoot", "RedBoot.msys", 0xFFF80000, 0x3A448, 0x40000, 0, 0, 0},
    {"zImage", "zImage", 0xFFE00000, 0x95000, 0xA0000, 0, 0, 1},
    {"rd.gz", "rd.bin", 0xFFEA0000, 0x71234, 0x80000, 0, 0, 0},
    {"AllLib.tgz", "AllLib.tgz", 0xFFF20000, 0x52000, 0x60000, 0, 0, 0},
    {"vendor", "vendor", 0xFFFC0000, 0x10000, 0x10000, 0, 0, 0},
    {"tavocfg", "tavocfg", 0xFFFD0000, 0x2000, 0x10000, 0, 0, 0},
    {"RedBoot Config", "RedBoot Config", 0xFFFE0000, 0x1000, 0x10000, 0, 0, 0},
    {"FIS Directory", "FIS Directory", 0xFFFF0000, 0x800, 0x10000, 0, 0, 1},
};

// The rules read plainly: whole 256-byte entries up to one whose first byte is 0xFF;
// names unique (ignoring case); every planned partition named, at its planned extent
// with its planned data length (the directory's own length is free); no other entry
// with more data than room; every extent on block boundaries, inside the flash, and no
// two non-empty ones overlapping.
bool model_accepts(const std::string &image, const std::vector<PATCHINFO> &plan)
{
    std::vector<FISDIRENTRY> entries;
    size_t pos = 0;
    for (;; pos += FIS_ENTRY_SIZE) {
        if (pos + FIS_ENTRY_SIZE > image.size())
            return false;
        const auto *raw = reinterpret_cast<const unsigned char *>(image.data()) + pos;
        if (raw[0] == FIS_END_MARK)
            break;
        FISDIRENTRY e;
        FISEntryDecode(raw, &e);
        entries.push_back(e);
    }
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (strcasecmp(entries[i].name, entries[k].name) == 0)
                return false;
    for (const PATCHINFO &rec : plan) {
        const bool own = strcasecmp(rec.part, "FIS Directory") == 0;
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const FISDIRENTRY &e) { return strcasecmp(e.name, rec.part) == 0; });
        if (it == entries.end() || it->flash_base != rec.start || it->size != rec.size ||
            (!own && it->data_length != rec.datalen))
            return false;
    }
    for (const FISDIRENTRY &e : entries) {
        const uint64_t end = uint64_t{e.flash_base} + e.size;
        if (strcasecmp(e.name, "FIS Directory") != 0 && e.data_length > e.size)
            return false;
        if (e.flash_base % kBlock || e.size % kBlock || e.flash_base < kFlash.begin || end > kFlash.end)
            return false;
        for (const FISDIRENTRY &o : entries)
            if (&o != &e && e.size && o.size && e.flash_base < uint64_t{o.flash_base} + o.size &&
                o.flash_base < end)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<PATCHINFO> &plan = (data[0] & 1) ? kJunior : kStandard;
    const std::string image(reinterpret_cast<const char *>(data) + 1, size - 1);
    fuzz::write_file(fuzz::file_path(), image);
    const bool accepted = tavo::flash::check_package_directory("fuzz", fuzz::file_path().c_str(), plan.data(),
                                                               static_cast<int>(plan.size()), kFlash);
    FUZZ_CHECK(accepted == model_accepts(image, plan));
    return 0;
}
