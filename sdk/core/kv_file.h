/* key="value" settings files: single keys and line tests.
 *
 * The writers here, in kv_keys.h, kv_section.h and line_edit.h take no lock: a caller
 * that changes a file other programs also change must hold that file's named lock
 * (file_lock.h) around the call, e.g. TLIB_LOCK_TAVOINFO for /etc/tavoinfo.conf, or
 * concurrent updates are lost. TAVOINFOSetKeyValue takes it itself. Every change goes
 * through a temporary file renamed over the target, so readers never see half a file. */
#ifndef TAVO_SDK_CORE_KV_FILE_H
#define TAVO_SDK_CORE_KV_FILE_H

#include "sdk/core/match_flags.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value length + 1 when found, 0 when absent (ERR_NOT_FOUND), -1 on failure. */
int TLIBFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
/* 1 when the value equals expected ignoring ASCII case, 0 when not, when_absent when absent. */
int TLIBFileCheckKeyValue(const char *path, const char *key, const char *expected, int when_absent);
/* 1 on success, -1 on failure; a null format means "%s=%s\n". A missing file is
 * created with mode 0644. The caller holds the file's lock. */
int TLIBFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
/* One key of /etc/tavoinfo.conf under TLIB_LOCK_TAVOINFO: 0 or -1. */
int TAVOINFOSetKeyValue(const char *key, const char *value);

int TLIBFileLineKeyMatch(const char *line, const char *key);
int TLIBFileIsSectionLine(const char *line, int length);
int TLIBFileMatchSection(const char *line, int length, const char *section);

#ifdef __cplusplus
}
#endif

#endif
