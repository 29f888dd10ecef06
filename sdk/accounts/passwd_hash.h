/* Password hashes: MD5-crypt for /etc/shadow, the LM and NT hashes of the samba
 * password file, and the reversible scramble of the network-backup secrets. */
#ifndef TAVO_SDK_ACCOUNTS_PASSWD_HASH_H
#define TAVO_SDK_ACCOUNTS_PASSWD_HASH_H

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_SMB_HASH_SIZE 16

/* 1 when text holds "$1$" followed by more than 12 characters (an MD5-crypt hash). */
int TAVOUserIsPasswdMD5Encrypt(const char *text);
/* The 16-byte LM hash of the password in the configured Windows code page. 0 or -1. */
int TLIBEncodingSmbLMHash(const char *password, unsigned char *out, int size);
/* The 16-byte NT hash (MD4 of the UTF-16LE password, at most 127 units). 0 or -1;
 * text that is not UTF-8 fails (ERR_UNKNOWN). */
int TLIBEncodingSmbMD4Hash(const char *password, unsigned char *out, int size);
/* Scrambles text byte for byte into out (zero-filled first; size must exceed the
 * text's length). Scrambling the result again gives the text back. 0 or -1. */
int TAVOStrCrypt(const char *text, char *out, int size);

#ifdef __cplusplus
}
#endif

#endif
