// mtd_answers NODE READ_ONLY_NODE: asks an MTD partition node the questions whose answers
// the simulator must give as the kernel does (device type and flags, the alignment and
// end-of-partition rules, access checks, unknown requests) and prints one answer per
// line. NODE is erased and written: a partition of at least four erase blocks whose
// contents do not matter. Offsets are counted in erase blocks, so that flashes of
// different block sizes answer alike.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *outcome(long rc)
{
    static char text[32];
    if (rc >= 0)
        snprintf(text, sizeof text, "%ld", rc);
    else
        snprintf(text, sizeof text, "%s", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return text;
}

long erase(int fd, uint32_t start, uint32_t length)
{
    struct erase_info_user region = {start, length};
    return ioctl(fd, MEMERASE, &region);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: mtd_answers NODE READ_ONLY_NODE\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR);
    struct mtd_info_user info = {};
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.size < 4 * info.erasesize) {
        fprintf(stderr, "mtd_answers: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    const uint32_t block = info.erasesize, size = info.size;
    printf("info type %u flags 0x%x writesize %u oobsize %u\n", info.type, info.flags, info.writesize, info.oobsize);
    struct erase_info_user whole = {0, size};
    printf("unlock whole %s\n", outcome(ioctl(fd, MEMUNLOCK, &whole)));
    printf("erase whole %s\n", outcome(erase(fd, 0, size)));
    printf("erase start off the blocks %s\n", outcome(erase(fd, block / 2, block)));
    printf("erase length off the blocks %s\n", outcome(erase(fd, block, block / 2)));
    printf("erase past the end %s\n", outcome(erase(fd, size - block, 2 * block)));
    printf("erase from the end %s\n", outcome(erase(fd, size, block)));
    printf("erase nothing %s\n", outcome(erase(fd, 0, 0)));
    printf("lock whole %s\n", outcome(ioctl(fd, MEMLOCK, &whole)));
    printf("unlock again %s\n", outcome(ioctl(fd, MEMUNLOCK, &whole)));
    struct erase_info_user beyond = {size - block, 2 * block};
    printf("lock past the end %s\n", outcome(ioctl(fd, MEMLOCK, &beyond)));
    printf("unknown request %s\n", outcome(ioctl(fd, _IOW('M', 99, int), &whole)));
    const std::string bytes(8, 'x');
    printf("write across the end %s\n", outcome(pwrite(fd, bytes.data(), bytes.size(), size - 3)));
    printf("write at the end %s\n", outcome(pwrite(fd, bytes.data(), bytes.size(), size)));
    char buf[8];
    printf("read across the end %s\n", outcome(pread(fd, buf, sizeof buf, size - 3)));
    printf("read at the end %s\n", outcome(pread(fd, buf, sizeof buf, size)));
    printf("seek to the end %s\n", lseek(fd, size, SEEK_SET) == static_cast<off_t>(size) ? "ok" : outcome(-1));
    printf("seek past the end %s\n", outcome(lseek(fd, size + 1, SEEK_SET) < 0 ? -1 : 0));
    close(fd);
    const int rd = open(argv[1], O_RDONLY);
    printf("erase on a read-only open %s\n", outcome(erase(rd, 0, block)));
    printf("write on a read-only open %s\n", outcome(pwrite(rd, bytes.data(), 1, 0)));
    close(rd);
    printf("open the read-only node to write %s\n", outcome(open(argv[2], O_RDWR)));
    const int ro = open(argv[2], O_RDONLY);
    printf("open the read-only node to read %s\n", ro >= 0 ? "ok" : outcome(-1));
    if (ro >= 0) {
        struct mtd_info_user ro_info = {};
        ioctl(ro, MEMGETINFO, &ro_info);
        printf("read-only node flags 0x%x\n", ro_info.flags);
        close(ro);
    }
    return 0;
}
