/* The boot loader's flash directory entry: 256 bytes, big-endian on every host.
 * FISDIRENTRY is its host form; the codec below is the only way between the two. */
#ifndef TAVO_UPDATER_FLASH_MTD_FIS_ENTRY_H
#define TAVO_UPDATER_FLASH_MTD_FIS_ENTRY_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIS_ENTRY_SIZE 256
#define FIS_NAME_SIZE 16
#define FIS_PAD_SIZE 212

/* Byte offsets in the stored entry. */
#define FIS_OFF_NAME 0
#define FIS_OFF_FLASH_BASE 16
#define FIS_OFF_MEM_BASE 20
#define FIS_OFF_SIZE 24
#define FIS_OFF_ENTRY_POINT 28
#define FIS_OFF_DATA_LENGTH 32
#define FIS_OFF_PADDING 36
#define FIS_OFF_DESC_CKSUM 248
#define FIS_OFF_FILE_CKSUM 252

/* A first byte of 0xFF (erased flash) ends the directory. */
#define FIS_END_MARK 0xFF

typedef struct {
    char name[FIS_NAME_SIZE]; /* always NUL-terminated in the host form */
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char padding[FIS_PAD_SIZE];
    uint32_t desc_cksum;
    uint32_t file_cksum;
} FISDIRENTRY;

static inline uint32_t FISGetBE32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void FISPutBE32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* A stored name may fill all 16 bytes; the host form keeps at most 15 characters so
 * that it can always be used as a string. */
static inline void FISEntryDecode(const unsigned char *raw, FISDIRENTRY *e)
{
    memcpy(e->name, raw + FIS_OFF_NAME, FIS_NAME_SIZE);
    e->name[FIS_NAME_SIZE - 1] = '\0';
    e->flash_base = FISGetBE32(raw + FIS_OFF_FLASH_BASE);
    e->mem_base = FISGetBE32(raw + FIS_OFF_MEM_BASE);
    e->size = FISGetBE32(raw + FIS_OFF_SIZE);
    e->entry_point = FISGetBE32(raw + FIS_OFF_ENTRY_POINT);
    e->data_length = FISGetBE32(raw + FIS_OFF_DATA_LENGTH);
    memcpy(e->padding, raw + FIS_OFF_PADDING, FIS_PAD_SIZE);
    e->desc_cksum = FISGetBE32(raw + FIS_OFF_DESC_CKSUM);
    e->file_cksum = FISGetBE32(raw + FIS_OFF_FILE_CKSUM);
}

static inline void FISEntryEncode(const FISDIRENTRY *e, unsigned char *raw)
{
    memcpy(raw + FIS_OFF_NAME, e->name, FIS_NAME_SIZE);
    FISPutBE32(raw + FIS_OFF_FLASH_BASE, e->flash_base);
    FISPutBE32(raw + FIS_OFF_MEM_BASE, e->mem_base);
    FISPutBE32(raw + FIS_OFF_SIZE, e->size);
    FISPutBE32(raw + FIS_OFF_ENTRY_POINT, e->entry_point);
    FISPutBE32(raw + FIS_OFF_DATA_LENGTH, e->data_length);
    memcpy(raw + FIS_OFF_PADDING, e->padding, FIS_PAD_SIZE);
    FISPutBE32(raw + FIS_OFF_DESC_CKSUM, e->desc_cksum);
    FISPutBE32(raw + FIS_OFF_FILE_CKSUM, e->file_cksum);
}

#ifdef __cplusplus
}
static_assert(sizeof(FISDIRENTRY) == FIS_ENTRY_SIZE, "the host form keeps the stored size");
#endif

#endif
