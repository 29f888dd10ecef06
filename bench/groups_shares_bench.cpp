// Groups and shares at appliance scale (k = 1: 2,100 users, 256 groups of 16 members,
// 256 shares whose lists name 13 users and 3 groups) and at twice it (k = 2): one user
// rename, one group rename (each carried into every member and access list), one share
// change and one regeneration of smb.conf; at k = 1, group lookups beside getgrnam and
// share lookups. Runs only inside a system root.
#include <grp.h>
#include <sys/file.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/accounts_scale.hpp"
#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/file_lock.h"

namespace {

using namespace tavo::bench;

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

// 200 lookups of groups spread over /etc/group at 2,100 users, beside getgrnam of the
// same names.
void BM_GroupGet(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate_all(1);
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i)
        names.push_back(group_name((i * 97) % 256));
    side_by_side(state, static_cast<int>(names.size()), [&] {
        for (const std::string &n : names) {
            PGroupRecord g = nullptr;
            const int rc = TAVOGroupGet(n.c_str(), &g);
            free(g);
            if (rc != 0)
                return false;
        }
        return true;
    }, [&] {
        for (const std::string &n : names)
            if (!getgrnam(n.c_str()))
                return false;
        return true;
    });
}

// 200 share lookups by name (open the mirror, look the share up, close), as a program
// that reads one share does it; the C library has no equivalent.
void BM_ShareGet(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate_all(1);
    std::vector<std::string> keys;  // upper-cased, with the terminator
    for (int i = 0; i < 200; ++i) {
        std::string k = share_name((i * 97) % 256);
        for (char &c : k)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        keys.push_back(k);
    }
    for (auto _ : state)
        for (const std::string &k : keys) {
            TAVOSHAREDB *db = TAVOShareDBOpen();
            if (!db || share_db_check_exists(db, k.c_str(), static_cast<int>(k.size()) + 1) != 1)
                state.SkipWithError("share lookup failed");
            if (db)
                share_db_close(db);
        }
    state.counters["seconds_per_op"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * keys.size(), benchmark::Counter::kIsRate |
                                                                                      benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_UserRename)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_GroupRename)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ShareChange)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_GroupGet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ShareGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SmbConfDump)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
