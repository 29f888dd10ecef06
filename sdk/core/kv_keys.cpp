/*
 * Reads and writes whole sets of keys of settings files held in the library's string hashes and
 * lists. TLIBFileGetKeys splits lines at a caller's separator into a hash, narrowing to the wanted
 * keys through a private copy of the list. TLIBFileSetKeys feeds each line of the file to a
 * KeySetter. The KeySetter consumes matching keys from the set and remove hashes as it meets them,
 * then appends whatever remains in set, counting every line it replaces, deletes or appends.
 */
#include "sdk/core/kv_keys.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "sdk/core/kv_line.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sz_hash.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"

using tavo::FileCloser;
using tavo::LineReader;
using ListPtr = std::unique_ptr<SZLIST, tavo::SzListFree>;

namespace {

// The key and value of a line "key<sep>value": leading separators are skipped and
// both parts are stripped like values. False for lines that hold no key.
bool split_key_line(std::string_view line, std::string_view sep, std::string &key, std::string &value)
{
    // Leading separators are skipped before the key: with sep "=", the line "==A = 1" gives key
    // "A" and value "1".
    size_t start = 0;
    while (line.substr(start, sep.size()) == sep)
        start += sep.size();
    size_t at = line.find(sep, start);
    if (at == std::string_view::npos)
        return false;
    key = tavo::strip_value(line.substr(start, at - start));
    value = tavo::strip_value(line.substr(at + sep.size()));
    return !key.empty();
}

// The rewrite of TLIBFileSetKeys: the per-line step and the appended keys.
class KeySetter {
public:
    KeySetter(PSZHASH set, PSZHASH remove, const char *format) : set_(set), remove_(remove), format_(format) {}

    bool line(std::string_view line, FILE *out)
    {
        if (step(line, out))
            return true;
        const std::string text(line);
        TLIB_LOG(LOG_ERR, "TLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", text.c_str(), format_);
        return false;
    }

    // The appended lines start on a line of their own: after a newline when the last line
    // written (not read: that one may have been replaced or deleted) lacks one.
    bool append(FILE *out)
    {
        // Keys met in the file were removed from set by step, so an empty set here means nothing
        // is left to append.
        if (set_->nEntry == 0)
            return true;
        ListPtr keys(PslTLIBSzListAlloc(1024));
        if (!keys)
            return false;
        // The enumeration may move the list to a new block, so ownership passes through a raw
        // pointer and back to keys, which then frees whichever block it ends on.
        PSZLIST list = keys.release();
        int n = TLIBSzHashEnumKey(set_, &list);
        keys.reset(list);
        if (n < 0) {
            TLIB_LOG(LOG_ERR, "TLIBSzHashEnumKey() failed!");
            return false;
        }
        // Only the first appended line may need a leading newline.
        bool newline_due = !line_ended_;
        for (uint32_t i = 0; i < keys->nItem; ++i) {
            const char *key = TLIBSzListGet(keys.get(), static_cast<int>(i));
            // Empty keys are skipped and not counted.
            if (!*key)
                continue;
            if ((newline_due && fputc('\n', out) == EOF) || !write_pair(out, key, SzTLIBSzHashGetValue(set_, key))) {
                TLIB_ERR(ERR_WRITE_FAILED);
                return false;
            }
            newline_due = false;
            ++count_;
        }
        return true;
    }

    int count() const { return count_; }

private:
    bool step(std::string_view line, FILE *out)
    {
        // Leading "=" are skipped. A line whose stripped text starts with "#" or ";", or has no
        // "=" after the key, yields no key and is copied unchanged.
        std::string_view stripped = tavo::strip_value(line);
        size_t start = stripped.find_first_not_of('=');
        size_t eq = start == std::string_view::npos ? start : stripped.find('=', start);
        std::string key;
        if (!stripped.empty() && stripped[0] != '#' && stripped[0] != ';' && eq != std::string_view::npos)
            key = tavo::strip_value(stripped.substr(start, eq - start));
        if (!key.empty()) {
            // remove wins over set for the same key. Taking the key out of its hash means only its
            // first line is deleted or replaced; later lines of that key are copied as they are.
            if (remove_ && SzTLIBSzHashRemoveKey(remove_, key.c_str())) {
                ++count_;
                return true;  // the line goes
            }
            if (const char *value = SzTLIBSzHashRemoveKey(set_, key.c_str())) {
                ++count_;
                if (write_pair(out, key.c_str(), value))
                    return true;
                TLIB_ERR(ERR_WRITE_FAILED);
                return false;
            }
        }
        if (write_text(out, line))
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    }

    bool write_pair(FILE *out, const char *key, const char *value)
    {
        return write_text(out, tavo::format_key_line(format_, key, value));
    }

    bool write_text(FILE *out, std::string_view text)
    {
        // Empty text leaves line_ended_ as it was, so an empty formatted line does not hide a
        // missing newline.
        if (!text.empty())
            line_ended_ = text.back() == '\n';
        return tavo::write_all(out, text);
    }

    PSZHASH set_;
    PSZHASH remove_;
    const char *format_;
    int count_ = 0;
    bool line_ended_ = true;  // nothing written yet
};

}  // namespace

extern "C" {

int TLIBFileGetKeys(const char *path, const SZLIST *wanted, PSZHASH *pphash, const char *separator)
{
    // *pphash must already exist: entries are added to it, and the count returned includes the
    // entries it held before the call.
    if (!path || !pphash || !*pphash || !separator || !*separator) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        ListPtr scratch(PslTLIBSzListAlloc(512));
        if (!scratch)
            return -1;
        std::unique_ptr<FILE, FileCloser> fp(fopen(path, "r"));
        if (!fp) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        // The wanted keys are merged into scratch so found keys can be struck off without touching
        // the caller's list; the release and reset follow the list if the merge moves it.
        if (wanted) {
            PSZLIST list = scratch.release();
            PSZLIST merged = PslTLIBSzListOr(&list, wanted, 0);
            scratch.reset(list);
            if (!merged) {
                TLIB_LOG(LOG_ERR, "PslTLIBSzListOr() failed!! tavoerr=[0x%04X]", TLIBErrGet());
                return -1;
            }
        }
        // With no wanted keys every pair is taken. Otherwise only the first line of each wanted
        // key counts, since the key leaves scratch once found.
        const bool all = scratch->nItem == 0;
        LineReader reader(fp.get());
        std::string_view line;
        std::string key, value;
        while (reader.next(line)) {
            if (tavo::is_comment_line(line) || !split_key_line(line, separator, key, value))
                continue;
            int at = all ? 0 : TLIBSzListFind(scratch.get(), key.c_str());
            if (at < 0)
                continue;
            if (TLIBSzHashSetValue(pphash, key.c_str(), value.c_str()) < 0)
                return -1;
            if (!all) {
                SzTLIBSzListRemove(scratch.get(), at);
                if (scratch->nItem == 0)
                    break;  // every wanted key is found
            }
        }
        if (reader.failed()) {
            TLIB_ERR(ERR_READ_FAILED);
            return -1;
        }
        return static_cast<int>((*pphash)->nEntry);
    });
}

int TLIBFileSetKeys(const char *path, PSZHASH set, PSZHASH remove, const char *format)
{
    if (!format)
        format = "%s=%s\n";
    // Keys with "=" or a newline, and values with a newline, would not read back.
    if (!path || !set || !tavo::is_key_line_format(format) || !tavo::has_writable_pairs(set, false)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        KeySetter setter(set, remove, format);
        std::unique_ptr<FILE, FileCloser> in(fopen(path, "r"));
        int rc;
        if (in) {
            rc = tavo::rewrite_file(
                path, in.get(), [&](std::string_view line, FILE *out) { return setter.line(line, out); },
                [&](FILE *out, bool) { return setter.append(out); },
                ERR_WRITE_FAILED);
        } else if (errno == ENOENT) {
            // A missing file gets only the appended lines, so the count then covers appended lines
            // alone.
            rc = tavo::create_file(path, [&](FILE *out) { return setter.append(out); });
        } else {
            // An existing file we cannot read must not be replaced by a new one.
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        return rc < 0 ? -1 : setter.count();
    });
}

}  // extern "C"
