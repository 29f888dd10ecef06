// Every test process gets a fresh system root, removed again unless TAVO_KEEP_ROOT is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// A sanitized build preloads its sanitizer runtime ahead of the simulator into every
// test, as the runtime's link-order check demands. The programs a test starts (sh, dd,
// the tools) need only the simulator: without the runtime each one starts in a few
// milliseconds instead of a large part of a second. Sanitized ones among them load the
// runtime themselves, after the simulator, which the relaxed check then accepts.
void preload_simulator_only()
{
    const char *preload = getenv("LD_PRELOAD");
    if (!preload)
        return;
    std::string kept;
    bool dropped = false;
    for (std::string_view rest = preload; !rest.empty();) {
        const size_t end = rest.find(':');
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (item.substr(item.rfind('/') + 1).starts_with("libasan")) {
            dropped = true;
            continue;
        }
        if (!item.empty())
            kept.append(kept.empty() ? "" : ":").append(item);
    }
    if (!dropped)
        return;
    setenv("LD_PRELOAD", kept.c_str(), 1);
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    preload_simulator_only();
    std::string made;
    if (!getenv("TAVO_SYSROOT")) {
        char tmpl[] = "/tmp/tavo-test-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 2;
        }
        made = tmpl;
        setenv("TAVO_SYSROOT", tmpl, 1);
    }
    int rc = RUN_ALL_TESTS();
    if (!made.empty() && !getenv("TAVO_KEEP_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    }
    return rc;
}
