// What every simulated MTD node does alike, and the kind that claims /dev/mtdN.
#include "sim/preload/mtd_node.hpp"

#include "sim/common/sim_config.hpp"

namespace tavo::sim::preload {

ssize_t MtdNode::pread(void *buf, size_t count, off64_t offset)
{
    // An access-mode failure takes precedence: a node not opened for reading gives EBADF even when
    // the offset is negative, and EINVAL covers only a negative offset on a readable node.
    if (!readable() || offset < 0)
        return fail<ssize_t>(readable() ? -EINVAL : -EBADF);
    KeepErrno keep;
    const ssize_t n = read_at(static_cast<uint64_t>(offset), buf, count);
    // A negative result is passed to fail. Otherwise the count goes through keep.
    return n < 0 ? fail(n) : keep(n);
}

ssize_t MtdNode::pwrite(const void *buf, size_t count, off64_t offset)
{
    if (!writable() || offset < 0)
        return fail<ssize_t>(writable() ? -EINVAL : -EBADF);
    KeepErrno keep;
    const ssize_t n = write_at(static_cast<uint64_t>(offset), buf, count);
    return n < 0 ? fail(n) : keep(n);
}

off64_t MtdNode::size()
{
    KeepErrno keep;
    const int64_t n = node_size();
    return n < 0 ? fail<off64_t>(n) : keep(static_cast<off64_t>(n));
}

off64_t MtdNode::lseek(off64_t offset, int whence)
{
    const off64_t before = this->offset();
    // The base class moves the offset first. It is restored below if the new position lies beyond
    // the node.
    const off64_t pos = Device::lseek(offset, whence);
    if (pos < 0)
        return pos;
    const off64_t end = size();
    // Seeking exactly to the end is allowed. For example, on a 0x10000-byte node SEEK_SET 0x10000
    // succeeds, while 0x10001 restores the old offset and gives EINVAL, as does any seek when the
    // size is unknown.
    if (end < 0 || pos > end) {
        set_offset(before);
        return fail<off64_t>(-EINVAL);
    }
    return pos;
}

int MtdNode::ioctl(unsigned long request, void *arg)
{
    KeepErrno keep;
    const int rc = serve(request, arg);
    // Any non-negative result from serve is reported as 0.
    return rc < 0 ? fail(rc) : keep(0);
}

namespace {

const DeviceRegistrar reg{PathKind{
    "mtd",
    [](std::string_view path) { return numbered_path(path, "/dev/mtd", nullptr); },
    [](const PathOpen &req) -> std::unique_ptr<Device> {
        unsigned node = 0;
        numbered_path(req.path, "/dev/mtd", &node);
        KeepErrno keep;
        // The kernel's read-only node of a partition (mtdNro) opens for reading only.
        if ((req.flags & O_ACCMODE) != O_RDONLY && get_setting(req.root, "readonly:" + req.path) == "1") {
            errno = EACCES;
            return nullptr;
        }
        // NOR nodes are tried first. If NOR refuses a write open with EACCES, that refusal is
        // final.
        std::unique_ptr<Device> dev = open_nor_node(req, static_cast<int>(node));
        if (!dev && errno == EACCES)
            return nullptr;
        // Otherwise the same number is tried as a disk-on-chip node. If neither flash has it, the
        // open fails with ENODEV.
        if (!dev)
            dev = open_doc_node(req, static_cast<int>(node));
        if (!dev) {
            errno = ENODEV;
            return nullptr;
        }
        keep(0);
        return dev;
    },
}};

}  // namespace

}  // namespace tavo::sim::preload
