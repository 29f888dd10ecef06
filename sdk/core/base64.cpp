/*
 * Encodes bytes into base64 held in one static buffer shared by every call, and decodes base64
 * text into the caller's buffer. The encoder maps each three-byte group to four alphabet
 * characters, padding the last group with "="; the decoder reads four-character groups through
 * sextet and reports whether all of the text was well formed.
 */
#include "sdk/core/base64.h"

#include <cstdint>
#include <cstring>

#include "sdk/core/tlib_internal.hpp"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of an alphabet character, or -1 for anything else, "=" included.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Holds 4 × 511 = 2044 characters for BASE64_MAX_INPUT bytes, plus a terminator.
char g_encoded[2048];

}  // namespace

extern "C" {

const char *SzBase64EncodeOneLine(const void *data, int max_len)
{
    if (!data) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const auto *in = static_cast<const unsigned char *>(data);
    // Groups of three run while their first byte is inside max_len and not 0.
    int end = 0;
    // Only a group's first byte is tested for 0: "abc\0ef" with max_len 6 stops at end 3, while
    // "ab\0" with max_len 3 encodes all three bytes.
    while (end < max_len && in[end] != 0)
        end += 3;
    // end can step past max_len: with max_len 5, end goes 0, 3, 6 and is cut back to 5.
    if (end > max_len)
        end = max_len;
    if (end > BASE64_MAX_INPUT) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        TLIB_LOG(LOG_ERR, "%d bytes do not fit the base64 buffer (at most %d)", end, BASE64_MAX_INPUT);
        return nullptr;
    }
    memset(g_encoded, 0, sizeof g_encoded);
    char *out = g_encoded;
    for (int i = 0; i < end; i += 3) {
        // A last group of 1 or 2 bytes gets two or one "=": 2 bytes give 3 characters and "=".
        const int n = end - i < 3 ? end - i : 3;
        uint32_t v = uint32_t{in[i]} << 16;
        if (n > 1)
            v |= uint32_t{in[i + 1]} << 8;
        if (n > 2)
            v |= in[i + 2];
        *out++ = kAlphabet[v >> 18 & 63];
        *out++ = kAlphabet[v >> 12 & 63];
        *out++ = n > 1 ? kAlphabet[v >> 6 & 63] : '=';
        *out++ = n > 2 ? kAlphabet[v & 63] : '=';
    }
    return g_encoded;
}

int TLIBBase64Decode(const char *text, int text_len, void *output, int *poutsize)
{
    if (!text || text_len < 0 || !output || !poutsize) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    auto *out = static_cast<unsigned char *>(output);
    const int room = *poutsize > 0 ? *poutsize : 0;
    int written = 0, pos = 0;
    bool stopped = false;
    // At least two characters must remain; a lone trailing character is left unread, so pos never
    // reaches text_len.
    while (!stopped && text_len - pos >= 2) {
        const int group = text_len - pos < 4 ? text_len - pos : 4;
        uint32_t bits = 0;
        int valid = 0;
        bool padding = false;
        for (int j = 0; j < group && !stopped; ++j) {
            const int at = pos + j;
            const int v = sextet(text[at]);
            if (text[at] == '=' && at >= text_len - 2) {
                padding = true;  // fill is allowed only as the last one or two characters
            } else if (v < 0 || padding) {
                stopped = true;
            }
            else {
                bits = bits << 6 | static_cast<uint32_t>(v);
                ++valid;
            }
        }
        // valid sextets carry valid - 1 whole bytes.
        bits <<= 6 * (4 - valid);
        for (int k = 0; k < valid - 1; ++k) {
            // Bytes past room are skipped; *poutsize counts only the bytes written.
            if (written < room)
                out[written++] = static_cast<unsigned char>(bits >> (16 - 8 * k));
        }
        pos += group;
    }
    *poutsize = written;
    // Also 0 when text stopped on a bad character, even though bytes before it were written.
    return !stopped && pos == text_len && text_len % 4 == 0 ? 1 : 0;
}

}  // extern "C"
