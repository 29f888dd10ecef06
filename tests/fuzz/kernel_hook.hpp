// The kernel's side of the device and interface requests, answered by the fuzz target
// from its input: the library's requests never reach the machine's own devices or
// interfaces. Included by one translation unit of a target, which defines the answer.
#pragma once

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

namespace fuzz {

// True when the target answers the request; rc is then the result (with errno set
// when it is -1). Other requests go to the kernel.
bool kernel_answer(int fd, unsigned long request, void *arg, int &rc);

}  // namespace fuzz

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int rc = -1;
    if (fuzz::kernel_answer(fd, request, arg, rc))
        return rc;
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
