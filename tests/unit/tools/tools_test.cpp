// The progress watcher and the flash-directory lister, run as a person runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"
#include "updater/report.h"

using namespace tavo::test;

namespace {

// Output and exit status of a command.
std::pair<std::string, int> run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return {"", -1};
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

const std::string kWatch = std::string(TAVO_BIN_DIR) + "/tools/progress_watch";
const std::string kList = std::string(TAVO_BIN_DIR) + "/tools/fis_list";

TEST(ProgressWatchTest, ShowsTheRecordAsItIsRewritten)
{
    write_file(rooted("/tmp/.keep"), "");
    auto [none, rc0] = run(kWatch + " -1");
    EXPECT_EQ(rc0, 0);
    EXPECT_NE(none.find("no progress record"), std::string::npos);

    // P:100 overwritten by C:0 leaves "C:0:" and eight blanks.
    UPDTProgressSet('P', 100);
    UPDTProgressSet('C', 0);
    auto [out, rc] = run(kWatch + " -1");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "[........................................]   0% configuration\n");
    UPDTProgressSet('P', 45);
    EXPECT_EQ(run(kWatch + " -1").first, "[##################......................]  45% flash patching\n");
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
    for (const Case &c : {Case{'P', -20, "error_update_unknown", 20}, Case{'R', 0, "upgrade_success", 0},
                          Case{'A', -23, "error_memory", 23}}) {
        UPDTProgressSet('A', 10);
        // The update moves on while the watcher polls.
        std::thread writer([&] {
            usleep(150000);
            UPDTProgressSet('P', 70);
            usleep(150000);
            UPDTProgressSet(c.phase, c.value);
        });
        auto [out, rc] = run(kWatch + " -i 20 -t 10");
        writer.join();
        EXPECT_EQ(rc, c.code) << out;
        EXPECT_NE(out.find("  10% analysis\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  70% flash patching\n"), std::string::npos) << out;
        const size_t last = out.rfind("result: ");
        ASSERT_NE(last, std::string::npos) << out;
        EXPECT_EQ(out.substr(last), std::string("result: ") + c.key + "\n") << out;
    }
}

TEST(FisListTest, ListsADeviceOrAnImageFile)
{
    const auto parts = tavo::sim::nor::board_layout(true);
    write_file(rooted("/tmp/fis.img"), tavo::sim::nor::encode_directory(parts) + std::string(256, '\xFF'));
    const std::string want =
        "number of partitions = [6]\n"
        "[RedBoot]  0xFFF00000  0x00040000  0x0003A448\n"
        "[zImage]  0xFFE00000  0x000D0000  0x000C5EDA\n"
        "[rd.gz]  0xFFF40000  0x000B0000  0x000AEE2C\n"
        "[vendor]  0xFFED0000  0x00010000  0x00010000\n"
        "[RedBoot Config]  0xFFEE0000  0x00010000  0x00001000\n"
        "[FIS Directory]  0xFFFF0000  0x00010000  0x00000600\n";
    EXPECT_EQ(run(kList + " " + rooted("/tmp/fis.img")), std::make_pair(want, 0));

    ASSERT_EQ(tavo::sim::nor::lay_down(tavo::sys_root(), parts, 1), 0);
    EXPECT_EQ(run(kList + " " + rooted("/dev/mtd5")), std::make_pair(want, 0));

    // No end mark: not a directory.
    write_file(rooted("/tmp/fis.img"), tavo::sim::nor::encode_directory(parts));
    EXPECT_EQ(run(kList + " " + rooted("/tmp/fis.img") + " 2>/dev/null"), std::make_pair(std::string(), 1));
}

}  // namespace
