// tavosim create ROOT [OPTIONS]: runs every registered create step on a new appliance.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;

// Searches steps in run order and returns the first match, so if two steps declare the same name,
// the earlier step decides whether the option takes a value.
const CreateOption *find_option(const std::vector<CreateStep> &steps, std::string_view name)
{
    for (const CreateStep &s : steps)
        for (const CreateOption &o : s.options)
            if (o.name == name)
                return &o;
    return nullptr;
}

// "--name", "--name VALUE" or "--name=VALUE" for every option some step knows.
bool parse_options(const std::vector<CreateStep> &steps, const std::vector<std::string> &args,
                   size_t first, std::map<std::string, std::string> &out)
{
    for (size_t i = first; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // At least three characters starting with "--" are required, so "--" alone, "-x" and bare
        // words are all rejected.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            fprintf(stderr, "tavosim create: unexpected argument \"%s\"\n", arg.c_str());
            return false;
        }
        size_t eq = arg.find('=');
        // Takes the text between "--" and the first '='. For "--mtu=9000" eq is 5, so substr(2, 3)
        // gives "mtu". Without '=' the whole rest is the name.
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const CreateOption *opt = find_option(steps, name);
        if (!opt) {
            fprintf(stderr, "tavosim create: unknown option --%s (see tavosim --help)\n", name.c_str());
            return false;
        }
        std::string value;
        if (opt->takes_value) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken as the value even if it looks like an option, so
                // "--bond --doc" sets bond to "--doc".
                value = args[++i];
            } else {
                fprintf(stderr, "tavosim create: --%s wants a value\n", name.c_str());
                return false;
            }
        } else if (eq != std::string::npos) {
            fprintf(stderr, "tavosim create: --%s takes no value\n", name.c_str());
            return false;
        }
        // Flags are stored with an empty value so has() sees them. A repeated option keeps its
        // last value.
        out[name] = value;
    }
    return true;
}

int create(const std::vector<std::string> &args)
{
    // ROOT must come first and must not start with '-', so options cannot come before it.
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        fprintf(stderr, "usage: tavosim create ROOT [OPTIONS] (see tavosim --help)\n");
        return 2;
    }
    const std::vector<CreateStep> steps = ordered_create_steps();
    std::map<std::string, std::string> options;
    if (!parse_options(steps, args, 1, options))
        return 2;
    // The directory is created before realpath, which fails on a path that does not exist. Steps
    // then see the resolved absolute path.
    if (!make_dirs(args[0]))
        return 1;
    char real[PATH_MAX];
    if (!realpath(args[0].c_str(), real)) {
        perror(args[0].c_str());
        return 1;
    }
    CreateContext ctx(real, std::move(options));
    // Steps run in order and stop at the first failure. Files written by earlier steps stay in
    // place.
    for (const CreateStep &s : steps) {
        if (!s.run(ctx)) {
            fprintf(stderr, "tavosim create: step \"%s\" failed\n", s.name.c_str());
            return 1;
        }
    }
    return 0;
}

const CommandRegistrar reg{{"create", "ROOT [OPTIONS]",
                            "Creates (or completes) a simulated appliance in the directory ROOT:\n"
                            "settings and version files, the directories the updater uses, and the\n"
                            "simulated kernel's state in ROOT/.sim. Options below.",
                            create}};

}  // namespace
