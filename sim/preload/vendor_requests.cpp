// The appliance kernel's own requests, played on the devices of the machine's kernel.
//
// - Directory entry update (MTD): the entry with the record's name is found in the
//   node's partition; its erase block is read, changed, erased and written back, as the
//   appliance kernel's directory code does (MEMGETINFO, MEMERASE, read and write).
// - Partition placement (MTD): the node already covers the extent (the kernel's view in
//   /sys/class/mtd, flash addresses counted so that the flash, the largest MTD device
//   beside the partition, ends at 0xFFFFFFFF): 0.
//   Another extent is refused with EOPNOTSUPP: moving a partition means re-partitioning
//   the master, which the kernel refuses while the caller holds the partition open.
// - md sync status: from the array's sync_completed file in sysfs: "none" gives the
//   words 0,0,0; a sync without counts (delayed, pending) 1,0,0; "DONE / TOTAL" 1,DONE,TOTAL
//   in sectors.
#include "sim/preload/vendor_requests.hpp"

#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/common/sim_config.hpp"
#include "sim/preload/mtd_node.hpp"
#include "updater/flash/mtd/fis_entry.h"
#include "updater/flash/mtd/mtd_abi.h"

namespace tavo::sim::preload {

namespace {

constexpr unsigned kMtdCharMajor = 90;

// The first line of a sysfs file; false when it cannot be read.
bool read_line(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[128];
    const bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    out = buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return true;
}

bool read_number(const std::string &path, uint64_t &out)
{
    std::string text;
    if (!read_line(path, text) || text.empty())
        return false;
    char *end = nullptr;
    out = strtoull(text.c_str(), &end, 0);
    return *end == '\0';
}

// The MTD device number behind fd, or -errno: ENOTTY when fd is no MTD node, EPERM when
// it is not open for writing (the kernel's answers to a request that changes the flash).
int mtd_number(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kMtdCharMajor)
        return -ENOTTY;
    const int mode = fcntl(fd, F_GETFL);
    if (mode < 0)
        return -errno;
    if ((mode & O_ACCMODE) == O_RDONLY || (minor(st.st_rdev) & 1))
        return -EPERM;
    return static_cast<int>(minor(st.st_rdev) >> 1);
}

int update_entry(int fd, const MTDFISENTRYUPDATE &rec)
{
    if (int n = mtd_number(fd); n < 0)
        return n;
    struct mtd_info_user info;
    if (ioctl(fd, MEMGETINFO, &info) != 0)
        return -errno;
    char name[FIS_NAME_SIZE + 1] = {};
    memcpy(name, rec.name, FIS_NAME_SIZE);
    for (uint32_t pos = 0; pos + FIS_ENTRY_SIZE <= info.size; pos += FIS_ENTRY_SIZE) {
        unsigned char raw[FIS_ENTRY_SIZE];
        if (pread(fd, raw, sizeof raw, pos) != static_cast<ssize_t>(sizeof raw))
            return -EIO;
        if (raw[0] == FIS_END_MARK)
            break;
        char entry_name[FIS_NAME_SIZE + 1] = {};
        memcpy(entry_name, raw, FIS_NAME_SIZE);
        if (strcasecmp(entry_name, name) != 0)
            continue;
        const uint32_t block = pos - pos % info.erasesize;
        std::string cells(info.erasesize, '\0');
        if (pread(fd, cells.data(), cells.size(), block) != static_cast<ssize_t>(cells.size()))
            return -EIO;
        auto *p = reinterpret_cast<unsigned char *>(cells.data()) + (pos - block);
        FISPutBE32(p + FIS_OFF_FLASH_BASE, rec.flash_base);
        FISPutBE32(p + FIS_OFF_SIZE, rec.size);
        FISPutBE32(p + FIS_OFF_DATA_LENGTH, rec.data_length);
        struct erase_info_user region = {block, info.erasesize};
        if (ioctl(fd, MEMERASE, &region) != 0)
            return -errno;
        if (pwrite(fd, cells.data(), cells.size(), block) != static_cast<ssize_t>(cells.size()))
            return -EIO;
        return 0;
    }
    return -ENOENT;
}

int place(int fd, const MTDPARTPLACEMENT &rec)
{
    const int n = mtd_number(fd);
    if (n < 0)
        return n;
    const std::string dir = "/sys/class/mtd/mtd" + std::to_string(n);
    uint64_t offset = 0, size = 0;
    if (!read_number(dir + "/offset", offset) || !read_number(dir + "/size", size))
        return -EIO;
    // The partitions of a flash are its master's siblings in sysfs; the master covers them all.
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return -EIO;
    std::string siblings(real);
    siblings.resize(siblings.rfind('/'));
    uint64_t flash_size = 0;
    if (DIR *d = opendir(siblings.c_str())) {
        while (const dirent *e = readdir(d)) {
            uint64_t other = 0;
            if (strncmp(e->d_name, "mtd", 3) == 0 && read_number(siblings + "/" + e->d_name + "/size", other))
                flash_size = std::max(flash_size, other);
        }
        closedir(d);
    }
    if (flash_size == 0)
        return -EIO;
    const uint64_t base = (uint64_t{1} << 32) - flash_size + offset;
    return rec.offset == base && rec.size == size ? 0 : -EOPNOTSUPP;
}

int md_sync_status(int fd, int32_t *words)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != MD_MAJOR)
        return -ENOTTY;
    std::string text;
    if (!read_line("/sys/block/md" + std::to_string(minor(st.st_rdev)) + "/md/sync_completed", text))
        return -ENODEV;
    int32_t w[3] = {0, 0, 0};
    unsigned long long done = 0, total = 0;
    if (sscanf(text.c_str(), "%llu / %llu", &done, &total) == 2)
        w[0] = 1, w[1] = static_cast<int32_t>(done), w[2] = static_cast<int32_t>(total);
    else if (text != "none")
        w[0] = 1;
    memcpy(words, w, sizeof w);
    return 0;
}

}  // namespace

bool is_vendor_request(unsigned long request)
{
    return request == MEMSETPARTPLACEMENT || request == MEMSETFISENTRY || request == kMdSyncStatus;
}

bool play_vendor_request(int fd, unsigned long request, void *arg, int &rc)
{
    const std::string root = current_root();
    if (root.empty() || !real_kernel(root))
        return false;
    KeepErrno keep;
    int result = -EFAULT;
    if (arg) {
        if (request == MEMSETFISENTRY)
            result = update_entry(fd, *static_cast<const MTDFISENTRYUPDATE *>(arg));
        else if (request == MEMSETPARTPLACEMENT)
            result = place(fd, *static_cast<const MTDPARTPLACEMENT *>(arg));
        else
            result = md_sync_status(fd, static_cast<int32_t *>(arg));
    }
    rc = result < 0 ? fail(result) : keep(0);
    return true;
}

}  // namespace tavo::sim::preload
