/* The flash-directory repair of one junior model whose directory an old build left wrong. */
#ifndef TAVO_UPDATER_FLASH_FIS_REPAIR_H
#define TAVO_UPDATER_FLASH_FIS_REPAIR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Rewrites the whole flash directory from a built-in table and locks its partition again;
 * 0, or -1 after logging the failed step. */
int RecoverFISDirTable_X4K2Plus_V284(void);

#ifdef __cplusplus
}
#endif

#endif
