// The base of every simulated appliance: its board, installed build and directories.
#include <cstdio>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sim/common/sim_config.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;

// A freshly booted appliance, so that runs do not depend on the host's uptime.
constexpr long long kDefaultUptime = 120;

// Each number comes from its option, with defaults 900, 2 and 1. A value that ctx.number rejects
// makes the step fail before anything is written. extractsize is always 65536.
bool write_version(CreateContext &ctx, const std::string &unique)
{
    long long build, major, minor;
    if (!ctx.number("build", 900, build) || !ctx.number("major", 2, major) || !ctx.number("minor", 1, minor))
        return false;
    return write_file(ctx.path(tavo::files::kVersionDefaults),
                      key_value_lines({{"unique", unique},
                                       {"majorversion", std::to_string(major)},
                                       {"minorversion", std::to_string(minor)},
                                       {"buildphase", ctx.value_or("phase", "0")},
                                       {"buildnumber", std::to_string(build)},
                                       {"extractsize", "65536"}}));
}

// The same text goes to both the defaults file and the current settings file, so both start equal.
// Either write failing fails the step.
bool write_settings(CreateContext &ctx, const std::string &unique)
{
    long long mtu;
    if (!ctx.number("mtu", 1500, mtu))
        return false;
    const std::string text = key_value_lines({{"unique", unique},
                                              {"supportMTU", ctx.value_or("support-mtu", "yes")},
                                              {"eth0_mtu", std::to_string(mtu)}});
    return write_file(ctx.path(tavo::files::kInfoDefaults), text) &&
           write_file(ctx.path(tavo::files::kInfo), text);
}

// With no options, model "t2" gives unique "tavo_powerpc_t2" and hardware version "t2". Adding
// --junior gives "tavo_powerpc_t2_junior" and "t2-j". --unique and --hw-version replace these
// whole.
bool make_base(CreateContext &ctx)
{
    if (ctx.has("junior") && ctx.has("standard")) {
        fprintf(stderr, "tavosim create: --junior and --standard exclude each other\n");
        return false;
    }
    const std::string model = ctx.value_or("model", "t2");
    const std::string unique = ctx.value_or("unique", "tavo_powerpc_" + model + (ctx.junior() ? "_junior" : ""));
    const std::string hw = ctx.value_or("hw-version", model + (ctx.junior() ? "-j" : ""));
    long long uptime;
    if (!ctx.number("uptime", kDefaultUptime, uptime))
        return false;

    // All these directories are made before any file of the step is written.
    for (const char *dir : {"/dev", "/etc", "/etc.defaults", "/tmp/lock", "/var/log", "/var/run",
                            "/volume1/upd@te", "/writeable"})
        if (!make_dirs(ctx.path(dir)))
            return false;
    // --no-initrd leaves /initrd absent.
    if (!ctx.has("no-initrd") && !make_dirs(ctx.path("/initrd")))
        return false;
    if (!write_version(ctx, unique) || !write_settings(ctx, unique) ||
        !write_file(ctx.path("/proc/sys/kernel/tavo_hw_version"), hw + "\n"))
        return false;
    // Uptime goes into the kernel settings rather than a file under the tree. Only this failure is
    // reported with a message here.
    if (!tavo::sim::set_setting(ctx.root(), "uptime", std::to_string(uptime))) {
        fprintf(stderr, "tavosim create: cannot write the kernel settings\n");
        return false;
    }
    return true;
}

// Each option gives its name, whether it takes a value, the value's placeholder and its help. The
// defaults in the help text match those used in make_base and the functions above.
const CreateStepRegistrar reg{{
    "base",
    0,
    {
        {"junior", false, "", "a junior board (\"_junior\" model identifier, \"-j\" hardware version)"},
        {"standard", false, "", "a standard board (the default)"},
        {"model", true, "M", "model name in the identifier \"tavo_powerpc_M\" (default t2)"},
        {"unique", true, "TEXT", "the whole model identifier (\"unique\"), overriding --model"},
        {"build", true, "N", "installed build number (default 900)"},
        {"major", true, "N", "installed major version (default 2)"},
        {"minor", true, "N", "installed minor version (default 1)"},
        {"phase", true, "TEXT", "installed build phase (default 0)"},
        {"hw-version", true, "TEXT", "first line of /proc/sys/kernel/tavo_hw_version (default M, M-j if junior)"},
        {"no-initrd", false, "", "running from the boot ram disk: no /initrd"},
        {"uptime", true, "S", "uptime reported by sysinfo, seconds (default 120)"},
        {"mtu", true, "N", "eth0_mtu in the settings (default 1500)"},
        {"support-mtu", true, "yes|no", "supportMTU in the settings (default yes)"},
    },
    make_base,
}};

}  // namespace
