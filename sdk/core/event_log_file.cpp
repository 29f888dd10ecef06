// Opening and locking an event log, shared by the append and the shrink.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/core/event_log.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::eventlog {

namespace {

constexpr int kRetries = 10;

// Whether the descriptor still names the file at path: a shrink or a set-aside may have
// renamed another file over it while we waited for the lock.
bool is_live(int fd, const std::string &path)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

LockedLog::~LockedLog() { close(); }

void LockedLog::close()
{
    if (fd_ >= 0)
        ::close(fd_);  // the only descriptor of this open file: the lock goes with it
    fd_ = -1;
}

int LockedLog::open(const ClassConfig &log, int flags)
{
    close();
    int open_tries = 0, lock_tries = 0;
    for (;;) {
        fd_ = ::open(log.file.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            if (++open_tries > kRetries) {
                syslog(LOG_ERR, "logfile %s open error while writing!", log.path.c_str());
                TLIB_ERR(ERR_OPEN_FAILED);
                return -1;
            }
            sleep(1);
            continue;
        }
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            if (is_live(fd_, log.file))
                return 0;
            // Replaced while we waited: the lock of a dead file guards nothing.
            close();
            if (++open_tries > kRetries) {
                TLIB_LOG(LOG_ERR, "event log %s keeps being replaced", log.path.c_str());
                TLIB_ERR(ERR_LOCK_FAILED);
                return -1;
            }
            continue;
        }
        close();
        if (++lock_tries > kRetries) {
            // Writing without the lock would mix records with the holder's.
            TLIB_LOG(LOG_ERR, "cannot lock event log %s", log.path.c_str());
            TLIB_ERR(ERR_LOCK_FAILED);
            return -1;
        }
        sleep(1);
    }
}

bool LockedLog::set_aside(const ClassConfig &log, const std::string &why)
{
    const std::string aside = log.file + ".damaged";
    close();
    if (rename(log.file.c_str(), aside.c_str()) != 0) {
        TLIB_LOG(LOG_ERR, "event log %s is damaged (%s) and cannot be moved aside: %m",
                 log.path.c_str(), why.c_str());
        TLIB_ERR(ERR_RENAME_FAILED);
        return false;
    }
    TLIB_LOG(LOG_ERR, "event log %s is damaged (%s): kept as %s.damaged, a new log starts",
             log.path.c_str(), why.c_str(), log.path.c_str());
    return true;
}

ssize_t read_upto(int fd, void *buf, size_t count, off_t at)
{
    auto *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fd, p + got, count - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool write_at(int fd, const void *buf, size_t count, off_t at)
{
    const auto *p = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = pwrite(fd, p, count, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace tavo::eventlog
