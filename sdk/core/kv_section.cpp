/*
 * Reads, appends, replaces and drops "[name]" sections of settings files. A header is a line whose
 * text, after trailing white space is stripped, starts with '[' and ends with ']'; a section
 * matches only when the bracketed text equals the name exactly. Reading scans to the first
 * matching header and collects key lines until a line starting with '['. The writers pass per_line
 * and finish callbacks to tavo::rewrite_file; when either returns false, the temporary file is
 * discarded and the target keeps its content.
 */
#include "sdk/core/kv_section.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/kv_file.h"
#include "sdk/core/kv_line.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/sz_hash.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"

using tavo::FileCloser;
using tavo::LineReader;

namespace {

// White space after a header: space, tab, newline, vertical tab, form feed, carriage return.
std::string_view strip_trailing_space(std::string_view s)
{
    // strchr also finds the string's terminating NUL, so without the '\0' test an embedded NUL
    // byte would be stripped as if it were white space.
    while (!s.empty() && strchr(" \t\n\v\f\r", s.back()) && s.back() != '\0')
        s.remove_suffix(1);
    return s;
}

std::string_view bounded(const char *line, int length)
{
    // A length of zero or less gives an empty view; otherwise the view stops at the first NUL,
    // e.g. "[a]\0xx" with length 6 yields the 3 characters "[a]".
    return {line, length > 0 ? strnlen(line, static_cast<size_t>(length)) : 0};
}

bool is_header(std::string_view line)
{
    std::string_view s = strip_trailing_space(line);
    // "[]" counts as a header (with an empty name), while a lone "[" does not.
    return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

bool names_section(std::string_view line, std::string_view section)
{
    std::string_view s = strip_trailing_space(line);
    // For section "net" the stripped line must be exactly "[net]", five characters: "[net]  \n"
    // matches, but " [net]" and "[net ]" do not.
    return s.size() == section.size() + 2 && s.front() == '[' && s.back() == ']' &&
           s.substr(1, section.size()) == section;
}

}  // namespace

extern "C" {

int TLIBFileIsSectionLine(const char *line, int length)
{
    // A null line gives 0 without setting an error.
    return line && is_header(bounded(line, length)) ? 1 : 0;
}

int TLIBFileMatchSection(const char *line, int length, const char *section)
{
    if (!line || !section) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return names_section(bounded(line, length), section) ? 1 : 0;
}

int TLIBFileGetSection(const char *path, const char *section, PSZHASH *pphash)
{
    if (!path || !section || !pphash || !*pphash || !tavo::is_writable_section_name(section)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // One list is cleared and reused for every key line; its pointer is handed to
        // TLIBStrSepPair and taken back, so the list that call leaves behind is owned again.
        std::unique_ptr<SZLIST, tavo::SzListFree> pair(PslTLIBSzListAlloc(512));
        if (!pair)
            return -1;
        std::unique_ptr<FILE, FileCloser> fp(fopen(path, "r"));
        if (!fp) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        LineReader reader(fp.get());
        std::string_view line;
        // Without a matching header this reaches the end of the file, the next loop reads nothing,
        // and the hash's current count is returned.
        while (reader.next(line) && !names_section(line, section)) {
        }
        // front() is safe because next() only yields non-empty lines; any line starting with '['
        // ends the section, while an indented header does not.
        while (reader.next(line) && line.front() != '[') {
            if (line.find('=') == std::string_view::npos)
                continue;
            TLIBSzListClear(pair.get());
            PSZLIST list = pair.release();
            int rc = TLIBStrSepPair(std::string(line).c_str(), &list);
            pair.reset(list);
            // A line the splitter rejects is skipped rather than failing the read.
            if (rc < 0)
                continue;
            if (TLIBSzHashSetValue(pphash, TLIBSzListGet(pair.get(), 0), TLIBSzListGet(pair.get(), 1)) < 0)
                return -1;
        }
        if (reader.failed()) {
            TLIB_ERR(ERR_READ_FAILED);
            return -1;
        }
        // The count covers every entry in the hash, including those it held before the call.
        return static_cast<int>((*pphash)->nEntry);
    });
}

int ErrTLIBFileAddSection(const char *path, const char *section, const SZHASH *hash, const char *format)
{
    if (!format)
        format = "%s=%s\n";
    // Refused before the file is touched, so a bad table never leaves half a section.
    if (!path || !section || !hash || !tavo::is_section_line_format(format) ||
        !tavo::is_writable_section_name(section) || !tavo::has_writable_pairs(hash, true)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Opened for writing too: a file we may not change is refused as before.
    std::unique_ptr<FILE, FileCloser> in(fopen(path, "r+"));
    if (!in) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    // The section is appended through the atomic rewrite: a crash never leaves half of it.
    bool exists = false, any_line = false;
    auto per_line = [&](std::string_view line, FILE *out) {
        any_line = true;
        // Returning false abandons the rewrite; rc is then -1, but exists is checked first, so the
        // call returns 0.
        if (names_section(line, section)) {
            exists = true;
            return false;  // nothing to write: the rewrite is abandoned
        }
        if (tavo::write_all(out, line))
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    auto finish = [&](FILE *out, bool ended_with_newline) {
        // A newline is written first so the header begins on its own line; an empty file therefore
        // also gets a leading blank line.
        if ((!any_line || !ended_with_newline) && fputc('\n', out) == EOF) {
            TLIB_ERR(ERR_WRITE_FAILED);
            return false;
        }
        return TLIBSzHashToFile(out, section, hash, format) >= 0;
    };
    int rc = tavo::rewrite_file(path, in.get(), per_line, finish, ERR_READ_FAILED);
    if (exists)
        return 0;
    return rc == 0 ? 1 : -1;
}

int ErrTLIBFileSetSection(const char *path, const char *old_section, const char *new_section, const SZHASH *hash,
                          const char *format)
{
    if (!hash) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return TLIBFileModifySection(path, old_section, new_section, hash, TLIB_SECTION_REPLACE, format);
}

int TLIBFileModifySection(const char *path, const char *section, const char *new_section, const SZHASH *hash,
                          int operation, const char *format)
{
    if (!format)
        format = "%s=%s\n";
    // Without the replace bit, hash and format go unchecked, because matching sections are only
    // dropped.
    const bool replace = operation & TLIB_SECTION_REPLACE;
    const char *name = new_section ? new_section : section;
    if (!path || !section || !tavo::is_writable_section_name(section) ||
        (replace && (!hash || !tavo::is_section_line_format(format) || !tavo::is_writable_section_name(name) ||
                     !tavo::has_writable_pairs(hash, true)))) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> in(fopen(path, "r"));
    if (!in) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    bool inside = false, found = false;
    auto per_line = [&](std::string_view line, FILE *out) {
        if (is_header(line)) {
            // Every header resets inside, so each section of the name is handled and the next
            // header ends it; without the replace bit the old header is not written.
            inside = names_section(line, section);
            if (inside) {
                found = true;
                return !replace || TLIBSzHashToFile(out, name, hash, format) >= 0;
            }
        } else if (inside && !tavo::is_comment_line(line)) {
            return true;  // a key line of the section goes
        }
        if (tavo::write_all(out, line))
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    auto finish = [](FILE *, bool) { return true; };
    if (tavo::rewrite_file(path, in.get(), per_line, finish, ERR_READ_FAILED) < 0)
        return -1;
    if (!found) {
        TLIB_ERR(ERR_NOT_FOUND);
        // By now the rewrite has committed an unchanged copy; absence is reported as 0.
        return 0;
    }
    return 1;
}

}  // extern "C"
