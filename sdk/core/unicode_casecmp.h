/* Case-insensitive comparison of UTF-8 texts in collation order. */
#ifndef TAVO_SDK_CORE_UNICODE_CASECMP_H
#define TAVO_SDK_CORE_UNICODE_CASECMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* -1, 0 or 1 as a sorts before, with or after b once both are upper-cased;
 * -2 on failure (null argument, invalid UTF-8, collator or allocation failure). */
int TLIBUnicodeUTF8StrCaseCmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
