// Trimming and the three splits against a plain model of each: trim drops the blanks
// (TAB, LF, CR, space) around the text and then one enclosing pair of double quotes,
// in every placement of its output; the splits push exactly the model's tokens after
// what the list held, growing it as needed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/str_util.h"
#include "sdk/core/sz_list.h"
#include "sdk/core/tlib_err.h"
#include "tests/fuzz/containers.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"

namespace {

using model::blank;
using model::quoted;
using model::strip_blanks;

void check_trim(const std::string &text)
{
    const std::string_view want = model::strip_value(text);

    // Into a separate buffer of exactly the input's size.
    std::string in = text;
    std::unique_ptr<char[]> out(new char[text.size() + 1]);
    FUZZ_CHECK(TLIBStrTrimSpace(in.data(), out.get()) == static_cast<int>(want.size()));
    FUZZ_CHECK(want == out.get() && in == text);
    // Blanks at either end survive only inside the quotes that were taken off.
    const std::string_view got = out.get();
    FUZZ_CHECK(got.empty() || quoted(strip_blanks(text)) || (!blank(got.front()) && !blank(got.back())));

    // In place, asked for both ways.
    for (bool null_output : {true, false}) {
        std::string place = text;
        FUZZ_CHECK(TLIBStrTrimSpace(place.data(), null_output ? nullptr : place.data()) ==
                   static_cast<int>(want.size()));
        FUZZ_CHECK(want == place.c_str());
    }

    // An output that starts before the input and overlaps it.
    std::string shifted = "....." + text;
    FUZZ_CHECK(TLIBStrTrimSpace(shifted.data() + 5, shifted.data() + 2) == static_cast<int>(want.size()));
    FUZZ_CHECK(want == shifted.c_str() + 2);

    // An output inside the input would be overwritten while it is read.
    if (!text.empty()) {
        std::string inside = text;
        FUZZ_CHECK(TLIBStrTrimSpace(inside.data(), inside.data() + 1) == -1);
        FUZZ_CHECK(TLIBErrGet() == ERR_BAD_PARAMETERS && inside == text);
    }
}

std::vector<std::string> tokens(const std::string &text, const std::string &delimiters, bool keep_empty)
{
    std::vector<std::string> out;
    std::string token;
    for (char c : text) {
        if (delimiters.find(c) == std::string::npos) {
            token += c;
            continue;
        }
        if (keep_empty || !token.empty())
            out.push_back(token);
        token.clear();
    }
    if (keep_empty || !token.empty())
        out.push_back(token);
    return out;
}

using fuzz::List;
using fuzz::on_list;

// A list that already holds one item, so that pushes must land after it.
List started_list()
{
    List list = fuzz::new_list();
    FUZZ_CHECK(on_list(list, [](PSZLIST *l) { return TLIBSzListPush(l, "first"); }) == 0);
    return list;
}

std::vector<std::string> items_after_first(const SZLIST *l)
{
    std::vector<std::string> out;
    FUZZ_CHECK(l->nItem >= 1 && strcmp(TLIBSzListGet(l, 0), "first") == 0);
    for (uint32_t i = 1; i < l->nItem; ++i)
        out.emplace_back(TLIBSzListGet(l, static_cast<int>(i)));
    return out;
}

using SplitFn = int (*)(const char *, const char *, PSZLIST *);

void check_split(SplitFn split, const std::string &text, const std::string &delimiters, bool keep_empty)
{
    const std::vector<std::string> want = tokens(text, delimiters, keep_empty);
    List list = started_list();
    const int n = on_list(list, [&](PSZLIST *l) { return split(text.c_str(), delimiters.c_str(), l); });
    FUZZ_CHECK(n == static_cast<int>(want.size()));
    FUZZ_CHECK(items_after_first(list.get()) == want);
}

void check_pair(const std::string &text)
{
    const size_t eq = text.find('=');
    const std::string key(model::strip_value(std::string_view(text).substr(0, eq)));
    List list = started_list();
    const int rc = on_list(list, [&](PSZLIST *l) { return TLIBStrSepPair(text.c_str(), l); });
    const std::vector<std::string> got = items_after_first(list.get());
    if (eq != std::string::npos && key.empty()) {
        // An empty key pushes nothing.
        FUZZ_CHECK(rc == -1 && TLIBErrGet() == ERR_BAD_PARAMETERS && got.empty());
    } else if (eq == std::string::npos) {
        // No "=": the whole text as the key, and a failure.
        FUZZ_CHECK(rc == -1 && TLIBErrGet() == ERR_BAD_PARAMETERS);
        FUZZ_CHECK(got == std::vector<std::string>{key});
    } else {
        const std::string value(model::strip_value(std::string_view(text).substr(eq + 1)));
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK((got == std::vector<std::string>{key, value}));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string delimiters = fuzz::c_text(in.ConsumeRandomLengthString(8));
    const std::string text = fuzz::c_text(in.ConsumeRemainingBytesAsString());
    check_trim(text);
    check_split(TLIBStrSep, text, delimiters, true);
    check_split(TLIBStrTok, text, delimiters, false);
    check_pair(text);
    return 0;
}
