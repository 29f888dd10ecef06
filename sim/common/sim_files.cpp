#include "sim/common/sim_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tavo::sim {

namespace {

std::string capture_path(const std::string &root) { return state_dir(root) + "/syslog"; }

std::string read_all(int fd)
{
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    return data;
}

}  // namespace

std::string state_dir(const std::string &root) { return root + "/.sim"; }

void append_syslog_capture(const std::string &root, int priority, std::string_view text)
{
    std::string rec = std::to_string(priority) + " ";
    for (char c : text) {
        if (c == '\\')
            rec += "\\\\";
        else if (c == '\n')
            rec += "\\n";
        else
            rec += c;
    }
    rec += '\n';
    mkdir(state_dir(root).c_str(), 0755);
    int fd = open(capture_path(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The updater and the commands it runs log at once: one locked write per record.
    flock(fd, LOCK_EX);
    ssize_t ignored = write(fd, rec.data(), rec.size());
    (void)ignored;
    flock(fd, LOCK_UN);
    close(fd);
}

std::vector<SyslogRecord> read_syslog_capture(const std::string &root)
{
    std::vector<SyslogRecord> out;
    int fd = open(capture_path(root).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    flock(fd, LOCK_SH);
    const std::string data = read_all(fd);
    flock(fd, LOCK_UN);
    close(fd);

    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos)
            end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        pos = end + 1;
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos)
            continue;
        SyslogRecord rec{atoi(std::string(line.substr(0, sp)).c_str()), {}};
        for (size_t i = sp + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                rec.text += line[i + 1] == 'n' ? '\n' : line[i + 1];
                ++i;
            } else {
                rec.text += line[i];
            }
        }
        out.push_back(std::move(rec));
    }
    return out;
}

void clear_syslog_capture(const std::string &root) { unlink(capture_path(root).c_str()); }

}  // namespace tavo::sim
