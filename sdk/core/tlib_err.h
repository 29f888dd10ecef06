/* Process-wide error state of the platform library and its error codes. */
#ifndef TAVO_SDK_CORE_TLIB_ERR_H
#define TAVO_SDK_CORE_TLIB_ERR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Each code has a zero low byte, and the values are not contiguous. */
#define ERR_BUFFER_TOO_SMALL  0x0100
#define ERR_OUT_OF_MEMORY     0x0200
#define ERR_ACCESS_DENIED     0x0300
#define ERR_LOCK_FAILED       0x0400
#define ERR_UNLOCK_FAILED     0x0500
#define ERR_NOT_PRESENT       0x0600
#define ERR_FILE_NOT_FOUND    0x0700
#define ERR_OPEN_FAILED       0x0900
#define ERR_READ_FAILED       0x0A00
#define ERR_WRITE_FAILED      0x0B00
#define ERR_MKDIR_FAILED      0x0C00
#define ERR_BAD_PARAMETERS    0x0D00
#define ERR_BAD_IP_ADDRESS    0x1000
#define ERR_BAD_SHARE_NAME    0x1200
#define ERR_SHARE_EXISTS      0x1300
#define ERR_SHARE_NOT_FOUND   0x1400
#define ERR_BAD_GROUP_NAME    0x1600
#define ERR_GROUP_EXISTS      0x1700
#define ERR_GROUP_NOT_FOUND   0x1800
#define ERR_NO_FREE_GID       0x1900
#define ERR_BAD_USER_NAME     0x1A00
#define ERR_USER_EXISTS       0x1C00
#define ERR_USER_NOT_FOUND    0x1D00
#define ERR_NO_FREE_UID       0x1F00
#define ERR_NOT_FOUND         0x2000
#define ERR_BAD_SECTION_TYPE  0x2200
#define ERR_STAT_FAILED       0x2700
#define ERR_RENAME_FAILED     0x2800
#define ERR_DISK_FULL         0x2900
#define ERR_COMMAND_FAILED    0x2A00
#define ERR_REMOVE_FAILED     0x3900
#define ERR_MMAP_FAILED       0x3D00
#define ERR_BAD_FORMAT        0x4000
#define ERR_IO                0x6C00
#define ERR_UNKNOWN           0x8000
#define ERR_TIME_FAILED       0x8100
#define ERR_READ_ONLY_FS      0x8400
#define ERR_ENUM_FAILED       0x9800
#define ERR_BAD_PATH          0x9900
#define ERR_INTERRUPTED       0xAA00
#define ERR_DB_INVALID        0xB100
#define ERR_DB_READ_FAILED    0xB200
#define ERR_DB_WRITE_FAILED   0xB300
#define ERR_DB_DELETE_FAILED  0xB400
#define ERR_DB_END            0xB500
#define ERR_BAD_SHARE_TYPE    0xB600
#define ERR_RESERVED_GROUP    0xB700
#define ERR_RESERVED_USER     0xB800
#define ERR_SLAVE_EXISTS      0xBB00
#define ERR_SLAVE_NOT_FOUND   0xBC00
#define ERR_TOO_MANY_SLAVES   0xBD00
#define ERR_BAD_MD_DEVICE     0xBE00

/* The code of the most recent TLIBErrSet or TLIBErrSetEx, or 0 before any; the calls shown set it
   only on failure and never clear it. */
int TLIBErrGet(void);
void TLIBErrSet(int code);
/* The file pointer is stored as given, not copied, so it must outlive the record; TLIB_ERR passes
   __FILE_NAME__. */
void TLIBErrSetEx(int code, const char *file, int line);
const char *TLIBErrFileGet(void);
int TLIBErrLineGet(void);

/* Frees the cached frame names and empties the backtrace; the code, file and line stay. */
void TLIBErrBacktraceFree(void);
/* Writes each frame name to standard output, one per line. */
void TLIBErrBacktracePrint(void);
/* Writes the frame names to the console path and to syslog at LOG_ERR. */
void TLIBErrBacktraceDump(void);

/* Plain text log files: one line appended and synced per call. */
int TLIBErrorLogSet(const char *path, const char *text);
/* Truncates the file to empty; returns 0 also for a null path or a failed open, otherwise fclose's
   result. */
int TLIBErrorLogReset(const char *path);

#ifdef __cplusplus
}
#endif

#endif
