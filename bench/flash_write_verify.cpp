// One attempt of the write phase on one partition, as a whole process, to time against
// flashcp on the same simulated device:
//   tavosim run ROOT -- flash_write_verify IMAGE ROOT/dev/mtdN
// unlocks and erases the partition, then writes the image and reads it back with the
// updater's own routines and buffer sizes, reporting progress as the write phase does.
#include <sys/stat.h>

#include <cstdio>

#include "updater/flash/mtd/mtd.h"
#include "updater/flash/patch_write.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s IMAGE DEVICE\n", argv[0]);
        return 2;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0 || st.st_size <= 0) {
        fprintf(stderr, "%s: no image %s\n", argv[0], argv[1]);
        return 2;
    }
    const char *dev = argv[2];
    const auto length = static_cast<uint64_t>(st.st_size);
    gllPatchBytesTotal = 2 * static_cast<int64_t>(length);
    gllPatchBytesDone = 0;
    if (TAVOMTDUnlockPartition(dev) != 0 || TAVOMTDErasePartition(dev) != 0 ||
        UPDTCopyFile(argv[1], dev, length, UPDT_COPY_BUFFER) != 0 ||
        UPDTVerifyFile(argv[1], dev, length, UPDT_VERIFY_BUFFER) != 0) {
        fprintf(stderr, "%s: write and verify of %s on %s failed\n", argv[0], argv[1], dev);
        return 1;
    }
    return 0;
}
