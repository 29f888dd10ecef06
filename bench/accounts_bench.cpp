// Users at appliance scale (2,100): adding the last kAdds one by one and as one batch,
// side by side with the system's useradd on a root of the same size; looking a name up,
// side by side with the C library's getpwnam over the same /etc/passwd; the cost of one
// add at 1,000, 2,000 and 4,000 users. The adds report the file syncs one add makes
// (syncs_per_add), counted by the fault injector's system-call filter. Runs only inside a
// system root (TAVO_SYSROOT), whose account files it rewrites.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
using Clock = std::chrono::steady_clock;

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
    for (int i = 0; i < 64; ++i)
        out.push_back(user_name((i * 997) % n));
    return out;
}

void BM_AccountsLookup(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate(2100);
    const auto names = lookup_names(2100);
    PTAVOUSER u = nullptr;
    TAVOUserGet(names[0].c_str(), &u);  // builds the mirrors
    size_t i = 0;
    for (auto _ : state) {
        if (TAVOUserGet(names[i++ % names.size()].c_str(), &u) != 0)
            state.SkipWithError("TAVOUserGet failed");
    }
    free(u);
}

// Every local user with its record, as a page that lists users does it.
void BM_AccountsEnumerate(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    populate(2000);
    PTAVOUSER u = nullptr;
    TAVOUserGet(user_name(0).c_str(), &u);  // builds the mirrors
    for (auto _ : state) {
        PTAVOLOCALUSERINFO list = nullptr;
        if (TAVOLocalUserInfoEnum(&list) < 0)
            state.SkipWithError("TAVOLocalUserInfoEnum failed");
        for (PTAVOLOCALUSERINFO p = list; p; p = p->pNext)
            if (TAVOUserGet(p->szName, &u) != 0)
                state.SkipWithError("TAVOUserGet failed");
        TAVOLocalUserInfoFree(list);
    }
    free(u);
}

// getpwnam reads the root's /etc/passwd once a child has entered the root (the files
// service is part of the C library): the child times its lookups and reports the time.
void BM_AccountsGetpwnam(benchmark::State &state)
{
    if (!in_a_root(state))
        return;
    if (geteuid() != 0) {
        state.SkipWithError("entering the root needs root");
        return;
    }
    populate(2100);
    const auto names = lookup_names(2100);
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0)
            break;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            double seconds[2] = {-1, -1};  // wall and processor time of one lookup
            if (chroot(tavo::sys_root().c_str()) == 0 && chdir("/") == 0) {
                const auto start = Clock::now();
                const std::clock_t cpu = std::clock();
                bool ok = true;
                for (int k = 0; k < 1000; ++k)
                    ok = ok && getpwnam(names[k % names.size()].c_str()) != nullptr;
                if (ok) {
                    seconds[0] = std::chrono::duration<double>(Clock::now() - start).count() / 1000;
                    seconds[1] = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC / 1000;
                }
            }
            ssize_t ignored = write(fds[1], seconds, sizeof seconds);
            (void)ignored;
            _exit(0);
        }
        close(fds[1]);
        double seconds[2] = {-1, -1};
        if (read(fds[0], seconds, sizeof seconds) != sizeof seconds || seconds[0] < 0)
            state.SkipWithError("getpwnam in the root failed");
        close(fds[0]);
        waitpid(child, nullptr, 0);
        state.SetIterationTime(seconds[0]);
        state.counters["child_cpu_us"] = benchmark::Counter(seconds[1] * 1e6);
    }
}

}  // namespace

BENCHMARK(BM_AccountsAddOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AccountsUseraddOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AccountsAddBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AccountsLookup)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AccountsGetpwnam)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_AccountsEnumerate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AccountsAddOne)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
