// tavosim create, network: eth0 and eth1 (optionally bonded into bond0), their
// interface files, and the network service script.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/common/appliance_programs.hpp"
#include "sim/common/net_state.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;
using tavo::sim::NetInterface;

// Prefix of the interface files; the interface name is appended, e.g. ...ifcfg-eth0.
constexpr const char *kScripts = "/etc/sysconfig/network-scripts/ifcfg-";
constexpr const char *kAddress = "IPADDR=192.168.1.10\nNETMASK=255.255.255.0\n";

struct BondMode {
    const char *option;
    const char *kernel;  // as /sys/class/net/bond0/bonding/mode reads
    const char *opts;    // BONDING_OPTS of the interface file
};
// option is matched against the --bond value, kernel is the text written as the bonding mode, and
// opts becomes BONDING_OPTS.
const BondMode kModes[] = {
    {"802.3ad", "802.3ad 4", "\"mode=4 use_carrier=0 miimon=100 updelay=100 lacp_rate=fast\""},
    {"alb", "balance-alb 6", "\"mode=balance-alb use_carrier=0 miimon=100 updelay=100\""},
    {"active-backup", "active-backup 1",
     "\"mode=active-backup use_carrier=0 miimon=100 updelay=100 primary=eth0\""},
    {"round-robin", "balance-rr 0", "\"mode=balance-rr miimon=100\""},
};

NetInterface iface(const char *name, const char *flags, const char *mac, int mtu)
{
    NetInterface i;
    i.name = name;
    i.flags = flags;
    i.mac = mac;
    i.mtu = mtu;
    return i;
}

// Unbonded: eth0 is up with the static address and --mtu, while eth1 has no up or running flag,
// uses DHCP and keeps MTU 1500.
bool write_plain(CreateContext &ctx, std::vector<NetInterface> &ifs, int mtu)
{
    ifs.push_back(iface("eth0", "up,broadcast,running,multicast", "00:11:32:00:00:01", mtu));
    ifs.back().ip = "192.168.1.10";
    ifs.push_back(iface("eth1", "broadcast,multicast", "00:11:32:00:00:02", 1500));
    return write_file(ctx.path(std::string(kScripts) + "eth0"),
                      std::string("DEVICE=eth0\nBOOTPROTO=static\n") + kAddress + "ONBOOT=yes\n") &&
           write_file(ctx.path(std::string(kScripts) + "eth1"),
                      "DEVICE=eth1\nBOOTPROTO=dhcp\nONBOOT=yes\n");
}

// Bonded: both slaves and bond0 are up with --mtu, and bond0 takes eth0's MAC and holds the
// address.
bool write_bonded(CreateContext &ctx, const BondMode &mode, std::vector<NetInterface> &ifs, int mtu)
{
    ifs.push_back(iface("eth0", "up,broadcast,running,slave,multicast", "00:11:32:00:00:01", mtu));
    ifs.push_back(iface("eth1", "up,broadcast,running,slave,multicast", "00:11:32:00:00:02", mtu));
    ifs.push_back(iface("bond0", "up,broadcast,running,master,multicast", "00:11:32:00:00:01", mtu));
    ifs.back().ip = "192.168.1.10";
    for (const char *slave : {"eth0", "eth1"})
        if (!write_file(ctx.path(std::string(kScripts) + slave),
                        std::string("DEVICE=") + slave +
                            "\nBOOTPROTO=none\nONBOOT=yes\nUSERCTL=no\nMASTER=bond0\nSLAVE=yes\n"))
            return false;
    if (!write_file(ctx.path(std::string(kScripts) + "bond0"),
                    std::string("DEVICE=bond0\nBOOTPROTO=static\n") + kAddress +
                        "ONBOOT=yes\nUSERCTL=no\nBONDING_OPTS=" + mode.opts + "\n"))
        return false;
    std::optional<std::string> partner;
    // Only 802.3ad has a partner, defaulting when --bond-partner is absent. Other modes pass no
    // partner.
    if (std::string(mode.option) == "802.3ad")
        partner = ctx.value_or("bond-partner", "00:11:32:ff:ff:01");
    if (!tavo::sim::write_bond(ctx.root(), {"bond0", mode.kernel, {"eth0", "eth1"}, partner})) {
        fprintf(stderr, "tavosim create: cannot write the bonding files\n");
        return false;
    }
    return true;
}

bool make_network(CreateContext &ctx)
{
    long long mtu, speed;
    // A non-numeric --mtu or --link-speed has already printed its message inside number().
    if (!ctx.number("mtu", 1500, mtu) || !ctx.number("link-speed", 1000, speed))
        return false;
    // Loopback always gets MTU 16436 and is left out of the speed setting below.
    std::vector<NetInterface> ifs = {iface("lo", "up,loopback,running", "00:00:00:00:00:00", 16436)};
    ifs.back().ip = "127.0.0.1";
    bool ok;
    if (std::optional<std::string> bond = ctx.value("bond")) {
        const BondMode *mode = nullptr;
        for (const BondMode &m : kModes)
            if (*bond == m.option)
                mode = &m;
        if (!mode) {
            fprintf(stderr, "tavosim create: --bond wants 802.3ad, alb, active-backup or round-robin\n");
            return false;
        }
        ok = write_bonded(ctx, *mode, ifs, static_cast<int>(mtu));
    } else {
        ok = write_plain(ctx, ifs, static_cast<int>(mtu));
    }
    // The speed is applied after either layout is built, to every interface except lo.
    for (NetInterface &i : ifs)
        if (i.name != "lo")
            i.speed = static_cast<int>(speed);
    // A failed interface-file write has already printed its own message, and this adds the general
    // one.
    if (!ok || !tavo::sim::write_interfaces(ctx.root(), ifs) ||
        !tavo::sim::install_network_programs(ctx.root())) {
        fprintf(stderr, "tavosim create: cannot write the network interfaces\n");
        return false;
    }
    return true;
}

// Order 40, after the base layout and the flash step at 20.
const CreateStepRegistrar reg{{
    "network",
    40,
    {
        {"bond", true, "MODE", "eth0 and eth1 bonded into bond0: 802.3ad, alb, active-backup or round-robin"},
        {"bond-partner", true, "MAC", "802.3ad partner address (00:00:00:00:00:00: none)"},
        {"link-speed", true, "MBITS", "link speed that ethtool reports (default 1000)"},
    },
    make_network,
}};

}  // namespace
