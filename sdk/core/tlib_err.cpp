/*
 * Holds one process-wide error record that TLIBErrSetEx overwrites on each call: code, source file
 * and line, and the raw return addresses of the call stack. The getters read that record; frame
 * names are resolved only when a backtrace is printed or dumped, then cached until the next error
 * or TLIBErrBacktraceFree. The log helpers append one synced line to a text file or truncate it.
 */
#include "sdk/core/tlib_err.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

constexpr int kMaxFrames = 64;

struct ErrState {
    int code = 0;
    const char *file = nullptr;
    int line = 0;
    void *frames[kMaxFrames] = {};
    int frame_count = 0;
    char **frame_names = nullptr;  // one allocation from backtrace_symbols, made when printed
};

ErrState g_err;

// Naming the frames costs far more than taking them, and most errors are handled and never
// printed: the frames are named only when a backtrace is printed.
void record_backtrace()
{
    // Freeing the previous names first keeps cached names from belonging to other frames.
    TLIBErrBacktraceFree();
    g_err.frame_count = backtrace(g_err.frames, kMaxFrames);
}

char **frame_names()
{
    // backtrace_symbols may return null; the printers then write nothing.
    if (!g_err.frame_names && g_err.frame_count > 0)
        g_err.frame_names = backtrace_symbols(g_err.frames, g_err.frame_count);
    return g_err.frame_names;
}

}  // namespace

extern "C" {

int TLIBErrGet(void) { return g_err.code; }

void TLIBErrSet(int code) { TLIBErrSetEx(code, nullptr, 0); }

void TLIBErrSetEx(int code, const char *file, int line)
{
    g_err.code = code;
    g_err.file = file;
    g_err.line = line;
    record_backtrace();
}

const char *TLIBErrFileGet(void) { return g_err.file; }

int TLIBErrLineGet(void) { return g_err.line; }

void TLIBErrBacktraceFree(void)
{
    free(g_err.frame_names);
    g_err.frame_names = nullptr;
    // Zeroing the count makes later prints empty until the next error.
    g_err.frame_count = 0;
}

void TLIBErrBacktracePrint(void)
{
    char **names = frame_names();
    if (!names)
        return;
    for (int i = 0; i < g_err.frame_count; ++i)
        printf("%s\n", names[i]);
}

void TLIBErrBacktraceDump(void)
{
    char **names = frame_names();
    if (!names)
        return;
    const std::string console = tavo::sys_path("/dev/console");
    if (FILE *fp = fopen(console.c_str(), "w")) {
        for (int i = 0; i < g_err.frame_count; ++i)
            fprintf(fp, "%s\n", names[i]);
        fclose(fp);
    }
    // The console copy is skipped when it cannot be opened; the syslog copy is always made.
    for (int i = 0; i < g_err.frame_count; ++i)
        syslog(LOG_ERR, "%s\n", names[i]);
}

int TLIBErrorLogSet(const char *path, const char *text)
{
    if (!path || !text) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    FILE *fp = fopen(path, "a+");
    if (!fp) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    bool ok = fputs(text, fp) >= 0 && fputc('\n', fp) != EOF && fflush(fp) == 0 &&
              fsync(fileno(fp)) == 0;
    // The file is closed even after a failed write, and a failed close also fails the call.
    ok = (fclose(fp) == 0) && ok;
    if (!ok) {
        TLIB_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

int TLIBErrorLogReset(const char *path)
{
    // A null path or a file that cannot be opened returns 0; otherwise the result is fclose's.
    if (!path)
        return 0;
    FILE *fp = fopen(path, "w");
    if (!fp)
        return 0;
    fflush(fp);
    fsync(fileno(fp));
    return fclose(fp);
}

}  // extern "C"
