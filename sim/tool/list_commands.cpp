// tavosim eventlog and tavosim autoblock: an appliance's event log and auto-block list,
// readable by a person.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/event_log.hpp"
#include "sdk/system/ftp_internal.hpp"
#include "sim/common/sim_files.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim;
using namespace tavo::sim::tool;

int list_events(const std::vector<std::string> &args)
{
    if (args.empty() || args.size() > 2) {
        fprintf(stderr, "usage: tavosim eventlog ROOT [/var/log/FILE]\n");
        return 2;
    }
    // The path is appended straight to ROOT, so it must start with '/'.
    const std::string path = args.size() == 2 ? args[1] : "/var/log/tavosys.log";
    std::string bytes;
    if (!read_whole_file(args[0] + path, bytes)) {
        fprintf(stderr, "tavosim eventlog: cannot read %s%s\n", args[0].c_str(), path.c_str());
        return 1;
    }
    tavo::eventlog::Ring ring;
    std::string why;
    // Records are printed before ok is checked, so the records that were read before a failure
    // still appear, and the command then exits with 1.
    const bool ok = tavo::eventlog::read_ring(bytes, UINT32_MAX, ring, why);
    for (const auto &[offset, e] : ring.records)
        printf("%s\n", tavo::eventlog::describe(e).c_str());
    if (!ok) {
        fprintf(stderr, "tavosim eventlog: %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    return 0;
}

int list_blocked(const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        fprintf(stderr, "usage: tavosim autoblock ROOT\n");
        return 2;
    }
    std::string bytes;
    if (!read_whole_file(args[0] + tavo::files::kAutoBlockList, bytes)) {
        fprintf(stderr, "tavosim autoblock: %s/etc/tavoIPs.deny cannot be read\n", args[0].c_str());
        return 1;
    }
    for (const auto &r : tavo::ftp::decode_block_list(bytes)) {
        // Stays "?" when gmtime_r cannot convert the time.
        char when[32] = "?";
        const time_t t = static_cast<time_t>(r.time);
        struct tm tm;
        if (gmtime_r(&t, &tm))
            strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        // An entry counts as empty when its time is zero or all four address bytes are zero.
        const bool empty = r.time == 0 || (r.address[0] | r.address[1] | r.address[2] | r.address[3]) == 0;
        printf("%s UTC  %u.%u.%u.%u%s\n", when, r.address[0], r.address[1], r.address[2], r.address[3],
               empty ? "  (empty)" : "");
    }
    return 0;
}

const CommandRegistrar events_reg{{"eventlog", "ROOT [/var/log/FILE]",
                                   "Lists the records of an event log (the system log by default),\n"
                                   "oldest first: time, level, user, event code, texts.",
                                   list_events}};
const CommandRegistrar blocked_reg{{"autoblock", "ROOT",
                                    "Lists the auto-block list /etc/tavoIPs.deny: block time and address.",
                                    list_blocked}};

}  // namespace
