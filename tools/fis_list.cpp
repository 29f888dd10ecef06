// fis_list [PATH]: lists the flash image directory as the updater logs it, from a
// device node or from an image of the directory's partition (a package's
// "FIS Directory" file, a backup copy). Without PATH it reads the board's own device.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "sdk/system/board.h"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/part_map.h"

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: fis_list [DEVICE|IMAGE]\n");
        return 2;
    }
    std::string path;
    if (argc == 2) {
        path = argv[1];
    } else {
        UPDTInitBoardTables(TAVOIsJuniorBoard());
        path = tavo::sys_path(gszDevMtdPartition);
    }
    int needed = 0;
    const int count = TAVOMTDGetPartitionInfo(path.c_str(), nullptr, 0, &needed);
    std::vector<FISDIRENTRY> entries(static_cast<size_t>(count > 0 ? count : 0));
    if (count < 0 ||
        (count > 0 && TAVOMTDGetPartitionInfo(path.c_str(), entries.data(), needed, &needed) != count)) {
        fprintf(stderr, "fis_list: cannot read a flash directory from %s\n", path.c_str());
        return 1;
    }
    printf("number of partitions = [%d]\n", count);
    for (const FISDIRENTRY &e : entries)
        printf("[%s]  0x%08lX  0x%08lX  0x%08lX\n", e.name, static_cast<unsigned long>(e.flash_base),
               static_cast<unsigned long>(e.size), static_cast<unsigned long>(e.data_length));
    return 0;
}
