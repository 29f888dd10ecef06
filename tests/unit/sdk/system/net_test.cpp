/*
 * Tests the network calls against a simulated system root: listing interfaces by kind, the fields
 * of each record, Ethernet speed and duplex, and querying, applying and storing the MTU. Each test
 * resets `/etc` and `/proc` and seeds `tavoinfo.conf` with an `eth0` MTU of 1500. `set_interfaces`
 * writes the simulated kernel's interface table, and the listing then reads it back through
 * `/proc/net/dev`. `kernel_mtu` reads the MTU the simulated kernel applied, which lets tests tell
 * an applied change from a merely stored one.
 */
#include "sdk/system/net.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "sim/common/net_state.hpp"
#include "sim/common/sim_config.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
using tavo::sim::NetInterface;

namespace {

// Flags are given as comma-separated words, and an empty `ip` stands for an interface with no
// address.
NetInterface iface(const char *name, const char *flags, const char *ip = "")
{
    NetInterface i;
    i.name = name;
    i.flags = flags;
    i.ip = ip;
    return i;
}

// Collects the names of the first `count` records in buffer order, so the tests can compare the
// sort order.
std::vector<std::string> names(const NetIfInfo *info, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(info[i].szName);
    return out;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both trees are removed so that no device list or config left by an earlier test is
        // visible.
        remove_tree(rooted("/etc"));
        remove_tree(rooted("/proc"));
        // Every MTU test starts with exactly this one line, which the whole-file comparisons below
        // rely on.
        write_file(rooted("/etc/tavoinfo.conf"), "eth0_mtu=\"1500\"\n");
        write_file(rooted("/tmp/.keep"), "");
        // Lets `syslog_has` see only messages logged by the current test.
        clear_syslog();
    }
    static void set_interfaces(const std::vector<NetInterface> &ifs)
    {
        // An `ASSERT` inside a helper returns only from the helper, so a failed write still lets
        // the calling test go on.
        ASSERT_TRUE(tavo::sim::write_interfaces(tavo::sys_root(), ifs));
    }
    static long long kernel_mtu(const char *name)
    {
        // The setting `netif:<name>:mtu` holds what the simulated kernel applied; -1 means nothing
        // was recorded.
        return tavo::sim::get_setting_number(tavo::sys_root(),
                                             std::string("netif:") + name + ":mtu")
            .value_or(-1);
    }
};

// lo, two slaves of bond0 (listed out of order), the bond, a point-to-point link and a
// down interface.
std::vector<NetInterface> bonded_host()
{
    // `eth1` is up but not running and has no address, which gives a record with link 0 and an
    // untouched `szIp`.
    NetInterface eth1 = iface("eth1", "up,broadcast,slave,multicast", "");
    eth1.mac = "00:11:32:aa:bb:02";
    NetInterface bond0 = iface("bond0", "up,broadcast,running,master,multicast", "192.168.1.10");
    bond0.mac = "00:11:32:aa:bb:01";
    return {iface("lo", "up,loopback,running", "127.0.0.1"),
            eth1,
            iface("eth0", "up,broadcast,running,slave,multicast"),
            bond0,
            iface("ppp0", "up,pointopoint,running", "10.0.0.1"),
            iface("eth2", "broadcast,multicast")};
}

TEST_F(NetTest, InterfacesAreListedByKindAndSortedByName)
{
    set_interfaces(bonded_host());
    NetIfInfo info[8];
    // In every kind below, `lo`, `ppp0` and `eth2` are never counted.
    EXPECT_EQ(net_get_interface_info(info, 8, NET_IF_NO_SLAVES), 1);
    EXPECT_EQ(std::string(info[0].szName), "bond0");
    EXPECT_EQ(net_get_interface_info(info, 8, NET_IF_NO_MASTERS), 2);
    EXPECT_EQ(names(info, 2), (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_EQ(net_get_interface_info(info, 8, NET_IF_ALL), 3);
    EXPECT_EQ(names(info, 3), (std::vector<std::string>{"bond0", "eth0", "eth1"}));
    // With no buffer the call still counts the matches.
    EXPECT_EQ(net_get_interface_info(nullptr, 8, NET_IF_ALL), 3);
    // The maximum is taken in file order, before sorting.
    EXPECT_EQ(net_get_interface_info(info, 2, NET_IF_ALL), 2);
    // In file order the first two matches are `eth1` and `eth0`, so `bond0` is cut before the
    // sort, and the sorted result is `eth0`, `eth1`.
    EXPECT_EQ(names(info, 2), (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_EQ(net_get_interface_info(info, 0, NET_IF_ALL), 0);
}

TEST_F(NetTest, RecordsCarryAddressesLinkAndFlags)
{
    set_interfaces(bonded_host());
    NetIfInfo info[8];
    // Each `szIp` is filled with `kept` so a field the call does not write stays visible.
    memset(info, 0, sizeof info);
    for (NetIfInfo &i : info)
        strcpy(i.szIp, "kept");
    ASSERT_EQ(net_get_interface_info(info, 8, NET_IF_NO_MASTERS), 2);
    // An interface that is up and running reports `NET_LINK_UP`.
    EXPECT_EQ(info[0].link, NET_LINK_UP);
    EXPECT_EQ(info[1].link, 0);  // eth1 is up but not running
    EXPECT_EQ(info[0].flags, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_SLAVE | IFF_MULTICAST);
    const unsigned char mac[6] = {0x00, 0x11, 0x32, 0xaa, 0xbb, 0x02};
    // The colon-separated hex MAC string is parsed into six raw bytes.
    EXPECT_EQ(memcmp(info[1].mac, mac, 6), 0);
    EXPECT_STREQ(info[1].szIp, "kept");  // no address: left as it was
    EXPECT_STREQ(info[0].szIp, "kept");
    ASSERT_EQ(net_get_interface_info(info, 8, NET_IF_NO_SLAVES), 1);
    EXPECT_STREQ(info[0].szIp, "192.168.1.10");
    // IFF_MASTER is 0x400: a sign-extending 16-bit field keeps it positive.
    EXPECT_EQ(info[0].flags, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MASTER | IFF_MULTICAST);
}

TEST_F(NetTest, ListingTakesAtMostEightNamesAndSkipsUnknownOnes)
{
    std::vector<NetInterface> ifs;
    // Nine interfaces make the cap of eight show, even though the buffer holds nine.
    for (int i = 0; i < 9; ++i)
        ifs.push_back(iface(("eth" + std::to_string(i)).c_str(), "up,running"));
    set_interfaces(ifs);
    NetIfInfo info[9];
    EXPECT_EQ(net_get_interface_info(info, 9, NET_IF_ALL), 8);
    EXPECT_EQ(info[7].szName, std::string("eth7"));

    // Names the kernel does not know are passed over, but use up their place.
    std::string dev = "h1\nh2\n  ghost0: 0 0\n\teth3: 0 0\nno colon\n"
                      "an-interface-name-too-long: 0\n";
    // The device list goes on with `eth4` to `eth8`; with the unknown and malformed lines ahead of
    // them, the eight places run out before `eth8`.
    for (int i = 4; i < 9; ++i)
        dev += "eth" + std::to_string(i) + ": 0\n";
    write_file(rooted("/proc/net/dev"), dev);
    EXPECT_EQ(net_get_interface_info(info, 9, NET_IF_ALL), 5);
    EXPECT_EQ(names(info, 5),
              (std::vector<std::string>{"eth3", "eth4", "eth5", "eth6", "eth7"}));
}

TEST_F(NetTest, BadKindsAndAMissingDeviceListFail)
{
    set_interfaces(bonded_host());
    NetIfInfo info[8];
    // Kinds 0 and 4 are rejected and set `ERR_BAD_PARAMETERS`.
    for (int kind : {0, 4}) {
        EXPECT_EQ(net_get_interface_info(info, 8, kind), -1) << kind;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(net_get_interface_info(info, -1, NET_IF_ALL), -1);
    // A kind of 7 excludes neither masters nor slaves, so it gives the same three as `NET_IF_ALL`.
    EXPECT_EQ(net_get_interface_info(info, 8, 7), 3);  // any other kind leaves out neither
    // Without the device list the call fails with `ERR_OPEN_FAILED`, even though the interface
    // table still exists.
    remove_tree(rooted("/proc/net/dev"));
    EXPECT_EQ(net_get_interface_info(info, 8, NET_IF_ALL), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
}

TEST_F(NetTest, EthernetInfoKeepsOnlyKnownSpeedsAndDuplexModes)
{
    // Only speeds 10, 100 and 1000 and duplex 0 or 1 are kept, and anything else becomes -1. The
    // ethtool errno decides whether speed and duplex are written, and whether the whole call
    // fails, leaving even `mtu` at 7.
    const struct {
        int speed, duplex, errno_value;
        int rc;
        EthInfo expected;
    } cases[] = {
        {1000, 1, 0, 0, {1000, 1, 1500}},
        {100, 0, 0, 0, {100, 0, 1500}},
        {10, 1, 0, 0, {10, 1, 1500}},
        {2500, 2, 0, 0, {-1, -1, 1500}},
        {1000, 1, 95, 0, {7, 7, 1500}},  // not supported: speed and duplex stay
        {1000, 1, 5, -1, {7, 7, 7}},
    };
    for (const auto &c : cases) {
        NetInterface eth0 = iface("eth0", "up,running");
        eth0.speed = c.speed;
        eth0.duplex = c.duplex;
        eth0.ethtool_errno = c.errno_value;
        set_interfaces({eth0});
        // Presetting every field to 7 shows which fields the call wrote.
        EthInfo info = {7, 7, 7};
        EXPECT_EQ(net_get_eth_info(&info, "eth0"), c.rc) << c.speed << " " << c.errno_value;
        EXPECT_EQ(info.speed, c.expected.speed) << c.speed << " " << c.errno_value;
        EXPECT_EQ(info.duplex, c.expected.duplex) << c.speed << " " << c.errno_value;
        EXPECT_EQ(info.mtu, c.expected.mtu) << c.speed << " " << c.errno_value;
    }
    EthInfo info = {7, 7, 7};
    // An interface the kernel does not know fails. A name too long for an interface fails with
    // `ERR_BAD_PARAMETERS`.
    EXPECT_EQ(net_get_eth_info(&info, "eth9"), -1);
    EXPECT_EQ(net_get_eth_info(&info, "an-interface-name"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(NetTest, MtuQueriesAndChanges)
{
    set_interfaces({iface("eth0", "up,running")});
    EXPECT_EQ(net_get_mtu_setting("eth0"), 1500);
    // An unknown interface returns 0, while a null or too-long name returns -1, and the long name
    // is logged as an error.
    EXPECT_EQ(net_get_mtu_setting("eth9"), 0);
    EXPECT_EQ(net_get_mtu_setting(nullptr), -1);
    EXPECT_EQ(net_get_mtu_setting("an-interface-name"), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "interface name is too long"));

    // Applies the MTU and returns 0. The new value is then what the query reports.
    EXPECT_EQ(net_set_mtu_eth("9000", "eth0"), 0);
    EXPECT_EQ(net_get_mtu_setting("eth0"), 9000);
    EXPECT_EQ(net_set_mtu_eth("9000", "eth9"), -1);
    EXPECT_EQ(net_set_mtu_eth(nullptr, "eth0"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(NetTest, SlowLinkOnlyStoresTheMtu)
{
    // At 100 Mbit/s the call only stores the value: the kernel keeps 1500, while the config line
    // is rewritten in place.
    NetInterface eth0 = iface("eth0", "up,running");
    eth0.speed = 100;
    set_interfaces({eth0});
    EXPECT_EQ(net_set_mtu_value("9000", "eth0"), 0);
    EXPECT_EQ(kernel_mtu("eth0"), 1500);
    EXPECT_EQ(read_file(rooted("/etc/tavoinfo.conf")), "eth0_mtu=\"9000\"\n");
}

TEST_F(NetTest, GigabitLinkAppliesThenStoresTheMtu)
{
    set_interfaces({iface("eth0", "up,running")});
    EXPECT_EQ(net_set_mtu_value("9000", "eth0"), 0);
    // Here the new MTU reaches the kernel, and the config line is replaced rather than appended.
    EXPECT_EQ(kernel_mtu("eth0"), 9000);
    EXPECT_EQ(read_file(rooted("/etc/tavoinfo.conf")), "eth0_mtu=\"9000\"\n");

    // A refused change is reported, but the setting is still stored for the next start.
    ASSERT_TRUE(tavo::sim::set_setting(tavo::sys_root(), "netif:eth0:mtu_errno", "22"));
    // With the kernel refusing, the call returns -1, and the kernel keeps 9000, yet the config
    // already holds 1500.
    EXPECT_EQ(net_set_mtu_value("1500", "eth0"), -1);
    EXPECT_EQ(kernel_mtu("eth0"), 9000);
    EXPECT_EQ(read_file(rooted("/etc/tavoinfo.conf")), "eth0_mtu=\"1500\"\n");
    EXPECT_TRUE(syslog_has(LOG_ERR, "Failed to ifconfig MTU Value(0x8000)"));
}

TEST_F(NetTest, UnknownLinkIsStoredAndReported)
{
    set_interfaces({iface("eth0", "up,running")});
    // An interface with no Ethernet info still gets its line appended to the config, but the call
    // returns -1 and logs the failure.
    EXPECT_EQ(net_set_mtu_value("1500", "eth1"), -1);
    EXPECT_EQ(read_file(rooted("/etc/tavoinfo.conf")), "eth0_mtu=\"1500\"\neth1_mtu=\"1500\"\n");
    EXPECT_TRUE(syslog_has(LOG_ERR, "Can not get EthInfo(8000)."));

    // Long names keep their whole key; names the kernel could not have are refused.
    EXPECT_EQ(net_conf_set_mtu_value("1500", "bond0123"), 0);
    // The eight-character name `bond0123` keeps its whole key in the stored line.
    EXPECT_NE(read_file(rooted("/etc/tavoinfo.conf")).find("\nbond0123_mtu=\"1500\"\n"),
              std::string::npos);
    // Sixteen characters are refused, because Linux interface names must fit `IFNAMSIZ` (16 bytes)
    // with their terminator. A value containing a newline is refused too.
    EXPECT_EQ(net_conf_set_mtu_value("1500", "a-sixteen-chars0"), -1);
    EXPECT_EQ(net_conf_set_mtu_value("15\n00", "eth0"), -1);
    EXPECT_EQ(net_set_mtu_value(nullptr, "eth0"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
