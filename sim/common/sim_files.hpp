// Files in which the simulator keeps its state under the system root (ROOT/.sim/).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavo::sim {

// ROOT/.sim, where the simulated kernel keeps its state.
std::string state_dir(const std::string &root);
// ROOT/.sim/<name>; the directory is created when missing.
std::string state_file(const std::string &root, std::string_view name);

// The updater and the commands it runs touch the same state at once: every change is
// made while holding an exclusive flock on ROOT/.sim/<name>.lock (a shared one to read
// several files consistently). The lock is released by the destructor; held() is false
// when the lock file cannot be opened.
class StateLock {
public:
    StateLock(const std::string &root, std::string_view name, bool exclusive = true);
    ~StateLock();
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whole-file access for state files. read_whole_file is false when the file cannot be
// read. write_file_atomic writes a temporary file beside the target, syncs it and
// renames it over the target, so a reader sees the old or the new content, never a mix.
bool read_whole_file(const std::string &path, std::string &out);
bool write_file_atomic(const std::string &path, std::string_view data, mode_t mode = 0644);
// Rewrites a state file in place, without syncing it. Simulated devices read and change
// their files only under their StateLock, so no process sees one half written. Not
// through a rename or a truncation to empty, after which the file system flushes the
// file: the counts change at every request and tests lay down fresh devices for every
// case; the simulation need not outlive a crash of the machine. Returns 0 or -errno.
int replace_state_file(const std::string &path, std::string_view data);

// The system-log capture: one record per syslog call, in order.
// Stored as "<priority> <text>\n" with '\\' and newline in the text escaped as "\\\\" and "\\n".
struct SyslogRecord {
    int priority;
    std::string text;
    bool operator==(const SyslogRecord &) const = default;
};
void append_syslog_capture(const std::string &root, int priority, std::string_view text);
std::vector<SyslogRecord> read_syslog_capture(const std::string &root);
void clear_syslog_capture(const std::string &root);

}  // namespace tavo::sim
