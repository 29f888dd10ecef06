// The reader of the partitioning tool's first line against a plain model of its rule
// (blank- or tab-separated fields: device, decimal start, end, decimal size, hexadecimal
// type, then a blank or a tab) on any output; a line made from known fields reads back
// as those fields whenever it fits the 63 characters that are read; a refused line
// leaves the outputs as they were.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "updater/volume_check.h"

namespace {

struct Partition {
    uint32_t start;
    int64_t size;
    uint32_t type;
    bool operator==(const Partition &) const = default;
};

bool separator(char c) { return c == ' ' || c == '\t'; }

// A whole field in the base, within max; a hexadecimal field may carry C's "0x".
template <class T>
std::optional<T> number(std::string_view field, int base)
{
    if (base == 16 && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X'))
        field.remove_prefix(2);
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v, base);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() ||
        v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(v);
}

std::optional<Partition> model(std::string_view output)
{
    // One line of at most 63 characters, as far as its first zero byte.
    const size_t newline = output.find('\n');
    const size_t end = newline == output.npos ? output.size() : newline + 1;
    std::string line(output.substr(0, std::min(end, size_t{63})));
    if (line.empty())
        return std::nullopt;
    line = fuzz::c_text(line);
    std::vector<std::string_view> fields;
    size_t type_end = 0;
    for (size_t i = 0; i < line.size() && fields.size() < 5;) {
        if (separator(line[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < line.size() && !separator(line[j]))
            ++j;
        fields.push_back(std::string_view(line).substr(i, j - i));
        type_end = j;
        i = j;
    }
    if (fields.size() < 5 || type_end == line.size())
        return std::nullopt;
    const auto start = number<uint32_t>(fields[1], 10);
    const auto size = number<int64_t>(fields[3], 10);
    const auto type = number<uint32_t>(fields[4], 16);
    if (!start || !size || !type)
        return std::nullopt;
    return Partition{*start, *size, *type};
}

std::optional<Partition> read_line(const std::string &output)
{
    FILE *fp = fmemopen(const_cast<char *>(output.data()), output.size(), "r");
    if (output.empty())
        fp = fopen("/dev/null", "r");  // fmemopen refuses an empty buffer
    FUZZ_CHECK(fp != nullptr);
    constexpr uint32_t kUntouched = 0xDEADBEEF;
    uint32_t start = kUntouched, type = kUntouched;
    const int64_t size = UPDTReadPartitionLine(fp, &start, &type);
    fclose(fp);
    if (size < 0) {
        FUZZ_CHECK(size == -1 && start == kUntouched && type == kUntouched);
        return std::nullopt;
    }
    return Partition{start, size, type};
}

std::string blanks(FuzzedDataProvider &in)
{
    std::string s;
    const int n = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < n; ++i)
        s += in.ConsumeBool() ? ' ' : '\t';
    return s;
}

// The line sfdisk prints for known values, with a varying layout.
void check_round_trip(FuzzedDataProvider &in)
{
    const Partition p{in.ConsumeIntegral<uint32_t>(),
                      in.ConsumeIntegralInRange<int64_t>(0, std::numeric_limits<int64_t>::max()),
                      in.ConsumeIntegral<uint32_t>()};
    const bool zeros = in.ConsumeBool();
    char numbers[3][40];
    snprintf(numbers[0], sizeof numbers[0], zeros ? "%036" PRIu32 : "%" PRIu32, p.start);
    snprintf(numbers[1], sizeof numbers[1], "%" PRId64, p.size);
    snprintf(numbers[2], sizeof numbers[2], in.ConsumeBool() ? "%" PRIx32 : "%" PRIX32, p.type);
    std::string line = (in.ConsumeBool() ? blanks(in) : "") + "/dev/hda1" + blanks(in) +
                       numbers[0] + blanks(in) + "*" + blanks(in) + numbers[1] + blanks(in) +
                       numbers[2];
    const size_t type_end = line.size();
    line += blanks(in) + "Linux\n";
    const std::optional<Partition> got = read_line(line);
    FUZZ_CHECK(got == model(line));
    if (type_end < 63)
        FUZZ_CHECK(got && *got == p);
    else
        FUZZ_CHECK(!got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        check_round_trip(in);
        return 0;
    }
    const std::string output = in.ConsumeRemainingBytesAsString();
    FUZZ_CHECK(read_line(output) == model(output));
    return 0;
}
