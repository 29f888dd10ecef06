#include "sdk/core/open_regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavo {

int open_regular(const char *path, int flags, mode_t mode)
{
    // O_NONBLOCK keeps a FIFO in the file's place from stalling the caller until it is refused.
    const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    const int err = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err == 0)
        return fd;
    close(fd);
    errno = err;
    return -1;
}

}  // namespace tavo
