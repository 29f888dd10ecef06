/* Named lock files under /tmp/lock, shared by every program of the appliance. */
#ifndef TAVO_SDK_CORE_FILE_LOCK_H
#define TAVO_SDK_CORE_FILE_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

#define TLIB_LOCK_PW        0x10
#define TLIB_LOCK_GR        0x20
#define TLIB_LOCK_SMB       0x40
#define TLIB_LOCK_RC        0x80
#define TLIB_LOCK_HOST      0x100
#define TLIB_LOCK_EXPORTS   0x200
#define TLIB_LOCK_NW        0x400
#define TLIB_LOCK_TAVOINFO  0x800
#define TLIB_LOCK_APPLE     0x1000
#define TLIB_LOCK_SNMP      0x2000
#define TLIB_LOCK_WIN       0x4000
#define TLIB_LOCK_TAPEBKP   0x8000
#define TLIB_LOCK_CONNECT   0x10000
#define TLIB_LOCK_USBIDMAP  0x20000
#define TLIB_LOCK_DUSERUID  0x40000
#define TLIB_LOCK_DUSERGID  0x80000
#define TLIB_LOCK_FSTAB     0x100000
#define TLIB_LOCK_HOTSWAP   0x200000

/* A request word is lock bits ORed with a flock operation (LOCK_SH, LOCK_EX, LOCK_NB). */
int ErrTLIBFileLock(int request, int timeout_seconds);
int TLIBFileUnlock(int bits);
int TLIBFileLockCheckDir(void);
int TLIBFileLockReleaseAll(void);

#ifdef __cplusplus
}
#endif

#endif
