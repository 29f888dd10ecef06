// How long a normal update leaves the board unable to boot after a power cut. A kill lets
// the next run restore the board; a power cut may leave nothing that boots to run it.
//
// The update is the standard board's 900 -> 1000 with zImage one block larger, so that
// AllLib.tgz gives a block and rd.gz moves and is rewritten from its old data. For every
// flash request N the update is run on a fresh copy of the board with a power cut before
// N (`tavosim flash-faults ROOT "cut N"`: no request from the Nth on reaches the flash),
// which gives the flash as it is when request N starts; the cut before N+1 gives it when
// N has ended. A cut during N leaves the board unbootable when, before or after N, one of
// RedBoot, the flash directory, zImage and rd.gz is torn (not its old or new image where
// the directory says), or N changes bytes that one of them boots from.
//
// The share of the update's flash time in that window uses a time model of the physical
// flash (as bench/flash_bench.cpp): 0.7 s per 64 KiB block erased, 1 us per byte
// programmed, a directory entry rewrite as one block erased and programmed; reads and
// the other requests count as no time. The share of the requests is printed as well.
//
//   scripts/build.sh build-bench -DTAVO_BENCH=ON
//   build-bench/bench/power_cut_window [-v]     # -v: one line per request
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"

namespace {

namespace nor = tavo::sim::nor;

constexpr double kEraseSecondsPerBlock = 0.7;
constexpr double kProgramSecondsPerByte = 1e-6;
constexpr int kDirectoryNode = 7;

const std::string kTool = TAVO_BIN_DIR "/sim/tavosim";
const std::string kUpdater = TAVO_BIN_DIR "/updater/updater";

enum Part { RedBoot, Directory, ZImage, RamDisk, kParts };
const char *const kPartNames[kParts] = {"RedBoot", "directory", "zImage", "rd.gz"};

bool sh(const std::string &cmd) { return system(cmd.c_str()) == 0; }

// A byte range of the flash, by offset from its start.
struct Span {
    uint32_t begin = 0, end = 0;
    bool overlaps(const Span &o) const { return begin < o.end && o.begin < end; }
};

struct Image {
    std::string name;
    std::string data;  // the partition's data, data_length bytes
};

std::optional<nor::PartitionEntry> entry_named(const std::vector<nor::PartitionEntry> &dir, const std::string &name)
{
    for (const nor::PartitionEntry &e : dir)
        if (e.name == name)
            return e;
    return std::nullopt;
}

Span data_span(const nor::PartitionEntry &e) { return {e.base - nor::kFlashBase, e.base - nor::kFlashBase + e.data_length}; }

// The flash of one moment and what a boot would find in it.
struct Moment {
    nor::Snapshot snap;
    bool directory_ok = false;
    std::vector<nor::PartitionEntry> dir;
    bool torn[kParts] = {};
    Span live[kParts];  // where each boots from
};

// The old and the new image of each part that the boot loader loads through the directory.
struct Images {
    Image old_img[kParts], new_img[kParts];
};

Moment inspect(const nor::Snapshot &snap, const Images &images, const Span &redboot, const Span &directory)
{
    Moment m;
    m.snap = snap;
    m.live[RedBoot] = redboot;
    m.live[Directory] = directory;
    const auto bytes_at = [&](const Span &s) { return snap.bytes.substr(s.begin, s.end - s.begin); };
    m.torn[RedBoot] = bytes_at(redboot) != images.old_img[RedBoot].data && bytes_at(redboot) != images.new_img[RedBoot].data;
    m.directory_ok = nor::read_directory(snap, kDirectoryNode, m.dir);
    for (Part p : {ZImage, RamDisk}) {
        const std::optional<nor::PartitionEntry> e = m.directory_ok ? entry_named(m.dir, images.old_img[p].name)
                                                                    : std::nullopt;
        if (!e) {
            m.torn[Directory] = true;
            m.torn[p] = true;
            continue;
        }
        m.live[p] = data_span(*e);
        const std::string have = bytes_at(m.live[p]);
        m.torn[p] = have != images.old_img[p].data && have != images.new_img[p].data;
    }
    m.torn[Directory] = m.torn[Directory] || !m.directory_ok;
    return m;
}

class Runner {
public:
    explicit Runner(std::string work) : work_(std::move(work)) {}

    bool make_template()
    {
        const std::string pkg = tmpl() + "/volume1/upd@te";
        return sh(kTool + " create '" + tmpl() + "' --standard --build 900 >/dev/null") &&
               sh(kTool + " package '" + pkg + "' --buildnumber=1000 zImage=700000 AllLib.tgz=262144 >/dev/null") &&
               symlink(kUpdater.c_str(), (pkg + "/updater").c_str()) == 0;
    }

    // The flash after an update with a power cut before request n (0: no cut), and the
    // requests counted.
    bool run(uint64_t n, nor::Snapshot &snap, tavo::sim::Counts &counts)
    {
        const std::string root = work_ + "/run";
        const std::string cut = n ? " 'cut " + std::to_string(n) + "'" : "";
        if (!sh("rm -rf '" + root + "' && cp -a '" + tmpl() + "' '" + root + "'") ||
            !sh(kTool + " flash-faults '" + root + "'" + cut))
            return false;
        // The run ends killed at the cut, or with its result: either is the point.
        [[maybe_unused]] const int status =
            system((kTool + " run '" + root + "' -- '" + root + "/volume1/upd@te/updater' >/dev/null 2>&1").c_str());
        nor::Flash flash(root);
        snap = flash.snapshot();
        counts = flash.counts();
        return true;
    }

    std::string tmpl() const { return work_ + "/template"; }

private:
    std::string work_;
};

// The request that takes the count from before to after: its kind and node.
bool request_of(const tavo::sim::Counts &before, const tavo::sim::Counts &after, nor::Op &op, int &node)
{
    for (int o = 0; o < nor::kOpCount; ++o)
        for (int k = 0; k < tavo::sim::kMaxNodes; ++k)
            if (after.of(static_cast<nor::Op>(o), k) == before.of(static_cast<nor::Op>(o), k) + 1) {
                op = static_cast<nor::Op>(o);
                node = k;
                return true;
            }
    return false;
}

// The bytes a request changed, as one span (empty when it changed none).
Span changed(const nor::Snapshot &a, const nor::Snapshot &b)
{
    Span s;
    size_t first = 0;
    while (first < a.bytes.size() && a.bytes[first] == b.bytes[first])
        ++first;
    if (first == a.bytes.size())
        return s;
    size_t last = a.bytes.size() - 1;
    while (a.bytes[last] == b.bytes[last])
        --last;
    return {static_cast<uint32_t>(first), static_cast<uint32_t>(last + 1)};
}

double seconds_of(nor::Op op, int node, const nor::Snapshot &at, const Span &change)
{
    switch (op) {
    case nor::Op::Erase:
        return kEraseSecondsPerBlock * (at.extents[static_cast<size_t>(node)].size / nor::kEraseSize);
    case nor::Op::Write:
        return kProgramSecondsPerByte * (change.end - change.begin);
    case nor::Op::Entry:
        return kEraseSecondsPerBlock + kProgramSecondsPerByte * nor::kEraseSize;
    default:
        return 0;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const bool verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
    char work[] = "/tmp/power-cut-XXXXXX";
    if (!mkdtemp(work)) {
        perror("mkdtemp");
        return 1;
    }
    Runner runner(work);
    nor::Snapshot final_snap, first_snap;
    tavo::sim::Counts total_counts, counts;
    if (!runner.make_template() || !runner.run(0, final_snap, total_counts) || !runner.run(1, first_snap, counts)) {
        fprintf(stderr, "power_cut_window: cannot make or update the simulated board under %s\n", work);
        return 1;
    }
    std::vector<nor::PartitionEntry> old_dir, new_dir;
    if (!nor::read_directory(first_snap, kDirectoryNode, old_dir) ||
        !nor::read_directory(final_snap, kDirectoryNode, new_dir)) {
        fprintf(stderr, "power_cut_window: no flash directory before or after the update\n");
        return 1;
    }
    // Each part's image before and after the update, where the directories put it.
    Images images;
    const char *entry_names[kParts] = {"RedBoot", "FIS Directory", "zImage", "rd.gz"};
    for (int p = 0; p < kParts; ++p) {
        const auto o = entry_named(old_dir, entry_names[p]);
        const auto n = entry_named(new_dir, entry_names[p]);
        if (!o || !n) {
            fprintf(stderr, "power_cut_window: the directory does not name %s\n", entry_names[p]);
            return 1;
        }
        const Span os = data_span(*o), ns = data_span(*n);
        images.old_img[p] = {entry_names[p], first_snap.bytes.substr(os.begin, os.end - os.begin)};
        images.new_img[p] = {entry_names[p], final_snap.bytes.substr(ns.begin, ns.end - ns.begin)};
    }
    const auto o_redboot = entry_named(old_dir, "RedBoot");
    const auto o_dir = entry_named(old_dir, "FIS Directory");
    const Span redboot = data_span(*o_redboot);
    const Span directory = {o_dir->base - nor::kFlashBase, o_dir->base - nor::kFlashBase + o_dir->size};

    const uint64_t total = total_counts.total;
    double all_seconds = 0, bad_seconds = 0, part_seconds[kParts] = {};
    uint64_t bad_requests = 0;
    tavo::sim::Counts before_counts = counts;  // the count before request 1: nothing
    Moment now = inspect(first_snap, images, redboot, directory);
    for (uint64_t n = 1; n <= total; ++n) {
        nor::Snapshot next_snap;
        tavo::sim::Counts after_counts;
        if (!runner.run(n + 1, next_snap, after_counts)) {
            fprintf(stderr, "power_cut_window: run with a cut before request %llu failed\n",
                    static_cast<unsigned long long>(n + 1));
            return 1;
        }
        nor::Op op = nor::Op::Info;
        int node = 0;
        if (!request_of(before_counts, after_counts, op, node)) {
            fprintf(stderr, "power_cut_window: request %llu not found in the counts\n",
                    static_cast<unsigned long long>(n));
            return 1;
        }
        const Moment next = inspect(next_snap, images, redboot, directory);
        const Span change = changed(now.snap, next_snap);
        bool torn[kParts];
        bool bad = false;
        for (int p = 0; p < kParts; ++p) {
            const bool touched = change.end > change.begin &&
                                 (change.overlaps(now.live[p]) || change.overlaps(next.live[p]));
            torn[p] = now.torn[p] || next.torn[p] || touched;
            bad = bad || torn[p];
        }
        const double secs = seconds_of(op, node, now.snap, change);
        all_seconds += secs;
        if (bad) {
            bad_seconds += secs;
            ++bad_requests;
        }
        for (int p = 0; p < kParts; ++p)
            if (torn[p])
                part_seconds[p] += secs;
        if (verbose) {
            printf("%4llu %-6s mtd%d %8.3f s torn:", static_cast<unsigned long long>(n), nor::op_name(op), node, secs);
            for (int p = 0; p < kParts; ++p)
                if (torn[p])
                    printf(" %s", kPartNames[p]);
            printf("\n");
        }
        now = next;
        before_counts = after_counts;
    }
    sh("rm -rf '" + std::string(work) + "'");

    printf("Normal update 900 -> 1000, zImage=700000 AllLib.tgz=262144 (rd.gz moves): %llu flash requests\n",
           static_cast<unsigned long long>(total));
    printf("Modelled flash time: %.1f s (0.7 s per 64 KiB block erased, 1 us per byte programmed)\n", all_seconds);
    printf("A power cut leaves a board that cannot boot during %.1f s of it: %.1f %% of the flash time "
           "(%llu of %llu requests, %.1f %%)\n",
           bad_seconds, all_seconds > 0 ? 100 * bad_seconds / all_seconds : 0.0,
           static_cast<unsigned long long>(bad_requests), static_cast<unsigned long long>(total),
           total ? 100.0 * static_cast<double>(bad_requests) / static_cast<double>(total) : 0.0);
    for (int p = 0; p < kParts; ++p)
        printf("  %-9s torn during %5.1f %% of the flash time\n", kPartNames[p],
               all_seconds > 0 ? 100 * part_seconds[p] / all_seconds : 0.0);
    return 0;
}
