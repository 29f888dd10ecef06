// The appliance kernel's answers that a development machine lacks: its vendor system
// calls, the uptime and the free space of chosen paths (settings in sim_config.hpp).
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/common/sim_config.hpp"
#include "sim/common/sim_files.hpp"
#include "sim/preload/hook_support.hpp"
#include "sim/preload/paths.hpp"

namespace {

using namespace tavo::sim;
using namespace tavo::sim::preload;

// These are the vendor system call numbers answered here. Any other number goes to the real
// syscall.
constexpr long kSysProbe = 401;
constexpr long kSysMtdDriverBuffer = 405;

// Tests check that the buffer is released again: every vendor call is recorded, one line
// each, in ROOT/.sim/vendor_calls ("401", "405 1", "405 0").
void record_call(const std::string &root, const std::string &line)
{
    // This open reaches the real function because callers run inside a HookScope.
    int fd = open(state_file(root, "vendor_calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string rec = line + "\n";
    ssize_t ignored = write(fd, rec.data(), rec.size());  // one append: records never interleave
    (void)ignored;
    close(fd);
}

// -1 with errno when the setting names an errno to fail with, otherwise 0.
long fail_if_configured(const std::string &root, std::string_view key)
{
    std::optional<long long> err = get_setting_number(root, key);
    // An absent, zero or negative setting means no fault is planned.
    if (err && *err > 0) {
        errno = static_cast<int>(*err);
        return -1;
    }
    return 0;
}

long probe(const std::string &root, long word_address)
{
    record_call(root, "401");
    if (fail_if_configured(root, "probe_errno") != 0)
        return -1;
    // The first system call argument is the address where the probe writes its word. When
    // probe_word is unset, it writes 0.
    auto *word = reinterpret_cast<uint32_t *>(word_address);
    if (!word) {
        errno = EFAULT;
        return -1;
    }
    *word = static_cast<uint32_t>(get_setting_number(root, "probe_word").value_or(0));
    return 0;
}

long mtd_driver_buffer(const std::string &root, long reserve)
{
    record_call(root, "405 " + std::to_string(reserve));
    // A nonzero argument reserves the buffer and zero releases it. Each direction has its own
    // fault setting, so a test can fail one without the other.
    return fail_if_configured(root, reserve ? "mtd_buffer_errno" : "mtd_buffer_free_errno");
}

// Replaces the free space of a path that has a "free_kib:<path>" setting.
template <typename Statfs>
void apply_free_space(int dirfd, const char *path, Statfs *buf)
{
    const std::string root = current_root();
    std::string dev_path;
    if (!appliance_path(dirfd, path, root, dev_path))
        return;
    std::optional<long long> kib = get_setting_number(root, "free_kib:" + dev_path);
    // Paths without a setting, or with a negative one, keep the real figures.
    if (!kib || *kib < 0)
        return;
    // The real total is converted to KiB. For example, 1000 blocks of 4096 bytes give 4000. A
    // setting of 500 then reports 500 free out of 4000, while a setting of 8000 raises the total
    // to 8000 so that free never exceeds total.
    const unsigned long long total_kib =
        static_cast<unsigned long long>(buf->f_blocks) * static_cast<unsigned long long>(buf->f_bsize) / 1024;
    buf->f_bsize = 1024;
    buf->f_frsize = 1024;
    buf->f_bfree = static_cast<decltype(buf->f_bfree)>(*kib);
    buf->f_bavail = static_cast<decltype(buf->f_bavail)>(*kib);
    buf->f_blocks = static_cast<decltype(buf->f_blocks)>(
        std::max(total_kib, static_cast<unsigned long long>(*kib)));
}

template <typename Statfs, typename Real>
int statfs_hook(int dirfd, const char *path, Statfs *buf, Real real)
{
    // Only a successful real call is adjusted. A failure returns with the real errno.
    int rc = real();
    if (rc != 0 || HookScope::inside())
        return rc;
    HookScope scope;
    // Reading settings may change errno, which a successful call must leave as it was.
    int saved = errno;
    apply_free_space(dirfd, path, buf);
    errno = saved;
    return rc;
}

}  // namespace

extern "C" {

long syscall(long number, ...) noexcept
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    // Six arguments are always read and always forwarded, whatever the call uses.
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if ((number == kSysProbe || number == kSysMtdDriverBuffer) && !HookScope::inside()) {
        HookScope scope;
        const std::string root = current_root();
        // Without a simulation root, even the vendor numbers go to the kernel.
        if (!root.empty()) {
            int saved = errno;
            long rc = number == kSysProbe ? probe(root, a[0]) : mtd_driver_buffer(root, a[0]);
            // On failure the errno set by the handler stands. On success the caller's errno is
            // restored.
            if (rc == 0)
                errno = saved;
            return rc;
        }
    }
    return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int sysinfo(struct sysinfo *info) noexcept
{
    int rc = REAL(sysinfo)(info);
    if (rc != 0 || HookScope::inside())
        return rc;
    HookScope scope;
    int saved = errno;
    const std::string root = current_root();
    if (!root.empty()) {
        // The uptime setting replaces only the uptime. The other fields stay as the real call left
        // them.
        if (std::optional<long long> up = get_setting_number(root, "uptime"))
            info->uptime = static_cast<long>(*up);
    }
    errno = saved;
    return rc;
}

int statfs(const char *path, struct statfs *buf) noexcept
{
    return statfs_hook(AT_FDCWD, path, buf, [&] { return REAL(statfs)(path, buf); });
}

int statfs64(const char *path, struct statfs64 *buf) noexcept
{
    return statfs_hook(AT_FDCWD, path, buf, [&] { return REAL(statfs64)(path, buf); });
}

int fstatfs(int fd, struct statfs *buf) noexcept
{
    return statfs_hook(fd, ".", buf, [&] { return REAL(fstatfs)(fd, buf); });
}

int fstatfs64(int fd, struct statfs64 *buf) noexcept
{
    return statfs_hook(fd, ".", buf, [&] { return REAL(fstatfs64)(fd, buf); });
}

}  // extern "C"
