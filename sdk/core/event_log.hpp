// Event log internals shared by the writer's modules, the reader tool and the simulator.
//
// File layout, all integers big-endian: a 16-byte header ("TAVO", 4 reserved bytes, head
// and tail offsets), then records back to back in the ring [16, size). A record is a
// 24-byte header (total length, level, time, tag length, user length, event code, four
// string lengths) followed by the tag, the user name and the four strings. A length of
// 0 where a record should start (or no room left for one) sends the reader back to 16.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::eventlog {

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kRecordHeaderSize = 24;
constexpr uint32_t kMaxRecordSize = 0xFFFF;
constexpr std::string_view kMagic = "TAVO";

struct Event {
    uint16_t level = 0;
    uint32_t time = 0;
    uint32_t code = 0;
    std::string tag;
    std::string user;
    std::array<std::string, 4> text;
    bool operator==(const Event &) const = default;
};

// The record's bytes; empty when it would not fit the 16-bit length.
std::string encode_record(const Event &e);
// Decodes one whole record (bytes holds exactly its length); false when its fields do
// not add up.
bool decode_record(std::string_view bytes, Event &out);

struct Ring {
    uint32_t head = 0;
    uint32_t tail = 0;
    std::vector<std::pair<uint32_t, Event>> records;  // offset and record, oldest first
};
// Reads a whole log file from head to tail. limit is the ring's end (the configured
// size; a larger value is cut to the file's size). False with the reason, naming the
// offset, when the header or a record is damaged.
bool read_ring(std::string_view file, uint32_t limit, Ring &out, std::string &error);

// One record as a line for people: time (UTC), level, user, event code, then the texts
// that are not blank, joined by " | ".
std::string describe(const Event &e);

// Where the log of a class lives and how large it may grow, from /etc/tavolog.conf.
struct ClassConfig {
    std::string path;       // the configured appliance path (for messages)
    std::string file;       // the same, resolved under the system root
    int64_t max_size = 0;
    bool size_configured = false;  // the size came from the file: shrink to it first
};
// Classes 1-8 but 4. 0, or -1 with the error state set (a bad class is logged).
int class_config(int logclass, ClassConfig &out);
// The file of a class for a shrink: 0, 1 for a class without a log (nothing to do), -1.
int class_file(int logclass, ClassConfig &out);

// Appends one encoded record to the ring of the file (created when missing) that may
// grow to max_size bytes. 0 or -1.
int append_record(const ClassConfig &log, std::string_view record);
// Drops the oldest records of an existing log until at least n bytes of records went,
// and writes the rest as a fresh, unwrapped log through a temporary file. 0 or -1.
int shrink_log(const ClassConfig &log, int64_t n);
// Shrinks the log when its file is larger than max; a missing file is logged. 0 or -1.
int change_size(const ClassConfig &log, int64_t max);

// Opening and locking a log, shared by the append and the shrink.
class LockedLog {
public:
    LockedLog() = default;
    ~LockedLog();
    LockedLog(const LockedLog &) = delete;
    LockedLog &operator=(const LockedLog &) = delete;

    // Opens the live file with flags and takes its exclusive lock, retrying each once a
    // second up to ten times; a file replaced meanwhile is opened again. 0, or -1 with
    // the error state set and the failure logged.
    int open(const ClassConfig &log, int flags);
    int fd() const { return fd_; }
    // Moves a damaged log aside (path ".damaged") and says so in the system log; the
    // lock is released and the next open starts a fresh log. False (error state set)
    // when it cannot be moved.
    bool set_aside(const ClassConfig &log, const std::string &why);
    void close();

private:
    int fd_ = -1;
};

// pread up to count bytes: the bytes read, fewer at the end of the file, or -1 on a
// read error (which is never the end of the file: taken for it, records would be lost).
ssize_t read_upto(int fd, void *buf, size_t count, off_t at);
// pwrite of the whole count; false on an error or a short transfer.
bool write_at(int fd, const void *buf, size_t count, off_t at);

}  // namespace tavo::eventlog
