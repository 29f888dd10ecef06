// The watcher's reader of the progress record against a plain model of the record
// ("phase letter, ':', decimal value, ':'" in the first 63 bytes) on any file; and the
// writer's record, put over any earlier file, read back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/sys_path.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tools/progress_record.hpp"
#include "updater/report.h"

namespace {

using progress::Progress;

constexpr int kLimit = 1000;  // the reader takes values within this of 0

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The record at the start of what the reader sees: at most 63 bytes, up to a zero byte.
// The value is a decimal number as C reads one: blanks, a sign, then digits.
std::optional<Progress> model(std::string_view file)
{
    const std::string text = fuzz::c_text(std::string(file.substr(0, 63)));
    if (text.size() < 2 || std::string_view("APCR").find(text[0]) == std::string_view::npos ||
        text[1] != ':')
        return std::nullopt;
    const size_t colon = text.find(':', 2);
    if (colon == std::string::npos)
        return std::nullopt;
    std::string_view num = std::string_view(text).substr(2, colon - 2);
    while (!num.empty() && c_space(num.front()))
        num.remove_prefix(1);
    bool negative = false;
    if (!num.empty() && (num.front() == '-' || num.front() == '+')) {
        negative = num.front() == '-';
        num.remove_prefix(1);
    }
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (num.empty() || ec != std::errc() || end != num.data() + num.size() || v > kLimit)
        return std::nullopt;
    return Progress{text[0], negative ? -static_cast<int>(v) : static_cast<int>(v)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Any letter a caller may pass (a zero byte would end the record before it starts).
    const char phase = in.ConsumeBool() ? "APCR"[in.ConsumeIntegralInRange(0, 3)]
                                        : static_cast<char>(in.ConsumeIntegralInRange(1, 255));
    const int value =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(-30, 130) : in.ConsumeIntegral<int>();
    const std::string earlier = in.ConsumeRemainingBytesAsString();
    const std::string path = tavo::sys_path(UPDT_PROGRESS_FILE);
    std::filesystem::create_directories(tavo::sys_path("/tmp"));

    fuzz::write_file(path, earlier);
    FUZZ_CHECK(progress::read(path) == model(earlier));

    // The record goes over the start of the file and leaves the rest.
    FUZZ_CHECK(UPDTProgressSet(phase, value) == 0);
    const std::string record = std::string(1, phase) + ":" + std::to_string(value) + ":      ";
    const std::string after = fuzz::read_file(path);
    const std::string tail = earlier.size() > record.size() ? earlier.substr(record.size()) : "";
    FUZZ_CHECK(after == record + tail);
    const std::optional<Progress> got = progress::read(path);
    FUZZ_CHECK(got == model(after));
    if (std::string_view("APCR").find(phase) != std::string_view::npos &&
        value >= -kLimit && value <= kLimit)
        FUZZ_CHECK((got == Progress{phase, value}));
    return 0;
}
