// The event-log reader and the simulator's list commands, run as a person runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/core/event_log.h"
#include "sdk/system/ftp.h"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// Both programs run from the build's binary directory, not from the simulated root.
const std::string kReader = std::string(TAVO_BIN_DIR) + "/tools/eventlog_read";
const std::string kSim = std::string(TAVO_BIN_DIR) + "/sim/tavosim";

class EventLogReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each directory is removed and recreated with only a .keep file, so nothing from earlier
        // tests remains.
        for (const char *d : {"/etc", "/var/log", "/tmp"}) {
            remove_tree(rooted(d));
            write_file(rooted(std::string(d) + "/.keep"), "");
        }
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        // Starting the clock at 1700000000 makes the record times in the expected output fixed.
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {1700000000, 0}));
        setenv("USERNAME", "root", 1);
    }
    void TearDown() override { unsetenv("USERNAME"); }
};

TEST_F(EventLogReaderTest, ListsRecordsOldestFirst)
{
    ASSERT_EQ(TAVOLogSet1(1, 1, 0x11800E02, "bob", "bob_1", "", nullptr), 0);
    // The second record is stamped 60 seconds after the first.
    ASSERT_EQ(tavo::sim::advance_virtual_clock(tavo::sys_root(), 60, 0), true);
    ASSERT_EQ(TAVOLogSet1(1, 3, 0x11100800, "mail failed", "", "", ""), 0);
    // The reader and the simulator's eventlog command must print the same text, with the non-empty
    // fields joined by " | ".
    const std::string expected = "2023-11-14 22:13:20 UTC  info  admin  0x11800E02  bob | bob_1\n"
                                 "2023-11-14 22:14:20 UTC  error  admin  0x11100800  mail failed\n";
    EXPECT_EQ(run_command(kReader + " " + rooted("/var/log/tavosys.log")), std::make_pair(expected, 0));
    EXPECT_EQ(run_command(kSim + " eventlog " + tavo::sys_root()), std::make_pair(expected, 0));

    // A damaged log: what could be read, then the reason, and a failure status.
    write_file(rooted("/var/log/bad.log"), std::string("TAVO\0\0\0\0\0\0\0\x10\0\0\0\x30", 16) + "xx" + std::string(30, '\0'));
    // The reader prints the damaged record's offset, 16, just past the 16-byte start of the file,
    // and exits with status 1.
    auto [out, rc] = run_command(kReader + " " + rooted("/var/log/bad.log") + " 2>&1");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("damaged record at offset 16"), std::string::npos);
}

TEST_F(EventLogReaderTest, SimulatorListsTheAutoBlockList)
{
    write_file(rooted("/etc/tavoinfo.conf"), "autoblock_expriedday=\"0\"\n");
    ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.5"), 0);
    ASSERT_EQ(TAVOAutoBlockIPAdd("192.168.1.20"), 0);
    // Both addresses carry the clock's starting time and are listed in the order they were added.
    EXPECT_EQ(run_command(kSim + " autoblock " + tavo::sys_root()),
              std::make_pair(std::string("2023-11-14 22:13:20 UTC  10.0.0.5\n"
                                         "2023-11-14 22:13:20 UTC  192.168.1.20\n"),
                             0));
}

}  // namespace
