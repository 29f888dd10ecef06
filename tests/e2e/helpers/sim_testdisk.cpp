// A device kind for the simulator's own tests, preloaded after libtavosim.so:
// /dev/simdisk<N> under the root is a small disk whose bytes live in ROOT/.sim/simdisk<N>
// (created by the test; a missing file is a missing device). SIMDISK_GETSIZE returns
// its size in a 32-bit word.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/common/sim_files.hpp"
#include "sim/preload/device.hpp"
#include "tests/e2e/helpers/sim_testdisk.h"

namespace {

using namespace tavo::sim;

// Wraps the descriptor fd_ opened on the device's state file and owns it: the destructor closes
// it. Every read and write is positional on fd_. Each one holds a StateLock built from root_ and
// name_ around its system call.
class SimDisk : public Device {
public:
    SimDisk(int flags, std::string root, std::string name, int fd)
        : Device(flags), root_(std::move(root)), name_(std::move(name)), fd_(fd) {}
    ~SimDisk() override { ::close(fd_); }

    ssize_t pread(void *buf, size_t count, off64_t offset) override
    {
        // Reads take the lock with false as the third argument, where writes use its default.
        StateLock lock(root_, name_, false);
        return ::pread64(fd_, buf, count, offset);
    }

    ssize_t pwrite(const void *buf, size_t count, off64_t offset) override
    {
        // flags() is the open flags given to the constructor. fd_ itself is always read-write, so
        // a read-only device refuses writes here with EBADF.
        if ((flags() & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
        // Writes never grow the backing file. An offset at or past its size fails with ENOSPC, and
        // a write that crosses the end is cut short. For example, size 4096, offset 4090 and count
        // 16 write only 6 bytes.
        const off64_t end = size();
        if (offset >= end) {
            errno = ENOSPC;
            return -1;
        }
        if (static_cast<off64_t>(count) > end - offset)
            count = static_cast<size_t>(end - offset);
        StateLock lock(root_, name_);
        return ::pwrite64(fd_, buf, count, offset);
    }

    off64_t size() override
    {
        struct stat64 st;
        // The disk's size is the backing file's current size, or -1 when fstat64 fails.
        return ::fstat64(fd_, &st) == 0 ? st.st_size : -1;
    }

    // SIMDISK_GETSIZE stores the size cut to 32 bits, so a failed size of -1 arrives as
    // 4294967295. Every other request goes to Device::ioctl.
    int ioctl(unsigned long request, void *arg) override
    {
        if (request != SIMDISK_GETSIZE)
            return Device::ioctl(request, arg);
        *static_cast<uint32_t *>(arg) = static_cast<uint32_t>(size());
        return 0;
    }

private:
    std::string root_;
    std::string name_;
    int fd_;
};

// Registers the "simdisk" kind. numbered_path with the "/dev/simdisk" prefix decides which paths
// the kind claims. The factory then opens ROOT/.sim/<name> through state_file for the claimed
// path.
const DeviceRegistrar reg{PathKind{
    "simdisk",
    [](std::string_view path) { return numbered_path(path, "/dev/simdisk", nullptr); },
    [](const PathOpen &req) -> std::unique_ptr<Device> {
        // The name is the text after the last '/', so "/dev/simdisk3" gives "simdisk3". With no
        // '/', rfind's npos plus 1 wraps to 0 and the whole path is used.
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        // The file is opened read-write whatever req.flags asks for; pwrite enforces the access
        // mode instead. O_CLOEXEC keeps the descriptor out of programs the appliance execs.
        int fd = ::open(state_file(req.root, name).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // Any failure to open the file, a missing one included, is reported as ENXIO with no
            // device.
            errno = ENXIO;
            return nullptr;
        }
        return std::make_unique<SimDisk>(req.flags, req.root, name, fd);
    },
}};

}  // namespace
