// Groups and shares at appliance scale (k = 1: 2,100 users, 256 groups of 16 members,
// 256 shares whose lists name 13 users and 3 groups) and at twice it (k = 2): one user
// rename, one group rename (each carried into every member and access list), one share
// change and one regeneration of smb.conf. Runs only inside a system root.
#include <sys/file.h>

#include <cstdlib>
#include <string>

#include "bench/accounts_scale.hpp"
#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/file_lock.h"

namespace {

using namespace tavo::bench;

std::string group_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "group%04d", i);
    return buf;
}

std::string share_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "share%04d", i);
    return buf;
}

// Users, groups and shares at k times the appliance's scale; the mirrors are built
// outside the timing.
void populate_all(int k)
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

// A user named in 2 groups and about 4 shares, renamed back and forth.
void BM_UserRename(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate_all(static_cast<int>(state.range(0)));
    std::string names[2] = {user_name(100), "renamed00100"};
    int i = 0;
    for (auto _ : state) {
        PTAVOUSER u = nullptr;
        if (TAVOUserGet(names[i % 2].c_str(), &u) != 0) {
            state.SkipWithError("TAVOUserGet failed");
            break;
        }
        u->szName = names[(i + 1) % 2].data();
        if (TAVOUserSet(names[i % 2].c_str(), u) != 0)
            state.SkipWithError("TAVOUserSet failed");
        free(u);
        ++i;
    }
}

// A group named in about 3 shares, renamed back and forth.
void BM_GroupRename(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate_all(static_cast<int>(state.range(0)));
    const std::string names[2] = {group_name(10), "renamed0010"};
    int i = 0;
    for (auto _ : state) {
        PGroupRecord g = nullptr;
        if (TAVOGroupGet(names[i % 2].c_str(), &g) != 0) {
            state.SkipWithError("TAVOGroupGet failed");
            break;
        }
        PGroupRecord renamed = nullptr;
        if (TAVOGroupAlloc2(&renamed, names[(i + 1) % 2].c_str(), g->gid, g->ppszMember) != 0 ||
            TAVOGroupSet(names[i % 2].c_str(), renamed) != 0)
            state.SkipWithError("TAVOGroupSet failed");
        free(g);
        free(renamed);
        ++i;
    }
}

// A share's comment changed and smb.conf regenerated, as a writer does it: under the
// file-sharing lock.
void BM_ShareChange(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate_all(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        if (ErrTLIBFileLock(TLIB_LOCK_SMB | LOCK_EX | LOCK_NB, 5) != 0) {
            state.SkipWithError("lock failed");
            break;
        }
        TAVOSHAREDB *db = TAVOShareDBOpen();
        ShareRecord s{};
        std::string name = share_name(7), path = "/volume1/" + name, comment = "Changed " + std::to_string(i++),
                    empty;
        s.szName = name.data();
        s.szPath = path.data();
        s.szComment = comment.data();
        s.szInvalidUsers = s.szReadList = s.szWriteList = empty.data();
        s.fType = TAVO_SHARE_PUBLIC_DENY;
        s.fBrowseable = 1;
        if (!db || TAVOShareDBSet(db, name.c_str(), &s) != 0 || TAVOShareDBDump(db) != 0)
            state.SkipWithError("share change failed");
        if (db)
            share_db_close(db);
        TLIBFileUnlock(TLIB_LOCK_SMB);
    }
}

void BM_SmbConfDump(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate_all(static_cast<int>(state.range(0)));
    TAVOSHAREDB *db = TAVOShareDBOpen();
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state)
        if (TAVOShareDBDump(db) != 0)
            state.SkipWithError("TAVOShareDBDump failed");
    share_db_close(db);
}

}  // namespace

BENCHMARK(BM_UserRename)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_GroupRename)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ShareChange)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SmbConfDump)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
