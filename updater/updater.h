/* The updater: run state, result codes and gate flags. */
#ifndef TAVO_UPDATER_UPDATER_H
#define TAVO_UPDATER_UPDATER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: the exit status of a run; UPDTResultKey names each. */
enum {
    UPDT_OK = 0,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_READ_VER = 6,
    UPDT_ERR_READ_PATCH_VER = 7,
    UPDT_ERR_READ_MOD = 8,
    UPDT_ERR_READ_PATCH_MOD = 9,
    UPDT_ERR_VERSION = 10,
    UPDT_ERR_COMPANY = 12,
    UPDT_ERR_PATCH = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_NO_ROOM = 16, /* no memory for the flash directory, or no room on the system volume */
    UPDT_ERR_UPDATE_CONFIG = 17,
    UPDT_ERR_PARTITION_INFO = 18,
    UPDT_ERR_PATCH_PLAN = 19,
    UPDT_ERR_PATCH_WRITE = 20,
    UPDT_ERR_FTP_PORT_RANGE = 21,
    UPDT_ERR_DEFAULTFS = 22,
    UPDT_ERR_DRIVER_BUFFER = 23,
    UPDT_ERR_REBOOT = 24,
};
#define UPDT_RESULT_COUNT 25

#define UPDT_VOLUME_LEN 32
#define UPDT_DIR_LEN 256

/* Run state: process-wide, set before it is read. */
extern char gszVolume[UPDT_VOLUME_LEN];
extern char gszUpdateDir[UPDT_DIR_LEN];
extern int gblGroupUpdate;
extern int gblJuniorBoard;
extern int gblNoInitrd;
extern int gblMtdDriverBuffer;

/* Runs the whole update; returns the result code (the exit status). */
int UPDTMain(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
