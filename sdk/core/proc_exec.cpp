#include "sdk/core/proc_exec.h"
#include "sdk/core/proc_exec.hpp"

#include <fcntl.h>
#include <paths.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "sdk/core/file_lock.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

// While a SIGCHLD setting makes the kernel reap children by itself (SA_NOCLDWAIT, or
// the signal ignored), waitpid never sees the child's status: the setting is lifted
// for the duration of one call and put back afterwards.
class ChildStatusKept {
public:
    ChildStatusKept()
    {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0)
            return;
        const bool ignored = !(saved_.sa_flags & SA_SIGINFO) && saved_.sa_handler == SIG_IGN;
        if (!(saved_.sa_flags & SA_NOCLDWAIT) && !ignored)
            return;
        struct sigaction kept = saved_;
        kept.sa_flags &= ~SA_NOCLDWAIT;
        if (ignored)
            kept.sa_handler = SIG_DFL;
        changed_ = sigaction(SIGCHLD, &kept, nullptr) == 0;
    }
    ~ChildStatusKept()
    {
        if (changed_)
            sigaction(SIGCHLD, &saved_, nullptr);
    }
    ChildStatusKept(const ChildStatusKept &) = delete;
    ChildStatusKept &operator=(const ChildStatusKept &) = delete;

private:
    struct sigaction saved_ = {};
    bool changed_ = false;
};

[[noreturn]] void run_child(const char *program, char *const argv[])
{
    int fd = open(_PATH_DEVNULL, O_RDWR);
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    // The lock files stay locked for the parent, which holds the same open files.
    TLIBFileLockReleaseAll();
    setsid();
    if (chdir("/") != 0) {
        // The program still runs; its working directory is then the parent's.
    }
    char *const no_environment[] = {nullptr};
    execve(program, argv, no_environment);
    _exit(255);
}

}  // namespace

namespace tavo {

int proc_exec(const char *program, const std::vector<const char *> &args)
{
    if (!program) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program));
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);

    int result;
    {
        ChildStatusKept kept;
        pid_t child = fork();
        if (child == 0)
            run_child(program, argv.data());
        if (child < 0) {
            result = -1;
        } else {
            int status = 0;
            pid_t waited;
            do {
                waited = waitpid(child, &status, 0);
            } while (waited < 0 && errno == EINTR);
            if (waited < 0)
                result = errno == ECHILD ? 0 : -1;  // ECHILD: already reaped elsewhere
            else if (WIFSIGNALED(status))
                result = -1;
            else
                result = WEXITSTATUS(status);
        }
    }
    if (result == -1)
        TLIB_ERR(ERR_COMMAND_FAILED);
    return result;
}

}  // namespace tavo

extern "C" {

int TLIBProcExec(const char *program, const char *arg1, const char *arg2, const char *arg3,
                 const char *arg4)
{
    return tlib_guarded([&] {
        // argv ends at the first null argument.
        std::vector<const char *> args;
        for (const char *arg : {arg1, arg2, arg3, arg4}) {
            if (!arg)
                break;
            args.push_back(arg);
        }
        return tavo::proc_exec(program, args);
    });
}

int TLIBPidFileRead(const char *path)
{
    if (!path) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::unique_ptr<FILE, tavo::FileCloser> fp(fopen(path, "r"));
    if (!fp) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    // Leading white space, then decimal digits. A number no process can have is no pid:
    // it must not turn into a negative value that kill() would take for a group.
    int c;
    while ((c = fgetc(fp.get())) != EOF && isspace(c)) {
    }
    long long pid = 0;
    for (; c != EOF && isdigit(c); c = fgetc(fp.get())) {
        pid = pid * 10 + (c - '0');
        if (pid > INT_MAX)
            return 0;
    }
    return static_cast<int>(pid);
}

void TLIBCfgdSignal(int signo)
{
    int pid = TLIBPidFileRead(tavo::sys_path("/var/run/tavocfgd.pid").c_str());
    if (pid > 0)
        kill(pid, signo);
}

}  // extern "C"
