#include "sdk/core/line_edit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "sdk/core/kv_line.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.hpp"

using tavo::FileCloser;
using tavo::LineReader;

namespace {

using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A pattern prepared once and tested against many lines.
class LineMatcher {
public:
    // 0, or the error code when the pattern has no upper-case form.
    int init(std::string_view pattern, int flags) noexcept
    {
        flags_ = flags;
        if (flags & OP_FIND_NOCASE)
            return tavo::utf8_upper(pattern, pattern_);
        try {
            pattern_.assign(pattern);
        } catch (const std::bad_alloc &) {
            return ERR_OUT_OF_MEMORY;
        }
        return 0;
    }

    // 1 when the line (with its newline) matches, 0 when not, -1 with *code when the
    // line has no upper-case form.
    int test(std::string_view line, int *code) noexcept
    {
        if (tavo::is_comment_line(line))
            return 0;
        if (flags_ & OP_FIND_NOCASE) {
            if ((*code = tavo::utf8_upper(line, upper_)) != 0)
                return -1;
            line = upper_;
        }
        if (flags_ & OP_FIND_PREFIX)
            return line.starts_with(pattern_) ? 1 : 0;
        if (flags_ & OP_FIND_SUFFIX)
            return line.substr(0, line.find('\n')).ends_with(pattern_) ? 1 : 0;
        return line.find(pattern_) != std::string_view::npos ? 1 : 0;
    }

    // For the file operations: 1, 0, or -1 with the error state set. A line that is not
    // valid UTF-8 has no upper-case form and so does not match; running out of memory
    // fails the operation.
    int test_file_line(std::string_view line) noexcept
    {
        int code = 0;
        int r = test(line, &code);
        if (r >= 0 || code == ERR_UNKNOWN)
            return r > 0 ? 1 : 0;
        TLIB_ERR(code);
        return -1;
    }

private:
    int flags_ = 0;
    std::string pattern_;
    std::string upper_;  // scratch for the upper-cased line
};

bool prepare(LineMatcher &m, const char *pattern, int flags)
{
    if (int code = m.init(pattern, flags)) {
        TLIB_ERR(code);
        return false;
    }
    return true;
}

// Opens an existing regular file for reading, setting the error state on failure; a
// missing file is left to the caller (no error set) when missing_ok.
FilePtr open_existing(const char *path, bool missing_ok, bool *missing)
{
    *missing = false;
    FilePtr fp(fopen(path, "r"));
    if (!fp) {
        if (missing_ok && errno == ENOENT)
            *missing = true;
        else
            TLIB_ERR(ERR_OPEN_FAILED);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(fp.get()), &st) != 0) {
        TLIB_ERR(ERR_STAT_FAILED);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return nullptr;
    }
    return fp;
}

// Creates a missing file holding just line and its newline (empty when line is null).
int create_with_line(const char *path, const char *line)
{
    auto write = [&](FILE *out) {
        if (!line || (tavo::write_all(out, line) && fputc('\n', out) != EOF))
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    return tavo::create_file(path, write) == 0 ? 1 : -1;
}

// Finds the first (with last: the last) matching line and stores its number, counted
// from 1. 1 when found, 0 when no line matches, -1 with the error state set. The stream
// is set back to its start for the rewrite that follows: if that fails, the rewrite would
// start wherever reading stopped and drop the lines before.
int find_line(FILE *in, LineMatcher &m, bool last, size_t *number)
{
    *number = 0;
    LineReader reader(in);
    std::string_view line;
    for (size_t n = 1; reader.next(line); ++n) {
        int r = m.test_file_line(line);
        if (r < 0)
            return -1;
        if (r == 0)
            continue;
        *number = n;
        if (!last)
            break;
    }
    if (reader.failed() || fseek(in, 0, SEEK_SET) != 0) {
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    return *number ? 1 : 0;
}

bool write_line(FILE *out, const char *line)
{
    if (tavo::write_all(out, line) && fputc('\n', out) != EOF)
        return true;
    TLIB_ERR(ERR_WRITE_FAILED);
    return false;
}

bool write_text(FILE *out, std::string_view text)
{
    if (tavo::write_all(out, text))
        return true;
    TLIB_ERR(ERR_WRITE_FAILED);
    return false;
}

int as_count(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

extern "C" {

int TLIBFileLineMatch(const char *line, const char *pattern, int flags)
{
    if (!line || !pattern || flags < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    LineMatcher m;
    if (!prepare(m, pattern, flags))
        return 0;
    int code = 0;
    int r = m.test(line, &code);
    if (r < 0) {
        TLIB_ERR(code);
        return 0;
    }
    return r;
}

int TLIBFileGetLine(const char *path, const char *pattern, char *buf, int size, int flags)
{
    if (!path || !pattern || !buf || size <= 0 || flags < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool missing;
    FilePtr in = open_existing(path, false, &missing);
    LineMatcher m;
    if (!in || !prepare(m, pattern, flags))
        return -1;
    size_t result = 0;
    LineReader reader(in.get());
    std::string_view line;
    while (reader.next(line)) {
        int r = m.test_file_line(line);
        if (r < 0)
            return -1;
        if (r == 0)
            continue;
        memset(buf, 0, static_cast<size_t>(size));
        if (line.back() == '\n')
            line.remove_suffix(1);
        result = line.size() + 1;
        if (result <= static_cast<size_t>(size))
            memcpy(buf, line.data(), line.size());
        if (!(flags & OP_FIND_LAST))
            break;
    }
    if (reader.failed()) {
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    if (result > static_cast<size_t>(size)) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        TLIB_ERR(ERR_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(result);
}

int TLIBFileAddLine(const char *path, const char *pattern, const char *line, int flags)
{
    if (!path || !line || flags < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool missing;
    FilePtr in = open_existing(path, true, &missing);
    if (missing)
        return create_with_line(path, line);
    if (!in)
        return -1;

    // The number of the line the new one goes before; 0: after the last line. A tail
    // append also goes through the rewrite, so a failed write never leaves half a line.
    size_t position = 0;
    if (pattern) {
        LineMatcher m;
        if (!prepare(m, pattern, flags))
            return -1;
        size_t found;
        int r = find_line(in.get(), m, flags & OP_FIND_LAST, &found);
        if (r <= 0) {
            if (r == 0)
                TLIB_ERR(ERR_NOT_FOUND);
            return r;
        }
        position = flags & OP_ADD_AFTER ? found + 1 : found;
    } else if (!(flags & OP_ADD_TAIL)) {
        position = 1;
    }

    size_t n = 0;
    bool added = false;
    auto per_line = [&](std::string_view text, FILE *out) {
        if (++n == position) {
            if (!write_line(out, line))
                return false;
            added = true;
        }
        return write_text(out, text);
    };
    auto finish = [&](FILE *out, bool ended_with_newline) {
        if (added)
            return true;
        if (!ended_with_newline && fputc('\n', out) == EOF) {
            TLIB_ERR(ERR_WRITE_FAILED);
            return false;
        }
        return write_line(out, line);
    };
    return tavo::rewrite_file(path, in.get(), per_line, finish, ERR_READ_FAILED) == 0 ? 1 : -1;
}

int TLIBFileSetLine(const char *path, const char *pattern, const char *line, int flags)
{
    if (!path || !pattern || flags < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool missing;
    FilePtr in = open_existing(path, true, &missing);
    if (missing)
        return create_with_line(path, line);
    LineMatcher m;
    if (!in || !prepare(m, pattern, flags))
        return -1;
    size_t target;
    int r = find_line(in.get(), m, flags & OP_FIND_LAST, &target);
    if (r <= 0) {
        if (r == 0)
            TLIB_ERR(ERR_NOT_FOUND);
        return r;
    }

    size_t n = 0;
    auto per_line = [&](std::string_view text, FILE *out) {
        if (++n != target)
            return write_text(out, text);
        return !line || write_line(out, line);
    };
    auto finish = [](FILE *, bool) { return true; };
    return tavo::rewrite_file(path, in.get(), per_line, finish, ERR_READ_FAILED) == 0 ? 1 : -1;
}

int TLIBFileRemoveKey(const char *path, const char *key)
{
    if (!path || !key) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool missing;
    FilePtr in = open_existing(path, false, &missing);
    if (!in)
        return -1;

    size_t removed = 0;
    auto per_line = [&](std::string_view text, FILE *out) {
        auto kl = tavo::parse_key_line(text);
        if (kl && kl->key == key) {
            ++removed;
            return true;
        }
        return write_text(out, text);
    };
    // Nothing to remove: stop before the rename, which discards the temporary file.
    bool none = false;
    auto finish = [&](FILE *, bool) {
        none = removed == 0;
        if (none)
            TLIB_ERR(ERR_NOT_FOUND);
        return !none;
    };
    if (tavo::rewrite_file(path, in.get(), per_line, finish, ERR_WRITE_FAILED) != 0)
        return none ? 0 : -1;
    return as_count(removed);
}

int TLIBFileReplaceSubStr(const char *path, const char *old_text, const char *new_text)
{
    if (!path || !old_text || !new_text || !*old_text) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool missing;
    FilePtr in = open_existing(path, false, &missing);
    if (!in)
        return -1;

    const std::string_view from(old_text), to(new_text);
    size_t replaced = 0;
    auto per_line = [&](std::string_view text, FILE *out) {
        size_t at;
        while ((at = text.find(from)) != std::string_view::npos) {
            if (!write_text(out, text.substr(0, at)) || !write_text(out, to))
                return false;
            ++replaced;
            text.remove_prefix(at + from.size());
        }
        return write_text(out, text);
    };
    bool none = false;
    auto finish = [&](FILE *, bool) {
        none = replaced == 0;
        if (none)
            TLIB_ERR(ERR_NOT_FOUND);
        return !none;
    };
    if (tavo::rewrite_file(path, in.get(), per_line, finish, ERR_READ_FAILED) != 0)
        return none ? 0 : -1;
    return as_count(replaced);
}

}  // extern "C"
