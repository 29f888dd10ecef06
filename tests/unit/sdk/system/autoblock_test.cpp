/*
 * Tests TAVOAutoBlockIPAdd, which keeps blocked IPv4 addresses in /etc/tavoIPs.deny under the
 * simulated root as 8-byte records: a big-endian time, then the address in network order. Also
 * tests the autoblock_conf_get/set pair, which reads and writes its settings in
 * /etc/tavoinfo.conf. The fixture gives each test fresh /etc and /var/log, settings with no expiry
 * and no mail, simulated service programs whose calls are recorded, and a virtual clock at kStart.
 * Helpers decode the list, read the system event log and filter the recorded calls, so a test can
 * check list, log and mail together.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/event_log.hpp"
#include "sdk/core/tlib_err.h"
#include "sdk/system/ftp.h"
#include "sdk/system/ftp_internal.hpp"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/sim_config.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// Seconds in a day, the unit of the expiry setting.
constexpr int64_t kDay = 86400;
// Fixed start time of the virtual clock, so record times and ctime text are predictable.
constexpr int64_t kStart = 1700000000;

struct Entry {
    uint32_t time;
    std::string address;
    // Defaulted equality lets whole decoded lists be compared as vectors.
    bool operator==(const Entry &) const = default;
};

// Formats four address bytes, first byte first, as a dotted quad such as 10.0.0.5.
std::string dotted(const uint8_t a[4])
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

class AutoBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removing the trees means no test sees a list, settings or event log left by another; the
        // .keep files recreate the directories empty.
        remove_tree(rooted("/etc"));
        remove_tree(rooted("/var/log"));
        write_file(rooted("/var/log/.keep"), "");
        write_file(rooted("/tmp/.keep"), "");  // the lock files' directory goes there
        settings(0, false);
        ASSERT_TRUE(tavo::sim::install_service_programs(root_));
        // Clearing recorded calls and syslog after the install leaves only what the test itself
        // causes.
        tavo::sim::clear_program_calls(root_);
        clear_syslog();
        ASSERT_TRUE(tavo::sim::set_virtual_clock(root_, {kStart, 0}));
    }

    // Rewrites the whole settings file, dropping any other key a test wrote; attempts 5 and
    // minutes 10 are fixed and appear in the mail arguments.
    void settings(int expire_days, bool notify)
    {
        write_file(rooted("/etc/tavoinfo.conf"), "autoblock_attempts=\"5\"\nautoblock_attempt_min=\"10\"\n"
                                                 "autoblock_expriedday=\"" +
                                                     std::to_string(expire_days) + "\"\nautoblock_notify=\"" +
                                                     (notify ? "yes" : "no") + "\"\n");
    }
    // An ASSERT failure here returns from this helper only, not from the test body.
    void at(int64_t t) { ASSERT_TRUE(tavo::sim::set_virtual_clock(root_, {t, 0})); }

    std::vector<Entry> list() const
    {
        std::vector<Entry> out;
        // Records come back in file order, which the tests rely on when they expect a re-added
        // address at the end.
        for (const auto &r : tavo::ftp::decode_block_list(read_file(list_)))
            out.push_back({r.time, dotted(r.address)});
        return out;
    }
    // The auto-block events of the system event log.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        const std::string sys = rooted("/var/log/tavosys.log");
        // Before the first event there is no log file, which reads as no events.
        if (!file_exists(sys))
            return out;
        tavo::eventlog::Ring r;
        std::string why;
        EXPECT_TRUE(tavo::eventlog::read_ring(read_file(sys), UINT32_MAX, r, why)) << why;
        // Each event becomes "code level t0|t1|t2|t3", the form of the expected strings below.
        for (const auto &[offset, e] : r.records)
            out.push_back(std::to_string(e.code) + " " + std::to_string(e.level) + " " + e.text[0] + "|" +
                          e.text[1] + "|" + e.text[2] + "|" + e.text[3]);
        return out;
    }
    std::vector<std::string> calls_of(const std::string &program) const
    {
        std::vector<std::string> out;
        // rfind from position 0 matches only at the start, so this keeps the calls whose command
        // line begins with program.
        for (const std::string &c : tavo::sim::read_program_calls(root_))
            if (c.rfind(program, 0) == 0)
                out.push_back(c);
        return out;
    }

    const std::string root_ = tavo::sys_root();
    const std::string list_ = rooted("/etc/tavoIPs.deny");
};

std::string time_text(time_t t)
{
    char buf[64];
    // ctime_r writes a 24-character time plus a newline into buf; pop_back drops the newline so
    // the text matches the event and mail fields.
    ctime_r(&t, buf);
    std::string s = buf;
    s.pop_back();
    return s;
}

TEST_F(AutoBlockTest, NewAddressIsListedLoggedAndMailed)
{
    settings(0, true);
    // Under umask 077 the group and other bits would be masked at creation, so the 0644 checked
    // below shows the list's mode does not depend on the umask.
    mode_t old = umask(077);
    ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.5"), 0) << TLIBErrGet();
    umask(old);
    // Time big-endian, then the address in network order.
    EXPECT_EQ(read_file(list_), std::string("\x65\x53\xF1\x00\x0A\x00\x00\x05", 8));
    struct stat st;
    ASSERT_EQ(stat(list_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string when = time_text(kStart);
    // One event, code 0x12A00003 at level 2, carrying the address, the time text and two blank
    // fields.
    EXPECT_EQ(events(), std::vector<std::string>{std::to_string(0x12A00003) + " 2 10.0.0.5|" + when + "| | "});
    EXPECT_EQ(calls_of("/usr/tavo/bin/tavomail"),
              std::vector<std::string>{"/usr/tavo/bin/tavomail AutoBlockAdd %AUTOBLOCK_TIME%=" + when +
                                       " %CLIENT_IP%=10.0.0.5 %AUTOBLOCK_ATTEMPTS%=5 %AUTOBLOCK_ATTEMPT_MIN%=10"});
    // No file whose name starts with tavoIPs.deny. is left in /etc after the add.
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "tavoIPs.deny."), std::vector<std::string>{});
}

TEST_F(AutoBlockTest, AgainRefreshesTheTimeWithoutEventOrMail)
{
    settings(0, true);
    ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.5"), 0);
    at(kStart + 5);
    ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.6"), 0);
    at(kStart + 9);
    ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.5"), 0);
    EXPECT_EQ(list(), (std::vector<Entry>{{kStart + 5, "10.0.0.6"}, {kStart + 9, "10.0.0.5"}}));
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(calls_of("/usr/tavo/bin/tavomail").size(), 2u);
}

TEST_F(AutoBlockTest, ExpiryAtTheBoundaryEmptyRecordsAndAPartialTail)
{
    const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2}, zero[4] = {0, 0, 0, 0};
    auto seed = [&] {
        write_file(list_, tavo::ftp::encode_block_record(kStart, a) + tavo::ftp::encode_block_record(0, b) +
                              tavo::ftp::encode_block_record(kStart, zero) +
                              tavo::ftp::encode_block_record(kStart + 1, b) + std::string("\x65\x53", 2));
    };
    struct Case {
        int days;
        int64_t now;
        std::vector<Entry> left;
    } cases[] = {
        {1, kStart + kDay - 1, {{kStart, "10.0.0.1"}, {kStart + 1, "10.0.0.2"}}},
        {1, kStart + kDay, {{kStart + 1, "10.0.0.2"}}},
        {1, kStart + kDay + 1, {}},
        {0, kStart + 1000 * kDay, {{kStart, "10.0.0.1"}, {kStart + 1, "10.0.0.2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now - kStart);
        settings(c.days, false);
        seed();
        at(c.now);
        ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.9"), 0);
        std::vector<Entry> want = c.left;
        // The new address is always appended last with the current clock time.
        want.push_back({static_cast<uint32_t>(c.now), "10.0.0.9"});
        EXPECT_EQ(list(), want);
    }
}

TEST_F(AutoBlockTest, FailuresLeaveTheListAsItWas)
{
    ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.5"), 0);
    const std::string before = read_file(list_);
    // 300 is not a valid octet, so the address is rejected with ERR_BAD_IP_ADDRESS; the null case
    // checks only the -1.
    EXPECT_EQ(TAVOAutoBlockIPAdd("10.0.0.300"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_IP_ADDRESS);
    EXPECT_EQ(TAVOAutoBlockIPAdd(nullptr), -1);

    // Another holder of the list's lock: thirty tries a second apart, then a failure
    // with nothing written.
    int fd = open(list_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A shared lock held by this process is enough to make the adder's lock attempts fail.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    at(kStart);
    EXPECT_EQ(TAVOAutoBlockIPAdd("10.0.0.6"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED);
    // Thirty tries one second apart mean twenty-nine waits, so the virtual clock moves from kStart
    // to kStart+29.
    EXPECT_EQ(tavo::sim::virtual_clock(root_), (tavo::sim::ClockTime{kStart + 29, 0}));
    close(fd);
    EXPECT_EQ(read_file(list_), before);

    // The settings cannot be read.
    remove_tree(rooted("/etc/tavoinfo.conf"));
    EXPECT_EQ(TAVOAutoBlockIPAdd("10.0.0.6"), -1);
    // Without the settings file the add fails and writes this message to syslog.
    EXPECT_TRUE(syslog_has(LOG_ERR, "Fail to get original auto block configuration"));
    EXPECT_EQ(read_file(list_), before);

    // A list that is not a readable file is never taken for a new one.
    settings(0, false);
    remove_tree(list_);
    // A directory in the list's place makes the add fail and stays a directory, not replaced by a
    // fresh list.
    ASSERT_EQ(mkdir(list_.c_str(), 0755), 0);
    EXPECT_EQ(TAVOAutoBlockIPAdd("10.0.0.6"), -1);
    struct stat st;
    ASSERT_EQ(stat(list_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "tavoIPs.deny."), std::vector<std::string>{});
}

TEST_F(AutoBlockTest, FailedMailIsWrittenToTheEventLog)
{
    settings(0, true);
    // The simulated tavomail exits with the status in this file, and the failing mail does not
    // make the add fail.
    write_file(root_ + "/.sim/mail_status", "3\n");
    ASSERT_EQ(TAVOAutoBlockIPAdd("10.0.0.5"), 0);
    const std::vector<std::string> e = events();
    ASSERT_EQ(e.size(), 2u);
    // The second event, code 0x11100800 at level 3, carries the mail program's exit status in its
    // text.
    EXPECT_EQ(e[1], std::to_string(0x11100800) +
                        " 3 Failed to send the notification mail AutoBlockAdd: exit status 3| | | ");
}

TEST_F(AutoBlockTest, ConcurrentAddersLoseNothing)
{
    // Real time: an adder that finds the list locked really waits.
    ASSERT_TRUE(tavo::sim::set_setting(root_, "clock", ""));
    constexpr int kProcs = 4, kEach = 10;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string a = "10.0." + std::to_string(p + 1) + "." + std::to_string(i + 1);
                // Child p adds 10.0.(p+1).1 through 10.0.(p+1).10 and counts the failed adds.
                failures += TAVOAutoBlockIPAdd(a.c_str()) != 0;
            }
            // _exit ends the child without running the test framework's exit handlers, and the
            // status tells the parent whether any add failed.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> got;
    for (const Entry &e : list())
        got.push_back(e.address);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int p = 0; p < kProcs; ++p)
        for (int i = 0; i < kEach; ++i)
            want.push_back("10.0." + std::to_string(p + 1) + "." + std::to_string(i + 1));
    std::sort(want.begin(), want.end());
    // All forty addresses must be present after sorting, so no adder lost another's record.
    EXPECT_EQ(got, want);
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "tavoIPs.deny."), std::vector<std::string>{});
}

TEST_F(AutoBlockTest, SettingsRoundTripAndReload)
{
    AUTOBLOCK_CONF c;
    ASSERT_EQ(autoblock_conf_get(&c), 0);
    EXPECT_EQ(c.attempts, 5);
    EXPECT_EQ(c.attemptMin, 10);
    EXPECT_EQ(c.expireDays, 0);
    EXPECT_EQ(c.notify, 0);
    write_file(rooted("/etc/tavoinfo.conf"), "autoblock_notify=\"YES\"\nother=\"1\"\n");
    ASSERT_EQ(autoblock_conf_get(&c), 0);
    EXPECT_EQ(c.attempts, 0);  // missing keys read as 0, and only "yes" notifies
    EXPECT_EQ(c.notify, 0);
    // Fields in the order attempts, attempt minutes, expiry days, notify, as the later reads show.
    const AUTOBLOCK_CONF next = {7, 0, 30, 1};
    // The written file keeps other="1", stores notify as "yes" and has no autoblock_attempt_min
    // line for the 0 given.
    ASSERT_EQ(autoblock_conf_set(&next), 0);
    // New keys follow in the hash's order.
    EXPECT_EQ(read_file(rooted("/etc/tavoinfo.conf")), "autoblock_notify=\"yes\"\nother=\"1\"\n"
                                                       "autoblock_expriedday=\"30\"\nautoblock_attempts=\"7\"\n");
    ASSERT_EQ(autoblock_conf_get(&c), 0);
    EXPECT_EQ(c.attempts, 7);
    EXPECT_EQ(c.expireDays, 30);
    EXPECT_EQ(c.notify, 1);
    // Saving also runs pidof for ftpd and sends SIGHUP with kill to pid 4343.
    EXPECT_EQ(calls_of("/bin/kill"), std::vector<std::string>{"/bin/kill -HUP 4343"});
    EXPECT_EQ(calls_of("/bin/pidof"), std::vector<std::string>{"/bin/pidof ftpd"});
}

}  // namespace
