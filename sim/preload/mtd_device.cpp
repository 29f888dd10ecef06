// The MTD character devices /dev/mtdN of the simulated NOR flash: the kernel's side of
// read, write, lseek and the MTD requests, including the appliance's two vendor requests.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <memory>

#include "sim/common/nor_flash.hpp"
#include "sim/preload/device.hpp"
#include "updater/flash/mtd/mtd_abi.h"

namespace {

using tavo::sim::nor::Extent;
using tavo::sim::nor::Flash;

// errno from a negative result of the flash; the system call's -1.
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

class MtdDevice : public tavo::sim::Device {
public:
    MtdDevice(int flags, std::string root, int node) : Device(flags), flash_(std::move(root)), node_(node) {}

    ssize_t pread(void *buf, size_t count, off64_t offset) override
    {
        if (!readable() || offset < 0)
            return fail<ssize_t>(readable() ? -EINVAL : -EBADF);
        KeepErrno keep;
        const ssize_t n = flash_.read(node_, static_cast<uint64_t>(offset), buf, count);
        return n < 0 ? fail(n) : keep(n);
    }

    ssize_t pwrite(const void *buf, size_t count, off64_t offset) override
    {
        if (!writable() || offset < 0)
            return fail<ssize_t>(writable() ? -EINVAL : -EBADF);
        KeepErrno keep;
        const ssize_t n = flash_.write(node_, static_cast<uint64_t>(offset), buf, count);
        return n < 0 ? fail(n) : keep(n);
    }

    off64_t size() override
    {
        KeepErrno keep;
        Extent e;
        return flash_.extent(node_, e) ? keep(static_cast<off64_t>(e.size)) : fail<off64_t>(-ENODEV);
    }

    // Like the kernel's MTD driver: no offset beyond the partition's end.
    off64_t lseek(off64_t offset, int whence) override
    {
        const off64_t before = this->offset();
        const off64_t pos = Device::lseek(offset, whence);
        if (pos < 0)
            return pos;
        const off64_t end = size();
        if (end < 0 || pos > end) {
            set_offset(before);
            return fail<off64_t>(-EINVAL);
        }
        return pos;
    }

    int ioctl(unsigned long request, void *arg) override
    {
        KeepErrno keep;
        return keep(serve(request, arg));
    }

private:
    int serve(unsigned long request, void *arg)
    {
        if (!arg)
            return fail(-EFAULT);
        switch (request) {
        case MEMGETINFO:
            return done(flash_.info(node_, *static_cast<struct mtd_info_user *>(arg)));
        case MEMERASE:
        case MEMLOCK:
        case MEMUNLOCK: {
            if (!writable())
                return fail(-EPERM);
            const auto *r = static_cast<const struct erase_info_user *>(arg);
            if (request == MEMERASE)
                return done(flash_.erase(node_, r->start, r->length));
            return done(flash_.lock(node_, r->start, r->length, request == MEMLOCK));
        }
        case MEMSETPARTPLACEMENT: {
            if (!writable())
                return fail(-EPERM);
            const auto *r = static_cast<const MTDPARTPLACEMENT *>(arg);
            return done(flash_.place(node_, r->offset, r->size));
        }
        case MEMSETFISENTRY:
            if (!writable())
                return fail(-EPERM);
            return done(flash_.update_entry(node_, *static_cast<const MTDFISENTRYUPDATE *>(arg)));
        default:
            return fail(-ENOTTY);
        }
    }

    bool readable() const { return (flags() & O_ACCMODE) != O_WRONLY; }
    bool writable() const { return (flags() & O_ACCMODE) != O_RDONLY; }
    static int done(int rc) { return rc < 0 ? fail(rc) : 0; }

    Flash flash_;
    int node_;
};

const tavo::sim::DeviceRegistrar reg{tavo::sim::PathKind{
    "mtd",
    [](std::string_view path) { return tavo::sim::numbered_path(path, "/dev/mtd", nullptr); },
    [](const tavo::sim::PathOpen &req) -> std::unique_ptr<tavo::sim::Device> {
        unsigned node = 0;
        tavo::sim::numbered_path(req.path, "/dev/mtd", &node);
        KeepErrno keep;
        Extent e;
        if (!Flash(req.root).extent(static_cast<int>(node), e)) {
            errno = ENODEV;
            return nullptr;
        }
        keep(0);
        return std::make_unique<MtdDevice>(req.flags, req.root, static_cast<int>(node));
    },
}};

}  // namespace
