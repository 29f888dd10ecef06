// Ownership changes under the root by a process without root privileges: the change
// the appliance would make is recorded instead of failing (see sim/common/owners.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sim/common/owners.hpp"
#include "sim/common/sim_config.hpp"
#include "sim/preload/hook_support.hpp"
#include "sim/preload/paths.hpp"

namespace {

using namespace tavo::sim;
using namespace tavo::sim::preload;

// Records the change when it failed for want of privileges on a path under the root.
template <typename Real>
int owner_hook(int dirfd, const char *path, uid_t uid, gid_t gid, Real real)
{
    const int rc = real();
    if (rc == 0 || errno != EPERM || geteuid() == 0 || HookScope::inside())
        return rc;
    HookScope scope;
    const std::string root = current_root();
    std::string app_path;
    if (root.empty() || !appliance_path(dirfd, path, root, app_path))
        return rc;
    if (!record_owner(root, app_path, uid, gid))
        return rc;
    errno = 0;
    return 0;
}

}  // namespace

extern "C" {

int fchown(int fd, uid_t uid, gid_t gid) noexcept
{
    return owner_hook(fd, ".", uid, gid, [&] { return REAL(fchown)(fd, uid, gid); });
}

int chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    return owner_hook(AT_FDCWD, path, uid, gid, [&] { return REAL(chown)(path, uid, gid); });
}

}  // extern "C"
