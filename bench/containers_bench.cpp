// Growth of the list, hash and key-set costs with n: each should be at most linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "sdk/core/kv_keys.h"
#include "sdk/core/sz_hash.h"
#include "sdk/core/sz_list.h"

namespace {

// Key names like those of settings files: letters, digits and underscores.
std::vector<std::string> make_keys(size_t n, unsigned seed)
{
    // The 37 characters a key may use; the modulus below takes sizeof chars - 1 so that the
    // string's terminator is never picked.
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::mt19937 rng(seed);
    std::vector<std::string> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Random part of 6 to 19 characters, as rng() % 14 gives 0 to 13.
        std::string k(6 + rng() % 14, ' ');
        for (char &c : k)
            c = chars[rng() % (sizeof chars - 1)];
        // The index suffix keeps keys distinct even when two random parts collide: key 7 ends in
        // "_7".
        keys.push_back(k + "_" + std::to_string(i));  // unique
    }
    return keys;
}

// The keys as callers often number them: "share1", "share2", ...
std::vector<std::string> numbered_keys(size_t n)
{
    std::vector<std::string> keys;
    keys.reserve(n);
    // Unlike make_keys, these keys all share one prefix and differ only in their trailing digits.
    for (size_t i = 0; i < n; ++i)
        keys.push_back("share" + std::to_string(i));
    return keys;
}

void BM_ListPush(benchmark::State &state)
{
    const auto strings = make_keys(state.range(0), 1);
    for (auto _ : state) {
        PSZLIST l = PslTLIBSzListAlloc(0);
        for (const auto &s : strings)
            TLIBSzListPush(&l, s.c_str());
        // Reading nItem through DoNotOptimize keeps the pushes from being discarded as unused.
        benchmark::DoNotOptimize(l->nItem);
        TLIBSzListFree(l);
    }
    // Lets Complexity(oN) fit the measured times against n.
    state.SetComplexityN(state.range(0));
}

template <bool Numbered>
void BM_HashSet(benchmark::State &state)
{
    const auto keys = Numbered ? numbered_keys(state.range(0)) : make_keys(state.range(0), 2);
    for (auto _ : state) {
        PSZHASH h = TLIBSzHashAlloc(0);
        for (const auto &k : keys)
            TLIBSzHashSetValue(&h, k.c_str(), "value");
        benchmark::DoNotOptimize(h->nEntry);
        TLIBSzHashFree(h);
    }
    state.SetComplexityN(state.range(0));
}

// n keys set on a file of n lines: half of the keys replace lines, half are appended.
void BM_FileSetKeys(benchmark::State &state)
{
    const size_t n = state.range(0);
    // Keys 0 to n-1 become the file's lines; the set takes keys n/2 to n+n/2-1. With n = 12500,
    // 6250 keys replace lines and 6250 are appended.
    const auto keys = make_keys(n + n / 2, 3);
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += keys[i] + "=\"old\"\n";
    char path[] = "/tmp/tavo-bench-XXXXXX";
    int fd = mkstemp(path);
    for (auto _ : state) {
        // The file is rewritten untimed so each iteration starts from the same n old lines.
        state.PauseTiming();
        FILE *fp = fopen(path, "w");
        fwrite(text.data(), 1, text.size(), fp);
        fclose(fp);
        PSZHASH set = TLIBSzHashAlloc(0);
        for (size_t i = n / 2; i < n + n / 2; ++i)
            TLIBSzHashSetValue(&set, keys[i].c_str(), "new");
        state.ResumeTiming();
        // The expected result is n, the number of keys in the set.
        if (TLIBFileSetKeys(path, set, nullptr, "%s=\"%s\"\n") != static_cast<int>(n))
            state.SkipWithError("TLIBFileSetKeys failed");
        state.PauseTiming();
        TLIBSzHashFree(set);
        state.ResumeTiming();
    }
    close(fd);
    unlink(path);
    state.SetComplexityN(state.range(0));
}

// Five sizes, each double the last, so linear growth shows as doubling time.
#define SIZES Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Arg(200000)
BENCHMARK(BM_ListPush)->SIZES->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashSet<false>)->SIZES->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashSet<true>)->SIZES->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSetKeys)->SIZES->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
