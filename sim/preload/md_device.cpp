// Simulated software RAID arrays: the array requests on /dev/mdN, answered from the
// description in the kernel settings (sim/common/md_state.hpp).
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "sim/common/sim_config.hpp"
#include "sim/preload/device.hpp"
#include "sim/preload/vendor_requests.hpp"

namespace {

using namespace tavo::sim;

class MdDevice : public Device {
public:
    // Settings are keyed by the array, so array 0 reads "md0:level", "md0:running" and so on.
    MdDevice(int flags, std::string root, unsigned number)
        : Device(flags), root_(std::move(root)), prefix_("md" + std::to_string(number) + ":"),
          number_(number)
    {
    }

    int ioctl(unsigned long request, void *arg) override
    {
        // Any request other than these three fails with ENOTTY.
        if (request == GET_ARRAY_INFO)
            return array_info(static_cast<mdu_array_info_t *>(arg));
        if (request == BLKGETSIZE64)
            return device_size(static_cast<uint64_t *>(arg));
        if (request == tavo::sim::preload::kMdSyncStatus)
            return sync_status(static_cast<int32_t *>(arg));
        errno = ENOTTY;
        return -1;
    }

    int fstat(struct stat64 *st) override
    {
        memset(st, 0, sizeof *st);
        // The node looks like a block device with major MD_MAJOR and the array number as its
        // minor.
        st->st_mode = S_IFBLK | 0660;
        st->st_rdev = makedev(MD_MAJOR, number_);
        return 0;
    }

private:
    long long number_setting(const char *key, long long fallback) const
    {
        return get_setting_number(root_, prefix_ + key).value_or(fallback);
    }

    // 0 when the request may be answered; -1 with errno for a planned fault or a
    // stopped array.
    int check(const char *errno_key) const
    {
        // A planned errno is checked first, so it fires even when the array is stopped.
        if (long long e = number_setting(errno_key, 0); e > 0) {
            errno = static_cast<int>(e);
            return -1;
        }
        // The array counts as assembled only when "running" is exactly 1. A missing setting or any
        // other value gives ENODEV.
        if (number_setting("running", 0) != 1) {
            errno = ENODEV;
            return -1;
        }
        return 0;
    }

    int array_info(mdu_array_info_t *out)
    {
        if (check("info_errno") != 0)
            return -1;
        mdu_array_info_t info = {};
        info.major_version = 0;
        // Version 0.90 is always reported. The level defaults to 1 when its setting is absent.
        info.minor_version = 90;
        info.level = static_cast<int>(number_setting("level", 1));
        info.size = static_cast<int>(number_setting("size_kib", 0));
        info.raid_disks = static_cast<int>(number_setting("raid_disks", 0));
        // Every described disk is counted as present.
        info.nr_disks = info.raid_disks;
        info.md_minor = static_cast<int>(number_);
        *out = info;
        return 0;
    }

    int device_size(uint64_t *out)
    {
        if (check("size_errno") != 0)
            return -1;
        *out = static_cast<uint64_t>(number_setting("dev_bytes", 0));
        return 0;
    }

    int sync_status(int32_t *out)
    {
        if (check("sync_errno") != 0)
            return -1;
        int32_t w[3] = {0, 0, 0};
        // The setting holds up to three comma-separated numbers. Missing ones stay 0, so "5,100"
        // yields {5, 100, 0}.
        if (std::optional<std::string> text = get_setting(root_, prefix_ + "sync"))
            sscanf(text->c_str(), "%d,%d,%d", &w[0], &w[1], &w[2]);
        memcpy(out, w, sizeof w);
        return 0;
    }

    std::string root_;
    std::string prefix_;
    unsigned number_;
};

const DeviceRegistrar reg{PathKind{
    "md",
    [](std::string_view path) { return numbered_path(path, "/dev/md", nullptr); },
    [](const PathOpen &req) -> std::unique_ptr<Device> {
        unsigned number = 0;
        // Only the number is wanted here; the match function already accepted the path.
        numbered_path(req.path, "/dev/md", &number);
        // The node exists while the array is described, assembled or not.
        if (!get_setting(req.root, "md" + std::to_string(number) + ":running")) {
            // An array without a "running" setting has no node. A "running" value of 0 still
            // opens, and its requests then fail with ENODEV.
            errno = ENOENT;
            return nullptr;
        }
        return std::make_unique<MdDevice>(req.flags, req.root, number);
    },
}};

}  // namespace
