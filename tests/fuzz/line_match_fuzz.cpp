// Line tests. TLIBFileLineMatch under every combination of the match flags against a
// model: comment lines never match; OP_FIND_PREFIX, else OP_FIND_SUFFIX (the line up
// to its first newline), else anywhere; OP_FIND_NOCASE compares the upper-cased texts
// (the library's own upper-casing, itself checked against ASCII) and text that is not
// UTF-8 matches nothing; the other bits change nothing. TLIBFileLineKeyMatch against
// the key-line grammar.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/kv_file.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/tlib_err.h"
#include "sdk/core/unicode.h"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"

namespace {

constexpr int kTests = OP_FIND_PREFIX | OP_FIND_SUFFIX | OP_FIND_NOCASE;
constexpr int kFlags[] = {OP_FIND_LAST, OP_FIND_PREFIX, OP_FIND_SUFFIX, OP_ADD_AFTER, OP_ADD_TAIL, OP_FIND_NOCASE};

bool ascii(std::string_view s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Nothing when the text is not UTF-8.
std::optional<std::string> upper(const std::string &s)
{
    const int n = TLIBUnicodeUTF8StrUpper(s.c_str(), nullptr, 0);
    if (n < 0)
        return std::nullopt;
    std::string out(static_cast<size_t>(n) + 1, '\0');
    FUZZ_CHECK(TLIBUnicodeUTF8StrUpper(s.c_str(), out.data(), n + 1) == n);
    out.pop_back();
    if (ascii(s)) {
        std::string plain = s;
        for (char &c : plain)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        FUZZ_CHECK(out == plain);
    }
    return out;
}

// A line and a pattern with their upper-cased forms (none when not UTF-8).
struct Texts {
    std::string line, pattern;
    std::optional<std::string> upper_line = upper(line), upper_pattern = upper(pattern);
};

bool expected(const Texts &t, int flags)
{
    if (model::comment(t.line))
        return false;
    const bool nocase = flags & OP_FIND_NOCASE;
    if (nocase && (!t.upper_line || !t.upper_pattern))
        return false;
    const std::string_view text = nocase ? *t.upper_line : t.line;
    const std::string_view pattern = nocase ? *t.upper_pattern : t.pattern;
    if (flags & OP_FIND_PREFIX)
        return text.starts_with(pattern);
    if (flags & OP_FIND_SUFFIX)
        return text.substr(0, text.find('\n')).ends_with(pattern);
    return text.find(pattern) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string pattern = fuzz::c_text(in.ConsumeRandomLengthString(32));
    const std::string key = fuzz::c_text(in.ConsumeRandomLengthString(32));
    const int raw_flags = static_cast<int>(in.ConsumeIntegral<uint32_t>());  // the bits as given
    const Texts t{fuzz::c_text(in.ConsumeRemainingBytesAsString()), pattern};
    const char *line = t.line.c_str();

    for (int combination = 0; combination < 1 << std::size(kFlags); ++combination) {
        int flags = 0;
        for (size_t bit = 0; bit < std::size(kFlags); ++bit)
            if (combination >> bit & 1)
                flags |= kFlags[bit];
        FUZZ_CHECK(TLIBFileLineMatch(line, pattern.c_str(), flags) == (expected(t, flags & kTests) ? 1 : 0));
    }
    // Upper-casing maps each character on its own, so a match with case holds without.
    if (t.upper_line && t.upper_pattern)
        for (int flags : {0, OP_FIND_PREFIX, OP_FIND_SUFFIX})
            FUZZ_CHECK(!expected(t, flags) || expected(t, flags | OP_FIND_NOCASE));
    if (raw_flags < 0) {
        FUZZ_CHECK(TLIBFileLineMatch(line, pattern.c_str(), raw_flags) == 0);
        FUZZ_CHECK(TLIBErrGet() == ERR_BAD_PARAMETERS);
    } else {
        FUZZ_CHECK(TLIBFileLineMatch(line, pattern.c_str(), raw_flags) == (expected(t, raw_flags & kTests) ? 1 : 0));
    }

    FUZZ_CHECK(TLIBFileLineKeyMatch(line, key.c_str()) == (model::is_line_of(t.line, key) ? 1 : 0));
    const model::KeyLine kl = model::key_line(t.line);
    if (kl.is_key_line)
        FUZZ_CHECK(TLIBFileLineKeyMatch(line, std::string(kl.key).c_str()) == 1);
    return 0;
}
