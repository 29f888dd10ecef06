// Small helpers for tests that work on files under the system root.
#pragma once

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/sys_path.hpp"

namespace tavo::test {

// The absolute appliance path under this process's root.
inline std::string rooted(std::string_view abs_path) { return tavo::sys_path(abs_path); }

// Writes a file (creating its directories) with the given content and mode.
void write_file(const std::string &path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void remove_tree(const std::string &path);
// The names in a directory that start with prefix (to find stray temporary files).
std::vector<std::string> files_with_prefix(const std::string &dir, std::string_view prefix);

// A file's permission bits and owner, which every rewrite must keep.
struct ModeOwner {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool operator==(const ModeOwner &) const = default;
};
std::ostream &operator<<(std::ostream &os, const ModeOwner &o);
// All zero when the file cannot be looked at (no kept mode is zero).
ModeOwner mode_and_owner(const std::string &path);
// Keeps bytes that the product stores (a packed record, a written file) under the
// build's images/ folder. The build for the appliance's processor also fails the test
// unless the host build's image of that name has the same bytes: the same inputs must
// give the same stored bytes on both.
void keep_image(const std::string &name, std::string_view bytes);

// The standard output of a shell command and its exit status (-1 when it did not exit).
std::pair<std::string, int> run_command(const std::string &cmd);

// One captured system-log call of the simulator.
struct LogLine {
    int priority;
    std::string text;
    bool operator==(const LogLine &) const = default;
};
// Everything captured so far under the root, in order; clear_syslog() forgets it.
std::vector<LogLine> captured_syslog();
void clear_syslog();
// True when some captured line of that priority contains the text.
bool syslog_has(int priority, std::string_view text);

}  // namespace tavo::test
