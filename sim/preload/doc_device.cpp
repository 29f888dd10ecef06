// The MTD nodes of the simulated disk-on-chip flash: the driver's side of read and write
// on its eight partitions, and of its format, partition and get-table requests, which
// only /dev/mtd0 answers.
#include <sys/ioctl.h>

#include <cstdint>

#include "sim/common/doc_flash.hpp"
#include "sim/preload/mtd_node.hpp"
#include "updater/flash/doc_abi.h"

namespace tavo::sim::preload {

namespace {

using doc::DiskOnChip;

class DocNode : public MtdNode {
public:
    DocNode(int flags, std::string root, int node) : MtdNode(flags, node), device_(std::move(root)) {}

private:
    ssize_t read_at(uint64_t pos, void *buf, size_t count) override { return device_.read(node(), pos, buf, count); }
    ssize_t write_at(uint64_t pos, const void *buf, size_t count) override
    {
        return device_.write(node(), pos, buf, count);
    }
    int64_t node_size() override
    {
        uint32_t size = 0;
        return device_.partition_size(node(), size) ? int64_t{size} : -ENODEV;
    }

    int serve(unsigned long request, void *arg) override
    {
        if (node() != 0 || (request != MSYS_FORMAT && request != MSYS_PARTITION && request != MSYS_GET_TABLE))
            return -ENOTTY;
        if (request == MSYS_GET_TABLE) {
            if (!arg)
                return -EFAULT;
            doc::Table table;
            if (int rc = device_.get_table(table); rc != 0)
                return rc;
            auto *words = static_cast<uint32_t *>(arg);
            for (int k = 0; k < doc::kPartitions; ++k) {
                words[2 * k] = table[k].size;
                words[2 * k + 1] = table[k].data_length;
            }
            return 0;
        }
        if (!writable())
            return -EPERM;
        if (request == MSYS_FORMAT)
            return device_.format(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
        if (!arg)
            return -EFAULT;
        doc::UnitList units;
        const auto *words = static_cast<const uint32_t *>(arg);
        for (int k = 0; k < doc::kPartitions; ++k)
            units[k] = words[k];
        return device_.partition(units);
    }

    DiskOnChip device_;
};

}  // namespace

std::unique_ptr<Device> open_doc_node(const PathOpen &req, int node)
{
    uint32_t size = 0;
    if (!DiskOnChip(req.root).partition_size(node, size))
        return nullptr;
    return std::make_unique<DocNode>(req.flags, req.root, node);
}

}  // namespace tavo::sim::preload
