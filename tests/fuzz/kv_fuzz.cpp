// key="value" files: the getters against the grammar model on any file; the setters
// leave the lines of other keys alone, write a value that reads back, count what they
// did, and change nothing when asked for the same again; a refused set leaves the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/kv_file.h"
#include "sdk/core/kv_keys.h"
#include "sdk/core/tlib_err.h"
#include "tests/fuzz/containers.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"

namespace {

constexpr const char *kQuoted = "%s=\"%s\"\n";

using fuzz::Hash;
using fuzz::hash_of;
using fuzz::pairs_of;

void check_get(const std::string &path, const std::string &text, const std::string &key)
{
    for (int flags : {0, OP_FIND_LAST}) {
        const std::optional<std::string> want = model::value_of(text, key, flags & OP_FIND_LAST);
        const int n = TLIBFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
        if (!want) {
            FUZZ_CHECK(n == 0 && TLIBErrGet() == ERR_NOT_FOUND);
            continue;
        }
        FUZZ_CHECK(n == static_cast<int>(want->size()) + 1);
        std::unique_ptr<char[]> buf(new char[static_cast<size_t>(n)]);
        FUZZ_CHECK(TLIBFileGetKeyValue(path.c_str(), key.c_str(), buf.get(), n, flags) == n);
        FUZZ_CHECK(memcmp(buf.get(), want->data(), want->size()) == 0 && buf[want->size()] == '\0');
        FUZZ_CHECK(TLIBFileGetKeyValue(path.c_str(), key.c_str(), buf.get(), n - 1, flags) == -1);
        FUZZ_CHECK(TLIBErrGet() == ERR_BUFFER_TOO_SMALL);
    }
}

// The pairs TLIBFileGetKeys finds with "=": leading "=" skipped, key and value stripped
// as values, comment lines and lines without a key skipped. Without wanted keys the
// last line of a key wins; with them the first, and reading stops when all are found.
model::Pairs keys_of(std::string_view text, std::vector<std::string> wanted)
{
    const bool all = wanted.empty();
    model::Pairs pairs;
    for (std::string_view line : fuzz::lines_of(text)) {
        if (model::comment(line))
            continue;
        const size_t start = std::min(line.find_first_not_of('='), line.size());
        const size_t eq = line.find('=', start);
        if (eq == std::string_view::npos)
            continue;
        const std::string key(model::strip_value(line.substr(start, eq - start)));
        if (key.empty())
            continue;
        // The table holds C strings.
        const std::string k = fuzz::c_text(key);
        const std::string v = fuzz::c_text(std::string(model::strip_value(line.substr(eq + 1))));
        if (all) {
            pairs[k] = v;
            continue;
        }
        auto it = std::find(wanted.begin(), wanted.end(), k);
        if (it == wanted.end())
            continue;
        pairs[k] = v;
        wanted.erase(it);
        if (wanted.empty())
            break;
    }
    return pairs;
}

void check_get_keys(const std::string &path, const std::string &text, std::vector<std::string> wanted)
{
    // An empty string pushed first lands on a list's empty marker and reads as a hole,
    // which lookups pass over: an empty key is never wanted.
    std::erase(wanted, std::string());
    // An entry already in the table stays and counts.
    const model::Pairs before = {{"\x01" "before", "kept"}};
    Hash h = hash_of(before);
    fuzz::List list = fuzz::new_list();
    for (const std::string &w : wanted)
        FUZZ_CHECK(fuzz::on_list(list, [&](PSZLIST *l) { return TLIBSzListPush(l, w.c_str()); }) >= 0);
    const int n = fuzz::on_hash(h, [&](PSZHASH *p) {
        return TLIBFileGetKeys(path.c_str(), wanted.empty() ? nullptr : list.get(), p, "=");
    });
    model::Pairs want = keys_of(text, wanted);
    want.insert(before.begin(), before.end());
    FUZZ_CHECK(n == static_cast<int>(h->nEntry));
    FUZZ_CHECK(pairs_of(h.get()) == want);
}

std::vector<std::string> lines_not_of(std::string_view text, std::string_view key)
{
    std::vector<std::string> out;
    for (std::string_view line : fuzz::lines_of(text))
        if (!model::is_line_of(line, key))
            out.emplace_back(model::without_newline(line));
    return out;
}

void check_set_key_value(const std::string &path, const std::string &text, const std::string &key,
                         const std::string &value, bool quoted)
{
    fuzz::write_file(path, text);
    const char *format = quoted ? kQuoted : nullptr;
    const int rc = TLIBFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), format);
    const std::string after = fuzz::read_file(path);
    // A key that starts a comment can be set only where an indented line of it exists.
    bool has_line = false;
    for (std::string_view line : fuzz::lines_of(text))
        has_line = has_line || model::is_line_of(line, key);
    if (!model::writable_pair(key, value) || (model::comment(key) && !has_line)) {
        FUZZ_CHECK(rc == -1 && TLIBErrGet() == ERR_BAD_PARAMETERS && after == text);
        return;
    }
    FUZZ_CHECK(rc == 1);
    // Other lines keep their text and order (a last line may gain its newline).
    FUZZ_CHECK(lines_not_of(after, key) == lines_not_of(text, key));
    // One line of the key is left, with the value (the default format leaves it to be
    // stripped, and an empty one reads as absent).
    size_t lines_of_key = 0;
    for (std::string_view line : fuzz::lines_of(after))
        lines_of_key += model::is_line_of(line, key);
    FUZZ_CHECK(lines_of_key == 1);
    const std::optional<std::string> want =
        quoted ? std::optional<std::string>(value)
               : value.empty() ? std::nullopt : std::optional<std::string>(model::strip_value(value));
    FUZZ_CHECK(model::value_of(after, key, false) == want);
    check_get(path, after, key);
    // The same again finds the line it wrote.
    FUZZ_CHECK(TLIBFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), format) == 1);
    FUZZ_CHECK(fuzz::read_file(path) == after);
}

void check_set_keys(const std::string &path, const std::string &text, const model::Pairs &set_pairs,
                    const std::string &remove_key, bool quoted)
{
    fuzz::write_file(path, text);
    const char *format = quoted ? kQuoted : nullptr;
    Hash set = hash_of(set_pairs);
    Hash remove = remove_key.empty() ? nullptr : hash_of({{remove_key, ""}});
    const int rc = TLIBFileSetKeys(path.c_str(), set.get(), remove.get(), format);
    const std::string after = fuzz::read_file(path);
    bool writable = true;
    for (const auto &[k, v] : set_pairs)
        writable = writable && model::writable_table_pair(k, v, false);
    if (!writable) {
        FUZZ_CHECK(rc == -1 && TLIBErrGet() == ERR_BAD_PARAMETERS && after == text);
        return;
    }
    // Every key of set is replaced or appended; found keys leave the tables.
    const size_t deleted = remove ? 1 - remove->nEntry : 0;
    const size_t appended = set->nEntry;
    FUZZ_CHECK(rc == static_cast<int>(set_pairs.size() + deleted));
    FUZZ_CHECK(fuzz::lines_of(after).size() == fuzz::lines_of(text).size() - deleted + appended);
    // The same again replaces the lines it wrote, with the same text.
    Hash again = hash_of(set_pairs);
    FUZZ_CHECK(TLIBFileSetKeys(path.c_str(), again.get(), nullptr, format) == static_cast<int>(set_pairs.size()));
    FUZZ_CHECK(again->nEntry == 0);
    FUZZ_CHECK(fuzz::read_file(path) == after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string key = fuzz::c_text(in.ConsumeRandomLengthString(32));
    const std::string value = fuzz::c_text(in.ConsumeRandomLengthString(64));
    const std::string other = fuzz::c_text(in.ConsumeRandomLengthString(32));
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string path = fuzz::file_path();
    const bool quoted = choice & 1;

    fuzz::write_file(path, text);
    check_get(path, text, key);
    check_get(path, text, other);
    check_get_keys(path, text, {});
    check_get_keys(path, text, key == other ? std::vector<std::string>{key} : std::vector<std::string>{key, other});

    check_set_key_value(path, text, key, value, quoted);
    // No empty key: it would match the lines whose key starts with a zero byte (tables
    // hold C strings), while the writer skips it.
    model::Pairs set_pairs;
    if (!key.empty())
        set_pairs.emplace(key, value);
    if (choice & 2 && !other.empty())
        set_pairs.emplace(other, value);
    check_set_keys(path, text, set_pairs, choice & 4 ? other : std::string(), quoted);
    return 0;
}
