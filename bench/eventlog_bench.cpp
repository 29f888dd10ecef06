// Costs that must not grow with the size of what is already there: appending to an event
// log (the same per record for 1k, 10k and 100k records), and the costs at n and 2n of
// adding to the auto-block list and of deleting chroot users (at most about double).
// The files live under TAVO_SYSROOT, a temporary root when it is not set.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/core/event_log.h"
#include "sdk/core/event_log.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_list.h"
#include "sdk/system/ftp.h"
#include "sdk/system/ftp_internal.hpp"

namespace {

// Before main, so that the library's root is this one.
const std::string kRoot = [] {
    if (const char *set = getenv("TAVO_SYSROOT"); set && *set)
        return std::string(set);
    char tmpl[] = "/tmp/tavo-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return std::string();
    setenv("TAVO_SYSROOT", tmpl, 1);
    atexit([] { std::filesystem::remove_all(kRoot); });
    return std::string(tmpl);
}();

void put(const std::string &abs, const std::string &content)
{
    const std::string path = tavo::sys_path(abs);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A full log of n records of 64 bytes, sized so that each new record discards one.
void BM_EventLogAppend(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    tavo::eventlog::Event e;
    e.level = 1;
    e.user = "u";
    e.text[0] = std::string(39, 'x');
    const std::string record = tavo::eventlog::encode_record(e);
    std::string log(tavo::eventlog::kHeaderSize, '\0');
    for (size_t i = 0; i < n; ++i)
        log += record;
    memcpy(log.data(), "TAVO", 4);
    const uint32_t head = htonl(16), tail = htonl(static_cast<uint32_t>(log.size()));
    memcpy(log.data() + 8, &head, 4);
    memcpy(log.data() + 12, &tail, 4);
    put("/var/log/bench.log", log);
    put("/etc/tavolog.conf", "connlogfile=\"/var/log/bench.log\"\nconnlogfilesize_MAX=\"" +
                                 std::to_string(log.size() + 2) + "\"\n");
    setenv("USERNAME", "u", 1);
    for (auto _ : state)
        if (TAVOLogSet1(3, 1, 0, e.text[0].c_str(), nullptr, nullptr, nullptr) != 0)
            state.SkipWithError("append failed");
    state.SetItemsProcessed(state.iterations());
}

// Adds a new address to a list of n: the list is copied once per add.
void BM_AutoBlockAdd(benchmark::State &state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    put("/etc/tavoinfo.conf", "autoblock_expriedday=\"0\"\n");
    std::filesystem::create_directories(tavo::sys_path("/tmp"));
    std::string list;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = htonl(0x0A000000u + i + 1);
        list += tavo::ftp::encode_block_record(1700000000, reinterpret_cast<const uint8_t *>(&a));
    }
    put("/etc/tavoIPs.deny", list);
    uint32_t next = 0x0B000001u;
    for (auto _ : state) {
        struct in_addr a = {htonl(next++)};
        if (TAVOAutoBlockIPAdd(inet_ntoa(a)) != 0)
            state.SkipWithError("add failed");
    }
}

// Deletes 100 names from a chroot list of n names.
void BM_ChrootDelete(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::string names;
    for (int i = 0; i < n; ++i)
        names += "user" + std::to_string(i) + "\n";
    PSZLIST del = PslTLIBSzListAlloc(0);
    for (int i = 0; i < n; i += n / 100)
        TLIBSzListPush(&del, ("USER" + std::to_string(i)).c_str());
    for (auto _ : state) {
        state.PauseTiming();
        put("/usr/tavo/etc/ftpchroot.conf", names);
        state.ResumeTiming();
        if (TAVOFTPDeleteChrootUser(del) != 0)
            state.SkipWithError("delete failed");
    }
    TLIBSzListFree(del);
}

}  // namespace

BENCHMARK(BM_EventLogAppend)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AutoBlockAdd)->Arg(1000)->Arg(2000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChrootDelete)->Arg(2000)->Arg(4000)->Unit(benchmark::kMicrosecond);
