// The package check on a package of the demo's sizes (a kernel of 620000 bytes, a ram
// disk of 480000, the library archive of 4096 and VERSION), signed, against the time the
// physical NOR flash takes for the same update on a standard board, by the model of
// FlashWholeUpdate: 0.7 s per 64 KiB block erased (the kernel's and the ram disk's
// partitions), 1 us per byte programmed. check_per_flash is the share of that time the
// check costs. The files are read from the page cache, as right after unpacking.
//   benchmarks --benchmark_filter=PackageCheck
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/common/nor_layout.hpp"
#include "updater/flash/part_map.h"
#include "updater/package_check.hpp"
#include "updater/package_crypto.hpp"
#include "updater/package_writer.hpp"

namespace {

namespace pkg = tavo::package;
namespace nor = tavo::sim::nor;

constexpr double kEraseSecondsPerBlock = 0.7;
constexpr double kProgramSecondsPerByte = 1e-6;
constexpr uint32_t kEraseBlock = 0x10000;
constexpr pkg::Seed kBenchKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

struct Image {
    const char *file;
    const char *partition;  // empty: not written to the flash
    size_t bytes;
};
constexpr Image kDemoPackage[] = {
    {"zImage", "zImage", 620000}, {"rd.bin", "rd.gz", 480000}, {"hda1.tgz", "", 4096}};

void write(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size())
        abort();
    fclose(f);
}

// The physical flash time of writing the package's images into their partitions.
double flash_seconds()
{
    double seconds = 0;
    for (const Image &image : kDemoPackage)
        for (const nor::PartitionEntry &p : nor::board_layout(false))
            if (p.name == image.partition)
                seconds += p.size / kEraseBlock * kEraseSecondsPerBlock + image.bytes * kProgramSecondsPerByte;
    return seconds;
}

void BM_PackageCheck(benchmark::State &state)
{
    char tmpl[] = "/tmp/tavo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("cannot make a directory");
        return;
    }
    const std::string root = tmpl, dir = root + "/upd@te", keys = root + "/update-keys";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(keys);
    write(dir + "/VERSION", "majorversion=\"2\"\nbuildnumber=\"1000\"\n");
    for (const Image &image : kDemoPackage)
        write(dir + "/" + image.file, nor::image_bytes(image.file, image.bytes, 2));
    write(keys + "/build.pem", pkg::format_public_key(pkg::public_key_of(kBenchKey)));
    UPDTInitBoardTables(0);
    std::vector<pkg::Entry> entries;
    std::string error;
    if (!pkg::describe_files(dir, pkg::run_files(), entries, error) ||
        !pkg::write_manifest(dir, entries, &kBenchKey, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const pkg::CheckRequest request = {dir, pkg::run_files(), keys, true};
    double check = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pkg::Verdict v = pkg::check_package(request);
        check += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!v.accepted) {
            state.SkipWithError("the package was refused");
            break;
        }
    }
    std::filesystem::remove_all(root);
    const double per_check = check / static_cast<double>(state.iterations());
    state.counters["check_s"] = per_check;
    state.counters["flash_s"] = flash_seconds();
    state.counters["check_per_flash"] = per_check / flash_seconds();
}

BENCHMARK(BM_PackageCheck)->Name("PackageCheck")->Unit(benchmark::kMillisecond);

}  // namespace
