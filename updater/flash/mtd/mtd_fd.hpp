// A device node held open for one request.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace tavo::mtd {

class DeviceFd {
public:
    DeviceFd(const char *path, int flags) : fd_(open(path, flags | O_CLOEXEC)) {}
    ~DeviceFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    DeviceFd(const DeviceFd &) = delete;
    DeviceFd &operator=(const DeviceFd &) = delete;

    bool ok() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace tavo::mtd
