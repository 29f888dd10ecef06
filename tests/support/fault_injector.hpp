// Fault injection over the file operations of one call, for tests: count the file
// system calls an operation makes and fail the Nth, or end the process right there, and
// move N from 1 until the operation completes untouched (SQLite's I/O-error tests).
//
// run_with_fault() runs the operation in a forked child under a seccomp filter that
// hands the child's file system calls to this process (seccomp user notification):
// open/openat/creat, read/pread/readv, write/pwrite/writev, lseek, fsync/fdatasync/
// syncfs, close, rename/renameat/renameat2, unlink/unlinkat/rmdir, chmod/fchmod/fchmodat,
// chown/fchown/lchown/fchownat, truncate/ftruncate, the stat family, mkdir, link/symlink
// and flock. A call counts when it names, or works on a descriptor of, a path under
// FaultPlan::dir (and is of a kind in FaultPlan::calls); the Nth counted call fails with
// FaultPlan::error, or the child and its process group are killed before it runs
// (Fault::Kill: a crash at that instant). Every other call runs unchanged. The calls of
// stdio, mkstemp and the sanitizer runtimes are seen like any other, and so are those
// of programs the operation starts (the filter is inherited across fork and exec).
// A failed call has not run: a "failed" close leaves its descriptor open, where Linux
// would have released it.
//
// Typical use, in a GoogleTest test:
//
//     FaultPlan plan{.dir = rooted("/etc")};
//     sweep_faults(plan, [&] { write_file(path, before); },
//                  [&] { return TLIBFileSetKeyValue(path, "k", "v", nullptr); },
//                  [&](const FaultRun &run) {
//                      EXPECT_THAT(read_file(path), AnyOf(before, after)) << run.describe();
//                  });
//
// The operation runs in the child: it must not use GoogleTest assertions, and whatever
// it changes in memory is lost; only its result, the library's error code and the files
// it leaves come back. Needs Linux 5.5 or later; not built for the PowerPC target (qemu
// has no seccomp).
#pragma once

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>

namespace tavo::test {

enum class Fault {
    Error,  // the call fails with FaultPlan::error
    Kill,   // the child is killed before the call runs
};
inline void PrintTo(Fault f, std::ostream *os) { *os << (f == Fault::Error ? "Error" : "Kill"); }

// Kinds of file system calls, to narrow what counts.
enum FaultCalls : unsigned {
    kCallOpen = 1u << 0,
    kCallRead = 1u << 1,
    kCallWrite = 1u << 2,
    kCallSeek = 1u << 3,
    kCallSync = 1u << 4,
    kCallClose = 1u << 5,
    kCallRename = 1u << 6,
    kCallUnlink = 1u << 7,
    kCallChmod = 1u << 8,
    kCallChown = 1u << 9,
    kCallStat = 1u << 10,
    kCallTruncate = 1u << 11,
    kCallMkdir = 1u << 12,
    kCallLink = 1u << 13,
    kCallLock = 1u << 14,
    kCallAll = (1u << 15) - 1,
};

struct FaultPlan {
    std::string dir;          // only calls on paths under this directory count (required)
    Fault fault = Fault::Error;
    int error = EIO;          // errno of the failed call
    unsigned calls = kCallAll;
};

// What one run did.
struct FaultRun {
    long n = 0;              // the counted call that was to fail
    bool hit = false;        // the run reached it
    std::string call;        // that call's name ("fsync", "renameat", ...)
    std::string path;        // and the file it named or worked on
    bool killed = false;     // Fault::Kill: the child ended at the call
    int result = 0;          // the operation's return value (when not killed)
    int error_code = 0;      // TLIBErrGet() after it
    long counted = 0;        // calls counted during the run
    int leaked_fds = 0;      // descriptors under dir the operation left open
    std::string trouble;     // the child crashed, leaked memory or could not be set up

    std::string describe() const;
};

// Runs op once in a child with the nth counted call faulted (n >= 1; n = 0 faults none).
FaultRun run_with_fault(const FaultPlan &plan, long n, const std::function<int()> &op);

// Runs setup, then op with call N faulted, then check, for N = 1, 2, ... until a run
// completes without reaching N, so that every counted call is faulted once. Adds a test
// failure when a run crashes, leaks or counts nothing at all. Returns the number of
// calls the operation makes when nothing is faulted.
long sweep_faults(const FaultPlan &plan, const std::function<void()> &setup,
                  const std::function<int()> &op, const std::function<void(const FaultRun &)> &check);

}  // namespace tavo::test
