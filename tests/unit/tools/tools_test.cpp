// The progress watcher and the flash-directory lister, run as a person runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"
#include "updater/report.h"

using namespace tavo::test;

namespace {

const std::string kWatch = std::string(TAVO_BIN_DIR) + "/tools/progress_watch";
const std::string kList = std::string(TAVO_BIN_DIR) + "/tools/fis_list";

TEST(ProgressWatchTest, ShowsTheRecordAsItIsRewritten)
{
    // Writing .keep makes sure the root's /tmp exists; no progress record exists yet.
    write_file(rooted("/tmp/.keep"), "");
    auto [none, rc0] = run_command(kWatch + " -1");
    EXPECT_EQ(rc0, 0);
    EXPECT_NE(none.find("no progress record"), std::string::npos);

    // P:100 overwritten by C:0 leaves "C:0:" and eight blanks.
    UPDTProgressSet('P', 100);
    UPDTProgressSet('C', 0);
    auto [out, rc] = run_command(kWatch + " -1");
    EXPECT_EQ(rc, 0);
    // Phase C at 0 shows an empty 40-cell bar with the "configuration" label.
    EXPECT_EQ(out, "[........................................]   0% configuration\n");
    UPDTProgressSet('P', 45);
    // 45% fills 18 of the 40 cells.
    EXPECT_EQ(run_command(kWatch + " -1").first, "[##################......................]  45% flash patching\n");
}

TEST(ProgressWatchTest, EndsWithTheKeyOfTheResult)
{
    struct Case {
        char phase;
        int value;
        const char *key;
        int code;
    };
    write_file(rooted("/tmp/.keep"), "");
    // For each case, the watcher's exit status is the magnitude of the final value, and its last
    // line names the result key.
    for (const Case &c : {Case{'P', -20, "error_update_unknown", 20}, Case{'R', 0, "upgrade_success", 0},
                          Case{'A', -23, "error_memory", 23}}) {
        UPDTProgressSet('A', 10);
        // popen lets the test read the watcher's lines while it is still running.
        FILE *watch = popen((kWatch + " -i 20 -t 30").c_str(), "r");
        ASSERT_NE(watch, nullptr);
        // The update moves on each time the watcher has shown where it stands.
        std::string out;
        char line[256];
        // Reads until the text appears or the output ends, so the next progress value is set only
        // after the watcher has shown the current one.
        auto shown = [&](const char *what) {
            while (out.find(what) == std::string::npos && fgets(line, sizeof line, watch))
                out += line;
            return out.find(what) != std::string::npos;
        };
        EXPECT_TRUE(shown("  10% analysis\n")) << out;
        UPDTProgressSet('P', 70);
        EXPECT_TRUE(shown("  70% flash patching\n")) << out;
        UPDTProgressSet(c.phase, c.value);
        // Drains the output until the watcher exits after the final record.
        while (fgets(line, sizeof line, watch))
            out += line;
        const int status = pclose(watch);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code) << out;
        const size_t last = out.rfind("result: ");
        ASSERT_NE(last, std::string::npos) << out;
        EXPECT_EQ(out.substr(last), std::string("result: ") + c.key + "\n") << out;
    }
}

TEST(FisListTest, ListsADeviceOrAnImageFile)
{
    const auto parts = tavo::sim::nor::board_layout(true);
    // The directory is followed by 256 bytes of 0xFF, which serve as the end mark the lister needs
    // (see the last check).
    write_file(rooted("/tmp/fis.img"), tavo::sim::nor::encode_directory(parts) + std::string(256, '\xFF'));
    const std::string want =
        "number of partitions = [6]\n"
        "[RedBoot]  0xFFF00000  0x00040000  0x0003A448\n"
        "[zImage]  0xFFE00000  0x000D0000  0x000C5EDA\n"
        "[rd.gz]  0xFFF40000  0x000B0000  0x000AEE2C\n"
        "[vendor]  0xFFED0000  0x00010000  0x00010000\n"
        "[RedBoot Config]  0xFFEE0000  0x00010000  0x00001000\n"
        "[FIS Directory]  0xFFFF0000  0x00010000  0x00000600\n";
    EXPECT_EQ(run_command(kList + " " + rooted("/tmp/fis.img")), std::make_pair(want, 0));

    ASSERT_EQ(tavo::sim::nor::lay_down(tavo::sys_root(), parts, 1), 0);
    // After lay_down, the directory is the sixth partition, /dev/mtd5 in the root, and it lists
    // the same.
    EXPECT_EQ(run_command(kList + " " + rooted("/dev/mtd5")), std::make_pair(want, 0));

    // No end mark: not a directory.
    write_file(rooted("/tmp/fis.img"), tavo::sim::nor::encode_directory(parts));
    // Without the trailing 0xFF bytes, nothing is printed on stdout and the status is 1.
    EXPECT_EQ(run_command(kList + " " + rooted("/tmp/fis.img") + " 2>/dev/null"), std::make_pair(std::string(), 1));
}

}  // namespace
