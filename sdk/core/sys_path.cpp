/*
 * Resolves fixed appliance paths against a root read once from TAVO_SYSROOT. The root is made
 * absolute, stripped of trailing slashes and prefixed to any absolute path, and the C functions
 * expose the same strings.
 */
#include "sdk/core/sys_path.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sdk/core/tlib_internal.hpp"

namespace tavo {

namespace {

std::string read_root()
{
    // secure_getenv: a set-user-id start never takes its root from the caller.
    const char *env = secure_getenv("TAVO_SYSROOT");
    if (!env || !*env)
        return {};
    std::string root;
    // A root that realpath cannot resolve is kept as given when it is absolute, or placed under
    // the current directory otherwise.
    if (char *real = realpath(env, nullptr)) {
        root = real;
        free(real);
    } else if (env[0] == '/') {
        root = env;
    } else {
        // The updater changes directory, so a relative root is fixed now.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            root = std::string(cwd) + "/" + env;
        else
            root = env;
    }
    // A root of "/" thus becomes empty, and paths pass through unchanged.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

}  // namespace

const std::string &sys_root()
{
    // Initialised on first use; later changes to the environment are not seen.
    static const std::string root = read_root();
    return root;
}

std::string sys_path(std::string_view abs_path)
{
    if (abs_path.empty() || abs_path.front() != '/')
        return std::string(abs_path);
    std::string out = sys_root();
    out += abs_path;
    return out;
}

}  // namespace tavo

extern "C" {

const char *TAVOSysRoot(void) { return tavo::sys_root().c_str(); }

int TAVOSysPath(const char *abs_path, char *buf, int size)
{
    if (!abs_path || !buf || size <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string path = tavo::sys_path(abs_path);
    // Example: root "/srv/r" and "/etc/x" give "/srv/r/etc/x", length 12, which needs size 13.
    if (path.size() + 1 > static_cast<size_t>(size)) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(buf, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

}  // extern "C"
