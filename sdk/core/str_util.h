/* String helpers: join, split, trim, replace, colon escaping, buffer growth. */
#ifndef TAVO_SDK_CORE_STR_UTIL_H
#define TAVO_SDK_CORE_STR_UTIL_H

#include "sdk/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Joins the non-null strings with separator into *pbuf (allocated or grown with
 * malloc/realloc as needed; *psize follows). 0 or -1. */
int TLIBStrJoin(const char *const *strings, int count, const char *separator, char **pbuf, int *psize);
/* Splits at every delimiter character and pushes the non-empty tokens; count or -1. */
int TLIBStrTok(const char *str, const char *delimiters, PSZLIST *pplist);
/* As TLIBStrTok, but empty tokens are pushed too. */
int TLIBStrSep(const char *str, const char *delimiters, PSZLIST *pplist);
/* Pushes the trimmed key (before the first "=") and the trimmed rest. 0 or -1. */
int TLIBStrSepPair(const char *str, PSZLIST *pplist);
/* Drops surrounding blanks, then one pair of enclosing double quotes. Writes to
 * output, or in place when output is null or equals input. Length or -1. */
int TLIBStrTrimSpace(char *input, char *output);
/* Replaces the first occurrence of old: 1, 0 when absent, -1 on error. With a null
 * output the string is changed in place and size is the room it has. */
int TLIBStrReplace(char *str, const char *old_text, const char *new_text, char *output, int size);
/* ":" <-> ";," and ";" <-> ";;". Output length or -1. */
int TLIBStrEncodeColon(const char *input, char *output, int size);
int TLIBStrDecodeColon(const char *input, char *output, int size);
/* Makes *ppdata hold at least need bytes (a new buffer is zero-filled). 0 or -1. */
int TAVOCheckAndRealloc(void **ppdata, int *pallocated, int need);

#ifdef __cplusplus
}
#endif

#endif
