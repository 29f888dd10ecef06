// The simulated MTD nodes as a real flash tool sees them: flashcp runs unmodified.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::sim::nor;
using namespace tavo::test;

namespace {

int shell(const std::string &cmd)
{
    const int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MtdDeviceTest, FlashcpWritesAndVerifiesASimulatedPartition)
{
    ASSERT_EQ(lay_down(tavo::sys_root(), board_layout(false), 1), 0);
    Flash flash(tavo::sys_root());
    const std::string image = image_bytes("zImage", 150000, 9);
    write_file(rooted("/tmp/zImage"), image);
    const std::string cmd = "flashcp " + rooted("/tmp/zImage") + " " + rooted("/dev/mtd1") + " 2>/dev/null";

    // The boot loader left zImage locked: the erase is refused.
    EXPECT_NE(shell(cmd), 0);
    ASSERT_EQ(flash.set_locked(1, false), 0);
    ASSERT_EQ(shell(cmd), 0);
    const Snapshot snap = flash.snapshot();
    // Three erase blocks: the image, then erased cells to the end of the last block.
    EXPECT_EQ(snap.bytes.substr(0, image.size()), image);
    EXPECT_EQ(snap.bytes.substr(image.size(), 3 * kEraseSize - image.size()),
              std::string(3 * kEraseSize - image.size(), '\xFF'));
    EXPECT_EQ(snap.bytes.substr(3 * kEraseSize, 16), image_bytes("zImage", 3 * kEraseSize + 16, 1).substr(3 * kEraseSize));
    // The refused erase, then one request for the three blocks.
    EXPECT_EQ(flash.counts().of(Op::Erase, 1), 2u);

    // A bit that reads back wrong is found by its verify pass.
    ASSERT_EQ(flash.set_faults("flip mtd1 3 100\n"), 0);
    EXPECT_NE(shell(cmd), 0);
}

}  // namespace
