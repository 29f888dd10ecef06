/*
 * Reads and rewrites single keys of key=value settings files using the line parsing of kv_line.
 * search_key_value scans the lines, and TLIBFileGetKeyValue and TLIBFileCheckKeyValue build on it.
 * TLIBFileSetKeyValue either creates a missing file holding one line or streams the existing file
 * through rewrite_file: it replaces the first line of the key, drops later lines of that key and
 * appends a line when none matched. TAVOINFOSetKeyValue wraps the setter in the info file's named
 * lock, and failures set the library error state.
 */
#include "sdk/core/kv_file.h"

#include <strings.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/file_lock.hpp"
#include "sdk/core/kv_file.hpp"
#include "sdk/core/kv_line.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

using tavo::FileCloser;
using tavo::LineReader;

namespace tavo {

int search_key_value(const char *path, const char *key, bool last,
                     const std::function<void(std::string_view value)> &seen)
{
    std::unique_ptr<FILE, FileCloser> fp(fopen(path, "r"));
    if (!fp) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    int result = 0;
    LineReader reader(fp.get());
    std::string_view line;
    // Each matching line with a value is handed to seen, so with last a caller sees every earlier
    // value before the final one; lines A=1 then A=22 give seen("1"), seen("22") and a result of
    // 3.
    while (reader.next(line)) {
        auto kl = parse_key_line(line);
        if (!kl || kl->key != key)
            continue;
        if (!kl->has_value()) {
            // First match: a valueless line ends the search. Last match: the last line wins,
            // so a valueless last line leaves the key absent.
            if (!last)
                break;
            result = 0;
            continue;
        }
        const std::string_view value = strip_value(kl->value_part);
        result = static_cast<int>(value.size()) + 1;
        seen(value);
        if (!last)
            break;
    }
    // A read error discards any match found so far, even one already handed to seen.
    if (reader.failed()) {
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    return result;
}

}  // namespace tavo

extern "C" {

int TLIBFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags)
{
    if (!path || !key || flags < 0 || size < 0 || (!buf && size != 0)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The copy happens only when the value and its terminator fit. With OP_FIND_LAST a later value
    // overwrites an earlier one, and a value that does not fit leaves the previous copy in buf.
    const int result = tavo::search_key_value(path, key, flags & OP_FIND_LAST, [&](std::string_view value) {
        if (buf && value.size() < static_cast<size_t>(size)) {
            memcpy(buf, value.data(), value.size());
            buf[value.size()] = '\0';
        }
    });
    if (result < 0)
        return -1;
    // result exceeds size exactly when the final value was not copied: value "abc" gives result 4,
    // so size 4 returns 4 and size 3 fails. A null buf with size 0 only asks for the length.
    if (buf && result > size) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // Absence is not a failure: the error state is set but 0 is returned, so callers can tell it
    // apart from -1.
    if (result == 0) {
        TLIB_ERR(ERR_NOT_FOUND);
        return 0;
    }
    return result;
}

int TLIBFileCheckKeyValue(const char *path, const char *key, const char *expected, int when_absent)
{
    if (!path || !key || !expected)
        return 0;
    // A value of 512 characters or more fails with ERR_BUFFER_TOO_SMALL, and that is logged and
    // reported as 0, the same as a mismatch.
    char value[512] = {};
    int rc = TLIBFileGetKeyValue(path, key, value, sizeof value, 0);
    if (rc < 0) {
        TLIB_LOG(LOG_ERR, "TLIBFileGetKeyValue(%s) failed, tavoerr=0x%04X", key, TLIBErrGet());
        return 0;
    }
    if (rc == 0)
        return when_absent;
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}

int TLIBFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    if (!path || !key || !value) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!format)
        format = "%s=%s\n";
    if (!tavo::is_key_line_format(format) || !tavo::fits_one_key_line(key, value)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A key that starts with '#' or ';' can name an indented line, but a line written for
    // it at the start would be a comment: such a key is set only where its line exists.
    const bool appendable = !tavo::is_comment_line(key);
    std::unique_ptr<FILE, FileCloser> in(fopen(path, "r"));
    if (!in) {
        // Only a missing file is created: an existing one we cannot read must not be emptied.
        if (errno != ENOENT) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        if (!appendable) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        auto write = [&](FILE *out) {
            if (tavo::write_all(out, tavo::format_key_line(format, key, value)))
                return true;
            TLIB_ERR(ERR_WRITE_FAILED);
            return false;
        };
        return tavo::create_file(path, write) == 0 ? 1 : -1;
    }

    // Only the first line of the key is rewritten, and it keeps its raw key text with any blanks
    // around it; with the default format, line "  NAME = x" set to y becomes "  NAME =y".
    bool replaced = false;
    auto per_line = [&](std::string_view line, FILE *out) {
        auto kl = tavo::parse_key_line(line);
        if (kl && kl->key == key) {
            if (replaced)
                return true;  // later lines of the key go
            replaced = true;
            if (tavo::write_all(out, tavo::format_key_line(format, std::string(kl->key_raw), value)))
                return true;
        } else if (tavo::write_all(out, line)) {
            return true;
        }
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    // Runs after the last line and uses ended_with_newline so the appended line starts on a line
    // of its own instead of joining the file's last line.
    auto finish = [&](FILE *out, bool ended_with_newline) {
        if (replaced)
            return true;
        if (!appendable) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return false;
        }
        if ((ended_with_newline || fputc('\n', out) != EOF) &&
            tavo::write_all(out, tavo::format_key_line(format, key, value)))
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    return tavo::rewrite_file(path, in.get(), per_line, finish, ERR_WRITE_FAILED) == 0 ? 1 : -1;
}

int TAVOINFOSetKeyValue(const char *key, const char *value)
{
    if (!key || !value) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The lock is tried without blocking (LOCK_NB); when it is not held, nothing is written and -1
    // is returned.
    tavo::ScopedFileLock lock(TLIB_LOCK_TAVOINFO | LOCK_EX | LOCK_NB, 5);
    if (!lock.held())
        return -1;
    int set;
    // Building the system path allocates, and an allocation failure must not cross the C boundary
    // as an exception.
    try {
        set = TLIBFileSetKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), key, value,
                                  "%s=\"%s\"\n");
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        set = -1;
    }
    // Released explicitly so a failed unlock also turns into -1; the setter's 1 on success becomes
    // 0 here.
    const int released = lock.release();
    return set < 0 || released < 0 ? -1 : 0;
}

int TLIBFileLineKeyMatch(const char *line, const char *key)
{
    if (!line || !key) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    // Comment lines never match. The key is compared after the blanks around it are stripped, and
    // a line without "=" matches by its whole text.
    auto kl = tavo::parse_key_line(line);
    return kl && kl->key == key ? 1 : 0;
}

}  // extern "C"
