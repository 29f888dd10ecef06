#include "updater/report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "sdk/core/kv_file.h"
#include "sdk/core/open_regular.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_err.h"
#include "updater/updater.h"

namespace {

// Mode of a progress or message file this program creates: only it writes them.
constexpr mode_t kReportFileMode = 0644;

// UPDTFileWriteLocked; on success *left, when given, describes the file as the write left it.
int write_locked(const char *path, const char *text, int wait, struct stat *left)
{
    // Written in place without truncating; in the shared /tmp a link or anything but a
    // plain file is refused rather than written through.
    const int fd = tavo::open_regular(path, O_RDWR | O_CREAT, kReportFileMode);
    if (fd < 0)
        return -1;
    int retries = wait ? 20 : 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (retries-- == 0) {
            close(fd);
            return -2;
        }
        usleep(337);
    }
    // Written whole while the lock is held, so a reader that takes the lock sees the whole record.
    const size_t len = strlen(text);
    int rc = pwrite(fd, text, len, 0) == static_cast<ssize_t>(len) ? 0 : -3;
    if (rc == 0 && left && fstat(fd, left) != 0)
        *left = {};
    flock(fd, LOCK_UN);
    if (close(fd) != 0)
        rc = -3;
    return rc;
}

// The last progress record written and the file as that write left it. The write phase
// reports with every chunk of flash, mostly a value the file already holds; such a record
// is not written again. A file removed or replaced since (another inode), or rewritten to
// another size or modification time, no longer matches and gets the record.
struct LastProgress {
    std::string path;
    std::string record;
    struct stat file {};

    bool holds(const std::string &at, const char *text) const
    {
        struct stat now;
        return file.st_ino != 0 && at == path && record == text && lstat(at.c_str(), &now) == 0 &&
               now.st_dev == file.st_dev && now.st_ino == file.st_ino && now.st_size == file.st_size &&
               now.st_mtim.tv_sec == file.st_mtim.tv_sec && now.st_mtim.tv_nsec == file.st_mtim.tv_nsec;
    }
};

LastProgress gLastProgress;

}  // namespace

const char *const UPDTResultKey[UPDT_RESULT_COUNT] = {
    "upgrade_success",      "error_dirop",          "error_dirop",
    "error_dirop",          "error_bootmediaop",    "error_bootmediaop",
    "error_read_ver",       "error_read_patch_ver", "error_read_mod",
    "error_read_patch_mod", "error_version",        "error_model",
    "error_company",        "error_patch",          "error_update_unknown",
    "error_update_unknown", "error_update_unknown", "error_update_unknown",
    "error_update_unknown", "error_update_unknown", "error_update_unknown",
    "error_update_unknown", "error_update_unknown", "error_memory",
    "error_reboot",
};

void UPDTLogReset(void)
{
    const std::string path = tavo::sys_path(UPDT_LOG_FILE);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > UPDT_LOG_MAX_SIZE)
        TLIBErrorLogReset(path.c_str());
}

void UPDTLogWrite(const char *text)
{
    if (!text)
        return;
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm))
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    const size_t size = strlen(text) + 24;
    char *line = static_cast<char *>(malloc(size));
    if (!line)
        return;
    snprintf(line, size, "%s\t%s", stamp, text);
    TLIBErrorLogSet(tavo::sys_path(UPDT_LOG_FILE).c_str(), line);
    free(line);
}

int UPDTFileWriteLocked(const char *path, const char *text, int wait)
{
    return write_locked(path, text, wait, nullptr);
}

int UPDTProgressSet(char phase, int value)
{
    char record[32];
    snprintf(record, sizeof record, "%c:%d:      ", phase, value);
    const std::string path = tavo::sys_path(UPDT_PROGRESS_FILE);
    if (gLastProgress.holds(path, record))
        return 0;
    struct stat left;
    const int rc = write_locked(path.c_str(), record, 1, &left);
    gLastProgress = rc == 0 ? LastProgress{path, record, left} : LastProgress{};
    return rc;
}

void UPDTSetExtraMsg(const char *text)
{
    // The record is rewritten through a file beside the message file; creating the file
    // here first, never through a link, leaves the rewrite nothing to follow.
    const std::string path = tavo::sys_path(UPDT_MESSAGE_FILE);
    const int fd = tavo::open_regular(path.c_str(), O_RDONLY | O_CREAT, kReportFileMode);
    if (fd < 0) {
        const int err = errno;
        syslog(LOG_ERR, "%s(%d): refused to write [%s], errno=%d", __func__, __LINE__,
               path.c_str(), err);
        return;
    }
    close(fd);
    TLIBFileSetKeyValue(path.c_str(), "extramsg", text, "%s=\"%s\"\n");
}

int UPDTExecute(const char *command)
{
    if (!command)
        return -1;
    int status = system(command);
    if (status == -1) {
        syslog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
               command, -1);
        return -1;
    }
    // A command killed by a signal did not succeed: report the negated signal number.
    int code = WIFSIGNALED(status) ? -WTERMSIG(status) : status / 256;
    if (code == 0)
        return 0;
    syslog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command,
           code);
    return -1;
}
