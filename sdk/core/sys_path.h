/* The system root: every fixed appliance path is resolved against it. */
#ifndef TAVO_SDK_CORE_SYS_PATH_H
#define TAVO_SDK_CORE_SYS_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* The root taken from TAVO_SYSROOT, without a trailing '/'; "" on the appliance. */
const char *TAVOSysRoot(void);

/* Writes the resolved form of an absolute appliance path into buf.
 * Returns its length, or -1 (ERR_BAD_PARAMETERS, ERR_BUFFER_TOO_SMALL). */
int TAVOSysPath(const char *abs_path, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
