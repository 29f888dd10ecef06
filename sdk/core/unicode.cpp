#include "sdk/core/unicode.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.hpp"

namespace {

// Upper-casing and collation use the root locale.
constexpr char kLocale[] = "";

// A UTF-8 text of n bytes is at most n UTF-16 units; upper-casing turns one unit into at
// most three, and a unit takes at most three bytes of UTF-8: 9n must fit ICU's int32_t.
constexpr size_t kMaxTextBytes = INT32_MAX / 9;

// A malloc'd UTF-16 scratch buffer, as the UTF-16 upper-casing grows it with realloc.
struct UBuf {
    UChar *p = nullptr;
    int32_t cap = 0;
    UBuf() = default;
    UBuf(const UBuf &) = delete;
    UBuf &operator=(const UBuf &) = delete;
    ~UBuf() { free(p); }
};

// Upper-cases src (len units, or -1 when zero-terminated) into *buf of *cap units,
// growing it once to the exact size ICU reports, so the result is always terminated.
// Returns the result's units, or -1 with *code set; *buf stays valid either way.
int32_t upper_into(const UChar *src, int32_t len, UChar **buf, int32_t *cap, int *code)
{
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = u_strToUpper(*buf, *cap, src, len, kLocale, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR || (U_SUCCESS(st) && n >= *cap)) {
        if (n == INT32_MAX) {
            *code = ERR_UNKNOWN;
            return -1;
        }
        auto *grown = static_cast<UChar *>(realloc(*buf, (static_cast<size_t>(n) + 1) * sizeof(UChar)));
        if (!grown) {
            *code = ERR_OUT_OF_MEMORY;
            return -1;
        }
        *buf = grown;
        *cap = n + 1;
        st = U_ZERO_ERROR;
        n = u_strToUpper(*buf, *cap, src, len, kLocale, &st);
    }
    if (U_FAILURE(st)) {
        *code = ERR_UNKNOWN;
        return -1;
    }
    return n;
}

// The upper-cased UTF-16 form of a UTF-8 text into out; 0 or an error code.
int utf8_upper16(std::string_view in, UBuf &out, int32_t &len)
{
    std::u16string units;
    if (int code = tavo::utf8_to_utf16(in, units))
        return code;
    out.cap = static_cast<int32_t>(2 * units.size() + 1);
    out.p = static_cast<UChar *>(malloc(static_cast<size_t>(out.cap) * sizeof(UChar)));
    if (!out.p)
        return ERR_OUT_OF_MEMORY;
    int code = 0;
    len = upper_into(units.data(), static_cast<int32_t>(units.size()), &out.p, &out.cap, &code);
    return code;
}

UCollator *root_collator()
{
    static UCollator *collator = nullptr;
    if (!collator) {
        UErrorCode st = U_ZERO_ERROR;
        UCollator *c = ucol_open(kLocale, &st);
        if (U_FAILURE(st)) {
            if (c)
                ucol_close(c);
            return nullptr;
        }
        collator = c;
    }
    return collator;
}

}  // namespace

namespace tavo {

int utf8_to_utf16(std::string_view in, std::u16string &out)
{
    if (in.size() > kMaxTextBytes)
        return ERR_BAD_PARAMETERS;
    try {
        out.resize(in.size());  // never more units than bytes
    } catch (const std::bad_alloc &) {
        return ERR_OUT_OF_MEMORY;
    }
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &n, in.data(),
                  static_cast<int32_t>(in.size()), &st);
    if (U_FAILURE(st))
        return ERR_UNKNOWN;
    out.resize(static_cast<size_t>(n));
    return 0;
}

int utf8_upper(std::string_view in, std::string &out)
{
    UBuf upper;
    int32_t units = 0;
    if (int code = utf8_upper16(in, upper, units))
        return code;
    UErrorCode st = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(nullptr, 0, &bytes, upper.p, units, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st))
        return ERR_UNKNOWN;
    try {
        out.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc &) {
        return ERR_OUT_OF_MEMORY;
    }
    st = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes, &bytes, upper.p, units, &st);
    return U_FAILURE(st) ? ERR_UNKNOWN : 0;
}

}  // namespace tavo

extern "C" {

int TLIBUnicodeUTF8StrUpper(const char *src, char *dst, int size)
{
    if (!src || size < 0 || (!dst && size > 0)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string upper;
    if (int code = tavo::utf8_upper(src, upper)) {
        TLIB_ERR(code);
        return -1;
    }
    if (size > 0) {
        if (upper.size() < static_cast<size_t>(size))
            memcpy(dst, upper.c_str(), upper.size() + 1);
        else
            dst[0] = '\0';
    }
    return static_cast<int>(upper.size());
}

int TLIBUnicodeUTF16StrUpper(const UChar *src, UChar **buf, int capacity)
{
    if (!src || !buf || capacity <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int32_t cap = capacity;
    int code = 0;
    int32_t n = upper_into(src, -1, buf, &cap, &code);
    if (n < 0) {
        TLIB_ERR(code);
        return -1;
    }
    return n;
}

int TLIBUnicodeUTF8StrCaseCmp(const char *a, const char *b)
{
    if (!a || !b) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -2;
    }
    UBuf ua, ub;
    int32_t na = 0, nb = 0;
    int code = utf8_upper16(a, ua, na);
    if (!code)
        code = utf8_upper16(b, ub, nb);
    if (code) {
        TLIB_ERR(code);
        return -2;
    }
    UCollator *collator = root_collator();
    if (!collator) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -2;
    }
    switch (ucol_strcoll(collator, ua.p, na, ub.p, nb)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}

int TLIBUnicodeUTF8StrCountChar(const char *text)
{
    if (!text) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::u16string units;
    if (int code = tavo::utf8_to_utf16(text, units)) {
        TLIB_ERR(code);
        return -1;
    }
    return u_countChar32(units.data(), static_cast<int32_t>(units.size()));
}

}  // extern "C"
