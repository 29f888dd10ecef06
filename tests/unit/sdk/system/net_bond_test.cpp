/*
 * Tests the bonding API. Reading covers a bond's mode, slaves and LACP partner state from
 * simulated kernel files; writing covers building a sorted slave list in a LinkAggrInfo and
 * creating, dissolving or switching bonds through ifcfg files. Before each test the fixture wipes
 * /etc, /sys and /proc, installs the simulated network programs, clears their call log, and writes
 * a static eth0 and a DHCP eth1 interface file. kernel_bond writes simulated running-bond state
 * for bond0, and calls() shows whether net_link_aggr_set stopped and started the network. Results
 * are checked by comparing interface files key by key or byte by byte.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "sdk/system/net.h"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/net_state.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

using Keys = std::map<std::string, std::string>;

// eth0 holds the static address a new bond is expected to take over; eth1 uses DHCP and has no
// address.
const char kEth0[] = "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\n"
                     "NETMASK=255.255.255.0\nONBOOT=yes\n";
const char kEth1[] = "DEVICE=eth1\nBOOTPROTO=dhcp\nONBOOT=yes\n";
// The expected BONDING_OPTS value for active-backup; the quotes are part of the stored value.
const char kActiveBackupOpts[] =
    "\"mode=active-backup use_carrier=0 miimon=100 updelay=100 primary=eth0\"";

std::string ifcfg(const std::string &name)
{
    return rooted("/etc/sysconfig/network-scripts/ifcfg-" + name);
}

// The key lines of an interface file.
Keys keys_of(const std::string &name)
{
    Keys out;
    const std::string text = read_file(ifcfg(name));
    size_t pos = 0;
    // Splits on newlines, including a last line without one, and maps the text before the first
    // '=' to the rest. Lines without '=' are dropped, and a repeated key keeps its last value.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Adds the slaves through net_link_aggr_opt_slave_add so they are sorted and bounded the way the
// API keeps them; a refused slave fails the test and names the slave.
LinkAggrInfo bond(int mode, std::vector<const char *> slaves)
{
    LinkAggrInfo b = {};
    snprintf(b.szName, sizeof b.szName, "bond0");
    b.mode = mode;
    for (const char *s : slaves)
        EXPECT_EQ(net_link_aggr_opt_slave_add(&b, s), 0) << s;
    return b;
}

class NetBondTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *dir : {"/etc", "/sys", "/proc"})
            remove_tree(rooted(dir));
        write_file(rooted("/tmp/.keep"), "");
        ASSERT_TRUE(tavo::sim::install_network_programs(tavo::sys_root()));
        tavo::sim::clear_program_calls(tavo::sys_root());
        write_file(ifcfg("eth0"), kEth0);
        write_file(ifcfg("eth1"), kEth1);
        clear_syslog();
    }
    // Writes bond0's simulated kernel state: the mode text as the kernel shows it, the slaves, and
    // an optional LACP partner MAC.
    static void kernel_bond(const char *mode, std::vector<std::string> slaves,
                            std::optional<std::string> partner = std::nullopt)
    {
        ASSERT_TRUE(tavo::sim::write_bond(tavo::sys_root(), {"bond0", mode, slaves, partner}));
    }
    static std::vector<std::string> calls()
    {
        return tavo::sim::read_program_calls(tavo::sys_root());
    }
};

TEST_F(NetBondTest, BondIsReadFromTheKernelFiles)
{
    // The mode text is a name then a number; balance-alb maps to NET_BOND_ALB, and the slaves come
    // back sorted even though eth1 was listed first.
    kernel_bond("balance-alb 6", {"eth1", "eth0"});
    LinkAggrInfo info;
    ASSERT_EQ(net_link_aggr_get("bond0", &info), 0);
    EXPECT_STREQ(info.szName, "bond0");
    EXPECT_EQ(info.mode, NET_BOND_ALB);
    EXPECT_EQ(info.partnerless, 0);
    ASSERT_EQ(info.count, 2);
    EXPECT_STREQ(info.szSlaves[0], "eth0");
    EXPECT_STREQ(info.szSlaves[1], "eth1");

    // Words after the mode number are ignored.
    kernel_bond("active-backup 1 extra", {"eth0", "eth1"});
    ASSERT_EQ(net_link_aggr_get("bond0", &info), 0);
    EXPECT_EQ(info.mode, NET_BOND_ACTIVE_BACKUP);

    // balance-rr is read but not supported: the mode becomes NET_BOND_NONE and an error is logged,
    // while the slaves are still counted.
    kernel_bond("balance-rr 0", {"eth0", "eth1"});
    ASSERT_EQ(net_link_aggr_get("bond0", &info), 0);
    EXPECT_EQ(info.mode, NET_BOND_NONE);
    EXPECT_EQ(info.count, 2);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Non-supported bonding mode [balance-rr 0]"));

    // No such bond, or one without slaves: no bond, and no failure.
    ASSERT_EQ(net_link_aggr_get("bond1", &info), 0);
    EXPECT_EQ(info.mode, NET_BOND_NONE);
    EXPECT_EQ(info.count, 0);
    kernel_bond("balance-alb 6", {});
    ASSERT_EQ(net_link_aggr_get("bond0", &info), 0);
    EXPECT_EQ(info.count, 0);
    EXPECT_EQ(info.mode, NET_BOND_NONE);

    // A name with a path part is refused, and a null name also sets ERR_BAD_PARAMETERS.
    EXPECT_EQ(net_link_aggr_get("../bond0", &info), -1);
    EXPECT_EQ(net_link_aggr_get(nullptr, &info), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(NetBondTest, LacpBondKnowsWhetherItHasAPartner)
{
    // An all-zero partner MAC, an empty one or a missing partner line all count as having no LACP
    // partner.
    const struct {
        std::optional<std::string> partner;
        int partnerless;
    } cases[] = {
        {"00:11:32:aa:bb:cc", 0},
        {"00:00:00:00:00:00", 1},
        {"", 1},
        {std::nullopt, 1},
    };
    for (const auto &c : cases) {
        // The bonding status directory is removed so that each case's partner line is the only one
        // present.
        remove_tree(rooted("/proc/net/bonding"));
        kernel_bond("802.3ad 4", {"eth0", "eth1"}, c.partner);
        LinkAggrInfo info;
        ASSERT_EQ(net_link_aggr_get("bond0", &info), 0);
        EXPECT_EQ(info.mode, NET_BOND_8023AD);
        EXPECT_EQ(info.partnerless, c.partnerless) << c.partner.value_or("no line");
    }
    // The partner line may end the file without a newline.
    const struct {
        const char *status;
        int partnerless;
    } last_lines[] = {
        {"\tPartner Mac Address: ", 1},
        {"\tPartner Mac Address: 00:00:00:00:00:000", 0},
        {"\tPartner Mac Address: 00:00:00:00:00:00", 1},
    };
    // The middle row shows the zero check compares the whole value: one extra 0 makes it count as
    // a partner.
    for (const auto &c : last_lines) {
        write_file(rooted("/proc/net/bonding/bond0"), std::string("802.3ad info\n") + c.status);
        LinkAggrInfo info;
        ASSERT_EQ(net_link_aggr_get("bond0", &info), 0);
        EXPECT_EQ(info.partnerless, c.partnerless) << c.status;
    }
}

// Leaves bytes on the stack below the caller, where the next call's locals will be.
[[gnu::noinline]] void dirty_stack()
{
    // volatile keeps the compiler from dropping the stores, so the stack really holds nonzero
    // bytes for the next call to land on.
    volatile char junk[4096];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 0x5A;
}

TEST_F(NetBondTest, SlaveNamesAreStoredWithNothingBehindThem)
{
    // Whatever an earlier call left on the stack must not reach the record.
    LinkAggrInfo b = {};
    dirty_stack();
    ASSERT_EQ(net_link_aggr_opt_slave_add(&b, "eth1"), 0);
    dirty_stack();
    ASSERT_EQ(net_link_aggr_opt_slave_add(&b, "a-very-long-interface-name"), 0);
    // The whole record is compared with memcmp against a zeroed one, so any stray byte after a
    // name's terminator shows up. Names are cut to 15 characters, as in "a-very-long-int", and
    // kept sorted.
    LinkAggrInfo want = {};
    want.count = 2;
    strcpy(want.szSlaves[0], "a-very-long-int");
    strcpy(want.szSlaves[1], "eth1");
    EXPECT_EQ(memcmp(&b, &want, sizeof b), 0);
}

TEST_F(NetBondTest, SlaveNamesStaySortedUniqueAndAtMostEight)
{
    // Sorting is by text, so eth10 comes before eth3.
    LinkAggrInfo b = bond(NET_BOND_ALB, {"eth3", "eth10", "eth1"});
    EXPECT_STREQ(b.szSlaves[0], "eth1");
    EXPECT_STREQ(b.szSlaves[1], "eth10");
    EXPECT_STREQ(b.szSlaves[2], "eth3");
    // A repeated name is refused with ERR_SLAVE_EXISTS. The five adds below bring the count to
    // eight, and a ninth is refused.
    EXPECT_EQ(net_link_aggr_opt_slave_add(&b, "eth10"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_SLAVE_EXISTS);
    for (const char *s : {"eth4", "eth5", "eth6", "eth7", "eth8"})
        EXPECT_EQ(net_link_aggr_opt_slave_add(&b, s), 0);
    EXPECT_EQ(net_link_aggr_opt_slave_add(&b, "eth9"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_TOO_MANY_SLAVES);
    EXPECT_EQ(b.count, 8);
}

TEST_F(NetBondTest, CreatingABondRewritesTheInterfaceFilesAroundANetworkRestart)
{
    // bond0's file takes the addressing keys eth0's file held, and each slave is rewritten with no
    // address, pointing at bond0.
    LinkAggrInfo wanted = bond(NET_BOND_ACTIVE_BACKUP, {"eth1", "eth0"});
    ASSERT_EQ(net_link_aggr_set(&wanted), 0);
    EXPECT_EQ(keys_of("bond0"), (Keys{{"DEVICE", "bond0"},
                                      {"BOOTPROTO", "static"},
                                      {"IPADDR", "192.168.1.10"},
                                      {"NETMASK", "255.255.255.0"},
                                      {"ONBOOT", "yes"},
                                      {"USERCTL", "no"},
                                      {"BONDING_OPTS", kActiveBackupOpts}}));
    for (const char *slave : {"eth0", "eth1"}) {
        EXPECT_EQ(keys_of(slave), (Keys{{"DEVICE", slave},
                                        {"BOOTPROTO", "none"},
                                        {"ONBOOT", "yes"},
                                        {"USERCTL", "no"},
                                        {"MASTER", "bond0"},
                                        {"SLAVE", "yes"}}))
            << slave;
        // No .saved copy is left behind after a successful creation.
        EXPECT_FALSE(file_exists(ifcfg(slave) + ".saved"));
    }
    // The network is stopped once and started once around the change.
    EXPECT_EQ(calls(), (std::vector<std::string>{"/etc/rc.network stop", "/etc/rc.network start"}));
}

TEST_F(NetBondTest, BondInPlaceIsLeftAloneAndABadOneStillRestartsTheNetwork)
{
    // The kernel already runs bond0 in active-backup with the same slaves, so the set call changes
    // nothing and restarts nothing.
    kernel_bond("active-backup 1", {"eth0", "eth1"});
    LinkAggrInfo wanted = bond(NET_BOND_ACTIVE_BACKUP, {"eth0", "eth1"});
    EXPECT_EQ(net_link_aggr_set(&wanted), 0);
    EXPECT_TRUE(calls().empty());

    // Without /sys the ALB bond is refused with ERR_BAD_PARAMETERS, yet the network is still
    // stopped and started, and eth0's file stays unchanged.
    remove_tree(rooted("/sys"));
    wanted = bond(NET_BOND_ALB, {"eth0"});
    EXPECT_EQ(net_link_aggr_set(&wanted), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(calls(), (std::vector<std::string>{"/etc/rc.network stop", "/etc/rc.network start"}));
    EXPECT_EQ(read_file(ifcfg("eth0")), kEth0);

    // Mode 4 and a null record are both refused.
    wanted.mode = 4;
    EXPECT_EQ(net_link_aggr_set(&wanted), -1);
    EXPECT_EQ(net_link_aggr_set(nullptr), -1);
}

TEST_F(NetBondTest, DissolvingGivesTheFirstSlaveTheBondsAddress)
{
    LinkAggrInfo wanted = bond(NET_BOND_ALB, {"eth0", "eth1"});
    ASSERT_EQ(net_link_aggr_set(&wanted), 0);
    // Kernel state is written after creation so that the dissolve sees a running bond.
    kernel_bond("balance-alb 6", {"eth0", "eth1"});
    tavo::sim::clear_program_calls(tavo::sys_root());

    // A zeroed record named bond0 has no mode and no slaves; here it dissolves bond0.
    LinkAggrInfo none = {};
    snprintf(none.szName, sizeof none.szName, "bond0");
    ASSERT_EQ(net_link_aggr_set(&none), 0);
    EXPECT_FALSE(file_exists(ifcfg("bond0")));
    // eth0 gets the bond's address keys back and eth1 gets its own DHCP keys back.
    EXPECT_EQ(keys_of("eth0"), (Keys{{"DEVICE", "eth0"},
                                     {"BOOTPROTO", "static"},
                                     {"IPADDR", "192.168.1.10"},
                                     {"NETMASK", "255.255.255.0"},
                                     {"ONBOOT", "yes"}}));
    EXPECT_EQ(keys_of("eth1"), (Keys{{"DEVICE", "eth1"}, {"BOOTPROTO", "dhcp"}, {"ONBOOT", "yes"}}));
    EXPECT_TRUE(file_exists(ifcfg("eth1") + ".saved"));  // copies stay after a removal
    EXPECT_EQ(calls(), (std::vector<std::string>{"/etc/rc.network stop", "/etc/rc.network start"}));
}

TEST_F(NetBondTest, FailedDissolveGivesTheFilesBack)
{
    LinkAggrInfo wanted = bond(NET_BOND_ALB, {"eth0", "eth1"});
    ASSERT_EQ(net_link_aggr_set(&wanted), 0);
    kernel_bond("balance-alb 6", {"eth0", "eth1"});
    const std::string eth0 = read_file(ifcfg("eth0"));
    const std::string bond0 = read_file(ifcfg("bond0"));
    // eth1's interface file is replaced by a directory, so restoring it fails partway.
    remove_tree(ifcfg("eth1"));
    write_file(ifcfg("eth1") + "/not-a-file", "");

    LinkAggrInfo none = {};
    snprintf(none.szName, sizeof none.szName, "bond0");
    EXPECT_EQ(net_link_aggr_set(&none), -1);
    EXPECT_EQ(read_file(ifcfg("eth0")), eth0);  // its own copy, not the bond's
    // bond0's file is put back as well.
    EXPECT_EQ(read_file(ifcfg("bond0")), bond0);
}

TEST_F(NetBondTest, SwitchingModesDissolvesAndRebuilds)
{
    LinkAggrInfo alb = bond(NET_BOND_ALB, {"eth0", "eth1"});
    ASSERT_EQ(net_link_aggr_set(&alb), 0);
    kernel_bond("balance-alb 6", {"eth0", "eth1"});
    // On a running ALB bond, asking for active-backup rebuilds it: the options are new, the
    // address is kept and eth1 still points at bond0.
    LinkAggrInfo ab = bond(NET_BOND_ACTIVE_BACKUP, {"eth0", "eth1"});
    ASSERT_EQ(net_link_aggr_set(&ab), 0);
    Keys b = keys_of("bond0");
    EXPECT_EQ(b["BONDING_OPTS"], kActiveBackupOpts);
    EXPECT_EQ(b["IPADDR"], "192.168.1.10");
    EXPECT_EQ(keys_of("eth1")["MASTER"], "bond0");
}

TEST_F(NetBondTest, FailedCreationRestoresWhatItChangedAndNothingElse)
{
    // eth1 cannot be saved or rewritten; eth2 has a copy left by an earlier change.
    remove_tree(ifcfg("eth1"));
    write_file(ifcfg("eth1") + "/not-a-file", "");
    const char eth2[] = "DEVICE=eth2\nBOOTPROTO=dhcp\n";
    const char stale[] = "DEVICE=eth2\nBOOTPROTO=none\nMASTER=bond7\n";
    write_file(ifcfg("eth2"), eth2);
    write_file(ifcfg("eth2") + ".saved", stale);
    // The call fails with ERR_COMMAND_FAILED. eth0, which it changed, is restored with no .saved
    // left, while eth2 and its older .saved copy stay exactly as they were.
    LinkAggrInfo wanted = bond(NET_BOND_8023AD, {"eth0", "eth1", "eth2"});
    EXPECT_EQ(net_link_aggr_set(&wanted), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_COMMAND_FAILED);
    EXPECT_EQ(read_file(ifcfg("eth0")), kEth0);
    EXPECT_FALSE(file_exists(ifcfg("eth0") + ".saved"));
    EXPECT_EQ(read_file(ifcfg("eth2")), eth2);
    EXPECT_EQ(read_file(ifcfg("eth2") + ".saved"), stale);
    EXPECT_FALSE(file_exists(ifcfg("bond0")));
    // The network is still stopped and started although creation failed.
    EXPECT_EQ(calls(), (std::vector<std::string>{"/etc/rc.network stop", "/etc/rc.network start"}));
}

}  // namespace
