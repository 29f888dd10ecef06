/*
 * Reads and writes the simulated kernel's settings in ROOT/.sim/kernel.conf and resolves the
 * system root from TAVO_SYSROOT. Every getter rereads and parses the whole file. Writers go
 * through update_settings, which takes the settings StateLock, applies the change to a fresh read,
 * checks every entry and replaces the file atomically. Lines that are not valid entries are
 * dropped on reading, so any rewrite also removes them.
 */
#include "sim/common/sim_config.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "sim/common/sim_files.hpp"

namespace tavo::sim {

namespace {

constexpr std::string_view kSettingsName = "kernel.conf";

// realpath needs the path to exist; otherwise an absolute text is kept and a relative one is
// joined to the current directory. Trailing slashes are then stripped, so a root of "/" becomes
// "".
std::string resolve_root(const char *env)
{
    std::string root;
    if (char *real = realpath(env, nullptr)) {
        root = real;
        free(real);
    } else if (env[0] == '/') {
        root = env;
    } else {
        char cwd[PATH_MAX];
        root = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + env : std::string(env);
    }
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

bool key_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_.:/-+@").find(c) != std::string_view::npos;
}

Settings parse_settings(std::string_view text)
{
    Settings out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no newline; after it text is empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        size_t eq = line.find('=');
        // The key is the text before the first '=', so a value may itself hold '='. Invalid lines
        // are skipped, and for a repeated key the later line wins.
        if (eq == std::string_view::npos || !valid_setting(line.substr(0, eq), line.substr(eq + 1)))
            continue;
        out.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return out;
}

}  // namespace

std::string current_root()
{
    const char *env = secure_getenv("TAVO_SYSROOT");
    if (!env || !*env)
        return {};
    // Resolving is a few system calls; remember the last answer for the same text.
    // Never destroyed: the preload library still logs from other exit handlers.
    static std::mutex mu;
    static auto *last = new std::pair<std::string, std::string>;
    std::lock_guard lock(mu);
    if (last->first != env) {
        last->second = resolve_root(env);
        last->first = env;
    }
    return last->second;
}

bool valid_setting(std::string_view key, std::string_view value)
{
    if (key.empty())
        return false;
    for (char c : key)
        if (!key_char(c))
            return false;
    return value.find_first_of("\r\n") == std::string_view::npos;
}

Settings read_settings(const std::string &root)
{
    std::string text;
    if (!read_whole_file(state_file(root, kSettingsName), text))
        return {};
    return parse_settings(text);
}

std::optional<std::string> get_setting(const std::string &root, std::string_view key)
{
    Settings all = read_settings(root);
    auto it = all.find(key);
    if (it == all.end())
        return std::nullopt;
    return it->second;
}

std::optional<long long> get_setting_number(const std::string &root, std::string_view key)
{
    std::optional<std::string> text = get_setting(root, key);
    if (!text || text->empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text->c_str(), &end, 10);
    // strtoll accepts leading spaces and a sign; trailing text such as "12k" or an out-of-range
    // number (ERANGE) rejects the value.
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return v;
}

// An absent key gives nullopt, which never equals "real".
bool real_kernel(const std::string &root) { return get_setting(root, "kernel") == "real"; }

bool update_settings(const std::string &root, const std::function<void(Settings &)> &change)
{
    StateLock lock(root, kSettingsName);
    if (!lock.held())
        return false;
    Settings all = read_settings(root);
    change(all);
    std::string text;
    for (const auto &[key, value] : all) {
        // An invalid entry left by change stops before anything is written, so the file keeps its
        // old content.
        if (!valid_setting(key, value))
            return false;
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    return write_file_atomic(state_file(root, kSettingsName), text);
}

bool set_setting(const std::string &root, std::string_view key, std::string_view value)
{
    if (!valid_setting(key, value))
        return false;
    return update_settings(root, [&](Settings &all) {
        // An empty value erases the key instead of storing "key=", so get_setting then returns
        // nullopt.
        if (value.empty())
            all.erase(std::string(key));
        else
            all.insert_or_assign(std::string(key), std::string(value));
    });
}

}  // namespace tavo::sim
