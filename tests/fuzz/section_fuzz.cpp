// Sections. The header tests and TLIBFileGetSection against the grammar model on any
// file; ErrTLIBFileSetSection reports whether the section was there (leaving the file as
// it was when not), renames every section of the old name, replaces its key lines by
// pairs that read back under the new name, and leaves every other section as it was; a
// refused call leaves the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "sdk/core/kv_file.h"
#include "sdk/core/kv_section.h"
#include "sdk/core/tlib_err.h"
#include "tests/fuzz/containers.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"

namespace {

constexpr const char *kQuoted = "%s=\"%s\"\n";

bool writable_name(const std::string &name) { return name.find_first_of("]\n") == std::string::npos; }

void check_header_tests(std::string_view text, const std::string &section, int length_delta)
{
    for (std::string_view raw : fuzz::lines_of(text)) {
        const std::string line = fuzz::c_text(std::string(raw));
        // The length may cut the line short or reach past its end (to its terminator).
        const int length = static_cast<int>(line.size()) + length_delta;
        const std::string_view seen = std::string_view(line).substr(0, length > 0 ? static_cast<size_t>(length) : 0);
        const int header = TLIBFileIsSectionLine(line.c_str(), length);
        const int names = TLIBFileMatchSection(line.c_str(), length, section.c_str());
        FUZZ_CHECK(header == (model::is_header(seen) ? 1 : 0));
        FUZZ_CHECK(names == (model::names_section(seen, section) ? 1 : 0));
    }
    const std::string made = "[" + section + "] \t\r\n";
    FUZZ_CHECK(TLIBFileMatchSection(made.c_str(), static_cast<int>(made.size()), section.c_str()) == 1);
    FUZZ_CHECK(TLIBFileIsSectionLine(made.c_str(), static_cast<int>(made.size())) == 1);
}

// TLIBFileGetSection on the file, held against the model of its text.
void check_get(const std::string &path, std::string_view text, const std::string &section)
{
    fuzz::Hash h = fuzz::hash_of({});
    const int n = fuzz::on_hash(h, [&](PSZHASH *p) { return TLIBFileGetSection(path.c_str(), section.c_str(), p); });
    if (!writable_name(section)) {
        FUZZ_CHECK(n == -1 && TLIBErrGet() == ERR_BAD_PARAMETERS);
        return;
    }
    FUZZ_CHECK(n == static_cast<int>(h->nEntry));
    FUZZ_CHECK(fuzz::pairs_of(h.get()) == model::section_pairs(text, section));
}

bool names_before(std::string_view text, const std::string &name, const std::string &section)
{
    for (std::string_view line : fuzz::lines_of(text)) {
        if (model::names_section(line, section))
            return false;
        if (model::names_section(line, name))
            return true;
    }
    return false;
}

void check_set(const std::string &path, const std::string &text, const std::string &section, const std::string *rename,
               const model::Pairs &pairs, bool quoted, const std::string &other)
{
    const std::string &name = rename ? *rename : section;
    fuzz::Hash h = fuzz::hash_of(pairs);
    const int rc = ErrTLIBFileSetSection(path.c_str(), section.c_str(), rename ? rename->c_str() : nullptr, h.get(),
                                         quoted ? kQuoted : nullptr);
    const std::string after = fuzz::read_file(path);
    bool valid = writable_name(section) && writable_name(name);
    for (const auto &[k, v] : pairs)
        valid = valid && model::writable_table_pair(k, v, true);
    if (!valid) {
        FUZZ_CHECK(rc == -1 && TLIBErrGet() == ERR_BAD_PARAMETERS && after == text);
        return;
    }
    bool found = false;
    for (std::string_view line : fuzz::lines_of(text))
        found = found || model::names_section(line, section);
    if (!found) {
        FUZZ_CHECK(rc == 0 && TLIBErrGet() == ERR_NOT_FOUND && after == text);
        return;
    }
    FUZZ_CHECK(rc == 1);
    check_get(path, after, name);
    // Every section of the old name is renamed.
    if (name != section)
        for (std::string_view line : fuzz::lines_of(after))
            FUZZ_CHECK(!model::names_section(line, section));
    if (other != section && other != name && writable_name(other)) {
        FUZZ_CHECK(model::section_pairs(after, other) == model::section_pairs(text, other));
        check_get(path, after, other);
    }
    // The first section of the new name is the one written, unless one came before it.
    if (names_before(text, name, section))
        return;
    const model::Pairs got = model::section_pairs(after, name);
    for (const auto &[k, v] : pairs) {
        if (k.empty())
            continue;  // written as "=value", a line readers skip
        auto it = got.find(k);
        FUZZ_CHECK(it != got.end());
        FUZZ_CHECK(it->second == (quoted ? v : std::string(model::strip_value(v))));
    }
    // The old key lines are gone; only its comment lines stay (with their "=", readers
    // take them for pairs whose key starts with "#" or ";").
    for (const auto &[k, v] : got)
        FUZZ_CHECK(pairs.count(k) || model::comment(k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string section = fuzz::c_text(in.ConsumeRandomLengthString(16));
    const std::string rename = fuzz::c_text(in.ConsumeRandomLengthString(16));
    const std::string other = fuzz::c_text(in.ConsumeRandomLengthString(16));
    model::Pairs pairs;
    for (int i = 0; i < 2; ++i) {
        std::string k = fuzz::c_text(in.ConsumeRandomLengthString(16));
        pairs[k] = fuzz::c_text(in.ConsumeRandomLengthString(32));
    }
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string path = fuzz::file_path();

    check_header_tests(text, section, choice % 5 - 2);
    fuzz::write_file(path, text);
    check_get(path, text, section);
    check_get(path, text, other);
    check_set(path, text, section, choice & 0x10 ? &rename : nullptr, pairs, choice & 0x20, other);
    return 0;
}
