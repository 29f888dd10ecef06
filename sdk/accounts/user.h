/* Local users: /etc/passwd, /etc/shadow, /etc/tavouser.conf and the samba password
 * file, mirrored in a set of record databases. */
#ifndef TAVO_SDK_ACCOUNTS_USER_H
#define TAVO_SDK_ACCOUNTS_USER_H

#include "sdk/core/sz_hash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_USER_LOCAL   1
#define TAVO_USER_DOMAIN  2 /* the name holds a backslash: domain\name */
#define TAVO_UID_MIN      1024
#define TAVO_UID_MAX      3072
#define TAVO_GID_USERS    100
#define TAVO_USER_NAME_MAX 64 /* characters */
#define TAVO_USER_PRIV_ADMIN  31
#define TAVO_USER_PRIV_DOMAIN 3

/* A user record. Records returned by TAVOUserGet are one heap block (header and the
 * strings it points to; a missing string points at an empty one) that the caller
 * frees with free(). Records handed in for storing may point anywhere. */
typedef struct TAVOUSER {
    char *szName;
    char *szPasswd;      /* the stored hash; when storing, that hash or a new plain password */
    int uid;             /* -1 when storing: allocate one */
    int gid;             /* -1 when storing: TAVO_GID_USERS */
    char *szDescription; /* ':' unescaped */
    char *szHomeDir;
    char *szShell;
    int expireDay;       /* days since 1970, -1 none */
    int cantChangePasswd;
    char *szMail;
    int type;            /* TAVO_USER_LOCAL or TAVO_USER_DOMAIN */
    int privilege;
    int cbSize;          /* allocated bytes of the block */
} TAVOUSER, *PTAVOUSER;

/* One local user of TAVOLocalUserInfoEnum. */
typedef struct TAVOLOCALUSERINFO {
    int uid;
    int gid;
    char *szName;
    struct TAVOLOCALUSERINFO *pNext;
} TAVOLOCALUSERINFO, *PTAVOLOCALUSERINFO;

/* The open user mirrors (name, uid, smb, misc, shadow). */
typedef struct TAVOUSERDB TAVOUSERDB;
/* The open group mirrors (groups are not part of this module). */
struct TAVOGROUPDB;

/* The caller holds the password lock around open, use and close. */
int TAVOUserDBOpen(TAVOUSERDB **ppdb);
int TAVOUserDBClose(TAVOUSERDB *pdb);

int TAVOUserNameIsValid(const char *name);

int TAVOUserGet(const char *name, PTAVOUSER *ppUser);
int TAVOUserGetSmbPasswd(const char *name, char *lm, int lm_size, char *nt, int nt_size);
int TAVOLocalUserInfoEnum(PTAVOLOCALUSERINFO *pplist);
void TAVOLocalUserInfoFree(PTAVOLOCALUSERINFO list);

int TAVOUserSet(const char *old_name, const TAVOUSER *user);
int TAVOUserSetList(const char *const *old_names, const TAVOUSER *const *users, int count);
int TAVOUserSetPasswd(const TAVOUSER *const *users, const char *const *hashes, const char *const *lm,
                      const char *const *nt, int count);

int TAVOUserGetFreeUid(TAVOUSERDB *pdb);
/* 1 when the upper-cased key (terminator included in key_len) names a user, else 0;
 * with a buffer, the name as stored is copied into it. */
int TAVOUserDBCheckExists(TAVOUSERDB *pdb, const char *key, int key_len, char *name, int size);
/* Stores one user; old_upper is the upper-cased old name of a changed user, or null.
 * A call that fails after it began to change the mirrors leaves the handle unusable
 * (every later call through it fails): the mirrors are rebuilt from the files at the
 * next open, so the failed change never reaches them. */
int TAVOUserDBSet(TAVOUSERDB *pdb, const char *old_upper, const TAVOUSER *user);
/* Deletes the user of the upper-cased name from the mirrors (a built-in user cannot be
 * deleted: ERR_RESERVED_USER). */
int TAVOUserDBDelete(TAVOUSERDB *pdb, const char *upper);
/* Regenerates the four text files from the mirrors. Users renamed or deleted since the
 * last dump are renamed in, or leave, the group member lists and the share access
 * lists, and /etc/group, /etc/group_desc and smb.conf are written in the same file
 * transaction as the user files. */
int TAVOUserDBDump(TAVOUSERDB *pdb);

int TAVOUserGetValidUserList(const char *const *names, char **pbuf, int *psize);
int TAVOUserGetValidUserList2(const char *list, char **pbuf, int *psize, struct TAVOGROUPDB *groups,
                              TAVOUSERDB *users);
/* 1 when an entry was renamed through table (upper-cased old name -> new name), 0 when
 * none was (out is then the input), -1 on failure. */
int TAVOUserModifyListConfig(const char *list, char **pout, int *psize, const SZHASH *table);
int TAVOUserModifyGroup(const SZHASH *table);
int TAVOUserModifySmbConf(const SZHASH *table);

#ifdef __cplusplus
}
#endif

#endif
