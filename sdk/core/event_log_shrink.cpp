// Shrinking an event log: the oldest records go, the rest is written as a fresh,
// unwrapped log that replaces the old one while its lock is held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "sdk/core/byte_order.hpp"
#include "sdk/core/event_log.h"
#include "sdk/core/event_log.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/whole_file.hpp"

namespace tavo::eventlog {

namespace {

bool read_whole(int fd, std::string &out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX)
        return false;
    out.resize(static_cast<size_t>(st.st_size));
    // Short of the whole file (the lock keeps writers out) is a failure: part of it
    // would read as a damaged log and be set aside.
    return read_upto(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
}

}  // namespace

int shrink_log(const ClassConfig &log, int64_t n)
{
    LockedLog file;
    if (file.open(log, O_RDONLY) != 0)
        return -1;
    std::string bytes;
    if (!read_whole(file.fd(), bytes)) {
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    Ring ring;
    std::string why;
    if (!read_ring(bytes, UINT32_MAX, ring, why))
        return file.set_aside(log, why) ? 0 : -1;

    // Every record that is left is copied, whatever its length.
    size_t first = 0;
    for (int64_t dropped = 0; dropped < n && first < ring.records.size(); ++first)
        dropped += get_be16(reinterpret_cast<const unsigned char *>(bytes.data()) + ring.records[first].first);
    std::string content(kHeaderSize, '\0');
    for (size_t i = first; i < ring.records.size(); ++i) {
        const uint32_t at = ring.records[i].first;
        content.append(bytes, at, get_be16(reinterpret_cast<const unsigned char *>(bytes.data()) + at));
    }
    auto *h = reinterpret_cast<unsigned char *>(content.data());
    memcpy(h, kMagic.data(), kMagic.size());
    put_be32(h + 8, kHeaderSize);
    put_be32(h + 12, static_cast<uint32_t>(content.size()));

    // The rewrite takes the mode of the file it replaces: every log is private.
    struct stat st;
    if (fstat(file.fd(), &st) != 0 || ((st.st_mode & 07777) != 0600 && fchmod(file.fd(), 0600) != 0)) {
        TLIB_LOG(LOG_ERR, "event log %s: making it private failed: %m", log.path.c_str());
        TLIB_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    auto produce = [&](int out) {
        if (tavo::write_all(out, content))
            return true;
        TLIB_LOG(LOG_ERR, "event log %s: writing the shrunk log failed: %m", log.path.c_str());
        TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
        return false;
    };
    return replace_whole_file(log.file.c_str(), file.fd(), produce);
}

int change_size(const ClassConfig &log, int64_t max)
{
    struct stat st;
    if (stat(log.file.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            syslog(LOG_ERR, "TAVOLogChangeSize : logfile %s not existed", log.path.c_str());
            return 0;
        }
        TLIB_ERR(ERR_STAT_FAILED);
        return -1;
    }
    return st.st_size > max ? shrink_log(log, st.st_size - max) : 0;
}

}  // namespace tavo::eventlog

extern "C" int TAVOLogChangeSize(int max, int logclass)
{
    if (max < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    tavo::eventlog::ClassConfig log;
    try {
        if (tavo::eventlog::class_file(logclass, log) != 0)
            return 0;  // a class without a log
        return tavo::eventlog::change_size(log, max);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}
