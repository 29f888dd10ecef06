/* The configuration migration: version-gated steps before and after the flash. */
#ifndef TAVO_UPDATER_MIGRATION_MIGRATION_H
#define TAVO_UPDATER_MIGRATION_MIGRATION_H

#ifdef __cplusplus
extern "C" {
#endif

/* The steps before the flash, in order; 0, or the result code that ends the run. */
int UPDTRunPreFlashSteps(void);
/* Opens the photo service's metadata directories to everyone again. */
void UPDTFixPhotoEaDirMode(void);
/* The application-database commands after the flash; always 0. */
int MigrateAppDatabases(void);
/* The steps after the flash; -1 when one of the steps that decide the update failed. */
int UPDTUpdateConfig(void);

#ifdef __cplusplus
}
#endif

#endif
