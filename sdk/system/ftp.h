/* Lists that restrict the FTP service: the chroot list /usr/tavo/etc/ftpchroot.conf,
 * the FTP deny entries of /etc/hosts.deny, and the auto-block list /etc/tavoIPs.deny
 * (8-byte records: block time, big-endian, and the IPv4 address in network order)
 * with its settings in /etc/tavoinfo.conf. */
#ifndef TAVO_SDK_SYSTEM_FTP_H
#define TAVO_SDK_SYSTEM_FTP_H

#include <netinet/in.h>
#include <time.h>

#include "sdk/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Chroot list. Add: names already listed (ignoring case) are taken out of the caller's
 * list, the others are appended. Delete: every line equal to a listed name (ignoring
 * case) goes; a missing file is success. 0 or -1. */
int ftputil_chroot_user_add(PSZLIST list);
int TAVOFTPDeleteChrootUser(PSZLIST list);
/* Pushes the listed names (domain users, with a backslash, only when
 * /etc/tavoinfo.conf has enableduserhome="yes"): the list's count, or -1. */
int ftputil_chroot_user_enum(PSZLIST *pplist);

/* Pushes the address of every FTP deny entry of /etc/hosts.deny: the list's count, or -1. */
int ConnSecurityDenyIPEnum(PSZLIST *pplist);
/* Deletes the FTP deny entries of the listed addresses: the number deleted, or -1. */
int ftputil_conn_security_deny_ip_delete(const SZLIST *addresses);

typedef struct AUTOBLOCK_CONF {
    int attempts;   /* failed logins that cause a block */
    int attemptMin; /* within this many minutes */
    int expireDays; /* days after which a block lapses; 0 never */
    int notify;     /* send a notification mail on a new block */
} AUTOBLOCK_CONF;

int autoblock_conf_get(AUTOBLOCK_CONF *conf);
/* Writes the changed keys and makes the FTP server reload. 0 or -1. */
int autoblock_conf_set(const AUTOBLOCK_CONF *conf);
/* Adds an address to the auto-block list, or refreshes its time: 0 or -1. A new
 * address is written to the system event log, and mailed when notify is on. */
int TAVOAutoBlockIPAdd(const char *address);

/* The walk over the auto-block list. */
#define AUTOBLOCK_WALK_COPY 1 /* copy every live record but the key's to the output */
typedef struct AUTOBLOCK_WALK {
    int prot, mapFlags;       /* of the read-only mappings */
    int openFlags, lockOp;    /* to open and lock path when fd is -1 */
    int fd;                   /* the list, already open and locked by the caller, or -1 */
    time_t now;
    long expire;              /* seconds a record lives; 0 for ever */
    const char *path;
    int kind;
} AUTOBLOCK_WALK;
/* 1 when the key address was not in the list, 0 when it was, -1 on failure. */
int AutoBlockIMmapProcess(const AUTOBLOCK_WALK *walk, int out, const struct in_addr *key);
/* Opens path and takes the flock operation, trying 30 times a second apart; a missing
 * file fails at once (ERR_FILE_NOT_FOUND). The descriptor, or -1. */
int autoblock_file_open(const char *path, int flags, int operation);
void autoblock_file_close(int fd);
/* Makes the FTP server reload its lists. */
void autoblock_services_hup(void);

/* Dotted IPv4 text: four numbers (decimal, 0x hexadecimal or 0 octal). */
int net_sep_ip(const char *text, int numbers[4]);
int net_is_ip_addr(const char *text);

#ifdef __cplusplus
}
#endif

#endif
