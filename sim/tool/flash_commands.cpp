// The flash of a simulated appliance, NOR or disk-on-chip: its create step, update
// packages with new images, the listing of its partitions, and the flash's fault plan
// and request counts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/common/doc_flash.hpp"
#include "sim/common/doc_layout.hpp"
#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "sim/common/sim_config.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;
namespace nor = tavo::sim::nor;
namespace doc = tavo::sim::doc;

// Image files an update package may hold.
constexpr const char *kImageFiles[] = {"RedBoot.msys", "zImage",         "rd.bin",        "AllLib.tgz", "vendor",
                                       "tavocfg",      "RedBoot Config", "FIS Directory", "hda1.tgz"};

// Lays down either a disk-on-chip flash (with --doc) or a NOR flash shaped by the board class.
// Either way the flash is seeded from --flash-seed, default 1.
bool make_flash(CreateContext &ctx)
{
    long long seed;
    if (!ctx.number("flash-seed", 1, seed))
        return false;
    if (ctx.has("doc")) {
        // The probe of the disk-on-chip device (system call 401) finds it.
        const int rc = doc::lay_down(ctx.root(), doc::factory_layout(), static_cast<uint32_t>(seed));
        // A failure of set_setting after a successful lay_down still lands here, with rc 0.
        if (rc != 0 || !tavo::sim::set_setting(ctx.root(), "probe_word", "1")) {
            fprintf(stderr, "tavosim create: cannot lay down the disk-on-chip flash (errno %d)\n", -rc);
            return false;
        }
        return true;
    }
    const int rc = nor::lay_down(ctx.root(), nor::board_layout(ctx.junior()), static_cast<uint32_t>(seed));
    if (rc != 0) {
        fprintf(stderr, "tavosim create: cannot lay down the flash (errno %d)\n", -rc);
        return false;
    }
    return true;
}

// Accepts only a plain decimal from 0 to max: "-1" and "5k" fail. On overflow strtoll clamps to
// LLONG_MAX or LLONG_MIN, which the range test rejects anyway.
bool parse_count(const std::string &text, long long max, long long &out)
{
    char *end = nullptr;
    out = strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && out >= 0 && out <= max;
}

bool known_image(const std::string &name)
{
    for (const char *f : kImageFiles)
        if (name == f)
            return true;
    return false;
}

int make_package(const std::vector<std::string> &args)
{
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        fprintf(stderr, "usage: tavosim package DIR [--KEY=VALUE...] [IMAGE=BYTES...]\n");
        return 2;
    }
    // The VERSION keys, newer than the appliance that `create` makes by default.
    std::vector<std::pair<std::string, std::string>> version = {
        {"unique", "tavo_powerpc_t2"}, {"majorversion", "2"}, {"minorversion", "1"},
        {"buildphase", "0"},           {"buildnumber", "1000"}, {"extractsize", "65536"}};
    // The default seed is 2, so package images differ from the seed-1 contents that create lays
    // down.
    long long seed = 2;
    std::vector<std::pair<std::string, long long>> images;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const size_t eq = arg.find('=');
        // Every argument needs '=', so "--seed 5" as two words is rejected.
        if (eq == std::string::npos) {
            fprintf(stderr, "tavosim package: expected KEY=VALUE or IMAGE=BYTES, got \"%s\"\n", arg.c_str());
            return 2;
        }
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        // --seed is checked before the generic --KEY branch. Its cap of UINT32_MAX keeps the later
        // uint32_t cast exact.
        if (key == "--seed") {
            if (!parse_count(value, UINT32_MAX, seed)) {
                fprintf(stderr, "tavosim package: bad seed \"%s\"\n", value.c_str());
                return 2;
            }
            continue;
        }
        // --KEY must equal one of the six VERSION keys and replaces its value in place; repeating
        // a key keeps the last value.
        if (key.rfind("--", 0) == 0) {
            bool found = false;
            for (auto &[k, v] : version)
                if (key.substr(2) == k) {
                    v = value;
                    found = true;
                }
            if (!found) {
                fprintf(stderr, "tavosim package: unknown VERSION key \"%s\"\n", key.c_str() + 2);
                return 2;
            }
            continue;
        }
        long long bytes;
        // The name must match an entry of kImageFiles exactly, and the size may be at most 64 <<
        // 20 = 67108864 bytes. So "zImage=1048576" passes while "zImage=100000000" fails.
        if (!known_image(key) || !parse_count(value, 64LL << 20, bytes)) {
            fprintf(stderr, "tavosim package: bad image \"%s\" (names: the image files of a package)\n",
                    arg.c_str());
            return 2;
        }
        // Images are kept in argument order, and a repeated name is written again over the earlier
        // file.
        images.emplace_back(key, bytes);
    }
    const std::string dir = args[0];
    // VERSION is written first. A later image write that fails returns 1, leaving the files
    // already written.
    if (!write_file(dir + "/VERSION", key_value_lines(version)))
        return 1;
    for (const auto &[name, bytes] : images)
        if (!write_file(dir + "/" + name, nor::image_bytes(name, static_cast<size_t>(bytes), static_cast<uint32_t>(seed))))
            return 1;
    return 0;
}

// The directory is in the last partition of both board classes.
bool load_directory(const std::string &root, std::vector<nor::PartitionEntry> &dir)
{
    nor::Flash flash(root);
    const nor::Snapshot snap = flash.snapshot();
    // Reads the directory from the last extent of the snapshot.
    if (!nor::read_directory(snap, static_cast<int>(snap.extents.size()) - 1, dir)) {
        fprintf(stderr, "tavosim: the flash directory of %s has no end mark\n", root.c_str());
        return false;
    }
    return true;
}

// The disk-on-chip table as the updater names its partitions.
std::vector<nor::PartitionEntry> doc_partitions(const doc::Table &table)
{
    std::vector<nor::PartitionEntry> out;
    for (int k = 0; k < doc::kPartitions; ++k)
        out.push_back({doc::kPartitionNames[k], doc::partition_offset(table, k), table[k].size, table[k].data_length});
    return out;
}

int no_flash(const std::string &root)
{
    fprintf(stderr, "tavosim: %s has no simulated flash\n", root.c_str());
    return 1;
}

int list_flash(const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        fprintf(stderr, "usage: tavosim flash-ls ROOT\n");
        return 2;
    }
    std::vector<nor::PartitionEntry> dir;
    // NOR is probed first, so a root that has both kinds lists the NOR directory.
    if (nor::Flash(args[0]).present()) {
        if (!load_directory(args[0], dir))
            return 1;
    } else if (doc::DiskOnChip chip(args[0]); chip.present()) {
        dir = doc_partitions(chip.snapshot().table);
    } else {
        return no_flash(args[0]);
    }
    // Prints the count, then one line per partition with base, size and data length as eight-digit
    // hex.
    printf("number of partitions = [%zu]\n", dir.size());
    for (const auto &e : dir)
        printf("[%s]  0x%08lX  0x%08lX  0x%08lX\n", e.name.c_str(), static_cast<unsigned long>(e.base),
               static_cast<unsigned long>(e.size), static_cast<unsigned long>(e.data_length));
    return 0;
}

int set_faults(const std::vector<std::string> &args)
{
    if (args.empty()) {
        fprintf(stderr, "usage: tavosim flash-faults ROOT [RULE...]\n");
        return 2;
    }
    std::string plan;
    // Joins the rules as newline-terminated lines. No rule gives an empty plan, which the help
    // text says clears it.
    for (size_t i = 1; i < args.size(); ++i)
        plan += args[i] + "\n";
    std::string error;
    // -ENODEV stays when neither flash is present. It also comes from a set_faults that returns
    // -ENODEV itself, which is reported the same way.
    int rc = -ENODEV;
    if (nor::Flash flash(args[0]); flash.present())
        rc = flash.set_faults(plan, &error);
    else if (doc::DiskOnChip chip(args[0]); chip.present())
        rc = chip.set_faults(plan, &error);
    // -EINVAL carries the parser's message in error and exits with 2 like other usage errors. Any
    // other nonzero rc exits with 1.
    if (rc == -EINVAL) {
        fprintf(stderr, "tavosim flash-faults: %s\n", error.c_str());
        return 2;
    }
    if (rc == -ENODEV)
        return no_flash(args[0]);
    return rc == 0 ? 0 : 1;
}

void print_counts(const tavo::sim::Counts &c, const tavo::sim::OpNames &names)
{
    // Walks every op name against every node below kMaxNodes and prints only the nonzero counts,
    // then the total.
    for (size_t op = 0; op < names.names.size(); ++op)
        for (int node = 0; node < tavo::sim::kMaxNodes; ++node)
            if (c.of(op, node))
                printf("%s mtd%d %u\n", names.names[op].c_str(), node, c.of(op, node));
    printf("total %llu\n", static_cast<unsigned long long>(c.total));
}

int show_counts(const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        fprintf(stderr, "usage: tavosim flash-counts ROOT\n");
        return 2;
    }
    if (nor::Flash flash(args[0]); flash.present())
        print_counts(flash.counts(), nor::op_names());
    else if (doc::DiskOnChip chip(args[0]); chip.present())
        print_counts(chip.counts(), doc::op_names());
    else
        return no_flash(args[0]);
    return 0;
}

// Order 20 runs after the base layout at 0 and before the order-40 steps.
const CreateStepRegistrar step{{"flash",
                                20,
                                {{"doc", false, "", "a disk-on-chip flash instead of the NOR flash"},
                                 {"flash-seed", true, "N", "seed of the partition contents of the flash (default 1)"}},
                                make_flash}};

const CommandRegistrar package_reg{
    {"package", "DIR [--KEY=VALUE...] [--seed=N] [IMAGE=BYTES...]",
     "Writes an update package into DIR: a VERSION file (keys unique, majorversion,\n"
     "minorversion, buildphase, buildnumber, extractsize; default build 1000 of\n"
     "tavo_powerpc_t2) and each IMAGE file (RedBoot.msys, zImage, rd.bin, AllLib.tgz,\n"
     "vendor, tavocfg, \"RedBoot Config\", \"FIS Directory\", hda1.tgz) with BYTES\n"
     "reproducible bytes (--seed, default 2; the flash of `create` uses seed 1).",
     make_package}};

const CommandRegistrar list_reg{{"flash-ls", "ROOT",
                                 "Lists the flash directory of the appliance, or the table of its\n"
                                 "disk-on-chip device, as the updater logs it.",
                                 list_flash}};

const CommandRegistrar faults_reg{
    {"flash-faults", "ROOT [RULE...]",
     "Replaces the fault plan of the flash (no RULE clears it) and resets its\n"
     "request counts. A RULE is one of:\n"
     "  \"fail KIND NODE N [ERRNO]\"  the Nth KIND request on NODE fails (EIO by default)\n"
     "  \"flip NODE N [BYTE]\"        the Nth read on NODE returns BYTE with bit 0 flipped\n"
     "  \"die N\"                     the process making the Nth flash request is killed\n"
     "  \"cut N\"                     power cut: the flash takes no request from the Nth on,\n"
     "                              and every process that makes one is killed\n"
     "KIND on NOR: info read write erase lock unlock place entry vendor; on the\n"
     "disk-on-chip device: format partition table (made on mtd0) read write.\n"
     "NODE: mtdK or *.",
     set_faults}};

const CommandRegistrar counts_reg{{"flash-counts", "ROOT",
                                   "Prints the flash requests counted since the fault plan was set:\n"
                                   "\"KIND mtdK N\" lines and \"total N\".",
                                   show_counts}};

}  // namespace
