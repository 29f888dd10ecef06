/*
 * Tests the simulated DiskOnChip flash: kUnits units of kUnitSize bytes, split by a table of eight
 * (size, data length) rows into partitions lying back to back from offset 0. DocFlashTest creates
 * a device of 2, 1 and 3 units and drives reads, writes, format, the partition request, fault
 * plans and request counts through the DiskOnChip object, checking its snapshot of bytes and
 * table. The other tests check the image layout that lay_down writes, and the /dev/mtd nodes as an
 * opened file and dd see them.
 */
#include "sim/common/doc_flash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sim/common/doc_layout.hpp"
#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::sim::doc;
using namespace tavo::test;

namespace {

constexpr uint32_t U = kUnitSize;

// Three small partitions and five empty ones; the rest of the device unused.
class DocFlashTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chip.create({2, 1, 3, 0, 0, 0, 0, 0}), 0); }
    // Cuts one partition's bytes out of a snapshot, at partition_offset of its table and the
    // length of its size.
    std::string part_bytes(int node)
    {
        const Snapshot s = chip.snapshot();
        return s.bytes.substr(partition_offset(s.table, node), s.table[node].size);
    }
    DiskOnChip chip{tavo::sys_root()};
};

TEST_F(DocFlashTest, PartitionsLieBackToBackAndStopAtTheirEnds)
{
    Table t;
    ASSERT_EQ(chip.get_table(t), 0);
    EXPECT_EQ(t[0], (Row{2 * U, 0}));
    EXPECT_EQ(t[2], (Row{3 * U, 0}));
    EXPECT_EQ(t[7], (Row{0, 0}));
    EXPECT_EQ(part_bytes(1), std::string(U, '\xFF'));

    // A write needs no erase; it stops at the partition's end and fails from there on.
    std::string buf(100, 'a');
    // The second write replaces the bytes of the first without an erase between; offset 5 later
    // reads zz.
    EXPECT_EQ(chip.write(1, 5, "xy", 2), 2);
    EXPECT_EQ(chip.write(1, 5, "zz", 2), 2);
    // Of 100 bytes at U-10 only the 10 up to the end are written; at U itself, and in the
    // zero-unit partition 3, a write gets -ENOSPC.
    EXPECT_EQ(chip.write(1, U - 10, buf.data(), buf.size()), 10);
    EXPECT_EQ(chip.write(1, U, buf.data(), buf.size()), -ENOSPC);
    EXPECT_EQ(chip.write(3, 0, buf.data(), 1), -ENOSPC);
    EXPECT_EQ(chip.read(1, U - 4, buf.data(), buf.size()), 4);
    EXPECT_EQ(buf.substr(0, 4), "aaaa");
    // Reading at the end gives 0 bytes; node 8 lies past the eight partitions.
    EXPECT_EQ(chip.read(1, U, buf.data(), buf.size()), 0);
    EXPECT_EQ(chip.read(8, 0, buf.data(), 1), -ENODEV);
    // Partition 1 starts right after partition 0's two units; its neighbours are untouched.
    const Snapshot s = chip.snapshot();
    EXPECT_EQ(s.bytes.substr(2 * U + 5, 2), "zz");
    EXPECT_EQ(part_bytes(0), std::string(2 * U, '\xFF'));
    EXPECT_EQ(part_bytes(2), std::string(3 * U, '\xFF'));

    // The data length runs to the last byte that is not erased.
    EXPECT_EQ(s.table[1].data_length, U);
    // The last byte not 0xFF is at index 2, so data length is 3; writing 0xFF there leaves index 0
    // last, so 1.
    EXPECT_EQ(chip.write(2, 0, "\x01\xFF\x02\xFF\xFF", 5), 5);
    EXPECT_EQ(chip.snapshot().table[2].data_length, 3u);
    EXPECT_EQ(chip.write(2, 2, "\xFF", 1), 1);
    EXPECT_EQ(chip.snapshot().table[2].data_length, 1u);
}

TEST_F(DocFlashTest, FormatErasesEverythingAndPartitionSetsTheNewTable)
{
    ASSERT_EQ(chip.write(0, 0, "old", 3), 3);
    // Format takes exactly kUnits; one less is refused and the data length 3 stays.
    EXPECT_EQ(chip.format(kUnits - 1), -EINVAL);
    EXPECT_EQ(chip.snapshot().table[0].data_length, 3u);
    ASSERT_EQ(chip.format(kUnits), 0);
    Snapshot s = chip.snapshot();
    EXPECT_EQ(s.bytes, std::string(kDeviceSize, '\xFF'));
    EXPECT_EQ(s.table, Table{});  // no partition until the next partition request
    EXPECT_EQ(chip.write(0, 0, "x", 1), -ENOSPC);

    // 967 units in all are accepted, 968 refused with the table left as it was.
    EXPECT_EQ(chip.partition({960, 1, 1, 1, 1, 1, 1, 2}), -EINVAL);
    EXPECT_EQ(chip.snapshot().table, Table{});
    ASSERT_EQ(chip.partition({1, 959, 1, 1, 1, 1, 1, 2}), 0);
    s = chip.snapshot();
    EXPECT_EQ(s.table[1], (Row{959 * U, 0}));
    // Partition 7 starts after 1 + 959 + 5 units, and its two units end the device.
    EXPECT_EQ(partition_offset(s.table, 7), 965 * U);
    EXPECT_EQ(chip.write(7, 2 * U - 1, "ab", 2), 1);  // the device's last byte
    EXPECT_EQ(chip.snapshot().bytes.back(), 'a');
}

TEST_F(DocFlashTest, FaultPlanCoversEveryRequest)
{
    // A fail line names an operation, a node or *, the request number counted on that node, and an
    // optional error number, which yields -ENOSPC below instead of -EIO; flip alters what a read
    // returns.
    ASSERT_EQ(chip.set_faults("fail format mtd0 1\nfail partition * 1 28\nfail table mtd0 2\n"
                              "fail write mtd2 2\nflip mtd1 1 3\n"),
              0);
    EXPECT_EQ(chip.format(kUnits), -EIO);
    EXPECT_EQ(chip.partition({1, 1, 1, 1, 1, 1, 1, 1}), -ENOSPC);
    Table t;
    EXPECT_EQ(chip.get_table(t), 0);
    EXPECT_EQ(chip.get_table(t), -EIO);
    EXPECT_EQ(chip.write(2, 0, "a", 1), 1);
    EXPECT_EQ(chip.write(1, 0, "b", 1), 1);  // the second write, but not on mtd2
    EXPECT_EQ(chip.write(2, 1, "c", 1), -EIO);
    char buf[4] = {};
    ASSERT_EQ(chip.read(1, 0, buf, 4), 4);
    // The flip line turned byte 3 of the first mtd1 read from 0xFF into 0xFE.
    EXPECT_EQ(buf[3], '\xFE');
    // The failed requests changed nothing.
    EXPECT_EQ(chip.snapshot().table[0].size, 2 * U);
    EXPECT_EQ(part_bytes(2).substr(0, 2), "a\xFF");

    // Failed requests count too: format, partition, two tables, three writes and one read make 8.
    const tavo::sim::Counts c = chip.counts();
    EXPECT_EQ(c.of(Op::Table, 0), 2u);
    EXPECT_EQ(c.of(Op::Write, 2), 2u);
    EXPECT_EQ(c.of(Op::Write), 3u);
    EXPECT_EQ(c.total, 8u);

    std::string error;
    // Refused plans: an erase fault, a fail line without its count, and die 0.
    for (const char *bad : {"fail erase mtd0 1", "fail write mtd2", "die 0"})
        EXPECT_EQ(chip.set_faults(bad, &error), -EINVAL) << bad;
}

TEST_F(DocFlashTest, DieEndsTheProcessAtItsRequest)
{
    ASSERT_EQ(chip.set_faults("die 2\n"), 0);
    // The kill happens in a forked child so the test survives; what the child did is seen by the
    // parent's chip.
    pid_t child = fork();
    if (child == 0) {
        chip.write(0, 0, "a", 1);
        chip.format(kUnits);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    const Snapshot s = chip.snapshot();
    // The first request, the write, landed (data length 1); the second, the format, was killed
    // before erasing yet still counted.
    EXPECT_EQ(s.table[0], (Row{2 * U, 1}));
    EXPECT_EQ(chip.counts().total, 2u);
}

TEST_F(DocFlashTest, RawTableIsReportedUncheckedUntilThePartitionRequest)
{
    // Row 0 is not a whole number of units and row 1 is as big as the device; set_raw_table stores
    // both unchecked.
    Table bad{};
    bad[0] = {U + 1, 5};
    bad[1] = {kUnits * U, 2 * U};
    ASSERT_EQ(chip.set_raw_table(bad), 0);
    Table t;
    ASSERT_EQ(chip.get_table(t), 0);
    EXPECT_EQ(t, bad);
    // What lies past the device cannot be reached.
    char c;
    // Partition 1 starts at U+1, so offset kUnits*U - U - 1 in it is kUnits*U, the device end: the
    // read gets 0 bytes.
    EXPECT_EQ(chip.read(1, kUnits * U - U - 1, &c, 1), 0);
    ASSERT_EQ(chip.partition({1, 0, 0, 0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(chip.get_table(t), 0);
    EXPECT_EQ(t[0], (Row{U, 0}));
    EXPECT_EQ(t[1], (Row{0, 0}));
}

TEST(DocLayoutTest, FactoryLayoutFillsTheDeviceWithItsImages)
{
    // lay_down writes each image with seed 7; every image must fill exactly its data length, with
    // 0xFF after it, and the units must total kUnits.
    const Layout layout = factory_layout();
    ASSERT_EQ(lay_down(tavo::sys_root(), layout, 7), 0);
    const Snapshot s = DiskOnChip(tavo::sys_root()).snapshot();
    uint64_t units = 0;
    for (int k = 0; k < kPartitions; ++k) {
        EXPECT_EQ(s.table[k].size, layout[k].units * U) << k;
        EXPECT_EQ(s.table[k].data_length, layout[k].data_length) << kPartitionNames[k];
        const uint32_t at = partition_offset(s.table, k);
        EXPECT_EQ(s.bytes.substr(at, layout[k].data_length),
                  tavo::sim::nor::image_bytes(kPartitionNames[k], layout[k].data_length, 7));
        EXPECT_EQ(s.bytes[at + layout[k].data_length], '\xFF');
        units += layout[k].units;
    }
    EXPECT_EQ(units, kUnits);
    Layout too_long = layout;
    too_long[4].data_length = layout[4].units * U + 1;
    EXPECT_EQ(lay_down(tavo::sys_root(), too_long, 7), -EINVAL);
}

// The nodes as a program sees them: the requests with the updater's numbers, and dd.
TEST(DocDeviceTest, NodesAnswerTheDriverRequestsAndDdSeesTheirEnd)
{
    ASSERT_EQ(DiskOnChip(tavo::sys_root()).create({1, 2, 0, 0, 0, 0, 0, 0}), 0);
    const std::string mtd0 = rooted("/dev/mtd0"), mtd1 = rooted("/dev/mtd1");
    int fd = open(mtd0.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t pairs[16] = {};
    // The table comes back as 16 words, size then data length per row, so word 2 is partition 1's
    // size.
    ASSERT_EQ(ioctl(fd, MSYS_GET_TABLE, pairs), 0);
    EXPECT_EQ(pairs[2], 2 * U);
    EXPECT_EQ(ioctl(fd, MSYS_FORMAT, static_cast<unsigned long>(5)), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ioctl(fd, MSYS_FORMAT, static_cast<unsigned long>(kUnits)), 0);
    const uint32_t units[8] = {2, 1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(ioctl(fd, MSYS_PARTITION, units), 0);
    close(fd);
    // Only /dev/mtd0 takes the requests; a read-only open cannot change the device.
    fd = open(mtd1.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, MSYS_GET_TABLE, pairs), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    fd = open(mtd0.c_str(), O_RDONLY);
    EXPECT_EQ(ioctl(fd, MSYS_FORMAT, static_cast<unsigned long>(kUnits)), -1);
    EXPECT_EQ(errno, EPERM);
    close(fd);
    EXPECT_LT(open(rooted("/dev/mtd8").c_str(), O_RDONLY), 0);

    // dd writing two units into the one-unit partition fills it, then fails.
    const std::string image = tavo::sim::nor::image_bytes("x", 2 * U, 3);
    write_file(rooted("/tmp/image"), image);
    const std::string cmd = "dd if=" + rooted("/tmp/image") + " of=" + mtd1 + " bs=16384 2>" + rooted("/tmp/dd.err");
    const int status = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(read_file(rooted("/tmp/dd.err")).find("No space left on device"), std::string::npos);
    const Snapshot s = DiskOnChip(tavo::sys_root()).snapshot();
    EXPECT_EQ(s.bytes.substr(2 * U, U), image.substr(0, U));
}

}  // namespace
