/* Sections ("[name]" headers followed by key lines) of settings files. The writers
 * take no lock: the caller holds the file's named lock (see kv_file.h). */
#ifndef TAVO_SDK_CORE_KV_SECTION_H
#define TAVO_SDK_CORE_KV_SECTION_H

#include "sdk/core/sz_hash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TLIBFileModifySection operation bit: write the hash's pairs in the section's place. */
#define TLIB_SECTION_REPLACE 0x1

/* Adds the pairs of the first section of that name to *pphash (which may move to a
 * grown block). The hash's entry count (a missing section is no failure), or -1. */
int TLIBFileGetSection(const char *path, const char *section, PSZHASH *pphash);
/* Appends the section with the pairs of hash: 1, 0 when it exists already, -1. */
int ErrTLIBFileAddSection(const char *path, const char *section, const SZHASH *hash, const char *format);
/* Replaces the key lines of old_section by the pairs of hash, renaming it to
 * new_section when given: 1, 0 when absent (ERR_NOT_FOUND), -1. */
int ErrTLIBFileSetSection(const char *path, const char *old_section, const char *new_section,
                          const SZHASH *hash, const char *format);
/* Drops the header and key lines of every section of that name (comment lines stay);
 * with TLIB_SECTION_REPLACE writes the new header and the hash's pairs instead. */
int TLIBFileModifySection(const char *path, const char *section, const char *new_section,
                          const SZHASH *hash, int operation, const char *format);

#ifdef __cplusplus
}
#endif

#endif
