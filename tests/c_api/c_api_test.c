/* Compiled as C: the chief header and the shared library serve C programs. */
#include <stdio.h>
#include <string.h>

#include "sdk/sdk.h"

int main(void)
{
    char buf[64];
    /* An error is set together with a file and a line, and each getter must return exactly what
       was set. */
    TLIBErrSetEx(ERR_NOT_FOUND, "c_api_test.c", 7);
    if (TLIBErrGet() != ERR_NOT_FOUND || TLIBErrLineGet() != 7 ||
        strcmp(TLIBErrFileGet(), "c_api_test.c") != 0) {
        fprintf(stderr, "error state not kept\n");
        return 1;
    }
    /* A missing file must make the call return -1 and replace the earlier error with
       ERR_OPEN_FAILED. */
    if (TLIBFileGetKeyValue("/nonexistent/file", "key", buf, sizeof buf, 0) != -1 ||
        TLIBErrGet() != ERR_OPEN_FAILED) {
        fprintf(stderr, "missing file not reported\n");
        return 1;
    }
    /* Only success is checked here; the resolved path left in buf is not compared. */
    if (TAVOSysPath("/etc/tavoinfo.conf", buf, sizeof buf) < 0) {
        fprintf(stderr, "path not resolved\n");
        return 1;
    }
    puts("C API usable");
    return 0;
}
