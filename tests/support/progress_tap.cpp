/*
 * Records progress values: constructing a tap removes the old progress file and sets the flock
 * observer, so each successful unlock of that file reads its record; the destructor clears the
 * observer and removes the file.
 */
#include "tests/support/progress_tap.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/fixture.hpp"
#include "tests/support/flock_hook.hpp"
#include "updater/report.h"

namespace tavo::test {

ProgressTap::ProgressTap() : path_(rooted(UPDT_PROGRESS_FILE))
{
    mkdir(rooted("/tmp").c_str(), 0755);
    unlink(path_.c_str());
    flock_observer() = [this](int fd, int operation, int result) {
        if (operation == LOCK_UN && result == 0)
            take(fd);
    };
}

ProgressTap::~ProgressTap()
{
    flock_observer() = nullptr;
    unlink(path_.c_str());
}

void ProgressTap::take(int fd)
{
    struct stat at_fd, at_path;
    // Only a descriptor on the progress file itself counts, compared by device and inode; other
    // unlocked files are ignored.
    if (fstat(fd, &at_fd) != 0 || stat(path_.c_str(), &at_path) != 0 || at_fd.st_ino != at_path.st_ino ||
        at_fd.st_dev != at_path.st_dev)
        return;
    char buf[64] = {};
    int value = 0;
    // At most 63 bytes from the start, ended by the zeroed buffer; "P:42:..." adds 42.
    if (pread(fd, buf, sizeof buf - 1, 0) > 0 && sscanf(buf, "P:%d:", &value) == 1)
        values_.push_back(value);
}

}  // namespace tavo::test
