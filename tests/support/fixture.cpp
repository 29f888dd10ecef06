/*
 * Helpers that set up and inspect files under the test system root: write, read, stat and list
 * files, run a shell command, read the simulator's captured system log, and keep byte images.
 * keep_image() stores its bytes through write_file(); when built for the appliance's processor it
 * also compares them byte by byte with the host build's image of the same name. syslog_has()
 * searches what captured_syslog() returns.
 */
#include "tests/support/fixture.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/common/sim_files.hpp"

namespace tavo::test {

void write_file(const std::string &path, std::string_view content, mode_t mode)
{
    // Throws a filesystem error when a directory cannot be made.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // The mode is set after the stream has closed, so the umask at creation does not decide it and
    // an existing file also gets it; the result of chmod is not checked.
    chmod(path.c_str(), mode);
}

std::ostream &operator<<(std::ostream &os, const ModeOwner &o)
{
    // The mode goes out in octal and std::dec puts the stream back for the owner, e.g. 0644, uid
    // 0, gid 42 prints "644 0:42".
    return os << std::oct << o.mode << std::dec << " " << o.uid << ":" << o.gid;
}

ModeOwner mode_and_owner(const std::string &path)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return {0, 0, 0};
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, e.g.
    // a regular file's 0100644 becomes 0644.
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

std::pair<std::string, int> run_command(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return {"", -1};
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    // A command ended by a signal gives -1, and so does a failing pclose, since WIFEXITED(-1) is
    // false.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    // The error_code overload: a missing path or a failed removal is ignored, never thrown.
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string> files_with_prefix(const std::string &dir, std::string_view prefix)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // A name shorter than the prefix compares unequal; an empty prefix matches every name.
        // Names come in the iterator's unspecified order.
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(name);
    }
    return out;
}

void keep_image(const std::string &name, std::string_view bytes)
{
    write_file(TAVO_BIN_DIR "/images/" + name, bytes);
#ifdef TAVO_HOST_IMAGES
    // Built for the appliance's processor: the host build made the same image first.
    const std::string host_path = TAVO_HOST_IMAGES "/" + name;
    if (!file_exists(host_path)) {
        ADD_FAILURE() << "no image " << host_path << ": run the host build's unit tests first";
        return;
    }
    const std::string host = read_file(host_path);
    // Equal only when both iterators reach their ends; a length difference is reported where the
    // shorter ends, e.g. "abc" here against "abcd" there differs at byte 3.
    const auto diff = std::mismatch(host.begin(), host.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(diff.first == host.end() && diff.second == bytes.end())
        << name << " differs from the host build's image at byte " << (diff.first - host.begin())
        << " (" << bytes.size() << " bytes here, " << host.size() << " there)";
#endif
}

std::vector<LogLine> captured_syslog()
{
    std::vector<LogLine> out;
    for (const auto &rec : tavo::sim::read_syslog_capture(tavo::sys_root()))
        out.push_back({rec.priority, rec.text});
    return out;
}

void clear_syslog() { tavo::sim::clear_syslog_capture(tavo::sys_root()); }

bool syslog_has(int priority, std::string_view text)
{
    // Substring match: the text can sit anywhere in the line, and the priority must match exactly.
    for (const auto &l : captured_syslog())
        if (l.priority == priority && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace tavo::test
