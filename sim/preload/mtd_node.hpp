// The MTD character devices /dev/mtdN, served by whichever flash the appliance has: the
// NOR flash (mtd_device.cpp) or the disk-on-chip device (doc_device.cpp). What the two
// share is the kernel's MTD character device: the access checks, the partition's end,
// and errno as the system call leaves it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "sim/preload/device.hpp"

namespace tavo::sim::preload {

// errno from a negative result of a simulated device; the system call's -1.
template <typename T>
T fail(T rc)
{
    errno = static_cast<int>(-rc);
    return -1;
}

// A call that succeeds leaves errno as the caller had it, as the kernel does; the
// model's own file work would otherwise leak its errno (EEXIST from a mkdir) into it.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    template <typename T>
    T operator()(T rc) const
    {
        if (rc >= 0)
            errno = saved_;
        return rc;
    }

private:
    int saved_;
};

class MtdNode : public Device {
public:
    MtdNode(int flags, int node) : Device(flags), node_(node) {}

    ssize_t pread(void *buf, size_t count, off64_t offset) override;
    ssize_t pwrite(const void *buf, size_t count, off64_t offset) override;
    off64_t size() override;
    // No offset beyond the partition's end.
    off64_t lseek(off64_t offset, int whence) override;
    int ioctl(unsigned long request, void *arg) override;

protected:
    // The model's side: a result, or -errno.
    virtual ssize_t read_at(uint64_t pos, void *buf, size_t count) = 0;
    virtual ssize_t write_at(uint64_t pos, const void *buf, size_t count) = 0;
    virtual int64_t node_size() = 0;
    // 0 or -errno; arg as the caller passed it, checked for null where it is an address.
    virtual int serve(unsigned long request, void *arg) = 0;

    bool readable() const { return (flags() & O_ACCMODE) != O_WRONLY; }
    bool writable() const { return (flags() & O_ACCMODE) != O_RDONLY; }
    int node() const { return node_; }

private:
    int node_;
};

// The node of the NOR flash or of the disk-on-chip device under the root; null when the
// appliance has no such flash or no such node (errno ENODEV), or, on the NOR flash, when
// the node is read-only and the open asks to write (EACCES).
std::unique_ptr<Device> open_nor_node(const PathOpen &req, int node);
std::unique_ptr<Device> open_doc_node(const PathOpen &req, int node);

}  // namespace tavo::sim::preload
