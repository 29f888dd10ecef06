/*
 * Writes one simulated RAID array: first its keys in the kernel settings, then its member
 * directories under ROOT/sys/block/mdN/md, stopping at the first failure.
 */
#include "sim/common/md_state.hpp"

#include <filesystem>

#include "sim/common/sim_config.hpp"
#include "sim/common/sim_files.hpp"

namespace tavo::sim {

bool write_md_array(const std::string &root, const MdArray &array)
{
    const std::string prefix = "md" + std::to_string(array.number) + ":";
    const bool described = update_settings(root, [&](Settings &all) {
        // The prefix keeps its colon, so md1: never erases md10: keys. Dropping every old key also
        // clears errno keys left from an earlier description.
        std::erase_if(all, [&](const auto &kv) { return kv.first.starts_with(prefix); });
        all[prefix + "running"] = array.running ? "1" : "0";
        all[prefix + "level"] = std::to_string(array.level);
        all[prefix + "size_kib"] = std::to_string(array.size_kib);
        all[prefix + "raid_disks"] = std::to_string(array.raid_disks);
        all[prefix + "dev_bytes"] = std::to_string(array.dev_bytes);
        all[prefix + "sync"] = std::to_string(array.sync[0]) + "," +
                               std::to_string(array.sync[1]) + "," + std::to_string(array.sync[2]);
    });
    // When the settings update fails, no member file is touched.
    if (!described)
        return false;
    const std::string md_dir = root + "/sys/block/md" + std::to_string(array.number) + "/md";
    std::error_code ec;
    // The md directory is rebuilt from empty, so members from an earlier description disappear.
    std::filesystem::remove_all(md_dir, ec);
    std::filesystem::create_directories(md_dir, ec);
    if (ec)
        return false;
    for (const MdMember &m : array.members) {
        const std::string dir = md_dir + "/dev-" + m.name;
        std::filesystem::create_directories(dir, ec);
        if (ec || !write_file_atomic(dir + "/state", m.state + "\n"))
            return false;
        // An empty slot leaves no slot file at all.
        if (!m.slot.empty() && !write_file_atomic(dir + "/slot", m.slot + "\n"))
            return false;
    }
    return true;
}

}  // namespace tavo::sim
