/*
 * Gives the simulator's state files under ROOT/.sim their paths, a flock-based StateLock,
 * whole-file reads, an atomic replace by rename, an in-place rewrite, and the system-log capture.
 * Every descriptor is opened with O_CLOEXEC, so none passes into programs that simulated commands
 * exec. Capture records are escaped when appended and unescaped when read, and both sides flock
 * the capture file, so a reader never sees a record half written.
 */
#include "sim/common/sim_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavo::sim {

namespace {

std::string capture_path(const std::string &root) { return state_dir(root) + "/syslog"; }

bool read_all(int fd, std::string &data)
{
    data.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

std::string state_dir(const std::string &root) { return root + "/.sim"; }

std::string state_file(const std::string &root, std::string_view name)
{
    const std::string dir = state_dir(root);
    // An existing directory makes mkdir fail with EEXIST, which is ignored; other failures show
    // when the caller opens the file.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/";
    path += name;
    return path;
}

StateLock::StateLock(const std::string &root, std::string_view name, bool exclusive)
{
    std::string path = state_file(root, name);
    // The lock is taken on a separate ".lock" file, so write_file_atomic can rename a new data
    // file into place without touching the lock.
    path += ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return;
    // A signal that interrupts the wait retries the flock; any other failure closes the
    // descriptor, so held() reports false.
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

StateLock::~StateLock()
{
    if (fd_ >= 0)
        close(fd_);  // closing the only descriptor drops the lock
}

bool read_whole_file(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = read_all(fd, out);
    close(fd);
    return ok;
}

bool write_file_atomic(const std::string &path, std::string_view data, mode_t mode)
{
    std::string tmp = path + ".XXXXXX";
    // The XXXXXX becomes a unique suffix in the target's own directory, so the later rename stays
    // within one file system.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file with mode 0600; fchmod sets the requested mode before any data is
    // written.
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is never leaked, and its own
    // error still counts.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the target keeps its old content.
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

int replace_state_file(const std::string &path, std::string_view data)
{
    // There is no O_TRUNC: the data overwrites the file from offset 0, and the file is cut to
    // length afterwards.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    int err = 0;
    for (size_t done = 0; err == 0 && done < data.size();) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            err = n < 0 ? errno : EIO;
    }
    // Shorter than before: the old tail goes.
    struct stat st;
    // ftruncate runs only when the old file was longer. For example, with 10 old bytes and 6 new
    // ones, the last 4 are cut.
    if (err == 0 && (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) > data.size() &&
                                              ftruncate(fd, static_cast<off_t>(data.size())) != 0)))
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    return -err;
}

void append_syslog_capture(const std::string &root, int priority, std::string_view text)
{
    std::string rec = std::to_string(priority) + " ";
    // Backslashes are doubled and newlines become "\\n", so each record stays on one line. For
    // example, priority 3 with text "a", newline, "b" is stored as "3 a\\nb".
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
    // A failed or short write is ignored, so capturing never makes the logging call fail.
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
    std::string data;
    read_all(fd, data);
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
        // A line without a space has no priority field and is skipped.
        if (sp == std::string_view::npos)
            continue;
        SyslogRecord rec{atoi(std::string(line.substr(0, sp)).c_str()), {}};
        for (size_t i = sp + 1; i < line.size(); ++i) {
            // A backslash followed by 'n' becomes a newline, and one followed by any other
            // character yields that character; a lone trailing backslash is kept as it is.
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
