// The flash writer on the simulated NOR flash. Run inside a simulated appliance, so
// that the MTD nodes are the simulator's:
//   tavosim create ROOT && tavosim run ROOT -- benchmarks --benchmark_filter=Flash
//
// FlashWriteVerify/InProcess and /Processes write and read back the same image on the same
// partition the updater's way (unlock, whole-partition erase, UPDTCopyFile with 16 KiB
// writes, UPDTVerifyFile with 8 KiB compares, progress as the write phase reports it) and
// flashcp's way, in turn. InProcess calls the updater's routines in this process against
// flashcp started as a process; Processes starts flash_write_verify (those routines as a
// whole program, built beside this one) against flashcp. Each reports the real and CPU
// time of each per run, ratio and cpu_ratio (the medians of the pairs' updater/flashcp
// ratios; the CPU one holds when the machine is busy) and the flash requests of each run
// (the simulator's count); Processes also counts, with strace when it is on PATH, the
// system calls of one run of each program, those made on the progress file and the writes
// among them (one per change of its text), and gives the CPU time of each program's
// start-up alone (a run that only prints its usage).
// FlashWholeUpdate runs a plan, backup and write phase and reports its CPU time (with the
// dd it runs) next to the time the physical flash would take: 0.7 s per 64 KiB block
// erased, 1 us per byte programmed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"
#include "updater/report.h"
#include "updater/updater.h"

namespace {

namespace nor = tavo::sim::nor;

constexpr size_t kImageBytes = 0x95000;  // what the standard zImage partition holds
constexpr double kEraseSecondsPerBlock = 0.7;
constexpr double kProgramSecondsPerByte = 1e-6;

std::string root_dir() { return tavo::sys_root(); }
std::string zimage_dev() { return tavo::sys_path("/dev/mtd1"); }

// A fresh standard flash with zImage unlocked and the image in the update directory.
// False when the program does not run inside a simulated appliance.
bool prepare(benchmark::State &state, std::string &image_path)
{
    if (root_dir().empty() || nor::lay_down(root_dir(), nor::board_layout(false), 1) != 0) {
        state.SkipWithError("run inside `tavosim run ROOT --`");
        return false;
    }
    struct mtd_info_user info;
    if (TAVOMTDGetDeviceInfo(zimage_dev().c_str(), &info, sizeof info) != 0) {
        state.SkipWithError("the simulator is not preloaded");
        return false;
    }
    nor::Flash(root_dir()).set_locked(1, false);
    const std::string dir = tavo::sys_path("/volume1/upd@te");
    std::string cmd = "mkdir -p " + dir;
    if (system(cmd.c_str()) != 0 || chdir(dir.c_str()) != 0 || !getcwd(gszUpdateDir, sizeof gszUpdateDir)) {
        state.SkipWithError("cannot make the update directory");
        return false;
    }
    image_path = std::string(gszUpdateDir) + "/zImage";
    FILE *f = fopen(image_path.c_str(), "wb");
    const std::string data = nor::image_bytes("zImage", kImageBytes, 2);
    const bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f)
        fclose(f);
    if (!ok)
        state.SkipWithError("cannot write the image");
    return ok;
}

double cpu_seconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage ru;
        getrusage(who, &ru);
        total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Runs argv as a child, no shell between, its output thrown away: true when it exited with 0.
bool run_program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// flash_write_verify, built beside this program.
std::string write_verify_program()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "flash_write_verify";
}

// The calls column of the rows of an strace -c summary named in rows ("total" is the sum
// line); 0 when none is there.
double strace_calls(const std::string &summary, const std::vector<std::string> &rows)
{
    std::ifstream in(summary);
    std::string line;
    double calls = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (w.size() >= 5 && std::find(rows.begin(), rows.end(), w.back()) != rows.end())
            calls += std::stod(w[3]);
    }
    return calls;
}

// System calls of one run of argv under strace -f: all of them, or only those on path;
// -1 when the run fails.
double count_syscalls(const std::vector<std::string> &argv, const std::string &path = {},
                      const std::vector<std::string> &rows = {"total"})
{
    const std::string summary = tavo::sys_path("/tmp/flash_bench.strace");
    std::vector<std::string> cmd{"strace", "-f", "-c", "-o", summary};
    if (!path.empty())
        cmd.insert(cmd.end(), {"-P", path});
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    const double n = run_program(cmd) ? strace_calls(summary, rows) : -1;
    unlink(summary.c_str());
    return n;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The start-up of each program alone: CPU time of a run with no arguments, which only
// loads the program and prints its usage (the exit status is not a success, so it is not
// checked); the median of runs taken in turn.
void count_start_cost(benchmark::State &state, const std::string &updater, const std::string &flashcp)
{
    constexpr int kRuns = 9;
    std::vector<double> cpu[2];
    for (int i = 0; i < kRuns; ++i)
        for (int side = 0; side < 2; ++side) {
            const double c0 = cpu_seconds();
            run_program({side == 0 ? updater : flashcp});
            cpu[side].push_back(cpu_seconds() - c0);
        }
    state.counters["updater_start_cpu_ms"] = median(cpu[0]) * 1e3;
    state.counters["flashcp_start_cpu_ms"] = median(cpu[1]) * 1e3;
}

uint64_t flash_requests() { return nor::Flash(root_dir()).counts().total; }

// The updater's write and verify of one image, as one attempt of the write phase makes it.
bool updater_write_verify(const std::string &image, const std::string &dev)
{
    gllPatchBytesTotal = 2 * static_cast<int64_t>(kImageBytes);
    gllPatchBytesDone = 0;
    return TAVOMTDUnlockPartition(dev.c_str()) == 0 && TAVOMTDErasePartition(dev.c_str()) == 0 &&
           UPDTCopyFile(image.c_str(), dev.c_str(), kImageBytes, UPDT_COPY_BUFFER) == 0 &&
           UPDTVerifyFile(image.c_str(), dev.c_str(), kImageBytes, UPDT_VERIFY_BUFFER) == 0;
}

// Runs updater() and flashcp() in turn, once each per iteration, and reports the real and
// CPU time of each (the CPU time of this process and of its children: the machine's other
// load does not count), the medians of the pairs' updater/flashcp ratios and the flash
// requests of each.
void compare_with_flashcp(benchmark::State &state, const std::function<bool()> &updater,
                          const std::function<bool()> &flashcp)
{
    using Clock = std::chrono::steady_clock;
    struct Side {
        double real = 0, cpu = 0;
        uint64_t requests = 0;
    };
    Side sides[2];
    std::vector<double> real_ratios, cpu_ratios;
    for (auto _ : state) {
        Side pair[2];
        for (int i = 0; i < 2; ++i) {
            const uint64_t r0 = flash_requests();
            const double c0 = cpu_seconds();
            const auto t0 = Clock::now();
            const bool ok = i == 0 ? updater() : flashcp();
            pair[i].real = std::chrono::duration<double>(Clock::now() - t0).count();
            pair[i].cpu = cpu_seconds() - c0;
            pair[i].requests = flash_requests() - r0;
            if (!ok) {
                state.SkipWithError(i == 0 ? "write and verify failed" : "flashcp failed");
                return;
            }
            sides[i].real += pair[i].real;
            sides[i].cpu += pair[i].cpu;
            sides[i].requests += pair[i].requests;
        }
        real_ratios.push_back(pair[0].real / pair[1].real);
        if (pair[1].cpu > 0)
            cpu_ratios.push_back(pair[0].cpu / pair[1].cpu);
    }
    const double iters = static_cast<double>(state.iterations());
    const char *names[2] = {"updater", "flashcp"};
    for (int i = 0; i < 2; ++i) {
        state.counters[std::string(names[i]) + "_ms"] = sides[i].real * 1e3 / iters;
        state.counters[std::string(names[i]) + "_cpu_ms"] = sides[i].cpu * 1e3 / iters;
        state.counters[std::string(names[i]) + "_requests"] = static_cast<double>(sides[i].requests) / iters;
    }
    state.counters["ratio"] = median(real_ratios);
    state.counters["cpu_ratio"] = median(cpu_ratios);
}

void BM_FlashWriteVerifyInProcess(benchmark::State &state)
{
    std::string image;
    if (!prepare(state, image))
        return;
    const std::string dev = zimage_dev();
    compare_with_flashcp(
        state, [&] { return updater_write_verify(image, dev); }, [&] { return run_program({"flashcp", image, dev}); });
}

void BM_FlashWriteVerifyProcesses(benchmark::State &state)
{
    std::string image;
    if (!prepare(state, image))
        return;
    const std::vector<std::string> updater{write_verify_program(), image, zimage_dev()};
    const std::vector<std::string> flashcp{"flashcp", image, zimage_dev()};
    compare_with_flashcp(
        state, [&] { return run_program(updater); }, [&] { return run_program(flashcp); });
    if (run_program({"strace", "-V"})) {
        state.counters["updater_syscalls"] = count_syscalls(updater);
        const std::string progress = tavo::sys_path(UPDT_PROGRESS_FILE);
        state.counters["updater_progress_syscalls"] = count_syscalls(updater, progress);
        state.counters["updater_progress_writes"] = count_syscalls(updater, progress, {"write", "pwrite64"});
        state.counters["flashcp_syscalls"] = count_syscalls(flashcp);
    }
    count_start_cost(state, updater[0], flashcp[0]);
}

// zImage and rd.gz rewritten, zImage grown by one block: both partitions move.
void BM_FlashWholeUpdate(benchmark::State &state)
{
    std::string image;
    if (!prepare(state, image))
        return;
    const std::string rd = std::string(gszUpdateDir) + "/rd.bin";
    const std::string big = nor::image_bytes("zImage", 0xA1000, 2);
    const std::string rd_data = nor::image_bytes("rd.bin", 0x60000, 2);
    for (const auto &[path, data] : {std::pair{image, big}, std::pair{rd, rd_data}}) {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
            if (f)
                fclose(f);
            state.SkipWithError("cannot write the images");
            return;
        }
        fclose(f);
    }
    double cpu = 0, flash_model = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nor::lay_down(root_dir(), nor::board_layout(false), 1);
        UPDTInitBoardTables(0);
        state.ResumeTiming();
        const double cpu_before = cpu_seconds();
        int needed = 0;
        std::vector<FISDIRENTRY> dir(8);
        const std::string fis = tavo::sys_path(gszDevMtdPartition);
        const int n = TAVOMTDGetPartitionInfo(fis.c_str(), dir.data(), 8 * 256, &needed);
        if (n <= 0 || UPDTInitPatchInfo(dir.data(), n) != 0 || UPDTBackupOldPartition(dir.data(), n) != 0 ||
            UPDTDoPatch(dir.data(), n) != 0) {
            state.SkipWithError("update failed");
            return;
        }
        cpu += cpu_seconds() - cpu_before;
        for (int i = 0; i < gnPatchInfo; ++i)
            if (gPatchInfo[i].fneedupdate)
                flash_model += gPatchInfo[i].size / gEraseBlockSize * kEraseSecondsPerBlock +
                               gPatchInfo[i].datalen * kProgramSecondsPerByte;
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["cpu_s"] = cpu / iters;
    state.counters["flash_s"] = flash_model / iters;
    state.counters["cpu_per_flash"] = flash_model > 0 ? cpu / flash_model : 0;
}

BENCHMARK(BM_FlashWriteVerifyInProcess)->Name("FlashWriteVerify/InProcess")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashWriteVerifyProcesses)->Name("FlashWriteVerify/Processes")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashWholeUpdate)->Name("FlashWholeUpdate")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
