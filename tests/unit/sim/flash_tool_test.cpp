// tavosim's flash commands: an appliance with a flash, a package, the directory listing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "sim/common/doc_flash.hpp"
#include "sim/common/doc_layout.hpp"
#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

const std::string kTool = std::string(TAVO_BIN_DIR) + "/sim/tavosim";

std::pair<std::string, int> run(const std::string &args)
{
    // The tool is not a simulated program: it must not see this test's root.
    return run_command("env -u LD_PRELOAD -u TAVO_SYSROOT " + kTool + " " + args + " 2>&1");
}

TEST(FlashToolTest, CreatesListsAndPackages)
{
    const std::string root = rooted("/appliance");
    ASSERT_EQ(run("create " + root + " --junior --flash-seed 5").second, 0);
    nor::Flash flash(root);
    const auto parts = nor::board_layout(true);
    const nor::Snapshot snap = flash.snapshot();
    ASSERT_EQ(snap.extents.size(), parts.size());
    EXPECT_EQ(snap.bytes.substr(parts[1].base - nor::kFlashBase, 64), nor::image_bytes("zImage", 64, 5));

    auto [listing, rc] = run("flash-ls " + root);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(listing.substr(0, listing.find('\n') + 1), "number of partitions = [6]\n");
    EXPECT_NE(listing.find("[rd.gz]  0xFFF40000  0x000B0000  0x000AEE2C\n"), std::string::npos) << listing;

    const std::string pkg = rooted("/pkg");
    ASSERT_EQ(run("package " + pkg + " --buildnumber=1234 zImage=1000 'RedBoot Config=0'").second, 0);
    EXPECT_NE(read_file(pkg + "/VERSION").find("buildnumber=\"1234\"\n"), std::string::npos);
    EXPECT_EQ(read_file(pkg + "/zImage"), nor::image_bytes("zImage", 1000, 2));
    EXPECT_EQ(read_file(pkg + "/RedBoot Config"), "");
    EXPECT_EQ(run("package " + pkg + " ../escape=10").second, 2);
    EXPECT_FALSE(file_exists(rooted("/escape")));

    EXPECT_EQ(run("flash-faults " + root + " 'fail erase mtd1 1' 'die 9'").second, 0);
    EXPECT_EQ(run("flash-faults " + root + " 'fail erase mtd1'").second, 2);
    EXPECT_EQ(run("flash-counts " + root).first, "total 0\n");
}

TEST(FlashToolTest, DiskOnChipAppliance)
{
    const std::string root = rooted("/appliance");
    ASSERT_EQ(run("create " + root + " --doc").second, 0);
    EXPECT_FALSE(nor::Flash(root).present());
    EXPECT_NE(read_file(root + "/.sim/kernel.conf").find("probe_word=1\n"), std::string::npos);

    // The table as the updater logs it, the partitions named by position.
    auto [listing, rc] = run("flash-ls " + root);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(listing,
              "number of partitions = [8]\n"
              "[RedBoot]  0x00000000  0x00040000  0x0003A448\n"
              "[zImage]  0x00040000  0x00300000  0x0029A3C0\n"
              "[rd.gz]  0x00340000  0x00500000  0x003C1234\n"
              "[AllLib.tgz]  0x00840000  0x0065C000  0x004F0A10\n"
              "[vendor]  0x00E9C000  0x00020000  0x00010000\n"
              "[tavocfg]  0x00EBC000  0x00020000  0x00002000\n"
              "[RedBoot Config]  0x00EDC000  0x00020000  0x00001000\n"
              "[FIS Directory]  0x00EFC000  0x00020000  0x00000800\n");

    EXPECT_EQ(run("flash-faults " + root + " 'fail format mtd0 1' 'fail write mtd3 2'").second, 0);
    tavo::sim::doc::DiskOnChip chip(root);
    EXPECT_EQ(chip.format(tavo::sim::doc::kUnits), -EIO);
    EXPECT_EQ(run("flash-counts " + root).first, "format mtd0 1\ntotal 1\n");
    EXPECT_EQ(run("flash-faults " + root + " 'fail place mtd0 1'").second, 2);
    EXPECT_EQ(run("flash-ls " + rooted("/nothing")).second, 1);
}

}  // namespace
