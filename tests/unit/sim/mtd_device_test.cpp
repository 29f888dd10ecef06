// The simulated MTD nodes as a real flash tool sees them: flashcp runs unmodified.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "sim/common/sim_config.hpp"
#include "updater/flash/mtd/mtd_abi.h"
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

// What the kernel does and the simulator once did not: a partition off the erase-block
// boundaries (forced read-only) and a partition's read-only node open for reading only.
TEST(MtdDeviceTest, ReadOnlyPartitionsAndNodesOpenForReadingOnly)
{
    auto layout = board_layout(false);
    layout[2].base += 0x800;
    layout[2].size -= 0x800;
    ASSERT_EQ(lay_down(tavo::sys_root(), layout, 1), 0);
    ASSERT_TRUE(tavo::sim::set_setting(tavo::sys_root(), "readonly:/dev/mtd3", "1"));
    for (int node : {2, 3}) {
        const std::string dev = rooted("/dev/mtd" + std::to_string(node));
        for (int mode : {O_RDWR, O_WRONLY}) {
            errno = 0;
            EXPECT_EQ(open(dev.c_str(), mode), -1) << node;
            EXPECT_EQ(errno, EACCES) << node;
        }
        const int fd = open(dev.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << node;
        struct mtd_info_user info = {};
        EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
        EXPECT_EQ(info.flags, node == 2 ? MTD_CAP_NORFLASH & ~MTD_WRITEABLE : MTD_CAP_NORFLASH) << node;
        char first[4];
        EXPECT_EQ(read(fd, first, sizeof first), 4);
        EXPECT_EQ(std::string(first, 4), image_bytes(layout[node].name, 4, 1)) << node;
        close(fd);
    }
    const int fd = open(rooted("/dev/mtd1").c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    close(fd);
}

// On the machine's own kernel ("kernel=real") the nodes under the root are the machine's,
// and of the appliance's requests on them only the vendor ones are answered here: on what
// is no MTD device, as the kernel answers a request it does not know.
TEST(MtdDeviceTest, OnTheRealKernelTheNodesAreTheMachines)
{
    ASSERT_EQ(lay_down(tavo::sys_root(), board_layout(false), 1), 0);
    ASSERT_TRUE(tavo::sim::set_setting(tavo::sys_root(), "kernel", "real"));
    const std::string dev = rooted("/dev/mtd1");
    errno = 0;
    EXPECT_EQ(open(dev.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    write_file(dev, "plain file");
    const int fd = open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char text[5];
    EXPECT_EQ(read(fd, text, sizeof text), 5);
    EXPECT_EQ(std::string(text, sizeof text), "plain");
    MTDFISENTRYUPDATE entry = {};
    MTDPARTPLACEMENT place = {};
    for (auto [request, arg] : {std::pair<unsigned long, void *>{MEMSETFISENTRY, &entry}, {MEMSETPARTPLACEMENT, &place}}) {
        errno = 0;
        EXPECT_EQ(ioctl(fd, request, arg), -1);
        EXPECT_EQ(errno, ENOTTY);
    }
    close(fd);
}

}  // namespace
