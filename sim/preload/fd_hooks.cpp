// The descriptor layer: opens of claimed paths and sockets get a placeholder descriptor
// from the real kernel, and every later call on it (or on a duplicate) goes to the
// simulated device. Everything else passes through to the real functions.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "sim/common/sim_config.hpp"
#include "sim/preload/hook_support.hpp"
#include "sim/preload/paths.hpp"
#include "sim/preload/registry.hpp"
#include "sim/preload/vendor_requests.hpp"

// Fortified entry points (_FORTIFY_SOURCE) that the headers declare only when enabled.
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);
ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t buflen);
void __chk_fail(void) __attribute__((noreturn));
}

namespace {

using tavo::sim::Device;
using namespace tavo::sim::preload;

// Dropping a descriptor: the device's close runs when it was the last one.
int release(std::shared_ptr<Device> dev)
{
    // The count is 1 only when this pointer is the last holder. For example, after open and dup
    // two descriptors map to the device; closing the first detaches one pointer while the dup's
    // entry still holds another, so the count is 2 and close waits for the second descriptor.
    if (dev && dev.use_count() == 1)
        return dev->close();
    return 0;
}

// A number the kernel just handed out cannot still belong to a device: it was closed
// behind our back (fclose, close_range), so forget it.
void forget_stale(int fd)
{
    if (fd >= 0)
        release(detach_device(fd));
}

// Gives the device a descriptor of its own; -1 with errno on failure.
int install(std::unique_ptr<Device> dev, int placeholder)
{
    if (placeholder < 0)
        return -1;
    // The kernel can reuse a number whose device was closed without this library's close hook, so
    // any old mapping for it is released first.
    forget_stale(placeholder);
    attach_device(placeholder, std::shared_ptr<Device>(std::move(dev)));
    return placeholder;
}

// Serves an open when a kind claims the path; claimed is false when it does not.
int open_claimed(int dirfd, const char *path, int flags, mode_t mode, bool &claimed)
{
    claimed = false;
    // Without registered path kinds, or when the path does not map to an appliance path, the open
    // is left unclaimed and goes to the real function.
    if (!path || !have_path_kinds())
        return -1;
    const std::string root = tavo::sim::current_root();
    std::string dev_path;
    if (!appliance_path(dirfd, path, root, dev_path))
        return -1;
    const tavo::sim::PathKind *kind = find_path_kind(dev_path);
    // When the root is marked to use the real kernel, claimed paths also fall through to the real
    // open.
    if (!kind || tavo::sim::real_kernel(root))
        return -1;
    // From here on the open is claimed. If the kind refuses, the call fails with the kind's errno
    // instead of trying the real path.
    claimed = true;
    std::unique_ptr<Device> dev = kind->open(tavo::sim::PathOpen{root, dev_path, flags, mode});
    if (!dev)
        return -1;
    // The /dev/null placeholder reserves a real descriptor number. It copies the caller's
    // O_CLOEXEC so the descriptor behaves the same across exec.
    return install(std::move(dev), REAL(open)("/dev/null", O_RDWR | (flags & O_CLOEXEC)));
}

// O_TMPFILE includes the O_DIRECTORY bits, so only the full mask counts. A plain O_DIRECTORY open
// takes no mode.
bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Real>
int open_hook(int dirfd, const char *path, int flags, mode_t mode, Real real)
{
    // Opens made while serving a hook (state files, device setup) skip the lookup and go straight
    // to the real function.
    if (HookScope::inside())
        return real();
    HookScope scope;
    bool claimed;
    int fd = open_claimed(dirfd, path, flags, mode, claimed);
    if (claimed)
        return fd;
    // A real open can return a number that still maps to a device closed behind our back, so the
    // mapping is dropped before the caller uses the number.
    fd = real();
    forget_stale(fd);
    return fd;
}

// The device behind fd when the call should go to it.
std::shared_ptr<Device> claimed_device(int fd)
{
    // Device methods run inside a scope, so their own reads and writes on any descriptor reach the
    // kernel rather than looping back into a device.
    if (HookScope::inside())
        return nullptr;
    return device_of(fd);
}

// After a real call that made newfd a copy of oldfd.
int follow_dup(int oldfd, int newfd)
{
    // A failed dup returns its -1 unchanged. So does a dup made while serving a hook.
    if (newfd < 0 || HookScope::inside())
        return newfd;
    HookScope scope;
    std::shared_ptr<Device> dev = device_of(oldfd);
    // dup2 and dup3 silently close a newfd that was in use. If it belonged to a device, that
    // reference is released before newfd takes oldfd's device.
    forget_stale(newfd);
    if (dev)
        attach_device(newfd, std::move(dev));
    return newfd;
}

int fstat_claimed(const std::shared_ptr<Device> &dev, struct stat64 *st)
{
    HookScope scope;
    return dev->fstat(st);
}

int fcntl_hook(int fd, int cmd, void *arg, int (*real)(int, int, ...))
{
    if (cmd == F_GETFL) {
        // The placeholder's own flags would say O_RDWR whatever the caller asked for.
        if (auto dev = claimed_device(fd))
            return dev->flags() & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_CLOEXEC);
    }
    int rc = real(fd, cmd, arg);
    // F_DUPFD copies make another descriptor for the same device, just as dup does.
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
        return follow_dup(fd, rc);
    return rc;
}

}  // namespace

extern "C" {

// The third argument is read only when the flags say it was passed, and it is read as int because
// variadic arguments are promoted.
#define MODE_ARG(flags)                               \
    mode_t mode = 0;                                  \
    if (takes_mode(flags)) {                          \
        va_list ap;                                   \
        va_start(ap, flags);                          \
        mode = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap);                                   \
    }

int open(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return open_hook(AT_FDCWD, path, flags, mode, [&] { return REAL(open)(path, flags, mode); });
}

int open64(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return open_hook(AT_FDCWD, path, flags, mode, [&] { return REAL(open64)(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return open_hook(dirfd, path, flags, mode, [&] { return REAL(openat)(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return open_hook(dirfd, path, flags, mode, [&] { return REAL(openat64)(dirfd, path, flags, mode); });
}

int __open_2(const char *path, int flags)
{
    // The fortified variants take no mode argument, so 0 is passed to the lookup.
    return open_hook(AT_FDCWD, path, flags, 0, [&] { return REAL(__open_2)(path, flags); });
}

int __open64_2(const char *path, int flags)
{
    return open_hook(AT_FDCWD, path, flags, 0, [&] { return REAL(__open64_2)(path, flags); });
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return open_hook(dirfd, path, flags, 0, [&] { return REAL(__openat_2)(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    return open_hook(dirfd, path, flags, 0, [&] { return REAL(__openat64_2)(dirfd, path, flags); });
}

int socket(int domain, int type, int protocol) noexcept
{
    if (HookScope::inside() || !have_socket_kinds())
        return REAL(socket)(domain, type, protocol);
    HookScope scope;
    const std::string root = tavo::sim::current_root();
    // Kinds match on the bare socket type: SOCK_CLOEXEC and SOCK_NONBLOCK are stripped first, so
    // SOCK_DGRAM|SOCK_CLOEXEC finds the SOCK_DGRAM kind.
    const int plain_type = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    const tavo::sim::SocketKind *kind = root.empty() ? nullptr : find_socket_kind(domain, plain_type, protocol);
    if (kind && tavo::sim::real_kernel(root))
        kind = nullptr;
    if (!kind) {
        int fd = REAL(socket)(domain, type, protocol);
        forget_stale(fd);
        return fd;
    }
    std::unique_ptr<Device> dev = kind->open(tavo::sim::SocketOpen{root, domain, plain_type, protocol});
    if (!dev)
        return -1;
    // A real socket keeps fstat and getsockopt plausible; /dev/null when none can be made.
    int placeholder = REAL(socket)(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0);
    // The fallback converts SOCK_CLOEXEC to O_CLOEXEC so that close-on-exec matches what the
    // caller asked for.
    if (placeholder < 0)
        placeholder = REAL(open)("/dev/null", O_RDWR | ((type & SOCK_CLOEXEC) ? O_CLOEXEC : 0));
    return install(std::move(dev), placeholder);
}

int close(int fd)
{
    if (HookScope::inside())
        return REAL(close)(fd);
    HookScope scope;
    // The mapping is removed before the real close. The number then no longer points at the device
    // when the kernel hands it out again.
    std::shared_ptr<Device> dev = detach_device(fd);
    int rc = REAL(close)(fd);
    if (dev) {
        int saved = errno;
        int dev_rc = release(std::move(dev));
        // If the real close failed, its errno is kept and any device error is hidden. If the real
        // close succeeded but the device's close failed, the device's result and errno are
        // returned instead.
        if (rc == 0 && dev_rc != 0)
            rc = dev_rc;
        else
            errno = saved;
    }
    return rc;
}

ssize_t read(int fd, void *buf, size_t count)
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->read(buf, count);
    }
    return REAL(read)(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    if (auto dev = claimed_device(fd)) {
        // This applies the same overflow check the fortified library function makes: reading more
        // than the buffer holds aborts the process.
        if (count > buflen)
            __chk_fail();
        HookScope scope;
        return dev->read(buf, count);
    }
    return REAL(__read_chk)(fd, buf, count, buflen);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->write(buf, count);
    }
    return REAL(write)(fd, buf, count);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->pread(buf, count, offset);
    }
    return REAL(pread)(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset)
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->pread(buf, count, offset);
    }
    return REAL(pread64)(fd, buf, count, offset);
}

ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t buflen)
{
    if (auto dev = claimed_device(fd)) {
        if (count > buflen)
            __chk_fail();
        HookScope scope;
        return dev->pread(buf, count, offset);
    }
    return REAL(__pread_chk)(fd, buf, count, offset, buflen);
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t buflen)
{
    if (auto dev = claimed_device(fd)) {
        if (count > buflen)
            __chk_fail();
        HookScope scope;
        return dev->pread(buf, count, offset);
    }
    return REAL(__pread64_chk)(fd, buf, count, offset, buflen);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->pwrite(buf, count, offset);
    }
    return REAL(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->pwrite(buf, count, offset);
    }
    return REAL(pwrite64)(fd, buf, count, offset);
}

off_t lseek(int fd, off_t offset, int whence) noexcept
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        off64_t pos = dev->lseek(offset, whence);
        // The device keeps a 64-bit position; with a 32-bit off_t, a position past its range is
        // reported as EOVERFLOW rather than truncated.
        if (pos > static_cast<off64_t>(std::numeric_limits<off_t>::max())) {
            errno = EOVERFLOW;
            return -1;
        }
        return static_cast<off_t>(pos);
    }
    return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->lseek(offset, whence);
    }
    return REAL(lseek64)(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    // One pointer-sized argument is taken for every request, whatever the request's type.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->ioctl(request, arg);
    }
    // Vendor requests on descriptors no device claims may still be answered here. When
    // play_vendor_request declines, the call goes to the real ioctl.
    if (is_vendor_request(request) && !HookScope::inside()) {
        HookScope scope;
        int rc = 0;
        if (play_vendor_request(fd, request, arg, rc))
            return rc;
    }
    return REAL(ioctl)(fd, request, arg);
}

int fsync(int fd)
{
    // fsync and fdatasync both map to the device's single sync.
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->sync();
    }
    return REAL(fsync)(fd);
}

int fdatasync(int fd)
{
    if (auto dev = claimed_device(fd)) {
        HookScope scope;
        return dev->sync();
    }
    return REAL(fdatasync)(fd);
}

int fstat64(int fd, struct stat64 *st) noexcept
{
    if (auto dev = claimed_device(fd))
        return fstat_claimed(dev, st);
    return REAL(fstat64)(fd, st);
}

int fstat(int fd, struct stat *st) noexcept
{
    if (auto dev = claimed_device(fd)) {
        struct stat64 full;
        int rc = fstat_claimed(dev, &full);
        if (rc != 0)
            return rc;
        // When the two structures are the same size, the bytes are copied as they are. Otherwise
        // each field is narrowed one by one.
        if constexpr (sizeof(struct stat) == sizeof(struct stat64)) {
            memcpy(st, &full, sizeof *st);
        } else {
            *st = {};
            st->st_dev = full.st_dev;
            st->st_ino = static_cast<ino_t>(full.st_ino);
            st->st_mode = full.st_mode;
            st->st_nlink = full.st_nlink;
            st->st_uid = full.st_uid;
            st->st_gid = full.st_gid;
            st->st_rdev = full.st_rdev;
            st->st_size = static_cast<off_t>(full.st_size);
            st->st_blksize = full.st_blksize;
            st->st_blocks = static_cast<blkcnt_t>(full.st_blocks);
            st->st_atim = full.st_atim;
            st->st_mtim = full.st_mtim;
            st->st_ctim = full.st_ctim;
        }
        return 0;
    }
    return REAL(fstat)(fd, st);
}

int dup(int fd) noexcept { return follow_dup(fd, REAL(dup)(fd)); }

int dup2(int oldfd, int newfd) noexcept
{
    int rc = REAL(dup2)(oldfd, newfd);
    // dup2 with equal descriptors changes nothing. Following it would detach the descriptor's own
    // device through forget_stale, so that step is skipped.
    return oldfd == newfd ? rc : follow_dup(oldfd, rc);
}

int dup3(int oldfd, int newfd, int flags) noexcept { return follow_dup(oldfd, REAL(dup3)(oldfd, newfd, flags)); }

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_hook(fd, cmd, arg, REAL(fcntl));
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_hook(fd, cmd, arg, REAL(fcntl64));
}

}  // extern "C"
