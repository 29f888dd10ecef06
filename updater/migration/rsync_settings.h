/* Migration of the rsync server's files, /etc/rsyncd.conf and /etc/rsyncd.secrets. */
#ifndef TAVO_UPDATER_MIGRATION_RSYNC_SETTINGS_H
#define TAVO_UPDATER_MIGRATION_RSYNC_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Adds "use chroot = no" before the "lock file =" line of rsyncd.conf when it is missing
 * and opens the file to reading (0644); the secrets file becomes 0640, root and group 25. */
void UpdateRsyncdConf(void);

/* Re-encodes the second hash of every secrets line in Base64 where older builds wrote it
 * plain; lines without "|" go. The file is rewritten atomically, 0640, root and group 25;
 * no diagnostic shows a secret. */
void CheckAndUpdateRsyncdSecrets(void);

#ifdef __cplusplus
}
#endif

#endif
