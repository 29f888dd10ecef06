/*
 * Keeps an append-only log of ownership changes in ROOT/.sim/owners, one "uid gid path" line per
 * change. record_owner appends a line, and recorded_owner scans the whole log and keeps the last
 * match, so a later record for a path overrides earlier ones.
 */
#include "sim/common/owners.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sim/common/sim_files.hpp"

namespace tavo::sim {

bool record_owner(const std::string &root, const std::string &app_path, uid_t uid, gid_t gid)
{
    const std::string line = std::to_string(uid) + " " + std::to_string(gid) + " " + app_path + "\n";
    const int fd = open(state_file(root, "owners").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The whole line goes out in a single write with O_APPEND, so it lands at the end of the log;
    // a short write counts as failure.
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());  // one append
    close(fd);
    return ok;
}

std::optional<std::pair<uid_t, gid_t>> recorded_owner(const std::string &root, const std::string &app_path)
{
    std::optional<std::pair<uid_t, gid_t>> found;
    std::ifstream in(state_dir(root) + "/owners");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        unsigned long uid, gid;
        std::string path;
        // The path is the rest of the line after the spaces that follow gid, so paths containing
        // spaces still match; unparsable lines are skipped.
        if (fields >> uid >> gid && std::getline(fields >> std::ws, path) && path == app_path)
            found = std::make_pair(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    }
    return found;
}

}  // namespace tavo::sim
