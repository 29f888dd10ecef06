/* UTF-8 names: upper-casing, case-insensitive collation, counting, code pages. */
#ifndef TAVO_SDK_CORE_UNICODE_H
#define TAVO_SDK_CORE_UNICODE_H

#include <unicode/umachine.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte length of the upper-cased text, or -1. The text is stored only when it fits
 * (length < size); otherwise dst receives an empty text. size 0 only measures. */
int TLIBUnicodeUTF8StrUpper(const char *src, char *dst, int size);
/* Upper-cases into the caller's heap buffer *buf of capacity code units, growing it
 * (and updating *buf) when the result does not fit. Code units of the result, or -1. */
int TLIBUnicodeUTF16StrUpper(const UChar *src, UChar **buf, int capacity);
/* -1, 0 or 1 in root collation order after upper-casing both; -2 on failure. */
int TLIBUnicodeUTF8StrCaseCmp(const char *a, const char *b);
/* Code points in the UTF-8 text, or -1. */
int TLIBUnicodeUTF8StrCountChar(const char *text);

/* Kinds of code-page lookup. */
#define TLIB_CODEPAGE_WIN   1
#define TLIB_CODEPAGE_DOS   2
#define TLIB_CODEPAGE_MAC   3
#define TLIB_CODEPAGE_MEDIA 4

/* Converter index of a "codepage" setting value (any letter case), or -1. */
int TLIBUnicodeCodepageValueParse(int kind, const char *value);
/* The converter index configured in /etc/tavoinfo.conf: 0 or -1. */
int TAVOConfCodePageGet(int kind, int *index);
/* Converts UTF-8 into the code page of a converter index (0: a plain copy).
 * Byte length of the result, or -1; stored under the same fit rule as above. */
int TLIBUnicodeStrUTF8ToCP(int index, const char *src, char *dst, int size);

#ifdef __cplusplus
}
#endif

#endif
