/*
 * Implements SimAppliance by running the tavosim tool as a child process for each step. spawn
 * forks, points the child's stdout and stderr at two pipes, adds the env entries and execs
 * argv[0]; drain collects both pipes until they close, and waitpid gives the status. create, run
 * and set each build a tavosim command line around root_. create and set throw with the tool's
 * stderr on a nonzero status, while run hands the RunResult to the caller.
 */
#include "tests/support/appliance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sdk/core/sys_path.hpp"
#include "tests/support/fixture.hpp"

namespace tavo::test {

namespace {

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string &out, std::string &err)
{
    // A slot whose fd is set to -1 is skipped by poll, which is how a finished pipe drops out of
    // the loop.
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

RunResult spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies on descriptors 1
    // and 2 do not carry the flag, so only those stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // putenv runs only in the child, so the test process's environment is unchanged, and execv
        // passes the modified environment on.
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        // execv takes args[0] as a path without searching PATH; if it fails, the child exits with
        // 127 and the caller sees status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write ends, or drain would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    if (pid > 0)
        drain(out_pipe[0], err_pipe[0], result.out, result.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (pid < 0)
        throw std::runtime_error("fork failed");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by SIGKILL (9) is reported as 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

std::string SimAppliance::tool() { return TAVO_BIN_DIR "/sim/tavosim"; }

std::string SimAppliance::updater()
{
    const char *other = getenv("TAVO_E2E_UPDATER");
    // An empty TAVO_E2E_UPDATER counts as unset.
    return other && *other ? other : TAVO_BIN_DIR "/updater/updater";
}

SimAppliance::SimAppliance()
{
    // The counter is shared by every SimAppliance in the process; the first gets "0001".
    static int made = 0;
    char number[16];
    snprintf(number, sizeof number, "%04d", ++made);
    std::string tmpl = tavo::sys_root() + "/appliance-" + number + "-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, making the name unique across runs.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make an appliance directory: " + std::string(strerror(errno)));
    root_ = tmpl;
}

void SimAppliance::create(const ApplianceOptions &options)
{
    std::vector<std::string> argv = {tool(), "create", root_, options.junior ? "--junior" : "--standard",
                                     "--build", std::to_string(options.build)};
    if (!options.model.empty())
        argv.insert(argv.end(), {"--model", options.model});
    if (!options.initrd)
        argv.push_back("--no-initrd");
    if (!options.hw_version.empty())
        argv.insert(argv.end(), {"--hw-version", options.hw_version});
    if (options.uptime)
        argv.insert(argv.end(), {"--uptime", std::to_string(*options.uptime)});
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    RunResult r = spawn(argv, {});
    if (r.status != 0)
        throw std::runtime_error("tavosim create failed: " + r.err);
}

RunResult SimAppliance::run(const std::vector<std::string> &argv, const std::vector<std::string> &env) const
{
    std::vector<std::string> full = {tool(), "run", root_, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return spawn(full, env);
}

void SimAppliance::set(std::string_view key, std::string_view value) const
{
    std::string assignment(key);
    assignment += '=';
    assignment += value;
    RunResult r = spawn({tool(), "set", root_, assignment}, {});
    if (r.status != 0)
        throw std::runtime_error("tavosim set failed: " + r.err);
}

std::string SimAppliance::progress() const
{
    const std::string file = path("/tmp/update.progress");
    return file_exists(file) ? read_file(file) : std::string();
}

std::vector<tavo::sim::SyslogRecord> SimAppliance::syslog() const
{
    return tavo::sim::read_syslog_capture(root_);
}

}  // namespace tavo::test
