// The simulated network interfaces: their description is kept in the kernel settings
// (sim_config.hpp); /proc/net/dev and the bonding files are plain files under the root.
//
//   netif:NAME:flags=up,running,...   interface flags by name (up, broadcast, loopback,
//                                     pointopoint, running, master, slave, multicast)
//   netif:NAME:mac=00:11:32:0a:0b:0c  hardware address
//   netif:NAME:ip=192.168.1.10        IPv4 address (none: the address request fails)
//   netif:NAME:mtu=1500               changed by the MTU set request
//   netif:NAME:speed=1000, netif:NAME:duplex=1   the link as ethtool reports it
//   netif:NAME:ethtool_errno=E        the ethtool request fails with E (95: not supported)
//   netif:NAME:mtu_errno=E            the MTU set request fails with E
//
// An interface without a flags entry does not exist (its requests fail with ENODEV).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::sim {

struct NetInterface {
    std::string name;
    std::string flags = "up,broadcast,running,multicast";
    std::string mac = "00:11:32:00:00:01";
    std::string ip;
    int mtu = 1500;
    int speed = 1000;
    int duplex = 1;
    int ethtool_errno = 0;
};

// Replaces every interface description and writes ROOT/proc/net/dev listing the
// interfaces in the given order.
bool write_interfaces(const std::string &root, const std::vector<NetInterface> &ifs);

// The kernel's view of a bond: ROOT/sys/class/net/NAME/bonding/{slaves,mode} and, for
// 802.3ad, ROOT/proc/net/bonding/NAME with the partner's address.
struct NetBond {
    std::string name;
    std::string mode;  // as the kernel prints it: "balance-alb 6", "802.3ad 4", ...
    std::vector<std::string> slaves;
    std::optional<std::string> partner_mac;
};
bool write_bond(const std::string &root, const NetBond &bond);

// Interface flags from their names; false for an unknown name.
bool parse_if_flags(std::string_view words, unsigned &flags);

}  // namespace tavo::sim
