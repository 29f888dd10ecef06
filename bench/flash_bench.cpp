// The flash writer on the simulated NOR flash. Run inside a simulated appliance, so
// that the MTD nodes are the simulator's:
//   tavosim create ROOT && tavosim run ROOT -- benchmarks --benchmark_filter=Flash
//
// FlashWriteVerify/Updater and /Flashcp write and read back the same image on the same
// partition, the updater's way (whole-partition erase, 16 KiB writes, 8 KiB compares)
// and flashcp's; compare their real time and bytes per second. FlashWholeUpdate runs a
// plan, backup and write phase and reports its CPU time (with the dd it runs) next to
// the time the physical flash would take: 0.7 s per 64 KiB block erased, 1 us per byte
// programmed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"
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

void report(benchmark::State &state, uint64_t requests_before)
{
    const nor::Counts c = nor::Flash(root_dir()).counts();
    const double iters = static_cast<double>(state.iterations());
    // Every byte is written once and read back once.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kImageBytes));
    state.counters["flash_requests"] = static_cast<double>(c.total - requests_before) / iters;
}

void BM_FlashWriteVerifyUpdater(benchmark::State &state)
{
    std::string image;
    if (!prepare(state, image))
        return;
    const std::string dev = zimage_dev();
    const uint64_t before = nor::Flash(root_dir()).counts().total;
    for (auto _ : state) {
        gllPatchBytesTotal = 2 * static_cast<int64_t>(kImageBytes);
        gllPatchBytesDone = 0;
        if (TAVOMTDUnlockPartition(dev.c_str()) != 0 || TAVOMTDErasePartition(dev.c_str()) != 0 ||
            UPDTCopyFile(image.c_str(), dev.c_str(), kImageBytes, 16384) != 0 ||
            UPDTVerifyFile(image.c_str(), dev.c_str(), kImageBytes, 8192) != 0) {
            state.SkipWithError("write and verify failed");
            return;
        }
    }
    report(state, before);
}

void BM_FlashWriteVerifyFlashcp(benchmark::State &state)
{
    std::string image;
    if (!prepare(state, image))
        return;
    const std::string cmd = "flashcp \"" + image + "\" \"" + zimage_dev() + "\"";
    const uint64_t before = nor::Flash(root_dir()).counts().total;
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError("flashcp failed");
            return;
        }
    }
    report(state, before);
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

BENCHMARK(BM_FlashWriteVerifyUpdater)->Name("FlashWriteVerify/Updater")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashWriteVerifyFlashcp)->Name("FlashWriteVerify/Flashcp")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashWholeUpdate)->Name("FlashWholeUpdate")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
