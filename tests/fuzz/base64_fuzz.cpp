// Base64: what the encoder writes decodes back to the bytes it covered, and the decoder
// stays inside its output on any text, a smaller output receiving a prefix.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/base64.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The bytes the encoder covers: groups of three while the group's first byte lies
// within max_len and is not 0.
size_t covered(const std::string &data)
{
    size_t end = 0;
    while (end < data.size() && data[end] != 0)
        end += 3;
    return end < data.size() ? end : data.size();
}

void round_trip(const std::string &data)
{
    const char *text = SzBase64EncodeOneLine(data.data(), static_cast<int>(data.size()));
    FUZZ_CHECK(text != nullptr);
    const std::string encoded = text;  // the buffer is static
    const size_t n = covered(data);
    FUZZ_CHECK(encoded.size() == (n + 2) / 3 * 4);

    std::vector<unsigned char> out(n + 1);
    int out_size = static_cast<int>(out.size());
    FUZZ_CHECK(TLIBBase64Decode(encoded.data(), static_cast<int>(encoded.size()), out.data(), &out_size) == 1);
    FUZZ_CHECK(static_cast<size_t>(out_size) == n);
    FUZZ_CHECK(memcmp(out.data(), data.data(), n) == 0);
}

void decode_any(const std::string &text)
{
    const int len = static_cast<int>(text.size());
    // Exactly as many bytes as the decoder may write, three for every four characters, so
    // that a write past them is caught.
    const size_t most = (text.size() + 3) / 4 * 3;
    std::unique_ptr<unsigned char[]> full(new unsigned char[most]);
    int full_size = static_cast<int>(most);
    const int ok = TLIBBase64Decode(text.data(), len, full.get(), &full_size);
    FUZZ_CHECK(full_size >= 0 && static_cast<size_t>(full_size) <= most);
    if (ok) {
        FUZZ_CHECK(text.size() % 4 == 0);
        const size_t fills = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
        FUZZ_CHECK(static_cast<size_t>(full_size) == text.size() / 4 * 3 - fills);
        // Fill only at the very end.
        const size_t fill = text.find('=');
        FUZZ_CHECK(fill == std::string::npos || fill + 2 >= text.size());
    }
    // A smaller output gets the first bytes and nothing past its end.
    const int room = full_size / 2;
    std::unique_ptr<unsigned char[]> part(new unsigned char[static_cast<size_t>(room)]);
    int part_size = room;
    FUZZ_CHECK(TLIBBase64Decode(text.data(), len, part.get(), &part_size) == ok);
    FUZZ_CHECK(part_size == room);
    FUZZ_CHECK(std::equal(part.get(), part.get() + room, full.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    decode_any(input);
    round_trip(input.substr(0, BASE64_MAX_INPUT));
    return 0;
}
