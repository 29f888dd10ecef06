// The NOR flash of a simulated appliance: its create step, update packages with new
// images, the flash directory listing, and the flash's fault plan and request counts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;
namespace nor = tavo::sim::nor;

// Image files an update package may hold.
constexpr const char *kImageFiles[] = {"RedBoot.msys", "zImage",         "rd.bin",        "AllLib.tgz", "vendor",
                                       "tavocfg",      "RedBoot Config", "FIS Directory", "hda1.tgz"};

bool make_flash(CreateContext &ctx)
{
    long long seed;
    if (!ctx.number("flash-seed", 1, seed))
        return false;
    const int rc = nor::lay_down(ctx.root(), nor::board_layout(ctx.junior()), static_cast<uint32_t>(seed));
    if (rc != 0) {
        fprintf(stderr, "tavosim create: cannot lay down the flash (errno %d)\n", -rc);
        return false;
    }
    return true;
}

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
    long long seed = 2;
    std::vector<std::pair<std::string, long long>> images;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            fprintf(stderr, "tavosim package: expected KEY=VALUE or IMAGE=BYTES, got \"%s\"\n", arg.c_str());
            return 2;
        }
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (key == "--seed") {
            if (!parse_count(value, UINT32_MAX, seed)) {
                fprintf(stderr, "tavosim package: bad seed \"%s\"\n", value.c_str());
                return 2;
            }
            continue;
        }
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
        if (!known_image(key) || !parse_count(value, 64LL << 20, bytes)) {
            fprintf(stderr, "tavosim package: bad image \"%s\" (names: the image files of a package)\n",
                    arg.c_str());
            return 2;
        }
        images.emplace_back(key, bytes);
    }
    const std::string dir = args[0];
    if (!write_file(dir + "/VERSION", key_value_lines(version)))
        return 1;
    for (const auto &[name, bytes] : images)
        if (!write_file(dir + "/" + name, nor::image_bytes(name, static_cast<size_t>(bytes), static_cast<uint32_t>(seed))))
            return 1;
    return 0;
}

// The directory is in the last partition of both board classes.
bool load_directory(const std::string &root, std::vector<nor::PartitionSpec> &dir)
{
    nor::Flash flash(root);
    const nor::Snapshot snap = flash.snapshot();
    if (snap.extents.empty()) {
        fprintf(stderr, "tavosim: %s has no simulated NOR flash\n", root.c_str());
        return false;
    }
    if (!nor::read_directory(snap, static_cast<int>(snap.extents.size()) - 1, dir)) {
        fprintf(stderr, "tavosim: the flash directory of %s has no end mark\n", root.c_str());
        return false;
    }
    return true;
}

int list_flash(const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        fprintf(stderr, "usage: tavosim flash-ls ROOT\n");
        return 2;
    }
    std::vector<nor::PartitionSpec> dir;
    if (!load_directory(args[0], dir))
        return 1;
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
    for (size_t i = 1; i < args.size(); ++i)
        plan += args[i] + "\n";
    std::string error;
    const int rc = nor::Flash(args[0]).set_faults(plan, &error);
    if (rc != 0) {
        fprintf(stderr, "tavosim flash-faults: %s\n", rc == -EINVAL ? error.c_str() : "no simulated NOR flash");
        return rc == -EINVAL ? 2 : 1;
    }
    return 0;
}

int show_counts(const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        fprintf(stderr, "usage: tavosim flash-counts ROOT\n");
        return 2;
    }
    nor::Flash flash(args[0]);
    if (!flash.present()) {
        fprintf(stderr, "tavosim: %s has no simulated NOR flash\n", args[0].c_str());
        return 1;
    }
    const nor::Counts c = flash.counts();
    for (int op = 0; op < nor::kOpCount; ++op)
        for (int node = 0; node < nor::kMaxNodes; ++node)
            if (c.per_node[op][node])
                printf("%s mtd%d %u\n", nor::op_name(static_cast<nor::Op>(op)), node, c.per_node[op][node]);
    printf("total %llu\n", static_cast<unsigned long long>(c.total));
    return 0;
}

const CreateStepRegistrar step{{"flash",
                                20,
                                {{"flash-seed", true, "N",
                                  "seed of the partition contents of the NOR flash (default 1)"}},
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
                                 "Lists the flash directory of the appliance as the updater logs it.",
                                 list_flash}};

const CommandRegistrar faults_reg{
    {"flash-faults", "ROOT [RULE...]",
     "Replaces the fault plan of the NOR flash (no RULE clears it) and resets its\n"
     "request counts. A RULE is one of:\n"
     "  \"fail KIND NODE N [ERRNO]\"  the Nth KIND request on NODE fails (EIO by default)\n"
     "  \"flip NODE N [BYTE]\"        the Nth read on NODE returns BYTE with bit 0 flipped\n"
     "  \"die N\"                     the process making the Nth flash request is killed\n"
     "KIND: info read write erase lock unlock place entry vendor; NODE: mtdK or *.",
     set_faults}};

const CommandRegistrar counts_reg{{"flash-counts", "ROOT",
                                   "Prints the NOR flash requests counted since the fault plan was set:\n"
                                   "\"KIND mtdK N\" lines and \"total N\".",
                                   show_counts}};

}  // namespace
