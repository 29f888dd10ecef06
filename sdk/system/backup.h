/* Backup sets (network sets in /etc/tavonetbkp.conf, local ones in
 * /etc/tavolocalbkp.conf, one section per set) and the accounts of the appliance's own
 * rsync server (/etc/rsyncd.conf and /etc/rsyncd.secrets). */
#ifndef TAVO_SDK_SYSTEM_BACKUP_H
#define TAVO_SDK_SYSTEM_BACKUP_H

#include "sdk/core/sz_hash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BACKUP_TYPE_NETBKP   0
#define BACKUP_TYPE_LOCALBKP 1

/* Every text is owned by the record (malloc); a caller may replace one, freeing the old. */
typedef struct NetBkpConf {
    int iLastStatus;   /* "last_bkp_status", -1 when missing */
    int iSsh;          /* "ssh" */
    int iBlockBkp;     /* "blockbkp" */
    int iIncrBkp;      /* "incrbkp" */
    int iServerType;   /* "server_type", 1 when missing */
    char *szName;      /* the section name */
    char *szServer;    /* "bkp_server" */
    char *szServerIP;  /* "bkp_ip" */
    char *szUser;      /* "bkp_auth_user" */
    char *szPassword;  /* "server_pass" */
    char *szLastTime;  /* "last_bkp_time" */
    char *szModule;    /* "bkp_module" */
    char *szPassword2; /* "server_pass2" */
    char *szShares;    /* "bkp_shares" */
    char *szApps;      /* "bkp_apps" */
} NetBkpConf;

typedef struct LocalBkpConf {
    int iDestType;      /* "dest_type": 0 internal, 1 usb, 2 esata, 3 usbbkp, 4 esatabkp, -1 other */
    int iIncrBkp;       /* "incrbkp" */
    char *szName;       /* the section name */
    char *szDestId;     /* "dest_id" */
    char *szDestShare;  /* "dest_share" */
    char *szShares;     /* "bkp_shares" */
    char *szApps;       /* "bkp_apps" */
    char *szLastTime;   /* "last_bkp_time" */
    char *szLastResult; /* "last_bkp_result" */
} LocalBkpConf;

/* Reads every set of a kind into *out (an array of NetBkpConf * or LocalBkpConf *):
 * the count (0 and a null array when there is none), or -1. */
int TAVOBackupConfGetAll(void ***out, int kind);
/* Section header lines of a file: the count, 0 when it does not exist, or -1. */
int TAVOBackupConfSectionCount(const char *path);
NetBkpConf *TAVONetBkpConfAlloc(const char *name, const SZHASH *keys);
LocalBkpConf *TAVOLocalBkpConfAlloc(const char *name, const SZHASH *keys);
/* Stores a set: a new section when old is null or empty or names no section with
 * keys, else in place of old (keys the record does not know are kept). 0 or -1. */
int TAVONetBkpConfSetOne(const char *old, const NetBkpConf *conf);
int TAVOLocalBkpConfSetOne(const char *old, const LocalBkpConf *conf);
void TAVOBackupConfFreeAll(void **array, int count, int kind);

/* The network-backup hash of a password (traditional DES crypt): its length, or -1. */
int TAVONetBkpCryptPass(const char *password, char *out, int size);
/* The secret of an rsync account ("admin" is "root" there): 0 or -1. */
int TAVONetBackupGetServerPasswd(const char *name, char *out, int size);
/* Operation 1 adds the account new_name with secret, 2 renames old_name to new_name
 * with a new secret, 3 deletes old_name. The rsync service is stopped meanwhile and
 * started again on every path. 0 or -1. */
int TAVONetBackupSetServerPasswd(const char *old_name, const char *new_name, const char *secret, int operation);
/* 1 for the names that may use the rsync server (root, admin, rsync, any case). */
int NetBackupIsRsyncUser(const char *name);

#ifdef __cplusplus
}
#endif

#endif
