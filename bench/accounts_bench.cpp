// Users at appliance scale (2,100): adding the last kAdds one by one and as one batch,
// side by side with the system's useradd on a root of the same size; looking names up, and
// listing 2,000 users with their records, side by side in each iteration with the C
// library's getpwnam of the same names over the same /etc/passwd; the cost of one add at
// 1,000, 2,000 and 4,000 users. The adds report the file syncs one add makes
// (syncs_per_add), counted by the fault injector's system-call filter. Runs only inside a
// system root (TAVO_SYSROOT), whose account files it rewrites.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/accounts_scale.hpp"
#include "sdk/accounts/user.h"
#include "sdk/core/sys_path.hpp"
#include "tests/support/fault_injector.hpp"

namespace {

using namespace tavo::bench;

// Adds one by one, by the library and by useradd, and in one batch: few enough that
// useradd's side stays within minutes on a shared machine.
constexpr int kAdds = 250;
constexpr int kUsers = 2100;

// The fsync, fdatasync and syncfs calls that op (run in a child, with what it starts)
// makes on files under the system root; -1 when op failed.
double syncs_of(const std::function<int()> &op)
{
    const tavo::test::FaultPlan plan{.dir = tavo::sys_root(), .calls = tavo::test::kCallSync};
    const tavo::test::FaultRun run = tavo::test::run_with_fault(plan, 0, op);
    return run.trouble.empty() && !run.killed && run.result == 0 ? static_cast<double>(run.counted) : -1;
}

std::string useradd_command(int i)
{
    return "useradd --prefix '" + tavo::sys_root() + "' -u " + std::to_string(kBaseUid + i) +
           " -K UID_MAX=60000 -g 100 -M -N -p '$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/' " + user_name(i);
}

struct NewUsers {
    std::vector<std::string> names;
    std::vector<TAVOUSER> recs;
    std::string pw = "Secret1";
    NewUsers(int first, int count) : names(count), recs(count)
    {
        for (int i = 0; i < count; ++i) {
            names[i] = user_name(first + i);
            recs[i] = TAVOUSER{};
            recs[i].szName = names[i].data();
            recs[i].szPasswd = pw.data();
            recs[i].uid = kBaseUid + first + i;
            recs[i].gid = -1;
            recs[i].expireDay = -1;
        }
    }
};

void BM_AccountsAddOneByOne(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        populate(kUsers - kAdds);
        NewUsers users(kUsers - kAdds, kAdds);
        state.ResumeTiming();
        for (TAVOUSER &u : users.recs)
            if (TAVOUserSet(nullptr, &u) != 0)
                state.SkipWithError("TAVOUserSet failed");
    }
    NewUsers one(kUsers, 1);
    state.counters["syncs_per_add"] = syncs_of([&] { return TAVOUserSet(nullptr, &one.recs[0]); });
}

void BM_AccountsUseraddOneByOne(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    if (geteuid() != 0) {
        state.SkipWithError("useradd --prefix needs root");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        populate(kUsers - kAdds);
        state.ResumeTiming();
        for (int i = kUsers - kAdds; i < kUsers; ++i)
            if (system(useradd_command(i).c_str()) != 0)
                state.SkipWithError("useradd failed");
    }
    state.counters["syncs_per_add"] = syncs_of([] { return system(useradd_command(kUsers).c_str()) == 0 ? 0 : -1; });
}

void BM_AccountsAddBatch(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        populate(kUsers - kAdds);
        NewUsers users(kUsers - kAdds, kAdds);
        std::vector<const TAVOUSER *> ptrs;
        for (const TAVOUSER &u : users.recs)
            ptrs.push_back(&u);
        state.ResumeTiming();
        if (TAVOUserSetList(nullptr, ptrs.data(), kAdds) != 0)
            state.SkipWithError("TAVOUserSetList failed");
    }
}

// One add at n users (n from the argument); each iteration adds one more.
void BM_AccountsAddOne(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    const int n = static_cast<int>(state.range(0));
    populate(n);
    NewUsers warm(n, 1);
    TAVOUserSet(nullptr, &warm.recs[0]);  // the mirrors are built outside the timing
    int next = n + 1;
    for (auto _ : state) {
        NewUsers one(next++, 1);
        if (TAVOUserSet(nullptr, &one.recs[0]) != 0)
            state.SkipWithError("TAVOUserSet failed");
    }
    NewUsers one(next, 1);
    state.counters["syncs_per_add"] = syncs_of([&] { return TAVOUserSet(nullptr, &one.recs[0]); });
}

// Names spread over the file, looked up in turn.
std::vector<std::string> lookup_names(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i)
        out.push_back(user_name((i * 997) % n));
    return out;
}

bool getpwnam_each(const std::vector<std::string> &names)
{
    for (const std::string &n : names)
        if (!getpwnam(n.c_str()))
            return false;
    return true;
}

// 200 lookups of users spread over the file, beside getpwnam of the same names.
void BM_AccountsLookup(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate(2100);
    const auto names = lookup_names(2100);
    PTAVOUSER u = nullptr;
    TAVOUserGet(names[0].c_str(), &u);  // builds the mirrors
    side_by_side(state, static_cast<int>(names.size()), [&] {
        for (const std::string &n : names)
            if (TAVOUserGet(n.c_str(), &u) != 0)
                return false;
        return true;
    }, [&] { return getpwnam_each(names); });
    free(u);
}

// Every local user with its record, as a page that lists users does it, beside
// getpwnam of the same names.
void BM_AccountsEnumerate(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate(2000);
    PTAVOUSER u = nullptr;
    std::vector<std::string> names;
    PTAVOLOCALUSERINFO list = nullptr;
    if (TAVOLocalUserInfoEnum(&list) < 0) {  // builds the mirrors
        state.SkipWithError("TAVOLocalUserInfoEnum failed");
        return;
    }
    for (PTAVOLOCALUSERINFO p = list; p; p = p->pNext)
        names.push_back(p->szName);
    TAVOLocalUserInfoFree(list);
    side_by_side(state, static_cast<int>(names.size()), [&] {
        PTAVOLOCALUSERINFO all = nullptr;
        if (TAVOLocalUserInfoEnum(&all) < 0)
            return false;
        bool ok = true;
        for (PTAVOLOCALUSERINFO p = all; p && ok; p = p->pNext)
            ok = TAVOUserGet(p->szName, &u) == 0;
        TAVOLocalUserInfoFree(all);
        return ok;
    }, [&] { return getpwnam_each(names); });
    state.counters["users"] = static_cast<double>(names.size());
    free(u);
}

}  // namespace

BENCHMARK(BM_AccountsAddOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AccountsUseraddOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AccountsAddBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AccountsLookup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_AccountsEnumerate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_AccountsAddOne)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
