/* Migration of the backup settings: the old USB backup becomes a local backup set, and
 * the network backup sets take the current form. */
#ifndef TAVO_UPDATER_MIGRATION_BACKUP_SETS_H
#define TAVO_UPDATER_MIGRATION_BACKUP_SETS_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 while the old USB backup is not wholly converted: there is no local backup-set file
 * yet, or a usbbkp* key or the old crontab job is still there; else 0. */
int UsbBackupUnconverted(void);

/* Turns the usbbkp* keys of /etc/tavoinfo.conf into the local backup set "MyBackupSet"
 * and its crontab job into the set's. The old keys go only after the set is stored, the
 * old job only after the new one is set. A set stored by an earlier, interrupted run is
 * kept and the rest finished. An id whose time stamp cannot be read gives the set no
 * last backup time. Logs its failures. */
void ConvertUSBBackup(void);

/* Stores every network backup set again in the current form, listing the set's own name
 * as its share when it lists none; then runs MoveNetBackupConfig. */
void ResaveNetBackupSets(void);

/* Moves each network set directory's "configbackup.dss" into its "@app" directory,
 * without a shell: the directory names come from users and remote appliances. */
void MoveNetBackupConfig(void);

#ifdef __cplusplus
}
#endif

#endif
