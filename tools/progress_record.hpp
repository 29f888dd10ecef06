// The updater's progress record as the watcher reads it: "P:value:" at the start of the
// file, with whatever a longer earlier record left behind it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace progress {

struct Progress {
    char phase;
    int value;
    bool operator==(const Progress &) const = default;
};

// Takes the record up to its second ':', as the writer leaves the tail of a longer
// earlier record behind it.
inline std::optional<Progress> parse(const char *text)
{
    if (text[0] == '\0' || !strchr("APCR", text[0]) || text[1] != ':')
        return std::nullopt;
    char *end = nullptr;
    const long v = strtol(text + 2, &end, 10);
    if (end == text + 2 || *end != ':' || v < -1000 || v > 1000)
        return std::nullopt;
    return Progress{text[0], static_cast<int>(v)};
}

// Reads the record under a shared lock, so a writer (who takes the lock exclusively)
// is never seen halfway; a record that still does not parse is skipped.
inline std::optional<Progress> read(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[64] = {};
    ssize_t n = -1;
    if (flock(fd, LOCK_SH) == 0) {
        n = ::read(fd, buf, sizeof buf - 1);
        flock(fd, LOCK_UN);
    }
    close(fd);
    return n > 0 ? parse(buf) : std::nullopt;
}

}  // namespace progress
