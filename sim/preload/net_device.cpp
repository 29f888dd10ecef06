// Simulated network interfaces: the interface requests on an IPv4 datagram socket,
// answered from the description in the kernel settings (sim/common/net_state.hpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "sim/common/net_state.hpp"
#include "sim/common/sim_config.hpp"
#include "sim/preload/device.hpp"

namespace {

using namespace tavo::sim;

// One NetSocket serves each IPv4 datagram socket. Every request reads the settings under root_
// again, under keys "netif:NAME:field", so a setting changed between calls is seen by the next
// call.
class NetSocket : public Device {
public:
    explicit NetSocket(std::string root) : Device(O_RDWR), root_(std::move(root)) {}

    // An interface is known only when its "flags" setting exists and parses. Otherwise every
    // request fails with ENODEV before the request number is looked at, so even an unknown request
    // on an unknown interface gives ENODEV rather than ENOTTY.
    int ioctl(unsigned long request, void *arg) override
    {
        auto *ifr = static_cast<struct ifreq *>(arg);
        if (!ifr) {
            errno = EFAULT;
            return -1;
        }
        // strnlen stops at IFNAMSIZ, so a name that fills the field without a terminator is not
        // read past it. For example, "eth0" gives the prefix "netif:eth0:".
        const std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
        const std::string p = "netif:" + name + ":";
        std::optional<std::string> flag_words = get_setting(root_, p + "flags");
        unsigned flags = 0;
        if (!flag_words || !parse_if_flags(*flag_words, flags)) {
            errno = ENODEV;
            return -1;
        }
        switch (request) {
        case SIOCGIFFLAGS:
            ifr->ifr_flags = static_cast<short>(flags);
            return 0;
        case SIOCGIFHWADDR:
            return hardware_address(p, ifr);
        case SIOCGIFADDR:
            return address(p, ifr);
        case SIOCGIFMTU:
            // With no "mtu" setting, 1500 is reported.
            ifr->ifr_mtu = static_cast<int>(number(p + "mtu", 1500));
            return 0;
        case SIOCSIFMTU:
            return set_mtu(p, ifr->ifr_mtu);
        case SIOCETHTOOL:
            return ethtool(p, ifr);
        default:
            errno = ENOTTY;
            return -1;
        }
    }

private:
    // Returns the setting read as a number, or fallback when get_setting_number yields nothing.
    long long number(const std::string &key, long long fallback) const
    {
        return get_setting_number(root_, key).value_or(fallback);
    }

    // An absent "mac" setting succeeds with all six bytes zero. Only a value that is present but
    // does not scan as six hex groups fails with EINVAL.
    int hardware_address(const std::string &p, struct ifreq *ifr)
    {
        unsigned b[6] = {};
        std::optional<std::string> mac = get_setting(root_, p + "mac");
        if (mac && sscanf(mac->c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
                          &b[5]) != 6) {
            errno = EINVAL;
            return -1;
        }
        ifr->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        for (int i = 0; i < 6; ++i)
            ifr->ifr_hwaddr.sa_data[i] = static_cast<char>(b[i]);
        return 0;
    }

    // A missing or unparsable "ip" gives EADDRNOTAVAIL. On success, a sockaddr_in with port zero
    // is copied into ifr_addr.
    int address(const std::string &p, struct ifreq *ifr)
    {
        std::optional<std::string> ip = get_setting(root_, p + "ip");
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        if (!ip || inet_pton(AF_INET, ip->c_str(), &sin.sin_addr) != 1) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        memcpy(&ifr->ifr_addr, &sin, sizeof sin);
        return 0;
    }

    // A positive "mtu_errno" setting forces that errno ahead of the range check. Otherwise
    // 68..65535 is accepted and stored, and SIOCGIFMTU then reports it. A failed store gives EIO.
    int set_mtu(const std::string &p, int mtu)
    {
        if (long long e = number(p + "mtu_errno", 0); e > 0) {
            errno = static_cast<int>(e);
            return -1;
        }
        if (mtu < 68 || mtu > 65535) {
            errno = EINVAL;
            return -1;
        }
        if (!set_setting(root_, p + "mtu", std::to_string(mtu))) {
            errno = EIO;
            return -1;
        }
        return 0;
    }

    // Only ETHTOOL_GSET is served. A positive "ethtool_errno" forces a failure after the command
    // check. Only speed (default 1000) and duplex (default full) are written; the caller's other
    // fields are left as they were.
    int ethtool(const std::string &p, struct ifreq *ifr)
    {
        auto *cmd = reinterpret_cast<struct ethtool_cmd *>(ifr->ifr_data);
        if (!cmd) {
            errno = EFAULT;
            return -1;
        }
        if (cmd->cmd != ETHTOOL_GSET) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (long long e = number(p + "ethtool_errno", 0); e > 0) {
            errno = static_cast<int>(e);
            return -1;
        }
        ethtool_cmd_speed_set(cmd, static_cast<uint32_t>(number(p + "speed", 1000)));
        cmd->duplex = static_cast<uint8_t>(number(p + "duplex", DUPLEX_FULL));
        return 0;
    }

    std::string root_;
};

// Claims AF_INET datagram sockets with any protocol and gives each one its own NetSocket on the
// open request's root.
const DeviceRegistrar reg{SocketKind{
    "inet-dgram",
    [](int domain, int type, int) { return domain == AF_INET && type == SOCK_DGRAM; },
    [](const SocketOpen &req) -> std::unique_ptr<Device> {
        return std::make_unique<NetSocket>(req.root);
    },
}};

}  // namespace
