// progress_watch [-i MS] [-t SECONDS] [-1]: follows the updater's progress record and
// draws it as a bar with the phase's name until the update ends, then prints the key
// of its result code and exits with that code.
//   -i MS       poll interval (default 200)
//   -t SECONDS  give up after this long (exit 255); default: wait for the end
//   -1          print the current state once and exit 0
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "sdk/core/sys_path.hpp"
#include "tools/progress_record.hpp"
#include "updater/report.h"
#include "updater/updater.h"

namespace {

using progress::Progress;

const char *phase_name(char phase)
{
    switch (phase) {
    case 'A':
        return "analysis";
    case 'P':
        return "flash patching";
    case 'C':
        return "configuration";
    default:
        return "ready";
    }
}

std::string bar(const Progress &p)
{
    constexpr int kWidth = 40;
    const int pct = p.value < 0 ? 0 : (p.value > 100 ? 100 : p.value);
    const int filled = pct * kWidth / 100;
    char line[128];
    snprintf(line, sizeof line, "[%s%s] %3d%% %s", std::string(static_cast<size_t>(filled), '#').c_str(),
             std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), pct, phase_name(p.phase));
    return line;
}

// The result code once the update has ended: R:0 is success, a negative value the
// failure of that code.
std::optional<int> result_of(const Progress &p)
{
    if (p.value < 0)
        return -p.value;
    if (p.phase == 'R')
        return 0;
    return std::nullopt;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv)
{
    long interval_ms = 200;
    double timeout = 0;
    bool once = false;
    int c;
    while ((c = getopt(argc, argv, "i:t:1")) != -1) {
        switch (c) {
        case 'i':
            interval_ms = strtol(optarg, nullptr, 10);
            break;
        case 't':
            timeout = strtod(optarg, nullptr);
            break;
        case '1':
            once = true;
            break;
        default:
            fprintf(stderr, "usage: progress_watch [-i MS] [-t SECONDS] [-1]\n");
            return 2;
        }
    }
    if (interval_ms <= 0 || optind != argc) {
        fprintf(stderr, "usage: progress_watch [-i MS] [-t SECONDS] [-1]\n");
        return 2;
    }
    const std::string path = tavo::sys_path(UPDT_PROGRESS_FILE);
    const bool tty = isatty(STDOUT_FILENO);
    const double deadline = timeout > 0 ? now() + timeout : 0;
    std::optional<Progress> shown;
    for (;;) {
        const std::optional<Progress> p = progress::read(path);
        if (p && p != shown) {
            // A terminal gets one line redrawn in place; a pipe one line per change.
            printf(tty ? "\r%s" : "%s\n", bar(*p).c_str());
            fflush(stdout);
            shown = p;
        }
        if (once) {
            if (!shown)
                printf("no progress record in %s\n", path.c_str());
            return 0;
        }
        if (shown) {
            if (const std::optional<int> code = result_of(*shown)) {
                const bool known = *code >= 0 && *code < UPDT_RESULT_COUNT;
                printf("%sresult: %s\n", tty ? "\n" : "", known ? UPDTResultKey[*code] : "unknown");
                return known ? *code : 255;
            }
        }
        if (deadline > 0 && now() > deadline) {
            printf("%stimed out\n", tty ? "\n" : "");
            return 255;
        }
        usleep(static_cast<useconds_t>(interval_ms) * 1000);
    }
}
