// Checks of where the partitions will lie, made before anything is backed up or erased:
// a layout that cannot be written safely, or a package directory image that would
// describe another flash than the one written, is refused.
#pragma once

#include <cstdint>
#include <vector>

#include "updater/flash/part_map.h"

namespace tavo::flash {

// The flash as the plan sees it: from the start of zImage to the end of the directory's
// partition, in erase blocks of block bytes.
struct FlashWindow {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint32_t block = 0;
};

// Where one partition lies, or will lie.
struct Extent {
    const char *name;
    uint32_t base;
    uint32_t size;
};

// True when every extent lies inside the flash on erase-block boundaries and no two
// overlap. Otherwise logs the first fault as func's, naming the partition (what says whose
// layout it is), and returns false.
bool check_extents(const char *func, const char *what, std::vector<Extent> extents, const FlashWindow &flash);

// True when the extent lies within the union of the others: flash that a partition held
// before, which the backup holds and the roll-back can put back.
bool covered_by(const Extent &extent, const std::vector<Extent> &others);

// Reads the directory image at path with the reader of the board's own directory and
// checks it against the count planned records: each named exactly once, at its planned
// extent with its planned data length (not the directory's own length, which the write
// phase sets), every other entry inside the flash, no two extents overlapping. Logs the
// first fault as func's and returns false.
bool check_package_directory(const char *func, const char *path, const PATCHINFO *plan, int count,
                             const FlashWindow &flash);

}  // namespace tavo::flash
