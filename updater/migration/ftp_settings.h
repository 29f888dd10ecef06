/* Migration of the FTP and file-sharing settings to the form of the new build. */
#ifndef TAVO_UPDATER_MIGRATION_FTP_SETTINGS_H
#define TAVO_UPDATER_MIGRATION_FTP_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Limits the FTP passive range of /etc/tavoinfo.conf to 128 ports, none above 65535.
 * A range that is missing, not numeric or upside down is left as it is. 0, or -1 when
 * the settings cannot be read or written. */
int UpdateFTPPassivePortRange(void);

#ifdef __cplusplus
}
#endif

#endif
