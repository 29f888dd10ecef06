/*
 * Keeps the registered subcommands and create steps in function-local static vectors. Registrar
 * constructors append to these vectors during static initialization, and the command line reads
 * them back: commands() in registration order, ordered_create_steps() as a sorted copy.
 * CreateContext answers option lookups from the map that create parsed, either as strings or as
 * decimal numbers. The file helpers create parent directories before writing, and each prints a
 * message on stderr and returns false when something fails.
 */
#include "sim/tool/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sdk/core/kv_line.hpp"
#include "sim/common/sim_files.hpp"

namespace tavo::sim::tool {

namespace {

// The list is a function-local static, so it is built on first use, even when a registrar in
// another file runs during static initialization before this file's own statics would be.
std::vector<Command> &command_list()
{
    static std::vector<Command> list;
    return list;
}

std::vector<CreateStep> &step_list()
{
    static std::vector<CreateStep> list;
    return list;
}

}  // namespace

CommandRegistrar::CommandRegistrar(Command command) { command_list().push_back(std::move(command)); }
CreateStepRegistrar::CreateStepRegistrar(CreateStep step) { step_list().push_back(std::move(step)); }

const std::vector<Command> &commands() { return command_list(); }
std::vector<CreateStep> ordered_create_steps()
{
    // Sorts a copy, so the registry itself keeps registration order.
    std::vector<CreateStep> steps = step_list();
    // Ties in order fall back to name: two steps at order 40 named "network" and "build-forms" run
    // build-forms first. std::sort is not stable, so entries with the same order and name have no
    // fixed relative order.
    std::sort(steps.begin(), steps.end(), [](const CreateStep &a, const CreateStep &b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    return steps;
}

std::optional<std::string> CreateContext::value(std::string_view option) const
{
    auto it = options_.find(std::string(option));
    if (it == options_.end())
        return std::nullopt;
    return it->second;
}

std::string CreateContext::value_or(std::string_view option, std::string_view fallback) const
{
    return value(option).value_or(std::string(fallback));
}

// A missing option gives the fallback and true. "9000" gives 9000. An empty text, trailing
// characters as in "12x", or an out-of-range value (errno ERANGE) print a message and return
// false, with out still holding whatever strtoll returned.
bool CreateContext::number(std::string_view option, long long fallback, long long &out) const
{
    std::optional<std::string> text = value(option);
    if (!text) {
        out = fallback;
        return true;
    }
    // strtoll sets errno only on error, so it is cleared first to tell overflow apart from
    // success.
    errno = 0;
    char *end = nullptr;
    out = strtoll(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || errno != 0) {
        fprintf(stderr, "tavosim create: --%.*s wants a number, not \"%s\"\n",
                static_cast<int>(option.size()), option.data(), text->c_str());
        return false;
    }
    return true;
}

bool make_dirs(const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        fprintf(stderr, "tavosim: cannot create %s: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool write_file(const std::string &path, std::string_view content, unsigned mode)
{
    // The parent is created first, e.g. ROOT/.sim/bin for ROOT/.sim/bin/NAME, and a failure there
    // has already printed its own message.
    if (!make_dirs(std::filesystem::path(path).parent_path().string()))
        return false;
    if (!write_file_atomic(path, content, static_cast<mode_t>(mode))) {
        fprintf(stderr, "tavosim: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool install_standin(const CreateContext &ctx, const std::string &name, std::string_view script)
{
    return write_file(state_dir(ctx.root()) + "/bin/" + name, script, 0755);
}

// Each pair becomes one line through format_key_line with the key="value" pattern and a newline,
// in vector order, so duplicate keys would appear twice.
std::string key_value_lines(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string out;
    for (const auto &[key, value] : pairs)
        out += tavo::format_key_line("%s=\"%s\"\n", key, value);
    return out;
}

}  // namespace tavo::sim::tool
