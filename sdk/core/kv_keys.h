/* key="value" settings files: sets of keys through string lists and hashes. The
 * writer takes no lock: the caller holds the file's named lock (see kv_file.h). */
#ifndef TAVO_SDK_CORE_KV_KEYS_H
#define TAVO_SDK_CORE_KV_KEYS_H

#include "sdk/core/sz_hash.h"
#include "sdk/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the file's pairs (only the wanted keys when wanted holds any) to *pphash,
 * which may move to a grown block. The hash's entry count, or -1. */
int TLIBFileGetKeys(const char *path, const SZLIST *wanted, PSZHASH *pphash, const char *separator);
/* Gives every key of set its value and deletes the first line of every key of
 * remove (may be null); keys found in the file leave both hashes. A null format
 * means "%s=%s\n". A missing file is created with mode 0644. Number of lines
 * replaced, deleted and appended, or -1. */
int TLIBFileSetKeys(const char *path, PSZHASH set, PSZHASH remove, const char *format);

#ifdef __cplusplus
}
#endif

#endif
