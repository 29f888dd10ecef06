// Exercises the simulated kernel from inside an appliance (run with tavosim run) and
// prints what the program saw, one fact per line. Built with _FORTIFY_SOURCE so that
// syslog is the checked entry point the product gets when it is fortified.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/e2e/helpers/sim_testdisk.h"

namespace {

int fail(const char *what)
{
    printf("FAIL %s: %s\n", what, strerror(errno));
    return 1;
}

void log_through_vsyslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

int do_syslog()
{
    syslog(LOG_ERR, "%s(%d): fortified %s", "probe", 7, "line");
    log_through_vsyslog(LOG_NOTICE, "through vsyslog %d", 42);
    errno = ENOENT;
    syslog(LOG_INFO | LOG_DAEMON, "errno text: %m");
    return 0;
}

int do_vendor()
{
    uint32_t word = 0xdeadbeef;
    long rc = syscall(401, &word);
    printf("401 rc=%ld errno=%d word=%u\n", rc, rc ? errno : 0, word);
    rc = syscall(405, 1L);
    printf("405 reserve rc=%ld errno=%d\n", rc, rc ? errno : 0);
    rc = syscall(405, 0L);
    printf("405 release rc=%ld errno=%d\n", rc, rc ? errno : 0);
    // Every other number still reaches the real kernel.
    printf("getpid %s\n", syscall(SYS_getpid) == getpid() ? "same" : "differs");
    return 0;
}

int do_uptime()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return fail("sysinfo");
    printf("uptime %ld\n", static_cast<long>(info.uptime));
    return 0;
}

int do_statfs(const char *path)
{
    struct statfs64 st;
    if (statfs64(path, &st) != 0)
        return fail("statfs64");
    printf("statfs64 total=%llu avail=%llu\n",
           static_cast<unsigned long long>(st.f_blocks) * st.f_bsize / 1024,
           static_cast<unsigned long long>(st.f_bavail) * st.f_bsize / 1024);
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fail("open");
    struct statfs fst;
    int rc = fstatfs(fd, &fst);
    close(fd);
    if (rc != 0)
        return fail("fstatfs");
    printf("fstatfs avail=%llu\n", static_cast<unsigned long long>(fst.f_bavail) * fst.f_bsize / 1024);
    return 0;
}

// Whether the open reached the simulated disk: "claimed", "real" or "error <errno>".
void report_open(int fd)
{
    if (fd < 0) {
        printf("error %d\n", errno);
        return;
    }
    uint32_t size = 0;
    if (ioctl(fd, SIMDISK_GETSIZE, &size) == 0)
        printf("claimed %u\n", size);
    else
        printf("real\n");
    close(fd);
}

int do_claims(const char *dir, const char *path)
{
    if (chdir(dir) != 0)
        return fail("chdir");
    report_open(open(path, O_RDONLY));
    // The same path taken relative to a directory descriptor, from elsewhere.
    int dirfd = open(".", O_RDONLY | O_DIRECTORY);
    if (dirfd < 0 || chdir("/") != 0)
        return fail("open .");
    report_open(openat(dirfd, path, O_RDONLY));
    close(dirfd);
    return 0;
}

#define CHECK(cond)                                  \
    do {                                             \
        if (!(cond)) {                               \
            printf("FAIL line %d: %s\n", __LINE__, #cond); \
            return 1;                                \
        }                                            \
    } while (0)

// Descriptors made by dup, dup2, dup3 and fcntl share the device and its offset, and
// the device outlives any one of them.
int do_dup(const char *dev)
{
    char buf[16] = {};
    int fd = open(dev, O_RDWR);
    CHECK(fd >= 0);
    CHECK(write(fd, "abcdef", 6) == 6);
    CHECK(dup2(fd, 20) == 20);
    CHECK(lseek(20, 0, SEEK_CUR) == 6);
    CHECK(close(fd) == 0);
    CHECK(lseek(20, 0, SEEK_SET) == 0);
    CHECK(read(20, buf, 6) == 6 && memcmp(buf, "abcdef", 6) == 0);

    int fd3 = fcntl(20, F_DUPFD_CLOEXEC, 30);
    CHECK(fd3 >= 30);
    uint32_t size = 0;
    CHECK(ioctl(fd3, SIMDISK_GETSIZE, &size) == 0 && size > 6);
    CHECK((fcntl(fd3, F_GETFL) & O_ACCMODE) == O_RDWR);
    CHECK(dup3(fd3, 40, O_CLOEXEC) == 40);
    int fd4 = dup(40);
    CHECK(fd4 >= 0);
    CHECK(pread(fd4, buf, 3, 2) == 3 && memcmp(buf, "cde", 3) == 0);
    CHECK(lseek(fd4, 0, SEEK_CUR) == 6);
    CHECK(lseek(fd4, -2, SEEK_END) == static_cast<off_t>(size) - 2);
    struct stat st;
    CHECK(fstat(40, &st) == 0 && S_ISCHR(st.st_mode));

    // A real descriptor moved over a device descriptor is real again.
    int null_fd = open("/dev/null", O_RDONLY);
    CHECK(null_fd >= 0);
    CHECK(dup2(null_fd, 40) == 40);
    CHECK(ioctl(40, SIMDISK_GETSIZE, &size) != 0);
    CHECK(read(40, buf, sizeof buf) == 0);
    for (int d : {20, fd3, 40, fd4, null_fd})
        CHECK(close(d) == 0);

    // The numbers are free again and belong to the real kernel.
    int again = open("/proc/self/cmdline", O_RDONLY);
    CHECK(again >= 0 && read(again, buf, 1) == 1);
    CHECK(ioctl(again, SIMDISK_GETSIZE, &size) != 0);
    close(again);
    printf("dup ok\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "syslog" && argc == 2)
        return do_syslog();
    if (cmd == "vendor" && argc == 2)
        return do_vendor();
    if (cmd == "uptime" && argc == 2)
        return do_uptime();
    if (cmd == "statfs" && argc == 3)
        return do_statfs(argv[2]);
    if (cmd == "claims" && argc == 4)
        return do_claims(argv[2], argv[3]);
    if (cmd == "dup" && argc == 3)
        return do_dup(argv[2]);
    fprintf(stderr, "usage: sim_probe syslog|vendor|uptime|statfs PATH|claims DIR PATH|dup DEVICE\n");
    return 2;
}
