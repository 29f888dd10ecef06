// fis_partition MASTER: partitions the MTD device MASTER (a whole flash whose last 64 KiB
// hold the boot loader's flash directory) as the directory says, as the appliance's
// kernel does at boot: the partitions of MASTER made before are dropped, then one is added
// per directory entry, in directory order (BLKPG requests on MASTER). Prints one line per
// partition: "NUMBER<TAB>NAME", NUMBER being the kernel's MTD device number.
#include <fcntl.h>
#include <linux/blkpg.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/flash/mtd/fis_entry.h"

namespace {

constexpr uint32_t kDirectorySpan = 0x10000;

std::string sysfs(const std::string &dev, const char *attr)
{
    std::ifstream in("/sys/class/mtd/" + dev + "/" + attr);
    std::string line;
    std::getline(in, line);
    return line;
}

int blkpg(int fd, int op, long long start, long long length, const std::string &name, int number)
{
    struct blkpg_partition part = {};
    part.start = start;
    part.length = length;
    part.pno = number;
    // The kernel's MTD partitions take their name from devname.
    snprintf(part.devname, sizeof part.devname, "%s", name.c_str());
    struct blkpg_ioctl_arg arg = {};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    return ioctl(fd, BLKPG, &arg);
}

// The MTD device numbers of the flash's partitions: the other devices beside the master.
std::vector<int> partitions_of(const std::string &master)
{
    namespace fs = std::filesystem;
    std::vector<int> out;
    const fs::path here = fs::canonical("/sys/class/mtd/" + master).parent_path();
    for (const auto &e : fs::directory_iterator(here)) {
        const std::string name = e.path().filename().string();
        if (name != master && name.rfind("mtd", 0) == 0 && name.find("ro") == std::string::npos)
            out.push_back(std::stoi(name.substr(3)));
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fis_partition /dev/mtdN\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::string master = path.substr(path.rfind('/') + 1);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct mtd_info_user info;
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.size < kDirectorySpan) {
        fprintf(stderr, "fis_partition: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    for (int n : partitions_of(master))
        if (blkpg(fd, BLKPG_DEL_PARTITION, 0, 0, "", n) != 0) {
            fprintf(stderr, "fis_partition: cannot drop mtd%d: %s\n", n, strerror(errno));
            return 1;
        }
    const uint32_t flash_start = static_cast<uint32_t>((uint64_t{1} << 32) - info.size);
    std::vector<unsigned char> dir(kDirectorySpan);
    if (pread(fd, dir.data(), dir.size(), info.size - kDirectorySpan) != static_cast<ssize_t>(dir.size())) {
        fprintf(stderr, "fis_partition: cannot read the directory: %s\n", strerror(errno));
        return 1;
    }
    for (size_t pos = 0; pos + FIS_ENTRY_SIZE <= dir.size() && dir[pos] != FIS_END_MARK; pos += FIS_ENTRY_SIZE) {
        FISDIRENTRY e;
        FISEntryDecode(dir.data() + pos, &e);
        const std::vector<int> before = partitions_of(master);
        if (blkpg(fd, BLKPG_ADD_PARTITION, e.flash_base - flash_start, e.size, e.name, 0) != 0) {
            fprintf(stderr, "fis_partition: cannot add [%s]: %s\n", e.name, strerror(errno));
            return 1;
        }
        for (int n : partitions_of(master))
            if (std::find(before.begin(), before.end(), n) == before.end())
                printf("%d\t%s\n", n, sysfs("mtd" + std::to_string(n), "name").c_str());
    }
    close(fd);
    return 0;
}
