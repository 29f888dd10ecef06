// tavosim: creates simulated appliances and runs programs inside them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;

void print_help(FILE *out)
{
    fprintf(out,
            "Usage: tavosim COMMAND ARGS...\n"
            "The appliance simulator: a directory ROOT that looks like the appliance, and a\n"
            "preloaded library (libtavosim.so) that plays the appliance's kernel for the\n"
            "programs run inside it.\n\nCommands:\n");
    // Sorts a copy by name, because registration order depends on the static initialization order
    // of the files.
    std::vector<Command> sorted = commands();
    std::sort(sorted.begin(), sorted.end(), [](const Command &a, const Command &b) { return a.name < b.name; });
    for (const Command &c : sorted) {
        fprintf(out, "  %s %s\n", c.name.c_str(), c.usage.c_str());
        std::string_view text = c.summary;
        // Prints each summary line indented by six spaces. A trailing newline ends the loop
        // without adding an empty line.
        while (!text.empty()) {
            size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            fprintf(out, "      %.*s\n", static_cast<int>(line.size()), line.data());
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        }
    }
    fprintf(out, "\nOptions of create:\n");
    for (const CreateStep &s : ordered_create_steps())
        for (const CreateOption &o : s.options) {
            // E.g. "--flash-seed N" or "--doc", padded to 22 columns before the help text.
            std::string left = "--" + o.name + (o.takes_value ? " " + o.value_name : "");
            fprintf(out, "  %-22s %s\n", left.c_str(), o.help.c_str());
        }
}

}  // namespace

int main(int argc, char **argv)
{
    // No command prints help to stderr with status 2, while an explicit help request prints to
    // stdout with status 0.
    if (argc < 2) {
        print_help(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        print_help(stdout);
        return 0;
    }
    // The first command with the same name runs and gets the arguments after it. Its return value
    // is the exit status.
    for (const Command &c : commands()) {
        if (c.name == name)
            return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    fprintf(stderr, "tavosim: unknown command \"%s\" (see tavosim --help)\n", name.c_str());
    return 2;
}
