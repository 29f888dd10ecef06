#include "updater/report.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "tests/support/fixture.hpp"
#include "tests/support/progress_tap.hpp"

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

// The write phase asks for a record with every chunk of flash, mostly the one the file
// holds: only a change is written, and the record again once the file is not the one last
// written (removed, or replaced by another).
TEST_F(ReportTest, ProgressRecordIsWrittenOnlyWhenTheFileWouldChange)
{
    const std::string path = rooted(UPDT_PROGRESS_FILE);
    ProgressTap tap;
    for (int value : {60, 60, 61, 61, 61, 60})
        EXPECT_EQ(UPDTProgressSet('P', value), 0);
    EXPECT_EQ(tap.values(), (std::vector<int>{60, 61, 60}));
    EXPECT_EQ(read_file(path), "P:60:      ");

    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(UPDTProgressSet('P', 60), 0);
    EXPECT_EQ(read_file(path), "P:60:      ");

    write_file(path + ".new", "A:0:        ");
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(UPDTProgressSet('P', 60), 0);
    EXPECT_EQ(read_file(path), "P:60:       ");
    EXPECT_EQ(tap.values(), (std::vector<int>{60, 61, 60, 60, 60}));
}

TEST_F(ReportTest, ProgressWriterGivesUpWhenAnotherProcessHoldsTheLock)
{
    const std::string path = rooted(UPDT_PROGRESS_FILE);
    write_file(path, "A:0:      ");
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        close(locked[0]);
        close(release[1]);
        // A separate open file description, so the lock really competes.
        int lfd = open(path.c_str(), O_RDONLY);
        char ok = lfd >= 0 && flock(lfd, LOCK_EX) == 0;
        (void)!write(locked[1], &ok, 1);
        (void)!read(release[0], &ok, 1);  // holds the lock until the parent lets go
        _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(locked[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "X:1:", 1), -2);
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "X:1:", 0), -2);
    EXPECT_EQ(UPDTProgressSet('P', 6), -2);
    EXPECT_EQ(read_file(path), "A:0:      ");
    close(release[1]);
    close(locked[0]);
    waitpid(child, nullptr, 0);
    // The dropped record is not taken for written.
    EXPECT_EQ(UPDTProgressSet('P', 6), 0);
    EXPECT_EQ(read_file(path), "P:6:      ");
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "X:1:", 0), 0);
}

// The progress and message files have fixed names in the shared /tmp: whatever another
// user put there instead of a plain file is neither written through nor replaced.
TEST_F(ReportTest, FixedNamesInTmpRefuseLinksAndOtherKindsOfFile)
{
    const std::string victim = rooted("/etc/victim");
    const std::string missing = rooted("/etc/created");
    enum class Kind { LinkToFile, DanglingLink, Fifo, Directory };
    struct Writer {
        const char *file;
        void (*write)();
    };
    const Writer writers[] = {
        {UPDT_PROGRESS_FILE, [] { EXPECT_EQ(UPDTProgressSet('P', 40), -1); }},
        {UPDT_MESSAGE_FILE, [] { UPDTSetExtraMsg("Please reboot the system and upgrade immediately."); }},
    };
    for (const Writer &w : writers) {
        for (Kind kind : {Kind::LinkToFile, Kind::DanglingLink, Kind::Fifo, Kind::Directory}) {
            SCOPED_TRACE(std::string(w.file) + " kind " + std::to_string(static_cast<int>(kind)));
            const std::string path = rooted(w.file);
            remove_tree(path);
            remove_tree(missing);
            write_file(victim, "root:x:0:0::/root:/bin/sh\n");
            switch (kind) {
            case Kind::LinkToFile:
                ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
                break;
            case Kind::DanglingLink:
                ASSERT_EQ(symlink(missing.c_str(), path.c_str()), 0);
                break;
            case Kind::Fifo:
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                break;
            case Kind::Directory:
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                break;
            }
            clear_syslog();
            w.write();  // returns: a FIFO does not stall the writer
            EXPECT_EQ(read_file(victim), "root:x:0:0::/root:/bin/sh\n");
            EXPECT_FALSE(file_exists(missing));
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_FALSE(S_ISREG(st.st_mode));
            EXPECT_EQ(files_with_prefix(rooted("/tmp"), "update.").size(), 1u);
            if (w.file == std::string(UPDT_MESSAGE_FILE)) {
                EXPECT_TRUE(syslog_has(LOG_ERR, "refused to write [" + path + "]"));
            }
        }
        remove_tree(rooted(w.file));
    }
}

TEST_F(ReportTest, FilesCreatedInTmpAreWritableByTheUpdaterOnly)
{
    const mode_t old_mask = umask(0);
    UPDTProgressSet('A', 0);
    UPDTSetExtraMsg("text");
    umask(old_mask);
    for (const char *file : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE}) {
        struct stat st;
        ASSERT_EQ(stat(rooted(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
    }
    EXPECT_EQ(read_file(rooted(UPDT_PROGRESS_FILE)), "A:0:      ");
    EXPECT_EQ(read_file(rooted(UPDT_MESSAGE_FILE)), "extramsg=\"text\"\n");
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
