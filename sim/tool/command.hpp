// The tavosim command line: subcommands and the steps of `tavosim create`, each
// registered from its own file with a static registrar, so a new device kind brings its
// commands and its part of a new appliance without editing the others.
//
//   namespace {
//   int list_flash(const std::vector<std::string> &args) { ... return 0; }
//   const tavo::sim::tool::CommandRegistrar cmd{{"flash-ls", "ROOT",
//       "Lists the flash image directory of the appliance.", list_flash}};
//
//   bool make_flash(tavo::sim::tool::CreateContext &ctx) { ... }
//   const tavo::sim::tool::CreateStepRegistrar step{{"flash", 20,
//       {{"nor", false, "", "NOR flash (the default)"}, {"flash-size", true, "BYTES", "..."}},
//       make_flash}};
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::sim::tool {

struct Command {
    std::string name;     // the word after "tavosim"
    std::string usage;    // the arguments, for the help text ("ROOT -- CMD ARGS...")
    std::string summary;  // one or more lines of help
    // Gets the arguments after the name; returns the exit status.
    int (*run)(const std::vector<std::string> &args);
};

struct CommandRegistrar {
    explicit CommandRegistrar(Command command);
};

// An option of `tavosim create`, given as "--name", "--name VALUE" or "--name=VALUE".
struct CreateOption {
    std::string name;   // without the leading "--"
    bool takes_value;
    std::string value_name;  // for the help text ("N", "TEXT")
    std::string help;
};

// What every step of `tavosim create` works on.
class CreateContext {
public:
    CreateContext(std::string root, std::map<std::string, std::string> options)
        : root_(std::move(root)), options_(std::move(options)) {}

    // The new appliance's directory (absolute, no trailing '/').
    const std::string &root() const { return root_; }
    // ROOT followed by an absolute appliance path.
    std::string path(std::string_view abs) const { return root_ + std::string(abs); }

    bool has(std::string_view option) const { return options_.count(std::string(option)) != 0; }
    std::optional<std::string> value(std::string_view option) const;
    std::string value_or(std::string_view option, std::string_view fallback) const;
    // A decimal option; fails the create with a message when it is not a number.
    bool number(std::string_view option, long long fallback, long long &out) const;

    // The board class, decided by the base step's options (--junior, --standard).
    bool junior() const { return has("junior"); }

private:
    std::string root_;
    std::map<std::string, std::string> options_;
};

struct CreateStep {
    std::string name;
    int order;  // steps run by rising order, then name: the base layout is 0
    std::vector<CreateOption> options;
    // Writes its part of the appliance; false (after a message on stderr) fails create.
    bool (*run)(CreateContext &ctx);
};

struct CreateStepRegistrar {
    explicit CreateStepRegistrar(CreateStep step);
};

const std::vector<Command> &commands();
// The steps in the order they run.
std::vector<CreateStep> ordered_create_steps();

// Helpers for steps: a file written whole (parents created), a directory tree, and an
// executable stand-in script in ROOT/.sim/bin (first on PATH inside `tavosim run`).
// Each prints a message on stderr and returns false on failure.
bool write_file(const std::string &path, std::string_view content, unsigned mode = 0644);
bool make_dirs(const std::string &path);
bool install_standin(const CreateContext &ctx, const std::string &name, std::string_view script);
// key="value" lines of the appliance's settings files, in the given order.
std::string key_value_lines(const std::vector<std::pair<std::string, std::string>> &pairs);

}  // namespace tavo::sim::tool
