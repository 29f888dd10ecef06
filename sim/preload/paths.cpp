/*
 * Turns a caller's path into an appliance path by text alone. A relative path is joined to the
 * directory its descriptor names, or to the working directory; the result is normalised, and the
 * root prefix is stripped. The only lookups made are getcwd and /proc/self/fd.
 */
#include "sim/preload/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

namespace tavo::sim::preload {

// The loop runs pos up to abs.size() inclusive so the last part is taken, and a ".." at the top is
// dropped. For example, "/a//b/./../c/" keeps a and c and gives "/a/c".
std::string lexical_normal(std::string_view abs)
{
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= abs.size()) {
        size_t end = abs.find('/', pos);
        if (end == std::string_view::npos)
            end = abs.size();
        std::string_view part = abs.substr(pos, end - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (std::string_view p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

std::string descriptor_path(int fd)
{
    char buf[PATH_MAX];
    if (fd == AT_FDCWD)
        return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate buf, so n bounds the copy. Targets that are not paths, such as
    // "socket:[5]", give "".
    ssize_t n = readlink(link, buf, sizeof buf);
    return n > 0 && buf[0] == '/' ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool appliance_path(int dirfd, const char *path, const std::string &root, std::string &out)
{
    if (!path || root.empty())
        return false;
    std::string abs;
    if (path[0] == '/') {
        abs = path;
    } else {
        abs = descriptor_path(dirfd);
        if (abs.empty())
            return false;
        abs += '/';
        abs += path;
    }
    abs = lexical_normal(abs);
    if (abs == root) {
        out = "/";
        return true;
    }
    // The '/' test keeps root "/r" from claiming "/rx/dev". For example, with root "/r",
    // "/r/dev/mtd3" gives "/dev/mtd3".
    if (abs.size() <= root.size() || abs.compare(0, root.size(), root) != 0 || abs[root.size()] != '/')
        return false;
    out = abs.substr(root.size());
    return true;
}

}  // namespace tavo::sim::preload
