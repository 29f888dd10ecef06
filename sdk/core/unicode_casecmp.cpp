/*
 * Compares two UTF-8 texts without regard to case by turning each into UTF-16, fully upper-casing
 * it in the root locale, and ordering the two results with a root-locale ICU collator that is
 * opened once per process. The helper sets the error state itself for conversion failures.
 * Allocation failures come out of vector growth as std::bad_alloc and are caught at the entry
 * point. Every failure path of the entry point returns -2.
 */
#include "sdk/core/unicode_casecmp.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <new>
#include <vector>

#include "sdk/core/tlib_internal.hpp"

namespace {

// UTF-8 -> UTF-16 -> root-locale full upper-casing. False with the error code set.
bool upper_utf16(const char *s, std::vector<UChar> &out)
{
    UErrorCode err = U_ZERO_ERROR;
    int32_t units = 0;
    // With a null buffer of zero capacity ICU only measures and reports U_BUFFER_OVERFLOW_ERROR,
    // so that code is expected here; any other failure, such as invalid UTF-8, is an error.
    u_strFromUTF8(nullptr, 0, &units, s, -1, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) {
        TLIB_ERR(ERR_UNKNOWN);
        return false;
    }
    // One unit more than the measured length leaves ICU room for the terminator.
    std::vector<UChar> src(static_cast<size_t>(units) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8(src.data(), units + 1, nullptr, s, -1, &err);
    if (U_FAILURE(err)) {
        TLIB_ERR(ERR_UNKNOWN);
        return false;
    }
    // Twice the source length is the first guess, since full upper-casing can lengthen text; an
    // overflow triggers one retry sized exactly to the length ICU reported.
    out.resize(2 * static_cast<size_t>(units) + 1);
    err = U_ZERO_ERROR;
    int32_t n = u_strToUpper(out.data(), static_cast<int32_t>(out.size()), src.data(), units, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        err = U_ZERO_ERROR;
        n = u_strToUpper(out.data(), static_cast<int32_t>(out.size()), src.data(), units, "", &err);
    }
    if (U_FAILURE(err)) {
        TLIB_ERR(ERR_UNKNOWN);
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
}

// The root-locale collator, opened once for the life of the process.
UCollator *collator()
{
    // The lambda runs once, and C++ makes that initialisation thread-safe; a failed open is kept
    // as nullptr, so every later call fails too without trying again.
    static UCollator *coll = [] {
        UErrorCode err = U_ZERO_ERROR;
        UCollator *c = ucol_open("", &err);
        return U_FAILURE(err) ? nullptr : c;
    }();
    return coll;
}

}  // namespace

extern "C" int TLIBUnicodeUTF8StrCaseCmp(const char *a, const char *b)
{
    if (!a || !b) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -2;
    }
    try {
        std::vector<UChar> ua, ub;
        if (!upper_utf16(a, ua) || !upper_utf16(b, ub))
            return -2;
        UCollator *coll = collator();
        if (!coll) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -2;
        }
        // Explicit lengths are passed because the vectors are not terminated after the final
        // resize; UCOL_EQUAL falls to the default and gives 0.
        switch (ucol_strcoll(coll, ua.data(), static_cast<int32_t>(ua.size()), ub.data(),
                             static_cast<int32_t>(ub.size()))) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
        }
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -2;
    }
}
