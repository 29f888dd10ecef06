// The MTD nodes of the simulated NOR flash: the kernel's side of read, write and the MTD
// requests, including the appliance's two vendor requests.
#include <sys/ioctl.h>

#include "sim/common/nor_flash.hpp"
#include "sim/preload/mtd_node.hpp"
#include "updater/flash/mtd/mtd_abi.h"

namespace tavo::sim::preload {

namespace {

using nor::Extent;
using nor::Flash;

class NorNode : public MtdNode {
public:
    NorNode(int flags, std::string root, int node) : MtdNode(flags, node), flash_(std::move(root)) {}

private:
    ssize_t read_at(uint64_t pos, void *buf, size_t count) override { return flash_.read(node(), pos, buf, count); }
    ssize_t write_at(uint64_t pos, const void *buf, size_t count) override
    {
        return flash_.write(node(), pos, buf, count);
    }
    int64_t node_size() override
    {
        Extent e;
        // A node outside the flash layout reports -ENODEV, which MtdNode::size passes to fail.
        return flash_.extent(node(), e) ? int64_t{e.size} : -ENODEV;
    }

    int serve(unsigned long request, void *arg) override
    {
        // Every request needs an argument: a null pointer gives -EFAULT even for requests that
        // would otherwise be -ENOTTY.
        if (!arg)
            return -EFAULT;
        switch (request) {
        case MEMGETINFO:
            return flash_.info(node(), *static_cast<struct mtd_info_user *>(arg));
        case MEMERASE:
        case MEMLOCK:
        // The three requests share one range structure. For lock and unlock, the final flag picks
        // which one.
        case MEMUNLOCK: {
            // Every request that changes the flash needs a node opened for writing; MEMGETINFO
            // does not.
            if (!writable())
                return -EPERM;
            const auto *r = static_cast<const struct erase_info_user *>(arg);
            if (request == MEMERASE)
                return flash_.erase(node(), r->start, r->length);
            return flash_.lock(node(), r->start, r->length, request == MEMLOCK);
        }
        // MEMSETPARTPLACEMENT passes the requested offset and size to Flash::place for this node.
        case MEMSETPARTPLACEMENT: {
            if (!writable())
                return -EPERM;
            const auto *r = static_cast<const MTDPARTPLACEMENT *>(arg);
            return flash_.place(node(), r->offset, r->size);
        }
        case MEMSETFISENTRY:
            if (!writable())
                return -EPERM;
            return flash_.update_entry(node(), *static_cast<const MTDFISENTRYUPDATE *>(arg));
        default:
            return -ENOTTY;
        }
    }

    Flash flash_;
};

}  // namespace

std::unique_ptr<Device> open_nor_node(const PathOpen &req, int node)
{
    Extent e;
    // ENODEV here tells the mtd kind to try the disk-on-chip nodes next.
    if (!Flash(req.root).extent(node, e)) {
        errno = ENODEV;
        return nullptr;
    }
    // The kernel makes a partition off the erase-block boundaries read-only and refuses
    // to open it for writing.
    if ((req.flags & O_ACCMODE) != O_RDONLY && !Flash::writable(e)) {
        // EACCES stops the mtd kind from trying another flash for this node.
        errno = EACCES;
        return nullptr;
    }
    return std::make_unique<NorNode>(req.flags, req.root, node);
}

}  // namespace tavo::sim::preload
