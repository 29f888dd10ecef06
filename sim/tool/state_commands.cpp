// tavosim syslog and tavosim set: look at and change the simulated kernel's state.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/common/sim_config.hpp"
#include "sim/common/sim_files.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim;
using namespace tavo::sim::tool;

int show_syslog(const std::vector<std::string> &args)
{
    // The only forms accepted are ROOT alone and ROOT followed by exactly --clear; anything else
    // is a usage error with status 2.
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--clear")) {
        fprintf(stderr, "usage: tavosim syslog ROOT [--clear]\n");
        return 2;
    }
    // With --clear, the captured records are discarded and nothing is printed.
    if (args.size() == 2) {
        clear_syslog_capture(args[0]);
        return 0;
    }
    for (const SyslogRecord &r : read_syslog_capture(args[0])) {
        std::string text;
        // A newline inside a record is written as the two characters backslash and n, so each
        // record stays on one output line: text "a\nb" with priority 6 prints as <6> a\nb.
        for (char c : r.text)
            text += c == '\n' ? std::string("\\n") : std::string(1, c);
        printf("<%d> %s\n", r.priority, text.c_str());
    }
    return 0;
}

// Exit statuses: 2 for a usage error or a bad argument, 1 when the settings cannot be written, 0
// otherwise.
int set(const std::vector<std::string> &args)
{
    if (args.empty()) {
        fprintf(stderr, "usage: tavosim set ROOT [KEY=VALUE...]\n");
        return 2;
    }
    const std::string &root = args[0];
    // With ROOT alone, every stored setting is printed as KEY=VALUE, in the order read_settings
    // returns them.
    if (args.size() == 1) {
        for (const auto &[key, value] : read_settings(root))
            printf("%s=%s\n", key.c_str(), value.c_str());
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> changes;
    // Every argument is checked before anything is written, so a single bad argument leaves all
    // settings untouched.
    for (size_t i = 1; i < args.size(); ++i) {
        size_t eq = args[i].find('=');
        std::string key = args[i].substr(0, eq);
        // An argument without '=' is rejected. "uptime=30" splits into uptime and 30, while
        // "uptime=" gives an empty value, which removes the key below.
        std::string value = eq == std::string::npos ? "" : args[i].substr(eq + 1);
        if (eq == std::string::npos || !valid_setting(key, value)) {
            fprintf(stderr, "tavosim set: bad setting \"%s\"\n", args[i].c_str());
            return 2;
        }
        changes.emplace_back(std::move(key), std::move(value));
    }
    // The changes are applied in argument order within one update_settings call, so a later
    // argument for the same key wins: "uptime=5 uptime=" leaves uptime removed.
    bool ok = update_settings(root, [&](Settings &all) {
        for (const auto &[key, value] : changes) {
            if (value.empty())
                all.erase(key);
            else
                all[key] = value;
        }
    });
    if (!ok) {
        fprintf(stderr, "tavosim set: cannot write the settings of %s\n", root.c_str());
        return 1;
    }
    return 0;
}

const CommandRegistrar syslog_reg{{"syslog", "ROOT [--clear]",
                                   "Prints the system-log lines captured in ROOT, one \"<priority> text\"\n"
                                   "each (a newline in a text shows as \\n), or forgets them with --clear.",
                                   show_syslog}};

const CommandRegistrar set_reg{{"set", "ROOT [KEY=VALUE...]",
                                "Changes the simulated kernel's settings (KEY= removes one); with no\n"
                                "KEY=VALUE prints them. Keys of the kernel itself:\n"
                                "  probe_word=N  probe_errno=E      system call 401\n"
                                "  mtd_buffer_errno=E               system call 405 reserving the buffer\n"
                                "  mtd_buffer_free_errno=E          system call 405 releasing it\n"
                                "  readonly:/dev/mtdN=1             the node opens for reading only (EACCES)\n"
                                "  kernel=real                      the machine's kernel serves the root; only the\n"
                                "                                   appliance's own calls are played\n"
                                "  uptime=S                         sysinfo uptime in seconds\n"
                                "  free_kib:/PATH=K                 free space statfs reports for ROOT/PATH\n"
                                "  clock=SECONDS[.NANOSECONDS]      the time programs read; their sleeps move it on\n"
                                "The vendor calls made are listed in ROOT/.sim/vendor_calls.",
                                set}};

}  // namespace
