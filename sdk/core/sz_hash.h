/* SzHash: a string-to-string hash table with open addressing in one heap block. */
#ifndef TAVO_SDK_CORE_SZ_HASH_H
#define TAVO_SDK_CORE_SZ_HASH_H

#include <stdint.h>
#include <stdio.h>

#include "sdk/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SZHASH_MIN_CAPACITY 512
#define SZHASH_BUCKETS      31

/* The block header. nBucket pairs of 32-bit offsets (key, value; 0 = none, from the
 * block start) follow it, then the string area of cbCapacity bytes. A bucket with
 * no key but a value is a tombstone. */
typedef struct SZHASH {
    uint32_t cbCapacity; /* bytes of the string area */
    uint32_t cbFree;     /* unused bytes of the string area */
    uint32_t nBucket;
    uint32_t nEntry;     /* keys present */
    uint32_t offNext;    /* first unused byte of the string area */
} SZHASH, *PSZHASH;

/* 31 buckets and a string area of max(size, SZHASH_MIN_CAPACITY) bytes. */
PSZHASH TLIBSzHashAlloc(int size);
void TLIBSzHashFree(PSZHASH hash);
/* Adds or replaces; may move the table to a rebuilt block. Bucket index or -1. */
int TLIBSzHashSetValue(PSZHASH *pphash, const char *key, const char *value);
const char *SzTLIBSzHashGetValue(const SZHASH *hash, const char *key);
/* The removed value stays in the block until the table is rebuilt or refilled. */
const char *SzTLIBSzHashRemoveKey(PSZHASH hash, const char *key);
/* Pushes every key in bucket order; number of keys or -1. */
int TLIBSzHashEnumKey(const SZHASH *hash, PSZLIST *pplist);
void TLIBSzHashClear(PSZHASH hash);
/* Writes "[section]\n" (when given) and one line per key in bucket order with
 * format ("%s=%s\n" when null). Result of the last write, or -1. */
int TLIBSzHashToFile(FILE *fp, const char *section, const SZHASH *hash, const char *format);

#ifdef __cplusplus
}
#endif

#endif
