// Colon escaping: decoding an encoded text gives it back, both sides keep to the exact
// output size they promise, and the decoder never writes past its output on any text.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/core/str_util.h"
#include "sdk/core/tlib_err.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// A heap block of exactly n bytes, so that a write past it is caught.
std::unique_ptr<char[]> block(size_t n) { return std::unique_ptr<char[]>(new char[n]); }

void round_trip(const std::string &text)
{
    const size_t escapes = std::count(text.begin(), text.end(), ':') + std::count(text.begin(), text.end(), ';');
    const size_t len = text.size() + escapes;
    auto enc = block(len + 1);
    FUZZ_CHECK(TLIBStrEncodeColon(text.c_str(), enc.get(), static_cast<int>(len + 1)) == static_cast<int>(len));
    FUZZ_CHECK(strlen(enc.get()) == len);
    FUZZ_CHECK(strchr(enc.get(), ':') == nullptr);

    // One byte short of the terminator is refused before anything is written.
    auto short_out = block(len);
    FUZZ_CHECK(TLIBStrEncodeColon(text.c_str(), short_out.get(), static_cast<int>(len)) == -1);
    FUZZ_CHECK(TLIBErrGet() == ERR_BUFFER_TOO_SMALL);

    auto dec = block(len + 1);
    FUZZ_CHECK(TLIBStrDecodeColon(enc.get(), dec.get(), static_cast<int>(len + 1)) == static_cast<int>(text.size()));
    FUZZ_CHECK(text == dec.get());
}

void decode_any(const std::string &text)
{
    // The decoder asks for the input's length and the terminator; its output is never longer.
    auto out = block(text.size() + 1);
    const int n = TLIBStrDecodeColon(text.c_str(), out.get(), static_cast<int>(text.size() + 1));
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= text.size() && strlen(out.get()) == static_cast<size_t>(n));
    // Without a bare ":" (which decodes to itself) the decoded text encodes to the part
    // of the input it came from.
    if (text.find(':') == std::string::npos) {
        auto enc = block(2 * static_cast<size_t>(n) + 1);
        const int m = TLIBStrEncodeColon(out.get(), enc.get(), 2 * n + 1);
        FUZZ_CHECK(m >= n && text.compare(0, static_cast<size_t>(m), enc.get()) == 0);
    }
    // An output shorter than the input is refused.
    if (!text.empty()) {
        auto small = block(text.size() - 1);
        FUZZ_CHECK(TLIBStrDecodeColon(text.c_str(), small.get(), static_cast<int>(text.size() - 1)) == -1);
        FUZZ_CHECK(TLIBErrGet() == ERR_BUFFER_TOO_SMALL);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = fuzz::c_text(std::string(reinterpret_cast<const char *>(data), size));
    round_trip(text);
    decode_any(text);
    return 0;
}
