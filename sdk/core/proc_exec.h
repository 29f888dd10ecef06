/* Child processes without a shell, and the configuration daemon's signal. */
#ifndef TAVO_SDK_CORE_PROC_EXEC_H
#define TAVO_SDK_CORE_PROC_EXEC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs program (by path) with the arguments before the first null one, detached, with
 * an empty environment and its standard streams on /dev/null, and waits for it.
 * The exit status (0-255; 255 when it cannot be executed), or -1 (ERR_COMMAND_FAILED). */
int TLIBProcExec(const char *program, const char *arg1, const char *arg2, const char *arg3,
                 const char *arg4);
/* The number at the start of a pid file; 0 when there is none, -1 when unreadable. */
int TLIBPidFileRead(const char *path);
/* Sends signo to the configuration daemon named by /var/run/tavocfgd.pid, if any. */
void TLIBCfgdSignal(int signo);

#ifdef __cplusplus
}
#endif

#endif
