// The "codepage" setting and conversion of UTF-8 into legacy code pages.
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/unicode.h"

#include <unicode/ucnv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.hpp"

namespace {

// Converter indices of each "codepage" setting value.
struct CodepageRow {
    const char *value;
    int win;
    int dos;
};

constexpr CodepageRow kCodepages[] = {
    {"utf8", 0, 0},
    {"enu", 15, 2},
    {"fre", 15, 4}, {"ger", 15, 4}, {"ita", 15, 4}, {"spn", 15, 4}, {"ptb", 15, 4},
    {"dan", 15, 4}, {"nor", 15, 4}, {"sve", 15, 4}, {"nld", 15, 4}, {"ptg", 15, 4},
    {"cht", 12, 12},
    {"chs", 10, 10},
    {"jpn", 9, 9},
    {"krn", 11, 11},
    {"rus", 14, 8},
    {"plk", 13, 5}, {"hun", 13, 5}, {"csy", 13, 5},
    {"trk", 17, 6},
};

// The Macintosh converters follow the Windows ones at this distance.
constexpr int kMacOffset = 16;

// Converter indices. The appliance ships its own converter tables under the names in the
// first column; we use ICU's standard converters of the same code pages. ICU has no
// Macintosh converters for Japanese, Chinese or Korean, so those indices cannot be opened.
//
//  index   appliance table           ICU converter     code page
//  0       UTF-8                     (none)            UTF-8, copied unchanged
//  1       UTF-16                    UTF-16            UTF-16 with byte-order mark
//  2       tavo_win_english          ibm-437           DOS United States
//  3       tavo_win_greek            ibm-737           DOS Greek
//  4       tavo_win_westeuro         ibm-850           DOS Western Europe
//  5       tavo_win_latin2           ibm-852           DOS Central Europe
//  6       tavo_win_turkish          ibm-857           DOS Turkish
//  7       tavo_win_icelandic        ibm-861           DOS Icelandic
//  8       tavo_win_cyrillic         ibm-866           DOS Cyrillic
//  9       tavo_win_japanese         windows-932       Japanese (Shift-JIS)
//  10      tavo_win_chinsimp         windows-936       Simplified Chinese (GBK)
//  11      tavo_win_korean           windows-949       Korean
//  12      tavo_win_chintrad         windows-950       Traditional Chinese (Big5)
//  13      tavo_win_easteuro_1250    windows-1250      Windows Central Europe
//  14      tavo_win_cyrillic_1251    windows-1251      Windows Cyrillic
//  15      tavo_win_westeuro_1252    windows-1252      Windows Western Europe
//  16      tavo_win_greek_1253       windows-1253      Windows Greek
//  17      tavo_win_turkish_1254     windows-1254      Windows Turkish
//  18      tavo_mac_eng_euro         macintosh         Mac Roman
//  19      tavo_mac_greek            x-mac-greek       Mac Greek
//  20, 21  tavo_mac_eng_euro         macintosh         Mac Roman
//  22      tavo_mac_turkish          x-mac-turkish     Mac Turkish
//  23      tavo_mac_eng_euro         macintosh         Mac Roman
//  24      tavo_mac_cyrillic         x-mac-cyrillic    Mac Cyrillic
//  25      tavo_mac_japanese         (none)            Mac Japanese
//  26      tavo_mac_chinsimp         (none)            Mac Simplified Chinese
//  27      tavo_mac_korean           (none)            Mac Korean
//  28      tavo_mac_chintrad         (none)            Mac Traditional Chinese
//  29      tavo_mac_eng_euro         macintosh         Mac Roman
//  30      tavo_mac_cyrillic         x-mac-cyrillic    Mac Cyrillic
//  31      tavo_mac_eng_euro         macintosh         Mac Roman
//  32      tavo_mac_greek            x-mac-greek       Mac Greek
//  33      tavo_mac_turkish          x-mac-turkish     Mac Turkish
constexpr const char *kConverters[] = {
    nullptr,       "UTF-16",         "ibm-437",        "ibm-737",        "ibm-850",
    "ibm-852",     "ibm-857",        "ibm-861",        "ibm-866",        "windows-932",
    "windows-936", "windows-949",    "windows-950",    "windows-1250",   "windows-1251",
    "windows-1252", "windows-1253",  "windows-1254",   "macintosh",      "x-mac-greek",
    "macintosh",   "macintosh",      "x-mac-turkish",  "macintosh",      "x-mac-cyrillic",
    nullptr,       nullptr,          nullptr,          nullptr,          "macintosh",
    "x-mac-cyrillic", "macintosh",   "x-mac-greek",    "x-mac-turkish",
};
constexpr int kConverterCount = sizeof kConverters / sizeof kConverters[0];
static_assert(kConverterCount == 34);

// Opened on first use and kept for the life of the process.
UConverter *converter(int index)
{
    static UConverter *cache[kConverterCount] = {};
    if (!cache[index] && kConverters[index]) {
        UErrorCode st = U_ZERO_ERROR;
        UConverter *cnv = ucnv_open(kConverters[index], &st);
        if (U_FAILURE(st)) {
            if (cnv)
                ucnv_close(cnv);
            return nullptr;
        }
        cache[index] = cnv;
    }
    return cache[index];
}

}  // namespace

extern "C" {

int TLIBUnicodeCodepageValueParse(int kind, const char *value)
{
    if (kind < TLIB_CODEPAGE_WIN || kind > TLIB_CODEPAGE_MEDIA || !value) {
        TLIB_LOG(LOG_ERR, "Bad parameter (%d).", kind);
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (const CodepageRow &row : kCodepages) {
        if (strcasecmp(value, row.value) != 0)
            continue;
        switch (kind) {
        case TLIB_CODEPAGE_DOS:
            return row.dos;
        case TLIB_CODEPAGE_MAC:
            // UTF-8 needs no converter on any side; the offset would land on Windows Greek.
            return row.win == 0 ? 0 : row.win + kMacOffset;
        default:
            return row.win;
        }
    }
    return -1;
}

int TAVOConfCodePageGet(int kind, int *index)
{
    if (!index) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char *key = kind == TLIB_CODEPAGE_MEDIA ? "codepage_mediaservice" : "codepage";
    char value[8];
    if (TLIBFileGetKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), key, value,
                            sizeof value, 0) <= 0)
        return -1;
    int parsed = TLIBUnicodeCodepageValueParse(kind, value);
    if (parsed < 0)
        return -1;
    *index = parsed;
    return 0;
}

int TLIBUnicodeStrUTF8ToCP(int index, const char *src, char *dst, int size)
{
    if (!src || size < 0 || (!dst && size > 0) || index < 0 || index >= kConverterCount) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t src_len = strlen(src);
    if (index == 0) {
        if (src_len > INT32_MAX) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        if (size > 0) {
            if (src_len < static_cast<size_t>(size))
                memcpy(dst, src, src_len + 1);
            else
                dst[0] = '\0';
        }
        return static_cast<int>(src_len);
    }
    UConverter *cnv = converter(index);
    if (!cnv) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    std::u16string units;
    if (int code = tavo::utf8_to_utf16(std::string_view(src, src_len), units)) {
        TLIB_ERR(code);
        return -1;
    }
    UErrorCode st = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(cnv, nullptr, 0, units.data(),
                                      static_cast<int32_t>(units.size()), &st);
    if (U_FAILURE(st) && st != U_BUFFER_OVERFLOW_ERROR) {
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    if (size > 0) {
        if (n < size) {
            // Room for the terminator too, which ICU then writes.
            st = U_ZERO_ERROR;
            ucnv_fromUChars(cnv, dst, size, units.data(), static_cast<int32_t>(units.size()), &st);
            if (U_FAILURE(st)) {
                dst[0] = '\0';
                TLIB_ERR(ERR_UNKNOWN);
                return -1;
            }
        } else {
            dst[0] = '\0';
        }
    }
    return n;
}

}  // extern "C"
