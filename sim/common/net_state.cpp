/*
 * Writes the simulated network state. Interface descriptions go into the kernel settings, while
 * /proc/net/dev and the bonding files are rebuilt as plain files. Flag words are checked against
 * the kernel's IFF_ constants before anything is written. Each file goes through write_file_atomic
 * after its parent directories are made.
 */
#include "sim/common/net_state.hpp"

#include <net/if.h>

#include <filesystem>

#include "sim/common/sim_config.hpp"
#include "sim/common/sim_files.hpp"

namespace tavo::sim {

namespace {

// Maps each flag word accepted in a flags entry to its IFF_ bit.
const struct {
    const char *name;
    unsigned flag;
} kFlagNames[] = {
    {"up", IFF_UP},           {"broadcast", IFF_BROADCAST}, {"loopback", IFF_LOOPBACK},
    {"pointopoint", IFF_POINTOPOINT}, {"running", IFF_RUNNING}, {"master", IFF_MASTER},
    {"slave", IFF_SLAVE},     {"multicast", IFF_MULTICAST},
};

bool write_with_dirs(const std::string &path, std::string_view text)
{
    std::error_code ec;
    // Parent directories are created first, and a failure there skips the write.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return !ec && write_file_atomic(path, text);
}

}  // namespace

bool parse_if_flags(std::string_view words, unsigned &flags)
{
    // Words are comma separated and empty words are skipped: "up,,running" gives IFF_UP |
    // IFF_RUNNING. An unknown word returns false, with flags holding whatever was set before it.
    flags = 0;
    while (!words.empty()) {
        size_t comma = words.find(',');
        std::string_view word = words.substr(0, comma);
        words = comma == std::string_view::npos ? std::string_view() : words.substr(comma + 1);
        if (word.empty())
            continue;
        bool known = false;
        for (const auto &f : kFlagNames) {
            if (word == f.name) {
                flags |= f.flag;
                known = true;
            }
        }
        if (!known)
            return false;
    }
    return true;
}

bool write_interfaces(const std::string &root, const std::vector<NetInterface> &ifs)
{
    // Every flags string is checked before the settings change, so one bad interface leaves all
    // descriptions as they were.
    for (const NetInterface &i : ifs) {
        unsigned flags;
        if (!parse_if_flags(i.flags, flags))
            return false;
    }
    const bool described = update_settings(root, [&](Settings &all) {
        // Every netif: key is removed, so an interface left out of ifs loses its flags entry and
        // stops existing. Keys this function never writes, such as mtu_errno, are cleared too.
        std::erase_if(all, [](const auto &kv) { return kv.first.starts_with("netif:"); });
        for (const NetInterface &i : ifs) {
            const std::string p = "netif:" + i.name + ":";
            all[p + "flags"] = i.flags;
            all[p + "mac"] = i.mac;
            // The ip and ethtool_errno keys are written only when set; otherwise there is no
            // address and no ethtool failure.
            if (!i.ip.empty())
                all[p + "ip"] = i.ip;
            all[p + "mtu"] = std::to_string(i.mtu);
            all[p + "speed"] = std::to_string(i.speed);
            all[p + "duplex"] = std::to_string(i.duplex);
            if (i.ethtool_errno)
                all[p + "ethtool_errno"] = std::to_string(i.ethtool_errno);
        }
    });
    if (!described)
        return false;
    std::string dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
        "errs drop fifo colls carrier compressed\n";
    // Each name is right-aligned in six columns, so "eth0" follows two spaces and longer names get
    // none; every counter is zero.
    for (const NetInterface &i : ifs)
        dev += std::string(i.name.size() < 6 ? 6 - i.name.size() : 0, ' ') + i.name +
               ":       0       0    0    0    0     0          0         0        0       0 "
               "   0    0    0     0       0          0\n";
    return write_with_dirs(root + "/proc/net/dev", dev);
}

bool write_bond(const std::string &root, const NetBond &bond)
{
    const std::string dir = root + "/sys/class/net/" + bond.name + "/bonding";
    std::string slaves;
    // Slaves are joined by single spaces: "eth0 eth1".
    for (const std::string &s : bond.slaves)
        slaves += (slaves.empty() ? "" : " ") + s;
    if (!write_with_dirs(dir + "/slaves", slaves + "\n") ||
        !write_with_dirs(dir + "/mode", bond.mode + "\n"))
        return false;
    std::string proc = "Ethernet Channel Bonding Driver: v3.7.1\n\nBonding Mode: " + bond.mode + "\n";
    // The 802.3ad block with the partner's address appears only when partner_mac is set.
    if (bond.partner_mac)
        proc += "\n802.3ad info\nLACP rate: fast\nAggregator selection policy (ad_select): "
                "stable\nActive Aggregator Info:\n\tAggregator ID: 1\n\tNumber of ports: 2\n"
                "\tActor Key: 17\n\tPartner Key: 1\n\tPartner Mac Address: " +
                *bond.partner_mac + "\n";
    // Each slave gets its own section reporting its link up.
    for (const std::string &s : bond.slaves)
        proc += "\nSlave Interface: " + s + "\nMII Status: up\n";
    return write_with_dirs(root + "/proc/net/bonding/" + bond.name, proc);
}

}  // namespace tavo::sim
