// End-to-end harness: a simulated appliance made by the tavosim tool, and programs run
// inside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common/sim_files.hpp"

namespace tavo::test {

struct ApplianceOptions {
    bool junior = false;
    int build = 900;
    std::string model;       // empty: the tool's default
    bool initrd = true;
    std::string hw_version;  // empty: the tool's default
    std::optional<long> uptime;
    // Further `tavosim create` options, e.g. {"--unique", "x"} or those of other steps.
    std::vector<std::string> extra;
};

struct RunResult {
    int status = -1;  // the exit status, or 128 + signal when the program was killed
    std::string out;
    std::string err;
};

class SimAppliance {
public:
    // A new, empty directory under this test process's root, numbered in the order of
    // creation (runs of the same tests can be compared appliance by appliance); nothing is
    // created yet.
    SimAppliance();

    // Runs `tavosim create`; throws std::runtime_error with its output on failure.
    void create(const ApplianceOptions &options = {});

    // Runs argv inside the appliance (tavosim run), with env entries ("KEY=VALUE")
    // added to this process's environment.
    RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) const;

    // Changes the simulated kernel's settings (tavosim set); throws on failure.
    void set(std::string_view key, std::string_view value) const;

    const std::string &root() const { return root_; }
    // ROOT followed by an absolute appliance path.
    std::string path(std::string_view abs) const { return root_ + std::string(abs); }
    // The progress record /tmp/update.progress, "" when there is none.
    std::string progress() const;
    // The system-log lines captured so far, in order.
    std::vector<tavo::sim::SyslogRecord> syslog() const;

    // The tavosim tool of this build.
    static std::string tool();
    // The updater the scenarios run: this build's, or the program TAVO_E2E_UPDATER names
    // (the PowerPC build's under qemu).
    static std::string updater();

private:
    std::string root_;
};

}  // namespace tavo::test
