/*
 * Tests the simulator's state-file helpers under root/.sim. The syslog capture stores one record
 * per line, a priority and then text, with backslashes and newlines escaped. Atomic whole-file
 * writes replace content and mode, and StateLock is a named file lock that shuts out other
 * processes while the object lives. Forked processes check that concurrent appends stay whole and
 * in order.
 */
#include "sim/common/sim_files.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/support/fixture.hpp"

using namespace tavo::sim;
using namespace tavo::test;

namespace {

class SimFilesTest : public ::testing::Test {
protected:
    void SetUp() override { remove_tree(state_dir(root)); }
    const std::string root = tavo::sys_root();
};

TEST_F(SimFilesTest, CaptureKeepsPriorityAndTextExactly)
{
    // The texts include an embedded newline, a literal backslash-n, empty text and a trailing
    // newline, and each must come back exactly.
    const std::vector<SyslogRecord> records = {
        {3, "plain"}, {14, "two\nlines"}, {5, "back\\slash and \\n literally"}, {7, ""}, {3, "trailing\n"},
    };
    for (const SyslogRecord &r : records)
        append_syslog_capture(root, r.priority, r.text);
    EXPECT_EQ(read_syslog_capture(root), records);
    // A newline is stored as backslash-n and a backslash as a doubled backslash, so literal
    // backslash-n text cannot be mistaken for an escaped newline.
    EXPECT_EQ(read_file(root + "/.sim/syslog"),
              "3 plain\n14 two\\nlines\n5 back\\\\slash and \\\\n literally\n7 \n3 trailing\\n\n");

    clear_syslog_capture(root);
    EXPECT_TRUE(read_syslog_capture(root).empty());
}

TEST_F(SimFilesTest, CaptureFromManyProcessesKeepsEveryRecordWhole)
{
    constexpr int kProcs = 6, kLines = 50;
    // 300 bytes of filler per line make any record split between appends show up as a wrong text.
    const std::string filler(300, 'x');
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            for (int i = 0; i < kLines; ++i)
                append_syslog_capture(root, p, std::to_string(i) + filler);
            _exit(0);
        }
    }
    for (pid_t pid : pids)
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    std::vector<SyslogRecord> got = read_syslog_capture(root);
    ASSERT_EQ(got.size(), static_cast<size_t>(kProcs * kLines));
    // next[p] is the line number expected next from process p, whose number is also its priority.
    int next[kProcs] = {};
    for (const SyslogRecord &r : got) {
        ASSERT_TRUE(r.priority >= 0 && r.priority < kProcs);
        // Each process's lines arrive whole and in its own order.
        EXPECT_EQ(r.text, std::to_string(next[r.priority]++) + filler);
    }
}

TEST_F(SimFilesTest, AtomicWriteReplacesWholeAndCleansUp)
{
    const std::string path = state_file(root, "flash.img");
    ASSERT_TRUE(write_file_atomic(path, "old content", 0600));
    // The new content holds a NUL, so it must be written by length, and it takes the new mode
    // 0640.
    ASSERT_TRUE(write_file_atomic(path, std::string("new\0bytes", 9), 0640));
    EXPECT_EQ(read_file(path), std::string("new\0bytes", 9));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary flash.img.* file is left beside the target.
    EXPECT_EQ(files_with_prefix(root + "/.sim", "flash.img.").size(), 0u);

    std::string data;
    EXPECT_TRUE(read_whole_file(path, data));
    EXPECT_EQ(data.size(), 9u);
    EXPECT_FALSE(read_whole_file(root + "/.sim/missing", data));
    // Fails when the target's directory does not exist.
    EXPECT_FALSE(write_file_atomic(root + "/no/such/dir/file", "x"));
}

TEST_F(SimFilesTest, StateLockExcludesOtherProcessesUntilReleased)
{
    // A child opens the same lock file and tries a non-blocking exclusive flock; its exit status
    // reports whether it got the lock.
    auto other_can_lock = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open((root + "/.sim/flash.lock").c_str(), O_RDWR);
            _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    {
        StateLock lock(root, "flash");
        ASSERT_TRUE(lock.held());
        EXPECT_FALSE(other_can_lock());
    }
    EXPECT_TRUE(other_can_lock());
    {
        // Even built with false, as a reader, the lock keeps another process from taking an
        // exclusive one.
        StateLock reader(root, "flash", false);
        ASSERT_TRUE(reader.held());
        EXPECT_FALSE(other_can_lock());
    }
}

}  // namespace
