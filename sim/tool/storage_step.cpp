// tavosim create, storage: the system volume (first partition of /dev/hda, or the RAID
// array /dev/md0) and the appliance programs that report on it.
#include <cstdio>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/md_state.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;

// 2 GiB expressed in KiB: 2 * 1024 * 1024 = 2097152.
constexpr long long kDefaultSystemKib = 2 * 1024 * 1024;

// hda1 holds the system, hda2 swap, hda3 the data volume far beyond both.
std::string hda_listing(long long system_kib)
{
    // Listing sizes count two units per KiB, that is 512-byte sectors, and hda1 starts at 63. With
    // the default 2097152 KiB, the size is 4194304 and hda1 ends at 4194366. hda2 then spans
    // 4194367 to 5242942 (1048576 sectors), and hda3 starts at 5242943.
    const long long size = system_kib * 2;
    const long long end1 = 63 + size - 1;
    const long long start2 = end1 + 1, end2 = start2 + 1048576 - 1;
    const long long start3 = end2 + 1;
    // snprintf cuts the text at the buffer's size rather than writing past it.
    char text[512];
    snprintf(text, sizeof text,
             "/dev/hda1   63 %lld %lld 83 Linux\n"
             "/dev/hda2   %lld %lld 1048576 82 Linux swap\n"
             "/dev/hda3   %lld %lld 100000000 83 Linux\n",
             end1, size, start2, end2, start3, start3 + 100000000 - 1);
    return text;
}

bool make_storage(CreateContext &ctx)
{
    long long system_kib, level, members;
    // A false result from any ctx.number call ends the step.
    if (!ctx.number("system-kib", kDefaultSystemKib, system_kib) ||
        !ctx.number("raid-level", 1, level) || !ctx.number("raid-members", 2, members))
        return false;
    // Members are named by letter, sda1 to sdz1, so 26 is the most that can be named.
    if (members < 0 || members > 26) {
        fprintf(stderr, "tavosim create: --raid-members wants 0 to 26\n");
        return false;
    }
    // --raid-stopped also makes the system volume the array; the difference is only that the array
    // is described as not running.
    const bool raid = ctx.has("raid") || ctx.has("raid-stopped");
    const std::string defaults = ctx.path(tavo::files::kInfoDefaults);
    // supportraid is written in both cases, as yes or no. A result below 1 counts as a failure to
    // write.
    if (TLIBFileSetKeyValue(defaults.c_str(), "supportraid", raid ? "yes" : "no",
                            "%s=\"%s\"\n") < 1) {
        fprintf(stderr, "tavosim create: cannot write %s\n", defaults.c_str());
        return false;
    }
    // The storage programs and the hda listing are installed with or without RAID.
    if (!tavo::sim::install_storage_programs(ctx.root()) ||
        !tavo::sim::set_disk_listing(ctx.root(), "hda", hda_listing(system_kib))) {
        fprintf(stderr, "tavosim create: cannot write the storage programs\n");
        return false;
    }
    if (!raid)
        return true;
    tavo::sim::MdArray md;
    md.running = !ctx.has("raid-stopped");
    md.level = static_cast<int>(level);
    md.raid_disks = static_cast<int>(members);
    // The array has the system volume's size: by default 2097152 KiB, which is 2147483648 bytes in
    // dev_bytes.
    md.size_kib = static_cast<unsigned long long>(system_kib);
    md.dev_bytes = static_cast<unsigned long long>(system_kib) * 1024;
    // With three members this gives sda1, sdb1 and sdc1, each in_sync.
    for (long long i = 0; i < members; ++i)
        md.members.push_back({std::string("sd") + static_cast<char>('a' + i) + "1", "in_sync", ""});
    if (!tavo::sim::write_md_array(ctx.root(), md)) {
        fprintf(stderr, "tavosim create: cannot describe /dev/md0\n");
        return false;
    }
    return true;
}

// The number 30 orders the create steps: update-keys at 50 and the command steps at 90 and 91 come
// after it.
const CreateStepRegistrar reg{{
    "storage",
    30,
    {
        {"system-kib", true, "K", "size of the system volume in KiB (default 2 GiB)"},
        {"raid", false, "", "the system volume is the RAID array /dev/md0 (supportraid=\"yes\")"},
        {"raid-stopped", false, "", "as --raid, but the array is not assembled"},
        {"raid-level", true, "L", "kernel RAID level of /dev/md0 (default 1)"},
        {"raid-members", true, "N", "members sda1, sdb1, ... of /dev/md0, all in sync (default 2)"},
    },
    make_storage,
}};

}  // namespace
