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

/* Turns the code-page number under key in /etc/tavoinfo.conf into a language code
 * ("932" -> "jpn", anything unknown or missing -> "enu"). A value that already is one of
 * the language codes is kept, so the step can run again. Logs its failure. */
void ResetCodepage(const char *key);

/* Replaces each share's "ftp write only" line of smb.conf by the three "ftp disable"
 * lines when it says yes, and drops it otherwise. smb.conf is rewritten atomically and
 * keeps its owner and mode; on any error it stays as it was. 0 or -1. */
int ConvertFTPWriteOnly(void);

/* Moves the addresses the FTP server blocked in /etc/hosts.deny to the auto-block list.
 * The deny entries are removed only when every address was added. 0 or -1. */
int AutoBlockConvertFTPBlockIP(void);

#ifdef __cplusplus
}
#endif

#endif
