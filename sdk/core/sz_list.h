/* SzList: an ordered list of strings kept in one heap block with its strings. */
#ifndef TAVO_SDK_CORE_SZ_LIST_H
#define TAVO_SDK_CORE_SZ_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SZLIST_MIN_SIZE     512
/* Sort modes. */
#define SZLIST_UNSORTED     0x0
#define SZLIST_SORT_STRCMP  0x1  /* byte order (strcmp) */
#define SZLIST_SORT_NOCASE  0x10 /* TLIBUnicodeUTF8StrCaseCmp order */
/* PslTLIBSzListOr: build a new list instead of changing the first one. */
#define SZLIST_OR_NEW       0x1000

/* The block header. nItem 32-bit offsets (from the block start) of the item
 * strings follow it; strings are stored downward from the end of the block, whose
 * last byte is always 0. An item whose offset is offEmpty is a hole (reads as ""). */
typedef struct SZLIST {
    uint32_t cbSize;    /* bytes of the whole block */
    uint32_t nItem;     /* item slots in use */
    uint32_t cbFree;    /* bytes between the item array and the lowest string byte */
    uint32_t nSortMode; /* SZLIST_UNSORTED, SZLIST_SORT_STRCMP or SZLIST_SORT_NOCASE */
    uint32_t offTop;    /* offset of the lowest string byte in use */
    uint32_t offEmpty;  /* offset of the last byte: the empty marker */
} SZLIST, *PSZLIST;

/* A size below SZLIST_MIN_SIZE becomes SZLIST_MIN_SIZE. */
PSZLIST PslTLIBSzListAlloc(int size);
void TLIBSzListFree(PSZLIST list);
const char *TLIBSzListGet(const SZLIST *list, int index);
PSZLIST TLIBSzListSort(PSZLIST list, int mode);

/* Operations taking &list may move the list to a grown block and store it there. */
int TLIBSzListInsert(PSZLIST *pplist, int index, const char *str);
int TLIBSzListPush(PSZLIST *pplist, const char *str);
int TLIBSzListUnshift(PSZLIST *pplist, const char *str);
int TLIBSzListSet(PSZLIST *pplist, int index, const char *str);

/* The removed string stays in the block until it grows or is cleared. */
const char *SzTLIBSzListRemove(PSZLIST list, int index);
const char *SzTLIBSzListShift(PSZLIST list);
const char *SzTLIBSzListPop(PSZLIST list);
void TLIBSzListClear(PSZLIST list);
void TLIBSzListCompact(PSZLIST list);

/* Index of the string, or -1. */
int TLIBSzListFind(const SZLIST *list, const char *str);
int TLIBSzListCaseFind(const SZLIST *list, const char *str);

/* Union; flags 0 changes *pplist (and returns it), SZLIST_OR_NEW returns a new list. */
PSZLIST PslTLIBSzListOr(PSZLIST *pplist, const SZLIST *other, int flags);

/* The relocatable big-endian image of a list (size = list->cbSize) and back;
 * both return a new heap block that the caller frees with free(). */
void *TAVOListDBPack(const SZLIST *list, int size);
PSZLIST TAVOListDBUnpack(const void *image, int size);

/* Stores the packed list in a record database under "#" and the name in ASCII lower
 * case (record databases: sdk/accounts/bdb.h). 0 or -1. */
struct TAVOBDB;
int TAVOListDBSet(struct TAVOBDB *db, const char *name, const SZLIST *list);

#ifdef __cplusplus
}
#endif

#endif
