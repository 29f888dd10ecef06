// The system logger of the simulated appliance: every line a program logs is captured,
// with its priority, in ROOT/.sim/syslog (format in sim_files.hpp), and echoed to
// standard error as "<priority> text" when TAVO_SIM_ECHO=1. Without a root, or on the
// machine's own kernel ("kernel=real"), the real logger gets it.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/common/sim_config.hpp"
#include "sim/common/sim_files.hpp"
#include "sim/preload/hook_support.hpp"

extern "C" {
void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list ap);
}

namespace {

using namespace tavo::sim;
using namespace tavo::sim::preload;

// printf formatting of the caller's text; "%m" is the C library's, as in syslog.
std::string format_text(const char *format, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
    return text;
}

void echo(int priority, const std::string &text)
{
    const char *on = getenv("TAVO_SIM_ECHO");
    if (!on || strcmp(on, "1") != 0)
        return;
    std::string line = "<" + std::to_string(priority) + "> " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// True when the line was captured; false sends it to the real logger.
bool capture(int priority, const char *format, va_list ap)
{
    if (HookScope::inside() || !format)
        return false;
    HookScope scope;
    const int saved = errno;  // "%m" and the caller both see the errno of the call
    const std::string root = current_root();
    if (root.empty() || real_kernel(root)) {
        errno = saved;
        return false;
    }
    errno = saved;
    const std::string text = format_text(format, ap);
    append_syslog_capture(root, priority, text);
    echo(priority, text);
    errno = saved;
    return true;
}

}  // namespace

extern "C" {

void vsyslog(int priority, const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    bool done = capture(priority, format, copy);
    va_end(copy);
    if (!done)
        REAL(vsyslog)(priority, format, ap);
}

void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    bool done = capture(priority, format, copy);
    va_end(copy);
    if (!done)
        REAL(__vsyslog_chk)(priority, flag, format, ap);
}

void __syslog_chk(int priority, int flag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    __vsyslog_chk(priority, flag, format, ap);
    va_end(ap);
}

}  // extern "C"
