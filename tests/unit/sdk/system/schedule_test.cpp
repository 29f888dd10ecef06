/*
 * Checks the C calls that keep one crontab line per job. TAVOScheduleSet either refuses a bad
 * schedule or writes a tab-separated root line in /etc/crontab (replacing the job's old one), then
 * sends crond a HUP. TAVOScheduleGet parses that line back, and TAVOScheduleRemove deletes it. A
 * job is found by its whole command together with the root user column. Each test writes the
 * crontab text, calls the API, and compares file bytes, returned fields, TLIBErrGet codes and
 * syslog errors.
 */
#include "sdk/system/schedule.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "sdk/core/tlib_err.h"
#include "sdk/system/schedule.hpp"
#include "sim/common/appliance_programs.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Emptying /etc but keeping the directory leaves no crontab, which
        // MissingCrontabAndFailedReload relies on; the other tests write their own.
        remove_tree(rooted("/etc"));
        write_file(rooted("/etc/.keep"), "");
        // The simulated programs include the kill that Set runs for the reload; clearing their
        // call log makes back() in the first test this test's own last call.
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        tavo::sim::clear_program_calls(tavo::sys_root());
        clear_syslog();
    }
    std::string crontab() const { return read_file(rooted("/etc/crontab")); }
    void set_crontab(const std::string &text) const { write_file(rooted("/etc/crontab"), text); }
};

// Builds a zeroed schedule; snprintf cuts an over-long command to the buffer and always ends it
// with a NUL.
TAVOSCHEDULE schedule(int weekdays, int first, int step, int last, int minute, const char *command)
{
    TAVOSCHEDULE s = {};
    s.weekdays = weekdays;
    s.hourFirst = first;
    s.hourStep = step;
    s.hourLast = last;
    s.minute = minute;
    snprintf(s.command, sizeof s.command, "%s", command);
    return s;
}

TEST_F(ScheduleTest, SetWritesTheLineAndGetReadsItBack)
{
    // Weekday bit 1 is Sunday through bit 64 Saturday: 127 is written as *, 1|8|32 as 0,3,5, and
    // 128 is dropped from 2|128. 0-23/6 runs at 0, 6, 12 and 18 (4 runs), 1-22/2 at 1 through 21
    // (11 runs), and first equal to last gives the single hour 5 despite step 6.
    struct Case {
        TAVOSCHEDULE in;
        const char *line;
        int runs;
    } cases[] = {
        {schedule(127, 3, 0, 3, 30, "/usr/bin/job"), "30\t3\t*\t*\t*\troot\t/usr/bin/job", 1},
        {schedule(1 | 8 | 32, 0, 6, 23, 0, "/usr/bin/job -a \"My Set\""),
         "0\t0-23/6\t*\t*\t0,3,5\troot\t/usr/bin/job -a \"My Set\"", 4},
        {schedule(2 | 128, 5, 6, 5, 59, "/usr/bin/other"), "59\t5\t*\t*\t1\troot\t/usr/bin/other", 1},
        {schedule(0x7F, 1, 2, 22, 15, "/bin/x"), "15\t1-22/2\t*\t*\t*\troot\t/bin/x", 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        set_crontab("SHELL=/bin/sh\n");
        ASSERT_EQ(TAVOScheduleSet(&c.in), 0) << TLIBErrGet();
        EXPECT_EQ(crontab(), std::string("SHELL=/bin/sh\n") + c.line + "\n");
        TAVOSCHEDULE out;
        // Filling with 0x55 makes any field Get leaves unset fail the comparisons.
        memset(&out, 0x55, sizeof out);
        ASSERT_EQ(TAVOScheduleGet(c.in.command, &out), 1);
        EXPECT_EQ(out.weekdays, c.in.weekdays & 127);
        EXPECT_EQ(out.hourFirst, c.in.hourFirst);
        // With step 0 the line holds one hour, so hourLast comes back as hourFirst; hourStep is
        // not compared here.
        EXPECT_EQ(out.hourLast, c.in.hourStep ? c.in.hourLast : c.in.hourFirst);
        EXPECT_EQ(out.minute, c.in.minute);
        EXPECT_EQ(out.runsPerDay, c.runs);
        EXPECT_STREQ(out.command, c.in.command);  // the whole command, not its first word
    }
    // The crond reload: kill with the pid that the pid file holds.
    EXPECT_EQ(tavo::sim::read_program_calls(tavo::sys_root()).back(), "/bin/kill -HUP 4242");
}

TEST_F(ScheduleTest, AJobIsItsExactCommand)
{
    set_crontab("# jobs\n"
                "0\t1\t*\t*\t*\troot\t/usr/bin/job2\n"
                "0\t2\t*\t*\t*\troot\t/usr/bin/job --all\n"
                "0\t3\t*\t*\t*\troot\t/usr/bin/job\n"
                "0\t4\t*\t*\t*\tnobody\t/usr/bin/job\n");
    // Set twice: the first call rewrites the root /usr/bin/job line in place, hour 3 to 7, and the
    // second finds it again instead of appending; job2, job --all and the nobody line are other
    // jobs.
    TAVOSCHEDULE s = schedule(127, 7, 0, 7, 0, "/usr/bin/job");
    ASSERT_EQ(TAVOScheduleSet(&s), 0);
    ASSERT_EQ(TAVOScheduleSet(&s), 0);
    EXPECT_EQ(crontab(), "# jobs\n"
                         "0\t1\t*\t*\t*\troot\t/usr/bin/job2\n"
                         "0\t2\t*\t*\t*\troot\t/usr/bin/job --all\n"
                         "0\t7\t*\t*\t*\troot\t/usr/bin/job\n"
                         "0\t4\t*\t*\t*\tnobody\t/usr/bin/job\n");
    TAVOSCHEDULE out;
    ASSERT_EQ(TAVOScheduleGet("/usr/bin/job --all", &out), 1);
    EXPECT_EQ(out.hourFirst, 2);
    // A command prefix matches no line: Get returns 0, not -1, and sets ERR_NOT_FOUND.
    EXPECT_EQ(TAVOScheduleGet("/usr/bin/jo", &out), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);

    ASSERT_EQ(TAVOScheduleRemove("/usr/bin/job"), 0);
    ASSERT_EQ(TAVOScheduleRemove("/usr/bin/job"), 0);  // no line left: no failure
    EXPECT_EQ(crontab(), "# jobs\n"
                         "0\t1\t*\t*\t*\troot\t/usr/bin/job2\n"
                         "0\t2\t*\t*\t*\troot\t/usr/bin/job --all\n"
                         "0\t4\t*\t*\t*\tnobody\t/usr/bin/job\n");
    // A new job goes at the end, also after a last line without newline.
    set_crontab("0\t1\t*\t*\t*\troot\t/a");
    // The missing newline after /a is added before the new line is appended.
    s = schedule(127, 2, 0, 2, 0, "/b");
    ASSERT_EQ(TAVOScheduleSet(&s), 0);
    EXPECT_EQ(crontab(), "0\t1\t*\t*\t*\troot\t/a\n0\t2\t*\t*\t*\troot\t/b\n");
}

TEST_F(ScheduleTest, FieldsReadFromTheCrontab)
{
    // Weekdays 0 and 7 both mean Sunday and repeats merge; day 8 is logged and skipped while 2
    // still counts (mask 4). 2-10/0 keeps first 2 and last 10 but gives one run. A bad or
    // out-of-range hour, or an empty field, makes Get return -1.
    struct Case {
        const char *hours;
        const char *weekdays;
        int result;
        int mask, first, last, step, runs;
        const char *logged;
    } cases[] = {
        {"3", "0,7", 1, 1, 3, 3, 0, 1, nullptr},
        {"3", "1,1", 1, 2, 3, 3, 0, 1, nullptr},
        {"3", "8,2", 1, 4, 3, 3, 0, 1, "wday field exceeded. : 8"},
        {"0-23/6", "*", 1, 127, 0, 23, 6, 4, nullptr},
        {"2-10/0", "6", 1, 64, 2, 10, 0, 1, nullptr},
        {"123", "*", -1, 0, 0, 0, 0, 0, "hour field format error. : 123"},
        {"24", "*", -1, 0, 0, 0, 0, 0, "hour field exceeded. : "},
        {"0-24/6", "*", -1, 0, 0, 0, 0, 0, "hour field exceeded. : "},
        {"", "*", -1, 0, 0, 0, 0, 0, "wday or hours field from /etc/crontab is empty "},
        {"3", "", -1, 0, 0, 0, 0, 0, "wday or hours field from /etc/crontab is empty "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hours) + " " + c.weekdays);
        clear_syslog();
        // Minute 5 and the root /usr/bin/job columns stay fixed, so only the two fields under test
        // vary.
        set_crontab(std::string("5\t") + c.hours + "\t*\t*\t" + c.weekdays + "\troot\t/usr/bin/job\n");
        TAVOSCHEDULE out = {};
        ASSERT_EQ(TAVOScheduleGet("/usr/bin/job", &out), c.result);
        if (c.logged) {
            EXPECT_TRUE(syslog_has(LOG_ERR, c.logged));
        }
        if (c.result != 1)
            continue;
        EXPECT_EQ(out.weekdays, c.mask);
        EXPECT_EQ(out.hourFirst, c.first);
        EXPECT_EQ(out.hourLast, c.last);
        EXPECT_EQ(out.hourStep, c.step);
        EXPECT_EQ(out.runsPerDay, c.runs);
        EXPECT_EQ(out.minute, 5);
    }
}

// Each tab ends one field: a line with an empty field is still its job's line, which a
// new schedule replaces. Blanks separate no fields.
TEST_F(ScheduleTest, ALineWithAnEmptyFieldIsStillItsJobsLine)
{
    // other must come out unchanged; set is the line schedule(2, 2, 0, 2, 30) writes, weekday mask
    // 2 as 1.
    const std::string other = "0\t1\t*\t*\t*\troot\t/usr/bin/other\n", set = "30\t2\t*\t*\t1\troot\t/usr/bin/job\n";
    struct Case {
        std::string line;
        int got;
        const char *logged;
        std::string after;
    } cases[] = {
        {"30\t\t*\t*\t1\troot\t/usr/bin/job\n", -1, "wday or hours field from /etc/crontab is empty ", set},
        {"30\t2\t*\t*\t\troot\t/usr/bin/job\n", -1, "wday or hours field from /etc/crontab is empty ", set},
        {"\t2\t*\t*\t1\troot\t/usr/bin/job\n", -1, "minute field format error. : ", set},
        {"30 2 * * 1 root /usr/bin/job\n", 0, nullptr, "30 2 * * 1 root /usr/bin/job\n" + set},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        set_crontab(other + c.line);
        clear_syslog();
        TAVOSCHEDULE out;
        // Get gives -1 for the tab lines with an empty field and 0 for the blank-separated one,
        // which Set then leaves in place and appends after.
        EXPECT_EQ(TAVOScheduleGet("/usr/bin/job", &out), c.got);
        if (c.logged) {
            EXPECT_TRUE(syslog_has(LOG_ERR, c.logged));
        }
        TAVOSCHEDULE s = schedule(2, 2, 0, 2, 30, "/usr/bin/job");
        ASSERT_EQ(TAVOScheduleSet(&s), 0);
        EXPECT_EQ(crontab(), other + c.after);
    }
}

TEST_F(ScheduleTest, BadSchedulesAndCommandsAreRefusedWithTheCrontabUnchanged)
{
    const std::string before = "0\t1\t*\t*\t*\troot\t/a\n";
    std::string too_long(1014, 'c');
    too_long.insert(0, "/");
    // Refused in order: no weekday, only bit 128, hour -1, first 5 after last 4, step 24, last
    // hour 24, minute 60, minute -1, an empty command.
    const TAVOSCHEDULE bad[] = {
        schedule(0, 1, 0, 1, 0, "/a"),    schedule(128, 1, 0, 1, 0, "/a"), schedule(127, -1, 0, 1, 0, "/a"),
        schedule(127, 5, 1, 4, 0, "/a"),  schedule(127, 1, 24, 5, 0, "/a"), schedule(127, 1, 0, 24, 0, "/a"),
        schedule(127, 1, 0, 1, 60, "/a"), schedule(127, 1, 0, 1, -1, "/a"), schedule(127, 1, 0, 1, 0, ""),
        // A second line would be a second job, run as root.
        schedule(127, 1, 0, 1, 0, "/a\n* * * * * root /bin/evil"), schedule(127, 1, 0, 1, 0, "/a\r"),
        // Longer than the line buffer: failing beats a cut command.
        schedule(127, 1, 2, 23, 0, too_long.c_str()),
    };
    for (const TAVOSCHEDULE &s : bad) {
        SCOPED_TRACE(s.command);
        set_crontab(before);
        EXPECT_EQ(TAVOScheduleSet(&s), -1);
        EXPECT_EQ(crontab(), before);
    }
    EXPECT_EQ(TAVOScheduleSet(nullptr), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "PTAVOSCHEDULE is NULL"));
    // The lower-level writer also refuses a line that holds a second line, reporting
    // ERR_BAD_PARAMETERS.
    EXPECT_EQ(crontab_update_crontab("/a", "1\t1\t*\t*\t*\troot\t/a\n0 0 * * * root /bin/evil"), -1);
    EXPECT_EQ(crontab(), before);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

// The longest line the writer makes, the reader takes back whole; one byte more is
// refused before the crontab changes.
TEST_F(ScheduleTest, TheLongestJobLineReadsBackWhole)
{
    // head is 20 characters, so the 1003-character command makes a 1023-character line, 1024 bytes
    // with its newline.
    const std::string head = "0\t1-23/2\t*\t*\t*\troot\t";
    std::string command = "/" + std::string(1023 - head.size() - 1, 'c');
    set_crontab("");
    TAVOSCHEDULE s = schedule(127, 1, 2, 23, 0, command.c_str());
    ASSERT_EQ(TAVOScheduleSet(&s), 0) << TLIBErrGet();
    EXPECT_EQ(crontab(), head + command + "\n");
    TAVOSCHEDULE out;
    ASSERT_EQ(TAVOScheduleGet(command.c_str(), &out), 1) << TLIBErrGet();
    EXPECT_EQ(std::string(out.command), command);

    // One character more: Set fails with ERR_BUFFER_TOO_SMALL and the previous line stays.
    command += "c";
    s = schedule(127, 1, 2, 23, 0, command.c_str());
    EXPECT_EQ(TAVOScheduleSet(&s), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(crontab(), head + command.substr(0, command.size() - 1) + "\n");
}

TEST_F(ScheduleTest, MissingCrontabAndFailedReload)
{
    TAVOSCHEDULE out;
    // The fixture left no crontab: Get fails and logs, while Remove succeeds without creating the
    // file.
    EXPECT_EQ(TAVOScheduleGet("/a", &out), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "fail to get schedule line from /etc/crontab"));
    EXPECT_EQ(TAVOScheduleRemove("/a"), 0);
    EXPECT_FALSE(file_exists(rooted("/etc/crontab")));
    // Without a crond pid the reload fails, and the change stands.
    remove_tree(rooted("/var/run/crond.pid"));
    TAVOSCHEDULE s = schedule(127, 1, 0, 1, 0, "/a");
    ASSERT_EQ(TAVOScheduleSet(&s), 0);
    EXPECT_EQ(crontab(), "0\t1\t*\t*\t*\troot\t/a\n");
    EXPECT_TRUE(syslog_has(LOG_ERR, "Failed to hup crond"));
    // No file named crontab.* is left in /etc after the set.
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "crontab."), std::vector<std::string>{});
}

}  // namespace
