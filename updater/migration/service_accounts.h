/* Migration of the service accounts and groups: the FTP and mail-service accounts that
 * newer builds expect, copies of user accounts whose names they take, the home folders
 * of /etc/passwd, the per-user privilege file and the administrator in group smmsp. */
#ifndef TAVO_UPDATER_MIGRATION_SERVICE_ACCOUNTS_H
#define TAVO_UPDATER_MIGRATION_SERVICE_ACCOUNTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the ftp group and the anonymous and ftp users that are missing, after copying
 * user-created accounts of those names aside; 0 or -1. A user-created account that
 * could not be copied keeps its name and stays as it is, and the step fails. Each line
 * is looked for in its own file, so a later run finishes what an interrupted one began. */
int AddFTPAccounts(void);
/* Copies a user-created user of that name to the first free numbered name, with its
 * password hashes. Until it gets them the copy's password is made of the old hashes,
 * which only who can read them knows and which marks it as a copy: a later run finishes
 * a copy an interrupted run began. 0 when there is nothing to do, it was copied before,
 * or the copy succeeded; -1 on failure (the user's account is left as it is). */
int CopyConflictUser(const char *name);
/* Adds the missing groups and users of the mail services, each line looked for in its
 * own file; 0 or -1 (logged). */
int AddMailAccounts(void);
/* Moves the home folders of the ordinary users under /var/services/homes in
 * /etc/passwd, which is replaced only as a whole; 0 or -1 (logged). */
int RewritePasswdHomes(void);
/* Writes /etc/tavouser.conf afresh: each ordinary user's privilege and mail address;
 * 0 or -1 (logged). */
int CreateUserConf(void);
/* Makes admin a member of group smmsp; logs its failures. */
void CheckAndUpdateSmmspGroup(void);

#ifdef __cplusplus
}
#endif

#endif
