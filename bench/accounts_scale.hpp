// Account files at appliance scale for the benchmarks: users, and the groups and shares
// that name them, written under the system root (TAVO_SYSROOT).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sdk/accounts/share.h"
#include "sdk/core/sys_path.hpp"

namespace tavo::bench {

inline constexpr int kBaseUid = 5000;

inline bool in_a_root(benchmark::State &state)
{
    if (tavo::sys_root().empty()) {
        state.SkipWithError("set TAVO_SYSROOT to a scratch directory: the account files are rewritten");
        return false;
    }
    return true;
}

inline std::string user_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "user%05d", i);
    return buf;
}

inline void write_text(const char *abs_path, const std::string &text, std::filesystem::perms mode)
{
    const std::string path = tavo::sys_path(abs_path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    std::filesystem::permissions(path, mode);
}

// The four account files (and the group files useradd reads) with root, admin and n
// users of the same form as those the benchmark adds.
inline void populate(int n)
{
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/var/services/homes/admin:/bin/sh\n";
    std::string shadow = "root:*:17000:0:99999:7:::\nadmin:*:17000:0:99999:7:::\n";
    std::string misc = "#$_@UID__INDEX@_$1024$\n# record user misc, format \"user_name:user_privilege:user_mail\"\n";
    std::string smb;
    const std::string hashes = "AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:LCT-5F000000:";
    for (int i = 0; i < n; ++i) {
        const std::string name = user_name(i), uid = std::to_string(kBaseUid + i);
        passwd += name + ":x:" + uid + ":100::/var/services/homes/" + name + ":/bin/sh\n";
        shadow += name + ":$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/:17000:0:99999:7:::\n";
        misc += name + ":0:\n";
        smb += name + ":" + uid + ":" + hashes + "\n";
    }
    using P = std::filesystem::perms;
    const P shared = P::owner_read | P::owner_write | P::group_read | P::others_read, own = P::owner_read | P::owner_write;
    write_text("/etc/passwd", passwd, shared);
    write_text("/etc/shadow", shadow, own);
    write_text("/etc/tavouser.conf", misc, shared);
    write_text("/usr/tavo/etc/private/smbpasswd", smb, own);
    write_text("/etc/group", "root:x:0:\nusers:x:100:\n", shared);
    write_text("/etc/gshadow", "root:*::\nusers:*::\n", own);
    write_text("/etc/tavoinfo.conf", "codepage=\"enu\"\n", shared);
    std::filesystem::create_directories(tavo::sys_path("/tmp"));
}

inline std::string group_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "group%04d", i);
    return buf;
}

inline std::string share_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "share%04d", i);
    return buf;
}

// Users, groups and shares at k times the appliance's scale; the mirrors are built
// outside the timing.
inline void populate_all(int k)
{
    const int users = 2100 * k, groups = 256 * k, shares = 256 * k;
    populate(users);
    std::string group = "#$_@GID__INDEX@_$" + std::to_string(65535 + groups) + "$\nroot:x:0:\nusers:x:100:\n";
    std::string desc;
    for (int g = 0; g < groups; ++g) {
        group += group_name(g) + ":x:" + std::to_string(65536 + g) + ":";
        for (int m = 0; m < 16; ++m)
            group += (m ? "," : "") + user_name((g * 16 + m) % users);
        group += "\n";
        desc += group_name(g) + ":Group " + std::to_string(g) + "\n";
    }
    std::string conf = "[global]\n\tworkgroup = WORK\n\tsecurity = user\n";
    for (int s = 0; s < shares; ++s) {
        const auto u = [&](int i) { return user_name((s * 13 + i) % users); };
        const auto g = [&](int i) { return "@" + group_name((s * 3 + i) % groups); };
        const std::string read = u(0) + "," + u(1) + "," + u(2) + "," + u(3) + "," + u(4) + "," + u(5) + "," +
                                 u(6) + "," + u(7) + "," + g(0) + "," + g(1);
        const std::string write = u(8) + "," + u(9) + "," + u(10) + "," + u(11) + "," + g(2);
        conf += "[" + share_name(s) + "]\n\tcomment = Share " + std::to_string(s) + "\n\tpath = /volume1/" +
                share_name(s) + "\n\tinvalid users = " + u(12) + "\n\tread list = " + read + "\n\twrite list = " +
                write + "\n\tvalid users = " + read + "," + write + "\n\tguest ok = no\n\twriteable = no\n";
    }
    using P = std::filesystem::perms;
    const P shared = P::owner_read | P::owner_write | P::group_read | P::others_read;
    write_text("/etc/group", group, shared);
    write_text("/etc/group_desc", desc, shared);
    write_text("/usr/tavo/etc/smb.conf", conf, shared);
    std::filesystem::remove_all(tavo::sys_path("/tmp"));
    std::filesystem::create_directories(tavo::sys_path("/tmp"));
    TAVOSHAREDB *db = TAVOShareDBOpen();  // builds the user, group and share mirrors
    if (db)
        share_db_close(db);
}

// Wall seconds that work takes in a child that has entered the root, where the C
// library's lookups read the root's files (its files service is part of the library);
// -1 when entering the root or the work failed. Entering needs root.
inline double in_root_child(const std::function<bool()> &work)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        double seconds = -1;
        if (chroot(tavo::sys_root().c_str()) == 0 && chdir("/") == 0) {
            const auto start = std::chrono::steady_clock::now();
            if (work())
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        ssize_t ignored = write(fds[1], &seconds, sizeof seconds);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    double seconds = -1;
    if (child < 0 || read(fds[0], &seconds, sizeof seconds) != sizeof seconds)
        seconds = -1;
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return seconds;
}

// Ours and the C library's equivalent side by side in each iteration, over the same
// names: ours is the iteration's time (use UseManualTime); counters give the C
// library's time per operation and ours over it. With no root to enter (not run as
// root), ours alone.
inline void side_by_side(benchmark::State &state, int ops_per_iteration, const std::function<bool()> &ours,
                         const std::function<bool()> &theirs)
{
    double ours_total = 0, theirs_total = 0;
    const bool compare = geteuid() == 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!ours()) {
            state.SkipWithError("our lookup failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        ours_total += seconds;
        if (compare) {
            const double c = in_root_child(theirs);
            if (c < 0) {
                state.SkipWithError("the C library's lookup in the root failed");
                return;
            }
            theirs_total += c;
        }
    }
    const double ops = static_cast<double>(state.iterations()) * ops_per_iteration;
    state.counters["ours_us_per_op"] = ours_total / ops * 1e6;
    if (compare) {
        state.counters["libc_us_per_op"] = theirs_total / ops * 1e6;
        state.counters["ours_over_libc"] = ours_total / theirs_total;
    }
}

}  // namespace tavo::bench
