/* Shared folders: the share sections of the file-sharing configuration smb.conf,
 * mirrored in one record database. */
#ifndef TAVO_SDK_ACCOUNTS_SHARE_H
#define TAVO_SDK_ACCOUNTS_SHARE_H

#include "sdk/core/sz_hash.h"
#include "sdk/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_SHARE_NAME_MAX 32 /* characters */

/* Public access (bit values; the first set bit in the order deny, write, read counts). */
#define TAVO_SHARE_PUBLIC_READ  1 /* everyone may read */
#define TAVO_SHARE_PUBLIC_WRITE 2 /* everyone may read and write */
#define TAVO_SHARE_PUBLIC_DENY  4 /* everyone is denied */

/* FTP flags. */
#define TAVO_SHARE_FTP_NO_LIST     1
#define TAVO_SHARE_FTP_NO_MODIFY   2
#define TAVO_SHARE_FTP_NO_DOWNLOAD 4

/* Kinds for share_enum (any sum of them). */
#define TAVO_SHARE_KIND_ORDINARY 1
#define TAVO_SHARE_KIND_USB      2 /* "usbshare" and digits, or "usbbackup" */
#define TAVO_SHARE_KIND_SATA     4 /* "satashare" or "satabackup" */

/* Section types of smb.conf. */
#define TAVO_SECTION_SHARE    0
#define TAVO_SECTION_RESERVED 1 /* "global", "homes", "home", "printers" */

/* A share record: one heap block (the header and its strings; an absent string points
 * at the block's last byte, a zero) that the caller frees with free(). Lists hold user
 * names and group entries ("@" and the group name), separated by commas. */
typedef struct ShareRecord {
    char *szName;
    char *szComment;
    char *szPath;         /* begins with "/" */
    char *szInvalidUsers;
    char *szWriteList;
    char *szReadList;
    int fType;            /* public access */
    int fBrowseable;      /* 1 visible in browse lists, 0 hidden */
    int fFtp;             /* TAVO_SHARE_FTP_* */
    int cbSize;           /* allocated bytes of the block */
    int cbBuilt;          /* bytes of the block as share_alloc built it */
} ShareRecord, *PShareRecord;

/* The open share mirror. */
typedef struct TAVOSHAREDB TAVOSHAREDB;

/* Appends the names of the shares of the kinds in mask, in key order: the number
 * appended, or -1. */
int share_enum(PSZLIST *pplist, int mask);

/* The database-level operations take no locks: callers that change shares hold the
 * file-sharing lock exclusive around open, change, dump and close. A change that fails
 * after it began to change the mirror leaves the handle unusable (every later call
 * through it fails): the mirror is rebuilt from smb.conf at the next open. */
TAVOSHAREDB *TAVOShareDBOpen(void);
/* Opens the mirror at path (ending in ".0959"), building it from smb.conf when it is
 * missing: 1 built, 0 opened, -1. */
int share_db_open(TAVOSHAREDB **ppdb, const char *path);
int share_db_close(TAVOSHAREDB *pdb);
/* The next share (reserved sections skipped), unpacked into *ppShare; -1 with ERR_DB_END
 * at the end. */
int TAVOShareDBCursorGet(TAVOSHAREDB *pdb, PShareRecord *ppShare);
/* Stores a share; with old_name it replaces that share (a rename when the names differ).
 * The names of the reserved sections are refused (ERR_BAD_SHARE_NAME). */
int TAVOShareDBSet(TAVOSHAREDB *pdb, const char *old_name, const ShareRecord *share);
int share_db_delete(TAVOSHAREDB *pdb, const char *name);
/* 1 when the upper-cased key (terminator included) names a share, else 0. */
int share_db_check_exists(TAVOSHAREDB *pdb, const char *key, int key_len);
/* Regenerates smb.conf: the reserved sections, then every share. */
int TAVOShareDBDump(TAVOSHAREDB *pdb);

/* A validated copy laid out as one block, or null. */
PShareRecord share_alloc(const ShareRecord *share);
/* The packed big-endian form (its length is the word at byte 40), a new heap block. */
void *share_db_pack(const ShareRecord *share);
/* Unpacks size bytes of packed form into *ppShare (grown as needed). */
int TAVOShareDBUnPack(const void *packed, int size, PShareRecord *ppShare);
/* A record from the keys of one smb.conf section, lists filtered to existing users and
 * groups; null when the section cannot be mirrored. */
PShareRecord ShareAllocFromConf(const char *name, const SZHASH *keys);
/* The "guest ok" and "writeable" texts of a public access (buffers of 4 bytes or more). */
int ShareFTypeSetToConf(int fType, char *guest_ok, int guest_size, char *writeable, int writeable_size);
/* The public access of "guest ok" and "writeable" (either may be null when missing). */
int share_fType_get_from_conf(const char *guest_ok, const char *writeable);
/* Drops repeated names from a comma-separated list in place: 1, 0 for an empty list, -1. */
int RemoveSameUsers(char *list);
/* TAVO_SECTION_RESERVED or TAVO_SECTION_SHARE, -1 for a null name. */
int share_section_type_get(const char *name);
/* Stores one section read from smb.conf: a reserved one as its list of lines, a share
 * from its keys. */
int ShareDBSetOne(TAVOSHAREDB *pdb, PSZLIST list, PSZHASH keys, const char *name, int type);

#ifdef __cplusplus
}
#endif

#endif
