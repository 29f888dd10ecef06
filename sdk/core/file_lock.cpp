#include "sdk/core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <new>
#include <string>

#include "sdk/core/open_regular.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

// The low four bits of a request word are the flock operation, not lock bits.
constexpr int kOpMask = 0xF;

struct LockEntry {
    int bit;
    const char *file;
    int fd;     // open while held, -1 otherwise
    int holds;
    int op;     // the flock operation it was taken with
};

// Every program of the appliance shares this table, order included.
std::array<LockEntry, 18> g_locks = {{
    {TLIB_LOCK_TAVOINFO, "/tmp/lock/lock_tavoinfo", -1, 0, 0},
    {TLIB_LOCK_PW, "/tmp/lock/lock_pw", -1, 0, 0},
    {TLIB_LOCK_GR, "/tmp/lock/lock_gr", -1, 0, 0},
    {TLIB_LOCK_RC, "/tmp/lock/lock_rc", -1, 0, 0},
    {TLIB_LOCK_HOST, "/tmp/lock/lock_host", -1, 0, 0},
    {TLIB_LOCK_SMB, "/tmp/lock/lock_smb", -1, 0, 0},
    {TLIB_LOCK_EXPORTS, "/tmp/lock/lock_exports", -1, 0, 0},
    {TLIB_LOCK_NW, "/tmp/lock/lock_nw", -1, 0, 0},
    {TLIB_LOCK_APPLE, "/tmp/lock/lock_apple", -1, 0, 0},
    {TLIB_LOCK_SNMP, "/tmp/lock/lock_snmp", -1, 0, 0},
    {TLIB_LOCK_WIN, "/tmp/lock/lock_win", -1, 0, 0},
    {TLIB_LOCK_TAPEBKP, "/tmp/lock/lock_tapebkp", -1, 0, 0},
    {TLIB_LOCK_CONNECT, "/tmp/lock/lock_connect", -1, 0, 0},
    {TLIB_LOCK_USBIDMAP, "/tmp/lock/lock_usbidmap", -1, 0, 0},
    {TLIB_LOCK_DUSERUID, "/tmp/lock/lock_duseruid", -1, 0, 0},
    {TLIB_LOCK_DUSERGID, "/tmp/lock/lock_dusergid", -1, 0, 0},
    {TLIB_LOCK_FSTAB, "/tmp/lock/lock_fstab", -1, 0, 0},
    {TLIB_LOCK_HOTSWAP, "/tmp/lock/lock_hotswap", -1, 0, 0},
}};

// The lock directory and the lock files under the system root, resolved once.
struct LockPaths {
    std::string dir;
    std::array<std::string, g_locks.size()> files;
};

const LockPaths *lock_paths()
{
    static LockPaths paths;
    static bool ready = false;
    if (!ready) {
        try {
            paths.dir = tavo::sys_path("/tmp/lock");
            for (size_t i = 0; i < g_locks.size(); ++i)
                paths.files[i] = tavo::sys_path(g_locks[i].file);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        ready = true;
    }
    return &paths;
}

// The lock file for reading; -1 when it cannot be opened or is not a plain file.
int open_lock_file(const std::string &path) { return tavo::open_regular(path.c_str(), O_RDONLY); }

void sleep_50ms()
{
    timespec left{0, 50 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" {

int TLIBFileLockCheckDir(void)
{
    const LockPaths *paths = lock_paths();
    if (!paths) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The directory and its files sit in the shared /tmp: a symbolic link in their place
    // is never followed, or any user could have a lock file created where the link points.
    struct stat st;
    const char *dir = paths->dir.c_str();
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(dir, 0700) == 0) {
            if (chmod(dir, 0755) != 0) {
                TLIB_ERR(ERR_MKDIR_FAILED);
                return -1;
            }
        } else if (errno != EEXIST || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            // EEXIST with a directory: another program made it just now.
            TLIB_ERR(ERR_MKDIR_FAILED);
            return -1;
        }
    }
    for (const std::string &file : paths->files) {
        if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            continue;
        const int fd = tavo::open_regular(file.c_str(), O_WRONLY | O_CREAT, 0666);
        if (fd < 0) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        close(fd);
    }
    return 0;
}

int ErrTLIBFileLock(int request, int timeout_seconds)
{
    // The lock files are checked (and made) by a process's first request, and again by one
    // that cannot open a file it wants: checking all of them on every request cost each
    // account lookup a stat of every lock file.
    static bool checked = false;
    if (!checked && TLIBFileLockCheckDir() != 0)
        return -1;
    checked = true;
    bool rechecked = false;
    const LockPaths *paths = lock_paths();
    const int op = request & kOpMask;
    const int wanted = request & ~kOpMask;
    const long long budget = static_cast<long long>(timeout_seconds) * 100;  // hundredths
    for (long long elapsed = 0;; elapsed += 5) {
        int acquired = 0;
        bool attempt_failed = false;
        for (size_t i = 0; i < g_locks.size(); ++i) {
            LockEntry &e = g_locks[i];
            if (!(e.bit & wanted))
                continue;
            if (e.fd >= 0) {
                ++e.holds;
                acquired |= e.bit;
                // A shared hold cannot be raised to exclusive: waiting would not help.
                if ((e.op & LOCK_SH) && (op & LOCK_EX)) {
                    TLIBFileUnlock(acquired);
                    TLIB_ERR(ERR_LOCK_FAILED);
                    return -1;
                }
                continue;
            }
            int fd = open_lock_file(paths->files[i]);
            if (fd < 0 && !rechecked) {
                rechecked = true;
                if (TLIBFileLockCheckDir() != 0) {
                    TLIBFileUnlock(acquired);
                    return -1;
                }
                fd = open_lock_file(paths->files[i]);
            }
            if (fd < 0)
                continue;  // this attempt cannot succeed
            // Always non-blocking: the retries below are the only wait.
            if (flock(fd, op | LOCK_NB) != 0) {
                close(fd);
                attempt_failed = true;
                break;
            }
            e.fd = fd;
            e.holds = 1;
            e.op = op;
            acquired |= e.bit;
        }
        if (!attempt_failed && acquired == wanted)
            return 0;
        TLIBFileUnlock(acquired);  // all or nothing: never wait holding part of a set
        if (timeout_seconds <= 0 || elapsed + 5 > budget)
            break;
        sleep_50ms();
    }
    TLIB_ERR(ERR_LOCK_FAILED);
    return -1;
}

int TLIBFileUnlock(int bits)
{
    int rc = 0;
    for (LockEntry &e : g_locks) {
        if (e.fd < 0 || !(e.bit & bits))
            continue;
        if (e.holds > 1) {
            --e.holds;
            continue;
        }
        if (flock(e.fd, LOCK_UN) != 0) {
            TLIB_ERR(ERR_UNLOCK_FAILED);
            rc = -1;
        }
        if (close(e.fd) != 0) {
            TLIB_ERR(ERR_UNLOCK_FAILED);
            rc = -1;
        }
        e.fd = -1;
        e.holds = 0;
        e.op = 0;
    }
    return rc;
}

int TLIBFileLockReleaseAll(void)
{
    // No LOCK_UN: in a forked child the open file is shared with the parent, whose
    // lock must stay.
    int rc = 0;
    for (LockEntry &e : g_locks) {
        e.holds = 0;
        e.op = 0;
        if (e.fd < 0)
            continue;
        if (close(e.fd) != 0) {
            TLIB_ERR(ERR_UNLOCK_FAILED);
            rc = -1;
        }
        e.fd = -1;
    }
    return rc;
}

}  // extern "C"

namespace tavo {

ScopedFileLock::ScopedFileLock(int request, int timeout_seconds)
    : bits_(request & ~kOpMask), held_(ErrTLIBFileLock(request, timeout_seconds) == 0)
{
}

int ScopedFileLock::release()
{
    if (!held_)
        return 0;
    held_ = false;
    return TLIBFileUnlock(bits_);
}

}  // namespace tavo
