// Appending a record to the ring of an event log.
//
// The ring holds the records from head to tail; when tail < head it is wrapped: the
// older records run from head to an end marker (two zero bytes), the newer ones from 16
// to tail. A writer that needs room discards the oldest records from head. Head is
// synced before any byte of a discarded record is overwritten, and tail is written only
// after the record is synced, so a crash loses at most the record being written and the
// ones already given up, and never leaves a header pointing at half a record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sdk/core/byte_order.hpp"
#include "sdk/core/event_log.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::eventlog {

namespace {

enum class Outcome { written, failed, damaged };

class Appender {
public:
    Appender(int fd, int64_t max, std::string_view record) : fd_(fd), max_(max), record_(record) {}

    // Makes a valid header (a file without the magic starts empty) and reads it. A head
    // or tail outside the ring is damage, described in why.
    Outcome load_header(std::string &why)
    {
        unsigned char h[kHeaderSize] = {};
        const ssize_t n = read_upto(fd_, h, sizeof h, 0);
        if (n < 0)
            return fail_read("header");  // not a new log: its records stay
        const size_t got = static_cast<size_t>(n);
        if (got < sizeof h || std::string_view(reinterpret_cast<char *>(h), 4) != kMagic) {
            // Reserved bytes stay as written; a new file has zeros there.
            memset(h + std::min(got, size_t{8}), 0, sizeof h - std::min(got, size_t{8}));
            memcpy(h, kMagic.data(), 4);
            put_be32(h + 8, kHeaderSize);
            put_be32(h + 12, kHeaderSize);
            if (!write_at(fd_, h, sizeof h, 0))
                return fail("header");
        }
        head_ = stored_head_ = get_be32(h + 8);
        tail_ = get_be32(h + 12);
        if (head_ < kHeaderSize || head_ > max_ || tail_ < kHeaderSize || tail_ > max_) {
            why = "head " + std::to_string(head_) + ", tail " + std::to_string(tail_) + ", size " +
                  std::to_string(max_);
            return Outcome::damaged;
        }
        return Outcome::written;
    }

    Outcome place(std::string &why)
    {
        const int64_t length = static_cast<int64_t>(record_.size());
        if (head_ > tail_) {
            // Wrapped: discard from head until the gap before it is large enough.
            while (head_ - tail_ <= length) {
                uint16_t l;
                const int found = length_at(head_, max_, l);
                if (found < 0)
                    return fail_read("record length");
                if (found == 0)
                    break;  // the end marker: the older part is gone
                if (l < kRecordHeaderSize || l > max_ - head_) {
                    why = "record length " + std::to_string(l) + " at offset " + std::to_string(head_);
                    return Outcome::damaged;
                }
                head_ += l;
            }
            if (head_ - tail_ > length)
                return write_record(tail_, head_);
            head_ = kHeaderSize;  // only the newer part is left, from 16 to tail
        }
        if (max_ - tail_ - 2 >= length)
            return write_record(tail_, head_);
        // Wrap: mark the end, then discard from head until the record fits before it.
        if (tail_ + 2 <= max_) {
            static const unsigned char marker[2] = {0, 0};
            if (!write_at(fd_, marker, sizeof marker, tail_))
                return fail("end marker");
        }
        while (head_ < tail_ && head_ <= kHeaderSize + length) {
            uint16_t l;
            const int found = length_at(head_, tail_, l);
            if (found < 0)
                return fail_read("record length");
            if (found == 0 || l < kRecordHeaderSize || l > tail_ - head_) {
                why = "record cut short at offset " + std::to_string(head_);
                return Outcome::damaged;
            }
            head_ += l;
        }
        if (head_ >= tail_) {
            // Every record went: the log starts over, empty, at 16.
            head_ = tail_ = kHeaderSize;
            if (!write_header())
                return fail("header");
        }
        return write_record(kHeaderSize, head_);
    }

    // The mode the library gives every log.
    Outcome finish()
    {
        struct stat st;
        if (fstat(fd_, &st) != 0 || ((st.st_mode & 07777) != 0600 && fchmod(fd_, 0600) != 0))
            return fail("mode");
        return Outcome::written;
    }

private:
    Outcome fail(const char *what)
    {
        TLIB_LOG(LOG_ERR, "event log: writing the %s failed: %m", what);
        TLIB_ERR(ERR_WRITE_FAILED);
        return Outcome::failed;
    }

    Outcome fail_read(const char *what)
    {
        TLIB_LOG(LOG_ERR, "event log: reading the %s failed: %m", what);
        TLIB_ERR(ERR_READ_FAILED);
        return Outcome::failed;
    }

    // The length of the record at offset: 1; 0 for the end marker, or when two bytes do
    // not lie before end or the file; -1 on a read error.
    int length_at(int64_t offset, int64_t end, uint16_t &out) const
    {
        unsigned char b[2];
        if (offset + 2 > end)
            return 0;
        const ssize_t got = read_upto(fd_, b, 2, offset);
        if (got < 0)
            return -1;
        if (got < 2)
            return 0;
        out = get_be16(b);
        return out != 0 ? 1 : 0;
    }

    bool write_header()
    {
        unsigned char b[8];
        put_be32(b, static_cast<uint32_t>(head_));
        put_be32(b + 4, static_cast<uint32_t>(tail_));
        stored_head_ = head_;
        return write_at(fd_, b, sizeof b, 8) && fdatasync(fd_) == 0;
    }

    // Syncs the new head (the discarded records may now be overwritten), writes and
    // syncs the record, then moves tail past it and syncs again.
    Outcome write_record(int64_t at, int64_t new_head)
    {
        unsigned char b[4];
        if (new_head != stored_head_) {
            put_be32(b, static_cast<uint32_t>(new_head));
            if (!write_at(fd_, b, 4, 8) || fdatasync(fd_) != 0)
                return fail("head");
        }
        if (!write_at(fd_, record_.data(), record_.size(), at) || fdatasync(fd_) != 0)
            return fail("record");
        put_be32(b, static_cast<uint32_t>(at + static_cast<int64_t>(record_.size())));
        if (!write_at(fd_, b, 4, 12) || fdatasync(fd_) != 0)
            return fail("tail");
        return Outcome::written;
    }

    int fd_;
    int64_t max_;
    std::string_view record_;
    int64_t head_ = 0;
    int64_t tail_ = 0;
    int64_t stored_head_ = 0;  // the head as the file has it
};

}  // namespace

int append_record(const ClassConfig &log, std::string_view record)
{
    if (log.max_size - static_cast<int64_t>(kHeaderSize) - 2 < static_cast<int64_t>(record.size())) {
        TLIB_LOG(LOG_ERR, "event record of %zu bytes does not fit log %s of %lld bytes", record.size(),
                 log.path.c_str(), static_cast<long long>(log.max_size));
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A damaged log is moved aside once, and the record goes to a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LockedLog file;
        if (file.open(log, O_RDWR | O_CREAT) != 0)
            return -1;
        Appender a(file.fd(), log.max_size, record);
        std::string why;
        Outcome o = a.load_header(why);
        if (o == Outcome::written)
            o = a.place(why);
        if (o == Outcome::written)
            o = a.finish();
        if (o == Outcome::written)
            return 0;
        if (o == Outcome::failed || !file.set_aside(log, why))
            return -1;
    }
    TLIB_ERR(ERR_WRITE_FAILED);
    return -1;
}

}  // namespace tavo::eventlog
