/*
 * Tests the simulator's settings, kept as key=value lines in .sim/kernel.conf under the system
 * root. They cover setting, replacing and removing keys, refusing keys or values that would break
 * a line, reading numbers while skipping malformed lines, and concurrent writers in forked
 * processes. The fixture deletes the state directory first, so each test starts with no settings
 * file. The last test checks how current_root() normalises TAVO_SYSROOT.
 */
#include "sim/common/sim_config.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sim/common/sim_files.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::sim;
using namespace tavo::test;

namespace {

class SimConfigTest : public ::testing::Test {
protected:
    void SetUp() override { remove_tree(state_dir(root)); }
    const std::string root = tavo::sys_root();
};

TEST_F(SimConfigTest, SetReplaceAndRemoveKeepOneLinePerKey)
{
    EXPECT_EQ(get_setting(root, "uptime"), std::nullopt);
    ASSERT_TRUE(set_setting(root, "uptime", "301"));
    ASSERT_TRUE(set_setting(root, "free_kib:/writeable", "1024"));
    ASSERT_TRUE(set_setting(root, "uptime", "42"));
    EXPECT_EQ(get_setting(root, "uptime"), "42");
    // Lines are written in key order, not insertion order, and setting uptime again replaced its
    // line instead of adding one.
    EXPECT_EQ(read_file(root + "/.sim/kernel.conf"), "free_kib:/writeable=1024\nuptime=42\n");

    // An empty value removes the key rather than storing it empty.
    ASSERT_TRUE(set_setting(root, "uptime", ""));
    EXPECT_EQ(get_setting(root, "uptime"), std::nullopt);
    EXPECT_EQ(read_file(root + "/.sim/kernel.conf"), "free_kib:/writeable=1024\n");
    // No temporary file is left beside the settings, only their lock.
    EXPECT_EQ(files_with_prefix(root + "/.sim", "kernel.conf."), std::vector<std::string>{"kernel.conf.lock"});
}

TEST_F(SimConfigTest, RejectsKeysAndValuesThatWouldBreakTheFile)
{
    // Empty keys, and keys holding a space, '=', a newline or a tab, are refused.
    for (const char *key : {"", "a b", "a=b", "k\n", "uptime\t"})
        EXPECT_FALSE(set_setting(root, key, "1")) << '"' << key << '"';
    // A newline in the value would add a second line to the file, so the value is refused.
    EXPECT_FALSE(set_setting(root, "uptime", "1\nprobe_errno=5"));
    // A bad key added inside the callback makes the whole update fail, and nothing is written.
    EXPECT_FALSE(update_settings(root, [](Settings &all) { all["bad key"] = "1"; }));
    EXPECT_FALSE(tavo::test::file_exists(root + "/.sim/kernel.conf"));
}

TEST_F(SimConfigTest, ReadsNumbersAndIgnoresMalformedLines)
{
    // The lines are a valid number, a line with no '=', trailing text after digits, an empty
    // value, an empty key and a negative number. get_setting_number gives nothing for the second
    // and third kinds, yet read_settings keeps all four keyed lines.
    write_file(root + "/.sim/kernel.conf",
               "uptime=301\nno equals sign\nprobe_word=12x\nprobe_errno=\n=5\nmtd_buffer_errno=-38\n");
    struct {
        const char *key;
        std::optional<long long> value;
    } cases[] = {
        {"uptime", 301}, {"probe_word", std::nullopt}, {"probe_errno", std::nullopt},
        {"mtd_buffer_errno", -38}, {"absent", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_setting_number(root, c.key), c.value) << c.key;
    EXPECT_EQ(read_settings(root).size(), 4u);
}

TEST_F(SimConfigTest, ConcurrentWritersLoseNoChange)
{
    constexpr int kProcs = 6, kKeys = 15;
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            bool ok = true;
            for (int k = 0; k < kKeys; ++k)
                ok = set_setting(root, "p" + std::to_string(p) + "_" + std::to_string(k), std::to_string(k)) && ok;
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // All 6 × 15 = 90 keys survive, so no process's read-modify-write overwrote another's.
    EXPECT_EQ(read_settings(root).size(), static_cast<size_t>(kProcs * kKeys));
}

TEST_F(SimConfigTest, RootIsReadAtEachCall)
{
    const std::string saved = getenv("TAVO_SYSROOT");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // A relative TAVO_SYSROOT is resolved against the working directory, so the test first moves
    // into root.
    mkdir("sub", 0755);

    setenv("TAVO_SYSROOT", "sub/", 1);
    EXPECT_EQ(current_root(), root + "/sub");
    // Trailing slashes are dropped even for a path that does not exist, and an empty or unset
    // variable gives an empty root.
    setenv("TAVO_SYSROOT", "/no/such/root//", 1);
    EXPECT_EQ(current_root(), "/no/such/root");
    setenv("TAVO_SYSROOT", "", 1);
    EXPECT_EQ(current_root(), "");
    unsetenv("TAVO_SYSROOT");
    EXPECT_EQ(current_root(), "");

    // Getting root back after restoring the variable shows that the value is read at each call,
    // not kept.
    setenv("TAVO_SYSROOT", saved.c_str(), 1);
    EXPECT_EQ(current_root(), root);
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
