#include "sdk/core/file_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/support/flock_hook.hpp"

using namespace tavo::test;

namespace {

constexpr int kShared = LOCK_SH | LOCK_NB;     // 5
constexpr int kExclusive = LOCK_EX | LOCK_NB;  // 6

// Lock attempts (flock calls other than unlocks) made by one call. on_busy runs once,
// right after the first attempt that finds a lock taken.
template <typename Fn>
int attempts_of(Fn fn, std::function<void()> on_busy = {})
{
    int attempts = 0;
    flock_observer() = [&](int, int operation, int result) {
        if (operation & LOCK_UN)
            return;
        ++attempts;
        if (result != 0 && errno == EWOULDBLOCK && on_busy)
            std::exchange(on_busy, nullptr)();
    };
    fn();
    flock_observer() = nullptr;
    return attempts;
}

// Whether a separate process could take the request at once.
bool other_process_gets(int request)
{
    pid_t pid = fork();
    if (pid == 0) {
        TLIBFileLockReleaseAll();  // the parent's holds are not ours
        _exit(ErrTLIBFileLock(request, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another process that takes a request and holds it until released.
class Holder {
public:
    explicit Holder(int request)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(go[1]);
            TLIBFileLockReleaseAll();
            char ok = ErrTLIBFileLock(request, 0) == 0 ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            (void)!read(go[0], &ok, 1);  // returns when the parent lets go
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char ok = 0;
        held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~Holder() { release(); }
    bool held() const { return held_; }
    void release()
    {
        if (go_ >= 0)
            close(go_);
        go_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(rooted("/tmp/lock"));
        write_file(rooted("/tmp/.keep"), "");
        TLIBErrSet(0);
    }
    void TearDown() override { TLIBFileLockReleaseAll(); }
};

TEST_F(FileLockTest, CheckDirCreatesTheDirectoryAndEveryLockFile)
{
    const mode_t old_mask = umask(077);
    EXPECT_EQ(TLIBFileLockCheckDir(), 0);
    umask(old_mask);

    struct stat st;
    ASSERT_EQ(stat(rooted("/tmp/lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const char *names[] = {"tavoinfo", "pw",       "gr",       "rc",       "host",     "smb",
                           "exports",  "nw",       "apple",    "snmp",     "win",      "tapebkp",
                           "connect",  "usbidmap", "duseruid", "dusergid", "fstab",    "hotswap"};
    for (const char *name : names) {
        const std::string path = rooted("/tmp/lock/lock_") + name;
        SCOPED_TRACE(path);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_EQ(files_with_prefix(rooted("/tmp/lock"), "").size(), 18u);

    // Existing lock files are kept as they are.
    write_file(rooted("/tmp/lock/lock_pw"), "kept");
    EXPECT_EQ(TLIBFileLockCheckDir(), 0);
    EXPECT_EQ(read_file(rooted("/tmp/lock/lock_pw")), "kept");
}

// A process checks the lock files once; a later request that finds its file gone (a
// cleaned /tmp) checks and makes them again instead of failing.
TEST_F(FileLockTest, ARequestAfterTheLockFilesWereRemovedMakesThemAgain)
{
    ASSERT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), 0);
    ASSERT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
    remove_tree(rooted("/tmp/lock"));
    ASSERT_EQ(ErrTLIBFileLock(TLIB_LOCK_GR | kShared, 0), 0);
    EXPECT_EQ(files_with_prefix(rooted("/tmp/lock"), "").size(), 18u);
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_GR), 0);

    remove_tree(rooted("/tmp/lock"));
    write_file(rooted("/tmp/lock"), "a file, not a directory");
    EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_MKDIR_FAILED);
}

TEST_F(FileLockTest, CheckDirFailures)
{
    write_file(rooted("/tmp/lock"), "a file, not a directory");
    EXPECT_EQ(TLIBFileLockCheckDir(), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_MKDIR_FAILED);
    EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_MKDIR_FAILED);

    remove_tree(rooted("/tmp/lock"));
    ASSERT_EQ(mkdir(rooted("/tmp/lock").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(rooted("/tmp/lock/lock_gr").c_str(), 0755), 0);
    EXPECT_EQ(TLIBFileLockCheckDir(), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
}

// The lock directory sits in the shared /tmp: a link put in the place of the directory or
// of a lock file is never followed, so no file is created or locked where it points.
TEST_F(FileLockTest, LinksInThePlaceOfTheLockFilesAreRefused)
{
    const std::string victim = rooted("/etc/passwd"), missing = rooted("/etc/created");
    write_file(victim, "root:x:0:0::/root:/bin/sh\n");
    for (const std::string &target : {victim, missing}) {
        SCOPED_TRACE(target);
        remove_tree(rooted("/tmp/lock"));
        ASSERT_EQ(mkdir(rooted("/tmp/lock").c_str(), 0755), 0);
        ASSERT_EQ(symlink(target.c_str(), rooted("/tmp/lock/lock_pw").c_str()), 0);
        TLIBErrSet(0);
        EXPECT_EQ(TLIBFileLockCheckDir(), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
        EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), -1);
        EXPECT_FALSE(file_exists(missing));
        EXPECT_EQ(read_file(victim), "root:x:0:0::/root:/bin/sh\n");
    }

    // The directory itself.
    remove_tree(rooted("/tmp/lock"));
    ASSERT_EQ(mkdir(rooted("/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink(rooted("/elsewhere").c_str(), rooted("/tmp/lock").c_str()), 0);
    EXPECT_EQ(TLIBFileLockCheckDir(), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_MKDIR_FAILED);
    EXPECT_TRUE(files_with_prefix(rooted("/elsewhere"), "").empty());

    // A FIFO fails at once instead of holding the caller.
    remove_tree(rooted("/tmp/lock"));
    ASSERT_EQ(mkdir(rooted("/tmp/lock").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(rooted("/tmp/lock/lock_gr").c_str(), 0644), 0);
    EXPECT_EQ(TLIBFileLockCheckDir(), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
}

TEST_F(FileLockTest, LocksCompeteBetweenProcesses)
{
    {
        Holder other(TLIB_LOCK_PW | kExclusive);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED);
        EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kShared, 0), -1);
        // Other locks are independent.
        EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_GR | kExclusive, 0), 0);
        EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_GR), 0);
    }
    {
        Holder reader(TLIB_LOCK_PW | kShared);
        ASSERT_TRUE(reader.held());
        EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kShared, 0), 0);
        EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
        EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), -1);
    }
    EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), 0);
    EXPECT_FALSE(other_process_gets(TLIB_LOCK_PW | kShared));
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
    EXPECT_TRUE(other_process_gets(TLIB_LOCK_PW | kExclusive));
}

TEST_F(FileLockTest, RetriesUntilTheHolderLetsGo)
{
    Holder other(TLIB_LOCK_PW | kExclusive);
    ASSERT_TRUE(other.held());
    // The holder lets go (and has exited) once the first attempt has found the lock taken.
    int rc = -1;
    EXPECT_EQ(attempts_of([&] { rc = ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 3); },
                          [&other] { other.release(); }),
              2);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
}

TEST_F(FileLockTest, AttemptsFollowTheTimeout)
{
    Holder other(TLIB_LOCK_PW | kExclusive);
    ASSERT_TRUE(other.held());
    int rc = 0;
    EXPECT_EQ(attempts_of([&] { rc = ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0); }), 1);
    EXPECT_EQ(rc, -1);
    // One attempt every 50 ms over one second, both ends included.
    EXPECT_EQ(attempts_of([&] { rc = ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 1); }), 21);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED);
}

TEST_F(FileLockTest, NestedHoldsUnlockOnTheLastRelease)
{
    ASSERT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), 0);
    EXPECT_EQ(attempts_of([] { EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kExclusive, 0), 0); }), 0);
    EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | kShared, 0), 0);  // exclusive covers shared

    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
    EXPECT_FALSE(other_process_gets(TLIB_LOCK_PW | kShared));
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW), 0);
    EXPECT_TRUE(other_process_gets(TLIB_LOCK_PW | kExclusive));

    // Bits not held are ignored.
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW | TLIB_LOCK_GR | kExclusive), 0);
}

TEST_F(FileLockTest, SharedHoldIsNotRaisedToExclusive)
{
    ASSERT_EQ(ErrTLIBFileLock(TLIB_LOCK_SMB | kShared, 0), 0);
    int rc = 0;
    // GR comes before SMB in the table: it is tried once, then the call gives up at once.
    EXPECT_EQ(attempts_of([&] {
                  rc = ErrTLIBFileLock(TLIB_LOCK_GR | TLIB_LOCK_SMB | kExclusive, 1);
              }),
              1);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED);

    // The failed call kept nothing: GR is free and SMB is held once.
    EXPECT_TRUE(other_process_gets(TLIB_LOCK_GR | kExclusive));
    EXPECT_TRUE(other_process_gets(TLIB_LOCK_SMB | kShared));
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_SMB), 0);
    EXPECT_TRUE(other_process_gets(TLIB_LOCK_SMB | kExclusive));
}

TEST_F(FileLockTest, MultiBitRequestIsAllOrNothing)
{
    const int set = TLIB_LOCK_PW | TLIB_LOCK_GR | TLIB_LOCK_SMB;
    {
        Holder other(TLIB_LOCK_GR | kExclusive);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(ErrTLIBFileLock(set | kExclusive, 0), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED);
        EXPECT_TRUE(other_process_gets(TLIB_LOCK_PW | TLIB_LOCK_SMB | kExclusive));
    }
    ASSERT_EQ(ErrTLIBFileLock(set | kExclusive, 0), 0);
    EXPECT_FALSE(other_process_gets(TLIB_LOCK_PW | kShared));
    EXPECT_FALSE(other_process_gets(TLIB_LOCK_SMB | kShared));
    EXPECT_EQ(TLIBFileUnlock(set), 0);
    EXPECT_TRUE(other_process_gets(set | kExclusive));

    // A bit that names no lock can never be had, and takes the others down with it.
    EXPECT_EQ(ErrTLIBFileLock(0x400000 | kExclusive, 0), -1);
    EXPECT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | 0x400000 | kExclusive, 0), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_TRUE(other_process_gets(TLIB_LOCK_PW | kExclusive));
}

TEST_F(FileLockTest, ReleaseAllInAForkedChildKeepsTheParentsLock)
{
    ASSERT_EQ(ErrTLIBFileLock(TLIB_LOCK_PW | TLIB_LOCK_GR | kExclusive, 0), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (TLIBFileLockReleaseAll() != 0)
            _exit(2);
        // The child no longer counts the parent's holds: it must compete like a stranger.
        _exit(ErrTLIBFileLock(TLIB_LOCK_PW | kShared, 0) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_FALSE(other_process_gets(TLIB_LOCK_PW | kShared));
    EXPECT_FALSE(other_process_gets(TLIB_LOCK_GR | kShared));
    EXPECT_EQ(TLIBFileUnlock(TLIB_LOCK_PW | TLIB_LOCK_GR), 0);
    EXPECT_TRUE(other_process_gets(TLIB_LOCK_PW | TLIB_LOCK_GR | kExclusive));
}

}  // namespace
