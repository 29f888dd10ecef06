// tavosim run ROOT [--echo] -- CMD ARGS...: runs a command inside a simulated appliance.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;

// libtavosim.so lives next to this program.
std::string preload_library()
{
    // readlink puts no terminating zero after the path, so the string below is built from the
    // returned length n; a failure or an empty result gives an empty path, which run reports as a
    // missing library.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string path(self, static_cast<size_t>(n));
    // Everything up to and including the last slash is kept: for /opt/sim/tavosim the result is
    // /opt/sim/libtavosim.so. With no slash, rfind gives npos, npos + 1 wraps to 0, and the bare
    // name libtavosim.so is used.
    path = path.substr(0, path.rfind('/') + 1) + "libtavosim.so";
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// The simulator first, then whatever the caller preloads already (extra device kinds).
std::string preload_list(const std::string &lib)
{
    std::string out = lib;
    const char *old = getenv("LD_PRELOAD");
    std::string_view rest = old ? old : "";
    // LD_PRELOAD items may be separated by colons or spaces. Each non-empty item other than lib is
    // appended after a colon, so lib appears once and first: lib /x/libtavosim.so with "a.so
    // /x/libtavosim.so:b.so" gives "/x/libtavosim.so:a.so:b.so".
    while (!rest.empty()) {
        size_t end = rest.find_first_of(": ");
        std::string_view item = rest.substr(0, end);
        // The last item has no separator after it, so find_first_of returns npos, substr(0, npos)
        // takes the whole rest, and rest becomes empty to end the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!item.empty() && item != lib) {
            out += ':';
            out += item;
        }
    }
    return out;
}

int run(const std::vector<std::string> &args)
{
    size_t i = 0;
    std::string root_arg;
    bool echo = false;
    // Before the "--", --echo may appear anywhere and the first word not starting with a dash is
    // ROOT. A second such word or any other option stops the scan, and the check below then prints
    // the usage line.
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--echo")
            echo = true;
        else if (root_arg.empty() && !args[i].empty() && args[i][0] != '-')
            root_arg = args[i];
        else
            break;
    }
    // The check needs ROOT, a "--" at index i and at least one word after it to serve as the
    // command.
    if (root_arg.empty() || i >= args.size() || args[i] != "--" || i + 1 >= args.size()) {
        fprintf(stderr, "usage: tavosim run ROOT [--echo] -- CMD ARGS...\n");
        return 2;
    }
    char root[PATH_MAX];
    struct stat st;
    // realpath makes ROOT absolute, so TAVO_SYSROOT and the PATH entry still name it after the
    // command changes its working directory.
    if (!realpath(root_arg.c_str(), root) || stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "tavosim run: %s is not an appliance directory\n", root_arg.c_str());
        return 2;
    }
    const std::string lib = preload_library();
    if (lib.empty()) {
        fprintf(stderr, "tavosim run: libtavosim.so is missing beside tavosim\n");
        return 2;
    }
    const char *path = getenv("PATH");
    // ROOT/.sim/bin comes first, so the commands installed there are found before the machine's
    // own. When PATH is unset, a common default list follows it.
    const std::string new_path = std::string(root) + "/.sim/bin:" + (path ? path : "/usr/local/bin:/usr/bin:/bin");
    // Sanitized programs would refuse a library preloaded ahead of their runtime.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_options = asan ? asan : "";
    // A verify_asan_link_order value the caller already set is kept. Otherwise it is added as 0,
    // after a colon when other options exist.
    if (asan_options.find("verify_asan_link_order") == std::string::npos)
        asan_options += asan_options.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";

    // execvp keeps the environment, so the command inherits all of these variables.
    setenv("TAVO_SYSROOT", root, 1);
    setenv("LD_PRELOAD", preload_list(lib).c_str(), 1);
    setenv("PATH", new_path.c_str(), 1);
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    if (echo)
        setenv("TAVO_SIM_ECHO", "1", 1);

    std::vector<char *> argv;
    for (size_t k = i + 1; k < args.size(); ++k)
        argv.push_back(const_cast<char *>(args[k].c_str()));
    argv.push_back(nullptr);
    // execvp searches the new PATH and replaces this process, so the command's exit status becomes
    // tavosim's. It returns only on failure, and 127 matches the shell's status for a command that
    // cannot be run.
    execvp(argv[0], argv.data());
    fprintf(stderr, "tavosim run: cannot run %s: %s\n", argv[0], strerror(errno));
    return 127;
}

const CommandRegistrar reg{{"run", "ROOT [--echo] -- CMD ARGS...",
                            "Runs CMD inside the appliance ROOT: TAVO_SYSROOT=ROOT, libtavosim.so\n"
                            "preloaded (ahead of any LD_PRELOAD already set), ROOT/.sim/bin first on\n"
                            "PATH. --echo also copies every captured system-log line to stderr.\n"
                            "The exit status is the command's.",
                            run}};

}  // namespace
