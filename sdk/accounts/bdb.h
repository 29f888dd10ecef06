/* Record databases: B-tree files under /tmp that mirror the account text files. */
#ifndef TAVO_SDK_ACCOUNTS_BDB_H
#define TAVO_SDK_ACCOUNTS_BDB_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open kinds. */
#define TAVOBDB_KIND_PLAIN 0
#define TAVOBDB_KIND_DUP   1 /* duplicate keys allowed */

/* Cursor types: how the next TAVOBDbCursorGet moves. */
#define TAVOBDB_CURSOR_SET   1 /* first key not less than the given key */
#define TAVOBDB_CURSOR_FIRST 2
#define TAVOBDB_CURSOR_LAST  3
#define TAVOBDB_CURSOR_NEXT  4 /* a fresh handle starts here */
#define TAVOBDB_CURSOR_PREV  5

/* Keys starting with this byte are bookkeeping, never user data. */
#define TAVOBDB_RESERVED_MARK '#'

/* Domain data older than this many seconds are stale. */
#define TAVOBDB_DOMAIN_EXPIRE_SECONDS 300

typedef struct TAVOBDB TAVOBDB; /* one open database file */

/* Opens path as a B-tree with the open flags (O_RDWR, O_RDWR | O_CREAT); a new file gets
 * mode 0644. Refuses a path that is not a regular file owned by root or by the caller. */
TAVOBDB *TAVOBDbOpen(const char *path, int flags, int kind);
/* Releases the handle; -1 when it is null or the database could not be closed cleanly. */
int TAVOBDbClose(TAVOBDB *db);

/* Record access. *pbuf is a heap block that grows as needed (a null one is allocated):
 * *psize goes in as the bytes it has at least and comes out as the record's length. */
int TAVOBDbGet(TAVOBDB *db, const void *key, int key_len, void **pbuf, int *psize);
int TAVOBDbSet(TAVOBDB *db, const void *key, int key_len, const void *data, int data_len);
int TAVOBDbDelete(TAVOBDB *db, const void *key, int key_len);

int TAVOBDbCursorSetType(TAVOBDB *db, int type);
/* One step of the cursor into growing buffers as TAVOBDbGet; -1 with ERR_DB_END after
 * the last record. With TAVOBDB_CURSOR_SET the key buffer (*pkey_size bytes) is the
 * search key. */
int TAVOBDbCursorGet(TAVOBDB *db, int skip_reserved, void **pkey, int *pkey_size, void **pdata,
                     int *pdata_size);

/* Reserved keys, each a 4-byte big-endian signed integer. */
int TAVOBDbConfSyncTimeSet(TAVOBDB *db, time_t mtime);
/* *pbuf receives a new 4-byte heap buffer that the caller frees. */
int TAVOBDbConfSyncTimeGet(TAVOBDB *db, void **pbuf);
/* 1 when the stored sync time differs from mtime, 0 when equal, -1 when unreadable. */
int TAVOBDbIsNeedToRebuild(TAVOBDB *db, time_t mtime);
int TAVOBDbDeprecatedSet(TAVOBDB *db, int flag);
int TAVOBDbDeprecatedGet(TAVOBDB *db);
int TAVOBDbDomainExpireTimeSet(TAVOBDB *db);
int TAVOBDbDomainExpireTimeGet(TAVOBDB *db, void **pbuf);
/* 1 when the domain data are absent or older than 300 seconds, else 0. */
int TAVOBDbDomainIsNeedToRebuild(TAVOBDB *db);

#ifdef __cplusplus
}
#endif

#endif
