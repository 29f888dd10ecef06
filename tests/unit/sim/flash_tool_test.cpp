// tavosim's flash commands: an appliance with a flash, a package, the directory listing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

// The tool binary from the build tree.
const std::string kTool = std::string(TAVO_BIN_DIR) + "/sim/tavosim";

std::pair<std::string, int> run(const std::string &args)
{
    // The tool is not a simulated program: it must not see this test's root.
    return run_command("env -u LD_PRELOAD -u TAVO_SYSROOT " + kTool + " " + args + " 2>&1");
}

TEST(FlashToolTest, CreatesListsAndPackages)
{
    const std::string root = rooted("/appliance");
    // create lays down the junior board layout with image seed 5, so zImage's partition starts
    // with image_bytes("zImage", 64, 5).
    ASSERT_EQ(run("create " + root + " --junior --flash-seed 5").second, 0);
    nor::Flash flash(root);
    const auto parts = nor::board_layout(true);
    const nor::Snapshot snap = flash.snapshot();
    ASSERT_EQ(snap.extents.size(), parts.size());
    EXPECT_EQ(snap.bytes.substr(parts[1].base - nor::kFlashBase, 64), nor::image_bytes("zImage", 64, 5));

    auto [listing, rc] = run("flash-ls " + root);
    EXPECT_EQ(rc, 0);
    // flash-ls starts with the partition count, then gives each partition's name, base, size and
    // data length in hex.
    EXPECT_EQ(listing.substr(0, listing.find('\n') + 1), "number of partitions = [6]\n");
    EXPECT_NE(listing.find("[rd.gz]  0xFFF40000  0x000B0000  0x000AEE2C\n"), std::string::npos) << listing;

    const std::string pkg = rooted("/pkg");
    // package writes a VERSION file and one file per name=size argument, names with blanks
    // included; a name leaving the directory exits 2 and writes nothing.
    ASSERT_EQ(run("package " + pkg + " --buildnumber=1234 zImage=1000 'RedBoot Config=0'").second, 0);
    EXPECT_NE(read_file(pkg + "/VERSION").find("buildnumber=\"1234\"\n"), std::string::npos);
    EXPECT_EQ(read_file(pkg + "/zImage"), nor::image_bytes("zImage", 1000, 2));
    EXPECT_EQ(read_file(pkg + "/RedBoot Config"), "");
    EXPECT_EQ(run("package " + pkg + " ../escape=10").second, 2);
    EXPECT_FALSE(file_exists(rooted("/escape")));

    // flash-faults takes the fault lines the flash accepts; a fail line without its count exits 2.
    // No request has been counted yet.
    EXPECT_EQ(run("flash-faults " + root + " 'fail erase mtd1 1' 'die 9'").second, 0);
    EXPECT_EQ(run("flash-faults " + root + " 'fail erase mtd1'").second, 2);
    EXPECT_EQ(run("flash-counts " + root).first, "total 0\n");
}

}  // namespace
