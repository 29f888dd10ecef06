#include "updater/report.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(rooted("/tmp"));
        remove_tree(rooted("/var/log"));
        write_file(rooted("/tmp/.keep"), "");
        write_file(rooted("/var/log/.keep"), "");
    }
};

TEST_F(ReportTest, ProgressRecordOverwritesInPlaceWithoutTruncating)
{
    UPDTProgressSet('P', 100);
    EXPECT_EQ(read_file(rooted(UPDT_PROGRESS_FILE)), "P:100:      ");
    UPDTProgressSet('C', 0);
    EXPECT_EQ(read_file(rooted(UPDT_PROGRESS_FILE)), "C:0:        ");
    UPDTProgressSet('P', -20);
    EXPECT_EQ(read_file(rooted(UPDT_PROGRESS_FILE)), "P:-20:      ");
}

TEST_F(ReportTest, ProgressWriterGivesUpWhenAnotherProcessHoldsTheLock)
{
    const std::string path = rooted(UPDT_PROGRESS_FILE);
    write_file(path, "A:0:      ");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    if (child == 0) {
        // A separate open file description, so the lock really competes.
        int lfd = open(path.c_str(), O_RDONLY);
        flock(lfd, LOCK_EX);
        sleep(2);
        _exit(0);
    }
    usleep(300000);
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "X:1:", 1), -2);
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "X:1:", 0), -2);
    EXPECT_EQ(read_file(path), "A:0:      ");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fd);
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "X:1:", 0), 0);
}

TEST_F(ReportTest, LogLineIsStampedAndLiteral)
{
    UPDTLogWrite("50% done %s %n");
    UPDTLogWrite(nullptr);
    const std::string log = read_file(rooted(UPDT_LOG_FILE));
    EXPECT_TRUE(std::regex_match(
        log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t50% done %s %n\n)")))
        << log;
}

TEST_F(ReportTest, LogIsEmptiedOnlyWhenPastTheLimit)
{
    const std::string path = rooted(UPDT_LOG_FILE);
    for (size_t size : {size_t{10000}, size_t{10001}}) {
        write_file(path, std::string(size, 'x'));
        UPDTLogReset();
        EXPECT_EQ(read_file(path).size(), size == 10000 ? 10000u : 0u) << size;
    }
    remove_tree(path);
    UPDTLogReset();
    EXPECT_FALSE(file_exists(path));
}

TEST_F(ReportTest, ExtraMsgReplacesTheEarlierRecord)
{
    UPDTSetExtraMsg("first");
    UPDTSetExtraMsg("Please reboot the system and upgrade immediately.");
    EXPECT_EQ(read_file(rooted(UPDT_MESSAGE_FILE)),
              "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

TEST_F(ReportTest, ExecuteReportsExitCodeAndSignals)
{
    clear_syslog();
    EXPECT_EQ(UPDTExecute("true"), 0);
    EXPECT_EQ(UPDTExecute("exit 1"), -1);
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    auto lines = captured_syslog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_TRUE(std::regex_match(lines[0].text,
                                 std::regex(R"(UPDTExecute\(\d+\): failed to execute cmd=\[exit 1\], ret = 1)")))
        << lines[0].text;
    EXPECT_NE(lines[1].text.find("cmd=[kill -9 $$], ret = -9"), std::string::npos) << lines[1].text;
}

TEST(ResultKeyTest, NamesEveryCode)
{
    EXPECT_STREQ(UPDTResultKey[0], "upgrade_success");
    EXPECT_STREQ(UPDTResultKey[3], "error_dirop");
    EXPECT_STREQ(UPDTResultKey[11], "error_model");
    EXPECT_STREQ(UPDTResultKey[13], "error_patch");
    EXPECT_STREQ(UPDTResultKey[22], "error_update_unknown");
    EXPECT_STREQ(UPDTResultKey[23], "error_memory");
    EXPECT_STREQ(UPDTResultKey[24], "error_reboot");
}

}  // namespace
