/* Carrying out the patch plan: backup, write and verify with retries, roll-back. */
#ifndef TAVO_UPDATER_FLASH_PATCH_WRITE_H
#define TAVO_UPDATER_FLASH_PATCH_WRITE_H

#include <stdint.h>

#include "updater/flash/part_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the backup directory inside the update directory. */
#define UPDT_BACKUP_DIR "b@ckup"

/* Buffer sizes of the write phase: chunks written, chunks read back and compared. */
#define UPDT_COPY_BUFFER 16384
#define UPDT_VERIFY_BUFFER 8192

/* Byte counts of the write phase: every byte is written once and read back once. */
extern int64_t gllPatchBytesTotal;
extern int64_t gllPatchBytesDone;

/* Copies every partition of the directory into the backup directory and seals the
 * backup (UPDTSealBackup). */
int UPDTBackupOldPartition(const FISDIRENTRY *pEntries, int count);

/* Writes and verifies every partition marked in gPatchInfo, three attempts each, and
 * rewrites its directory entry. A partition that the size adjustment moves or resizes
 * while the package has no image for it gets its old data back from the backup. */
int UPDTDoPatch(const FISDIRENTRY *pEntries, int count);

/* Copies a file onto an existing file or device node; reports write progress. A file
 * whose length is not the expected one fails after it is copied. */
int UPDTCopyFile(const char *szSrc, const char *szDst, uint64_t ullExpected, unsigned int cbBuf);

/* Compares a file with what the device holds; reports progress like the copy. A file
 * whose length is not the expected one fails. */
int UPDTVerifyFile(const char *szSrc, const char *szDst, uint64_t ullExpected, unsigned int cbBuf);

/* The old data of a partition that moves or changes size while the package has no image
 * for it: the first cbData bytes of its backup copy (the copy of the old directory entry
 * szOldName in the backup directory), copied onto the erased device szDst, or compared
 * with what szDst holds. Progress and messages as UPDTCopyFile and UPDTVerifyFile; a
 * backup shorter than cbData fails. With cbData 0 there is nothing to keep: 0. */
int UPDTCopyFromBackup(const char *szOldName, const char *szDst, uint32_t cbData);
int UPDTVerifyFromBackup(const char *szOldName, const char *szDst, uint32_t cbData);

/* Puts back the contents, extents and directory entries of every partition marked in
 * gPatchInfo, from the backup and the directory as read before the update: the flash
 * directory's own partition first, so that the other entries can be rewritten. A failed
 * step is reported and the roll-back goes on with the next partition; -1 when anything
 * could not be put back. */
int UPDTRollBack(const FISDIRENTRY *pOld, int count);

#ifdef __cplusplus
}
#endif

#endif
