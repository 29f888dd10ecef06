// Line edits on any file: TLIBFileSetLine (replace, delete), TLIBFileAddLine (before or
// after a matching line, at the top, at the tail), TLIBFileRemoveKey and
// TLIBFileReplaceSubStr leave exactly the text an in-memory model of the edit gives and
// return its count; when nothing matches, or the call is refused (an empty text to
// replace, a pattern with no upper-case form), the file is left byte for byte as it was;
// no call leaves a temporary file. TLIBFileGetLine finds the model's line.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/line_edit.h"
#include "sdk/core/tlib_err.h"
#include "sdk/core/unicode.h"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"

namespace {

constexpr int kTests = OP_FIND_PREFIX | OP_FIND_SUFFIX | OP_FIND_NOCASE;

// Upper-casing maps each character on its own, so a text with zero bytes is upper-cased
// piece by piece. Nothing when it is not UTF-8.
std::optional<std::string> upper(std::string_view s)
{
    std::string out;
    for (;;) {
        const size_t nul = s.find('\0');
        const std::string piece(s.substr(0, nul));
        const int n = TLIBUnicodeUTF8StrUpper(piece.c_str(), nullptr, 0);
        if (n < 0)
            return std::nullopt;
        std::string up(static_cast<size_t>(n) + 1, '\0');
        FUZZ_CHECK(TLIBUnicodeUTF8StrUpper(piece.c_str(), up.data(), n + 1) == n);
        up.pop_back();
        out += up;
        if (nul == std::string_view::npos)
            return out;
        out += '\0';
        s.remove_prefix(nul + 1);
    }
}

// The line test of the file operations: the line with its newline, comment lines never.
bool matches(std::string_view line, const std::string &pattern, int flags)
{
    if (model::comment(line))
        return false;
    std::string text(line), pat(pattern);
    if (flags & OP_FIND_NOCASE) {
        std::optional<std::string> ul = upper(line), up = upper(pattern);
        if (!ul || !up)
            return false;
        text = *ul;
        pat = *up;
    }
    if (flags & OP_FIND_PREFIX)
        return text.starts_with(pat);
    if (flags & OP_FIND_SUFFIX)
        return std::string_view(text).substr(0, text.find('\n')).ends_with(pat);
    return text.find(pat) != std::string::npos;
}

// The index of the first (OP_FIND_LAST: last) matching line.
std::optional<size_t> find(const std::vector<std::string_view> &lines, const std::string &pattern, int flags)
{
    std::optional<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!matches(lines[i], pattern, flags & kTests))
            continue;
        at = i;
        if (!(flags & OP_FIND_LAST))
            break;
    }
    return at;
}

std::string join(const std::vector<std::string_view> &lines, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += lines[i];
    return out;
}

// Appends a line at the end, after a newline when the text lacks its last one.
std::string append(const std::string &text, const std::string &line)
{
    return text + (text.empty() || text.back() == '\n' ? "" : "\n") + line + "\n";
}

struct Expected {
    int result;
    std::string text;  // the file afterwards
};

Expected set_line(const std::string &text, const std::string &pattern, const std::optional<std::string> &line,
                  int flags)
{
    const auto lines = fuzz::lines_of(text);
    const std::optional<size_t> at = find(lines, pattern, flags);
    if (!at)
        return {0, text};
    return {1, join(lines, 0, *at) + (line ? *line + "\n" : "") + join(lines, *at + 1, lines.size())};
}

Expected add_line(const std::string &text, const std::optional<std::string> &pattern, const std::string &line,
                  int flags)
{
    const auto lines = fuzz::lines_of(text);
    size_t position;  // the new line goes before this index
    if (!pattern) {
        position = flags & OP_ADD_TAIL ? lines.size() : 0;
    } else {
        const std::optional<size_t> at = find(lines, *pattern, flags);
        if (!at)
            return {0, text};
        position = *at + (flags & OP_ADD_AFTER ? 1 : 0);
    }
    if (position >= lines.size())
        return {1, append(text, line)};
    return {1, join(lines, 0, position) + line + "\n" + join(lines, position, lines.size())};
}

Expected remove_key(const std::string &text, const std::string &key)
{
    Expected e{0, ""};
    for (std::string_view line : fuzz::lines_of(text)) {
        if (model::is_line_of(line, key))
            ++e.result;
        else
            e.text += line;
    }
    return e.result ? e : Expected{0, text};
}

Expected replace(const std::string &text, const std::string &from, const std::string &to)
{
    Expected e{0, ""};
    for (std::string_view line : fuzz::lines_of(text)) {
        size_t at;
        while ((at = line.find(from)) != std::string_view::npos) {
            e.text.append(line.substr(0, at)).append(to);
            ++e.result;
            line.remove_prefix(at + from.size());
        }
        e.text += line;
    }
    return e.result ? e : Expected{0, text};
}

bool temporary_files_left(const std::string &path)
{
    const std::string prefix = std::filesystem::path(path).filename().string() + ".";
    for (const auto &entry : std::filesystem::directory_iterator(fuzz::dir()))
        if (entry.path().filename().string().starts_with(prefix))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int op = in.ConsumeIntegralInRange(0, 4);
    const int flags = in.ConsumeIntegral<uint16_t>();  // other bits are ignored
    const bool null_arg = in.ConsumeBool();            // no pattern, or no new line
    const std::string pattern = fuzz::c_text(in.ConsumeRandomLengthString(32));
    const std::string line = fuzz::c_text(in.ConsumeRandomLengthString(32));
    const std::string text = in.ConsumeRemainingBytesAsString();

    const std::string path = fuzz::file_path();
    fuzz::write_file(path, text);
    // A pattern that has no upper-case form cannot be compared without case: refused.
    const bool bad_pattern = (flags & OP_FIND_NOCASE) && !upper(pattern);
    const bool uses_pattern = op == 0 || (op == 1 && !null_arg) || op == 4;
    Expected want{};
    int got = 0;
    if (uses_pattern && bad_pattern) {
        want = {-1, text};
        if (op == 0)
            got = TLIBFileSetLine(path.c_str(), pattern.c_str(), line.c_str(), flags);
        else if (op == 1)
            got = TLIBFileAddLine(path.c_str(), pattern.c_str(), line.c_str(), flags);
        else
            got = TLIBFileGetLine(path.c_str(), pattern.c_str(), std::vector<char>(8).data(), 8, flags);
        FUZZ_CHECK(got == -1 && TLIBErrGet() == ERR_UNKNOWN);
    } else if (op == 0) {
        want = set_line(text, pattern, null_arg ? std::nullopt : std::optional(line), flags);
        got = TLIBFileSetLine(path.c_str(), pattern.c_str(), null_arg ? nullptr : line.c_str(), flags);
    } else if (op == 1) {
        want = add_line(text, null_arg ? std::nullopt : std::optional(pattern), line, flags);
        got = TLIBFileAddLine(path.c_str(), null_arg ? nullptr : pattern.c_str(), line.c_str(), flags);
    } else if (op == 2) {
        want = remove_key(text, pattern);
        got = TLIBFileRemoveKey(path.c_str(), pattern.c_str());
    } else if (op == 3 && pattern.empty()) {
        want = {-1, text};
        got = TLIBFileReplaceSubStr(path.c_str(), "", line.c_str());
        FUZZ_CHECK(TLIBErrGet() == ERR_BAD_PARAMETERS);
    } else if (op == 3) {
        want = replace(text, pattern, line);
        got = TLIBFileReplaceSubStr(path.c_str(), pattern.c_str(), line.c_str());
    } else {
        const auto lines = fuzz::lines_of(text);
        const std::optional<size_t> at = find(lines, pattern, flags);
        std::vector<char> buf(text.size() + 1, 'x');
        got = TLIBFileGetLine(path.c_str(), pattern.c_str(), buf.data(), static_cast<int>(buf.size()), flags);
        want = {0, text};
        if (at) {
            const std::string_view found = model::without_newline(lines[*at]);
            want.result = static_cast<int>(found.size()) + 1;
            FUZZ_CHECK(got != want.result ||
                       (std::string_view(buf.data(), found.size()) == found && buf[found.size()] == '\0'));
        }
    }
    FUZZ_CHECK(got == want.result);
    if (got == 0)
        FUZZ_CHECK(TLIBErrGet() == ERR_NOT_FOUND);
    FUZZ_CHECK(fuzz::read_file(path) == want.text);
    FUZZ_CHECK(!temporary_files_left(path));
    return 0;
}
