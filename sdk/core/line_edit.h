/* Whole-line edits of plain text files (passwd, group, crontab, rsyncd files). The
 * writers take no lock: the caller holds the file's named lock (see kv_file.h), e.g.
 * TLIB_LOCK_PW for the account files. A missing file is created with mode 0644. */
#ifndef TAVO_SDK_CORE_LINE_EDIT_H
#define TAVO_SDK_CORE_LINE_EDIT_H

#include "sdk/core/match_flags.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when line matches pattern under flags (OP_FIND_*), else 0. */
int TLIBFileLineMatch(const char *line, const char *pattern, int flags);
/* The first (OP_FIND_LAST: last) matching line without its newline: length + 1,
 * 0 when none matches (ERR_NOT_FOUND), -1 on failure. */
int TLIBFileGetLine(const char *path, const char *pattern, char *buf, int size, int flags);
/* Inserts line before (OP_ADD_AFTER: after) the matching line; with a null pattern at
 * the top (OP_ADD_TAIL: the end). 1 when written, 0 when nothing matches, -1 on failure. */
int TLIBFileAddLine(const char *path, const char *pattern, const char *line, int flags);
/* Replaces the matching line by line, or deletes it when line is null: 1, 0 or -1. */
int TLIBFileSetLine(const char *path, const char *pattern, const char *line, int flags);
/* Deletes every key line of key: the number deleted, 0 or -1. */
int TLIBFileRemoveKey(const char *path, const char *key);
/* Replaces every occurrence of old_text by new_text: the number replaced, 0 or -1. */
int TLIBFileReplaceSubStr(const char *path, const char *old_text, const char *new_text);

#ifdef __cplusplus
}
#endif

#endif
