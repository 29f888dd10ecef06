/* Groups: /etc/group and /etc/group_desc, mirrored in a set of record databases. */
#ifndef TAVO_SDK_ACCOUNTS_GROUP_H
#define TAVO_SDK_ACCOUNTS_GROUP_H

#include <grp.h>

#include "sdk/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_GROUP_LOCAL   1
#define TAVO_GROUP_DOMAIN  2 /* the name holds a backslash: domain\group */
#define TAVO_GROUP_NAME_MAX 15 /* characters */
#define TAVO_GID_MIN       65536 /* ids the library hands out */
#define TAVO_GID_MAX       95536
#define TAVO_GID_RESERVED_MAX 65535 /* groups up to this id cannot be deleted */
#define TAVO_GID_SMMSP     25

/* TAVOSmmspGroupSet operations. */
#define TAVO_SMMSP_ADD    1
#define TAVO_SMMSP_RENAME 2
#define TAVO_SMMSP_REMOVE 3

/* A group record: one heap block (the header, the member pointer array ending with a
 * null pointer, the name and the member strings) that the caller frees with free().
 * Records handed in for storing may point anywhere. */
typedef struct GroupRecord {
    char *szName;
    int gid;            /* -1 when storing: allocate one */
    char **ppszMember;  /* never "nobody" or an empty name */
    int type;           /* TAVO_GROUP_LOCAL or TAVO_GROUP_DOMAIN */
    int cbSize;         /* allocated bytes of the block */
} GroupRecord, *PGroupRecord;

/* The open group mirrors (name, id, desc). */
typedef struct TAVOGROUPDB TAVOGROUPDB;

int TAVOGroupGet(const char *name, PGroupRecord *ppGroup);
/* Adds (old name null), changes (old name = name) or renames a group; a rename reaches
 * the share access lists. */
int TAVOGroupSet(const char *old_name, const GroupRecord *group);
/* Appends the members ("users": every local user) to *pplist. */
int TAVOGroupListMember(const char *name, PSZLIST *pplist);
/* Keeps the mail relay group "smmsp" (gid 25) in step with the service users. */
int TAVOSmmspGroupSet(const char *name, const char *new_name, int operation);

/* The database-level operations take no locks: the caller holds the password and group
 * locks (and the file-sharing lock for changes) around open, use and close. A change
 * that fails after it began to change the mirrors leaves the handle unusable (every
 * later call through it fails): the mirrors are rebuilt from the files at the next
 * open, so the failed change never reaches them. */
TAVOGROUPDB *TAVOGroupDBOpen(void);
/* Opens the set under base, building it when a file is missing: 1 built, 0 opened, -1. */
int TAVOGroupDBOpenFile(TAVOGROUPDB **ppdb, const char *base);
int TAVOGroupDBClose(TAVOGROUPDB *pdb);
/* The next group of the name mirror whose kind is in type_mask; local groups with a
 * reserved id other than "users" only when include_reserved. -1 with ERR_DB_END at
 * the end. */
int TAVOGroupDBGetByCursor(TAVOGROUPDB *pdb, PGroupRecord *ppGroup, int type_mask, int include_reserved);
int TAVOGroupDBSet(TAVOGROUPDB *pdb, const char *old_key, int old_key_len, const GroupRecord *group);
int group_db_delete(TAVOGROUPDB *pdb, const char *key, int key_len);
/* 1 when the upper-cased key (terminator included) names a group, else 0; with a
 * buffer, the name as stored is copied into it. */
int group_db_check_exists(TAVOGROUPDB *pdb, const char *key, int key_len, char *name, int size);
int group_get_free_gid(TAVOGROUPDB *pdb);
/* Regenerates /etc/group and /etc/group_desc from the mirrors. Groups renamed or deleted
 * since the last dump are renamed in, or leave, the share access lists, and smb.conf is
 * written in the same file transaction. */
int TAVOGroupDBDump(TAVOGROUPDB *pdb);
int TAVOGroupDBRebuild(void);

int TAVOGroupDBUnpack(const char *line, PGroupRecord *ppGroup);
/* The mirror's line of a system group record (members filtered to existing users) into
 * *pbuf: its length with the terminator, or -1. */
int TAVOGroupDBPackFromUnix(const struct group *grp, char **pbuf, int *psize);
/* Fills grp with pointers into the record (password "x"); the record must outlive it. */
int TAVOGroupToUnixGroup(const GroupRecord *group, struct group *grp);
int TAVOGroupAlloc2(PGroupRecord *ppGroup, const char *name, int gid, const char *const *members);
PGroupRecord TAVOGroupAlloc(const char *line);
/* Replaces the first "@old" entry of a comma-separated list by "@new": 1 with a new
 * heap text in *presult, 0 with *presult = list (unchanged), -1. */
int ReplaceGrpInString(const char *list, char **presult, const char *old_name, const char *new_name);

#ifdef __cplusplus
}
#endif

#endif
