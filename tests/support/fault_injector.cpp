#include "tests/support/fault_injector.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "sdk/core/tlib_err.h"

#if defined(__x86_64__)
// The filter compares this with seccomp_data.arch, so calls made under any other ABI are allowed
// untouched.
#define FI_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FI_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "the fault injector knows the system calls of x86-64 and AArch64 only"
#endif

// LeakSanitizer's check, present only in a sanitized build.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace tavo::test {
namespace {

// Where a call names its files.
enum class Args {
    Fd,         // a descriptor in argument 0
    Path,       // a path in argument 0
    TwoPaths,   // paths in arguments 0 and 1 (rename, link)
    At,         // a directory descriptor in argument 0, a path in argument 1
    TwoAts,     // (0, 1) and (2, 3): renameat, linkat
    Symlink,    // the new link's path in argument 1
    SymlinkAt,  // the new link's directory in argument 1, its path in argument 2
};

struct Syscall {
    long nr;
    const char *name;
    // One kCall* bit, tested against the FaultPlan::calls mask both by the filter and by the
    // supervisor.
    unsigned kind;
    Args args;
};

// __NR_##name must exist on the target, so the legacy path calls are guarded by #ifdef __NR_open.
#define FI_CALL(name, kind, args) {__NR_##name, #name, kind, Args::args}
const Syscall kSyscalls[] = {
#ifdef __NR_open
    FI_CALL(open, kCallOpen, Path),
    FI_CALL(creat, kCallOpen, Path),
    FI_CALL(stat, kCallStat, Path),
    FI_CALL(lstat, kCallStat, Path),
    FI_CALL(rename, kCallRename, TwoPaths),
    FI_CALL(unlink, kCallUnlink, Path),
    FI_CALL(rmdir, kCallUnlink, Path),
    FI_CALL(chmod, kCallChmod, Path),
    FI_CALL(chown, kCallChown, Path),
    FI_CALL(lchown, kCallChown, Path),
    FI_CALL(mkdir, kCallMkdir, Path),
    FI_CALL(link, kCallLink, TwoPaths),
    FI_CALL(symlink, kCallLink, Symlink),
#endif
    FI_CALL(openat, kCallOpen, At),
    FI_CALL(openat2, kCallOpen, At),
    FI_CALL(read, kCallRead, Fd),
    FI_CALL(pread64, kCallRead, Fd),
    FI_CALL(readv, kCallRead, Fd),
    FI_CALL(preadv, kCallRead, Fd),
    FI_CALL(preadv2, kCallRead, Fd),
    FI_CALL(write, kCallWrite, Fd),
    FI_CALL(pwrite64, kCallWrite, Fd),
    FI_CALL(writev, kCallWrite, Fd),
    FI_CALL(pwritev, kCallWrite, Fd),
    FI_CALL(pwritev2, kCallWrite, Fd),
    FI_CALL(lseek, kCallSeek, Fd),
    FI_CALL(fsync, kCallSync, Fd),
    FI_CALL(fdatasync, kCallSync, Fd),
    FI_CALL(syncfs, kCallSync, Fd),
    FI_CALL(sync_file_range, kCallSync, Fd),
    FI_CALL(close, kCallClose, Fd),
    FI_CALL(renameat, kCallRename, TwoAts),
    FI_CALL(renameat2, kCallRename, TwoAts),
    FI_CALL(unlinkat, kCallUnlink, At),
    FI_CALL(fchmod, kCallChmod, Fd),
    FI_CALL(fchmodat, kCallChmod, At),
    FI_CALL(fchown, kCallChown, Fd),
    FI_CALL(fchownat, kCallChown, At),
    FI_CALL(fstat, kCallStat, Fd),
    FI_CALL(newfstatat, kCallStat, At),
    FI_CALL(statx, kCallStat, At),
    FI_CALL(truncate, kCallTruncate, Path),
    FI_CALL(ftruncate, kCallTruncate, Fd),
    FI_CALL(mkdirat, kCallMkdir, At),
    FI_CALL(linkat, kCallLink, TwoAts),
    FI_CALL(symlinkat, kCallLink, SymlinkAt),
    FI_CALL(flock, kCallLock, Fd),
};
#undef FI_CALL

const Syscall *find_syscall(long nr)
{
    for (const Syscall &s : kSyscalls)
        if (s.nr == nr)
            return &s;
    return nullptr;
}

// Hands the listed calls of the counted kinds to the listener; everything else runs.
std::vector<sock_filter> make_filter(unsigned kinds)
{
    // Loads the arch; if it matches, the jump skips the ALLOW, otherwise the call is allowed; then
    // the syscall number is loaded for the comparisons below.
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FI_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const Syscall &s : kSyscalls) {
        if (!(s.kind & kinds))
            continue;
        // On a match the jump falls through to USER_NOTIF, otherwise it skips it; with two
        // selected calls the program has 4 + 2*2 + 1 = 9 instructions.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(s.nr), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return f;
}

// What the child sends back after the operation.
struct Report {
    // The child writes this struct as raw bytes, and the parent reads it into the same layout;
    // both are the same forked program.
    int result;
    int error_code;
    int leaked_fds;
    int leaks;  // LeakSanitizer found unreachable memory
};

bool send_fd(int sock, int fd)
{
    // The descriptor travels as SCM_RIGHTS ancillary data, which needs at least one byte of
    // ordinary data on a stream socket.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1;
}

int receive_fd(int sock)
{
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

std::string read_link(const std::string &link)
{
    // readlink does not terminate the buffer, so its length is used; on an error the result is "".
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool under(const std::string &path, const std::string &dir)
{
    if (dir == "/")
        return path.starts_with('/');
    // The boundary check puts "/a/b" under "/a" but not "/ab".
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The directory as given and as the kernel names it (descriptors resolve symbolic links).
struct Watched {
    std::string given, real;
    bool covers(const std::string &path) const { return under(path, given) || under(path, real); }
};

Watched watch(const std::string &dir)
{
    std::string given = dir;
    // Trailing slashes are dropped so that "/x/" compares like "/x"; "/" itself is kept.
    while (given.size() > 1 && given.back() == '/')
        given.pop_back();
    // If realpath fails, for example on a missing directory, real falls back to the given
    // spelling.
    std::unique_ptr<char, decltype(&free)> real(realpath(given.c_str(), nullptr), &free);
    return {given, real ? real.get() : given};
}

// The descriptors of this process open on files under the directory.
int fds_under(const Watched &w)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    // The listing's own descriptor appears in /proc/self/fd, and counting it would shift the
    // total.
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own)
            continue;
        if (w.covers(read_link(std::string("/proc/self/fd/") + e->d_name)))
            ++n;
    }
    closedir(d);
    return n;
}

[[noreturn]] void child_main(const FaultPlan &plan, int sock, const std::function<int()> &op)
{
    // Programs the operation starts die with it when the run kills the child.
    setpgid(0, 0);
    std::vector<sock_filter> filter = make_filter(plan.calls);
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    const Watched w = watch(plan.dir);
    // This is counted before the filter exists, so the counting's own file calls never reach the
    // supervisor.
    const int open_before = fds_under(w);
    // Without no_new_privs, an unprivileged process cannot install a seccomp filter; exit code 120
    // marks this failure.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(120);
    // From here on, every listed call of this process and of anything it forks stops until the
    // parent answers on the listener.
    const int listener =
        static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (listener < 0 || !send_fd(sock, listener))
        _exit(121);
    // Only the parent's received copy of the listener is needed.
    close(listener);

    Report r{};
    r.result = op();
    r.error_code = TLIBErrGet();
    // This is the difference from the earlier count, so it can be negative if op closed
    // descriptors that were already open.
    r.leaked_fds = fds_under(w) - open_before;
    if (__lsan_do_recoverable_leak_check)
        r.leaks = __lsan_do_recoverable_leak_check();
    const bool sent = write(sock, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    // Exit code 122 tells the parent that the report was not fully written.
    _exit(sent ? 0 : 122);
}

// Reads a string of the child's memory, a page at a time (the next page may not exist).
std::optional<std::string> peek_string(pid_t pid, unsigned long addr)
{
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    std::string out;
    while (out.size() < PATH_MAX) {
        char buf[PATH_MAX];
        // A read never crosses a page boundary; with a 4096-byte page and addr % page == 4000,
        // only 96 bytes are read.
        size_t len = std::min<size_t>(sizeof buf, page - addr % page);
        iovec local{buf, len}, remote{reinterpret_cast<void *>(addr), len};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return std::nullopt;
        const char *end = static_cast<const char *>(memchr(buf, '\0', static_cast<size_t>(n)));
        out.append(buf, end ? static_cast<size_t>(end - buf) : static_cast<size_t>(n));
        if (end)
            return out;
        addr += static_cast<unsigned long>(n);
    }
    // If there is no terminator within PATH_MAX bytes, the bytes read so far are returned.
    return out;
}

// The files a stopped call names: descriptors through /proc, relative paths joined to
// the current directory or to their directory descriptor.
std::vector<std::string> call_paths(pid_t pid, const Syscall &s, const seccomp_data &d)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    auto fd_path = [&](unsigned long fd) { return read_link(proc + "/fd/" + std::to_string(static_cast<int>(fd))); };
    auto at_path = [&](unsigned long dirfd, unsigned long addr) {
        std::optional<std::string> p = peek_string(pid, addr);
        if (!p)
            return std::string();
        std::string full = *p;
        if (!p->starts_with('/')) {
            // AT_FDCWD is negative and arrives in an unsigned register value, so the cast back to
            // int recovers it.
            std::string base = static_cast<int>(dirfd) == AT_FDCWD ? read_link(proc + "/cwd") : fd_path(dirfd);
            // An empty path names the directory descriptor itself.
            full = p->empty() ? base : base + "/" + *p;
        }
        // "a/../b" names b; symbolic links stay unresolved, as the caller spelled them.
        return std::filesystem::path(full).lexically_normal().string();
    };
    const auto *a = d.args;
    switch (s.args) {
    case Args::Fd:
        return {fd_path(a[0])};
    case Args::Path:
        return {at_path(static_cast<unsigned long>(AT_FDCWD), a[0])};
    case Args::TwoPaths:
        return {at_path(static_cast<unsigned long>(AT_FDCWD), a[0]),
                at_path(static_cast<unsigned long>(AT_FDCWD), a[1])};
    case Args::At:
        return {at_path(a[0], a[1])};
    case Args::TwoAts:
        return {at_path(a[0], a[1]), at_path(a[2], a[3])};
    case Args::Symlink:
        return {at_path(static_cast<unsigned long>(AT_FDCWD), a[1])};
    case Args::SymlinkAt:
        return {at_path(a[1], a[2])};
    }
    return {};
}

// The supervisor's side of one run: answers every stopped call of the child and its
// descendants until the child has reported or died.
class Supervisor {
public:
    Supervisor(const FaultPlan &plan, long n, pid_t child, FaultRun &run)
        : plan_(plan), watched_(watch(plan.dir)), n_(n), child_(child), run_(run)
    {
        seccomp_notif_sizes sizes{};
        syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
        // The kernel's structures may be larger than the compiled ones, so each buffer takes the
        // larger size, and the ioctls cannot write past it.
        req_.resize(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        resp_.resize(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    }

    // Handles one stopped call; false when the listener is gone.
    bool answer(int listener)
    {
        auto *req = reinterpret_cast<seccomp_notif *>(req_.data());
        // The kernel rejects a receive buffer that is not zeroed.
        memset(req_.data(), 0, req_.size());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0)
            return errno == EINTR || errno == ENOENT;  // ENOENT: the caller died meanwhile
        auto *resp = reinterpret_cast<seccomp_notif_resp *>(resp_.data());
        memset(resp_.data(), 0, resp_.size());
        resp->id = req->id;
        // CONTINUE lets the stopped call run as if there were no filter.
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        const Syscall *s = find_syscall(req->data.nr);
        // After the hit, later calls pass uncounted, so each run injects at most one fault.
        if (s && (s->kind & plan_.calls) && !run_.hit) {
            for (const std::string &path : call_paths(static_cast<pid_t>(req->pid), *s, req->data)) {
                if (!watched_.covers(path))
                    continue;
                // Only the first watched path of a call counts; a rename between two watched files
                // counts once, and with n == 3 the third counted call is hit.
                if (++run_.counted == n_) {
                    run_.hit = true;
                    run_.call = s->name;
                    run_.path = path;
                    if (plan_.fault == Fault::Kill) {
                        // The negative pid targets the group made by setpgid in the child; sending
                        // no answer leaves the call stopped until the process dies.
                        kill(-child_, SIGKILL);
                        run_.killed = true;
                        return true;  // the stopped call never runs
                    }
                    resp->flags = 0;
                    // With the flags cleared, the call returns -1 with errno set to plan_.error.
                    resp->error = -plan_.error;
                }
                break;
            }
        }
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);  // fails only when the caller died
        return true;
    }

private:
    const FaultPlan &plan_;
    Watched watched_;
    long n_;
    pid_t child_;
    FaultRun &run_;
    std::vector<char> req_, resp_;
};

}  // namespace

std::string FaultRun::describe() const
{
    // For example, this gives "fault at call 3 (write /d/f): result -1, error code 5".
    std::string s = "fault at call " + std::to_string(n);
    if (hit)
        s += " (" + call + " " + path + (killed ? ", killed)" : ")");
    else
        s += " (not reached)";
    if (!killed)
        s += ": result " + std::to_string(result) + ", error code " + std::to_string(error_code);
    if (!trouble.empty())
        s += "; " + trouble;
    return s;
}

FaultRun run_with_fault(const FaultPlan &plan, long n, const std::function<int()> &op)
{
    FaultRun run;
    run.n = n;
    // Paths taken from the child are absolute, so they can only match an absolute directory.
    if (plan.dir.empty() || plan.dir.front() != '/') {
        run.trouble = "the plan needs an absolute directory";
        return run;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        run.trouble = std::string("socketpair: ") + strerror(errno);
        return run;
    }
    // Flushing before the fork stops stdio buffers from being written by both processes.
    fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        child_main(plan, sv[1], op);
    }
    close(sv[1]);
    if (pid < 0) {
        run.trouble = std::string("fork: ") + strerror(errno);
        close(sv[0]);
        return run;
    }

    Supervisor sup(plan, n, pid, run);
    // This blocks until the child sends the listener; on -1 only the report is awaited, and the
    // child has exited with 120 or 121.
    const int listener = receive_fd(sv[0]);
    Report report{};
    size_t got = 0;
    bool listening = listener >= 0, reading = true;
    while (reading) {
        // A -1 descriptor makes poll skip the listener once it is gone.
        pollfd fds[2] = {{sv[0], POLLIN, 0}, {listening ? listener : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN)
            listening = sup.answer(listener);
        else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
            listening = false;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = read(sv[0], reinterpret_cast<char *>(&report) + got, sizeof report - got);
            if (r > 0)
                got += static_cast<size_t>(r);
            // Reading stops at a full report or at end of file; a short report then leaves got
            // below sizeof report.
            reading = r > 0 && got < sizeof report;
        }
    }
    // Descendants still running see their calls fail from here on.
    if (listener >= 0)
        close(listener);
    close(sv[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (got == sizeof report) {
        run.result = report.result;
        run.error_code = report.error_code;
        run.leaked_fds = report.leaked_fds;
        if (report.leaks)
            run.trouble = "LeakSanitizer found leaks (see the output above)";
    } else if (!(run.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        run.trouble = WIFSIGNALED(status) ? "the child died of signal " + std::to_string(WTERMSIG(status))
                                          : "the child ended with status " + std::to_string(WEXITSTATUS(status)) +
                                                " before reporting (120-122: no seccomp filter)";
    }
    return run;
}

long sweep_faults(const FaultPlan &plan, const std::function<void()> &setup, const std::function<int()> &op,
                  const std::function<void(const FaultRun &)> &check)
{
    constexpr long kMaxCalls = 100000;
    for (long n = 1; n <= kMaxCalls; ++n) {
        // setup runs before every attempt, so each run starts from the same files.
        setup();
        const FaultRun run = run_with_fault(plan, n, op);
        if (!run.trouble.empty()) {
            ADD_FAILURE() << run.describe();
            return -1;
        }
        // If run 1 reaches no call at all, the operation touches nothing under the directory, and
        // a sweep would prove nothing.
        if (n == 1 && !run.hit) {
            ADD_FAILURE() << "no file operation under " << plan.dir << " was counted";
            return 0;
        }
        // A faulted close never ran, so its descriptor is still open (Linux releases it
        // even when close fails): that one is not the operation's leak.
        const int kept_open = run.hit && run.call == "close" ? 1 : 0;
        if (run.leaked_fds > kept_open && !run.killed)
            ADD_FAILURE() << run.describe() << ": " << run.leaked_fds << " descriptor(s) under " << plan.dir
                          << " left open";
        check(run);
        // A run that never reaches call n means the operation makes n - 1 counted calls; with 5
        // calls, run 6 misses and 5 is returned, after check has seen that clean run.
        if (!run.hit)
            return n - 1;
    }
    ADD_FAILURE() << "the operation still made file operations after " << kMaxCalls << " calls";
    return -1;
}

}  // namespace tavo::test
