/*
 * Tests process launching and pid-file helpers from the outside. TLIBProcExec runs a program with
 * up to four arguments, waits for it and returns its exit status. The tests write small shell
 * scripts under the fixture root with rooted and write_file, then read back what the child saw:
 * its argument count, environment, working directory, standard streams, session and the parent's
 * locks. Each failure case first clears the error code with TLIBErrSet(0), so a code left over
 * from an earlier call cannot satisfy the TLIBErrGet check. The pid-file tests cover how
 * TLIBPidFileRead parses a number and when TLIBCfgdSignal signals a forked child.
 */
#include "sdk/core/proc_exec.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "sdk/core/file_lock.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// A script that exits with the number of arguments it was given.
std::string argc_script()
{
    // The script exits with $#, so the value TLIBProcExec returns is the number of arguments the
    // child received.
    const std::string path = rooted("/usr/bin/count-args");
    write_file(path, "#!/bin/sh\nexit $#\n", 0755);
    return path;
}

TEST(ProcExec, ArgumentsEndAtTheFirstNull)
{
    const std::string script = argc_script();
    const char *p = script.c_str();
    struct Case {
        const char *a1, *a2, *a3, *a4;
        int argc;
    } cases[] = {
        {nullptr, "b", "c", "d", 0},
        {"a", nullptr, "c", "d", 1},
        {"a", "b", nullptr, "d", 2},
        {"a", "b", "c", nullptr, 3},
        {"a", "b", "c", "d", 4},
        {"", "", "", "", 4},  // empty arguments are arguments
    };
    // The first null ends the list, so the expected count is the number of slots before it: a null
    // in a1 gives 0 even though later slots hold strings.
    for (const Case &c : cases)
        EXPECT_EQ(TLIBProcExec(p, c.a1, c.a2, c.a3, c.a4), c.argc) << c.argc;
}

TEST(ProcExec, ExitStatusIsReturned)
{
    // Covers both ends of the 0..255 range. A real exit 255 returns the same value as a program
    // that cannot start at all.
    for (int status : {0, 1, 42, 255})
        EXPECT_EQ(TLIBProcExec("/bin/sh", "-c", ("exit " + std::to_string(status)).c_str(),
                               nullptr, nullptr),
                  status);
}

TEST(ProcExec, ChildIsDetachedWithNothingInherited)
{
    const std::string out = rooted("/tmp/child.txt");
    const std::string script = rooted("/usr/bin/report-child");
    write_file(out, "");
    // The script sends its own output to the file named by $1. It records whether TAVO_SYSROOT
    // reached it, its cwd, and where fds 0 and 2 point. It also checks whether field 6 of its
    // /proc stat, the session id, equals its own pid.
    write_file(script,
               "#!/bin/sh\n"
               "exec >\"$1\"\n"
               "echo \"env=${TAVO_SYSROOT:-none}\"\n"
               "echo \"cwd=$(pwd)\"\n"
               "echo \"in=$(/usr/bin/readlink /proc/$$/fd/0) err=$(/usr/bin/readlink /proc/$$/fd/2)\"\n"
               "set -- $(/bin/cat /proc/$$/stat)\n"
               "[ \"$6\" = \"$$\" ] && echo leader\n",
               0755);
    ASSERT_EQ(TLIBProcExec(script.c_str(), out.c_str(), nullptr, nullptr, nullptr), 0);
    // Expected: the environment variable is gone, the cwd is /, stdin and stderr are /dev/null,
    // and the child leads its own session.
    EXPECT_EQ(read_file(out),
              "env=none\ncwd=/\nin=/dev/null err=/dev/null\nleader\n");
}

TEST(ProcExec, ProgramThatCannotRunGives255)
{
    const std::string plain = rooted("/usr/bin/not-executable");
    write_file(plain, "#!/bin/sh\nexit 0\n", 0644);
    // Three cases: a missing path, a file without execute bits, and a bare name that is expected
    // to give 255 rather than run /bin/sh.
    for (const std::string &program : {rooted("/usr/bin/missing"), plain, std::string("sh")}) {
        TLIBErrSet(0);
        EXPECT_EQ(TLIBProcExec(program.c_str(), nullptr, nullptr, nullptr, nullptr), 255) << program;
        // These cases fail only inside the child, so the caller's error code stays 0 and only the
        // status 255 shows the failure.
        EXPECT_EQ(TLIBErrGet(), 0) << program;
    }
    TLIBErrSet(0);
    // A null program gives -1 with ERR_BAD_PARAMETERS, which keeps it apart from the child-side
    // 255.
    EXPECT_EQ(TLIBProcExec(nullptr, "a", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(ProcExec, ChildKilledBySignalFails)
{
    TLIBErrSet(0);
    // A child killed by a signal has no exit status, so the call returns -1 with
    // ERR_COMMAND_FAILED.
    EXPECT_EQ(TLIBProcExec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_COMMAND_FAILED);
}

// Settings under which the kernel reaps children by itself: the status is still
// returned, and the caller's setting is back afterwards.
TEST(ProcExec, AutomaticReapingIsSuspendedAndRestored)
{
    struct sigaction no_wait = {};
    no_wait.sa_handler = SIG_DFL;
    no_wait.sa_flags = SA_NOCLDWAIT;
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    for (const struct sigaction &setting : {no_wait, ignored}) {
        ASSERT_EQ(sigaction(SIGCHLD, &setting, nullptr), 0);
        EXPECT_EQ(TLIBProcExec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3);
        struct sigaction now = {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        // Only the SA_NOCLDWAIT bit and the handler are compared; other sa_flags bits are outside
        // the check.
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, setting.sa_flags & SA_NOCLDWAIT);
        EXPECT_EQ(now.sa_handler, setting.sa_handler);
    }
    // Puts SIGCHLD back to default so later tests in this process wait for their children
    // normally.
    signal(SIGCHLD, SIG_DFL);
}

TEST(ProcExec, ParentKeepsItsLocksWhileTheChildRuns)
{
    write_file(rooted("/tmp/.keep"), "");  // the lock directory goes here
    // Takes the lock exclusively and without blocking in this process; 0 means it was acquired.
    ASSERT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | LOCK_EX | LOCK_NB, 0), 0);
    const std::string lock = rooted("/tmp/lock/lock_pw");
    const char *try_lock[] = {"/usr/bin/flock", "-n", lock.c_str(), "/bin/true"};
    // flock exits 1 when the lock is taken.
    EXPECT_EQ(TLIBProcExec(try_lock[0], try_lock[1], try_lock[2], try_lock[3], nullptr), 1);
    // A second run shows the lock is still held after the first child has exited.
    EXPECT_EQ(TLIBProcExec(try_lock[0], try_lock[1], try_lock[2], try_lock[3], nullptr), 1);
    ASSERT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
    // After the parent unlocks, the same command gets the lock and exits 0, which shows the
    // earlier 1s came from this lock.
    EXPECT_EQ(TLIBProcExec(try_lock[0], try_lock[1], try_lock[2], try_lock[3], nullptr), 0);
}

TEST(PidFile, ReadsTheLeadingNumber)
{
    const std::string path = rooted("/var/run/test.pid");
    struct Case {
        const char *content;
        int pid;
    } cases[] = {
        {"1234\n", 1234}, {"  42", 42},  {"17abc\n", 17}, {"abc\n", 0},
        {"", 0},          {"-5\n", 0},   {"2147483647", 2147483647},
        {"2147483648", 0}, {"99999999999999999999999", 0},
    };
    // Only a leading decimal number counts. Leading spaces are skipped and trailing text is
    // ignored. No digits, a sign, or anything past 2147483647 gives 0.
    for (const Case &c : cases) {
        write_file(path, c.content);
        EXPECT_EQ(TLIBPidFileRead(path.c_str()), c.pid) << c.content;
    }
    TLIBErrSet(0);
    // A missing file gives -1 with ERR_OPEN_FAILED, so it is not confused with a file holding no
    // pid.
    EXPECT_EQ(TLIBPidFileRead(rooted("/var/run/missing.pid").c_str()), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    TLIBErrSet(0);
    EXPECT_EQ(TLIBPidFileRead(nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

// The daemon is a process this test starts; only its pid goes into the pid file.
TEST(PidFile, DaemonGetsTheSignalOnlyWhenThePidFileNamesIt)
{
    // The child waits in pause forever, so it ends only when a signal kills it.
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        for (;;)
            pause();
    }
    const std::string pid_file = rooted("/var/run/tavocfgd.pid");
    int status = 0;

    // Neither a missing pid file nor a non-numeric one may lead to a signal. Signal 47 keeps its
    // default action in the child, so receiving it would end the child.
    remove_tree(pid_file);
    TLIBCfgdSignal(47);
    write_file(pid_file, "cfgd\n");
    TLIBCfgdSignal(47);
    // With WNOHANG, waitpid returns 0 while the child lives; any other value means it has already
    // gone.
    if (waitpid(daemon, &status, WNOHANG) != 0)
        FAIL() << "signalled without a pid";  // and so already reaped

    write_file(pid_file, std::to_string(daemon) + "\n");
    TLIBCfgdSignal(47);
    pid_t waited = 0;
    // Polls up to 500 × 10 ms = 5 s instead of blocking, so a missed signal fails the test rather
    // than hanging it.
    for (int i = 0; i < 500 && waited == 0; ++i) {
        waited = waitpid(daemon, &status, WNOHANG);
        if (waited == 0)
            usleep(10000);
    }
    if (waited == 0) {
        // Kills and reaps the child so it does not outlive the failing test.
        kill(daemon, SIGKILL);
        waitpid(daemon, &status, 0);
        FAIL() << "the daemon got no signal";
    }
    // The child must have died from signal 47 itself, not by exiting or by another signal.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), 47);
}

}  // namespace
