/*
 * Exercises the simulated NOR flash, Flash, against the rules of real NOR parts. A write only
 * clears bits, and an erase works on whole aligned blocks and sets them to 0xFF. Reads and writes
 * are clipped at a node's end, and locked blocks refuse change. Each fixture test builds two nodes
 * that sit back to back from kFlashBase, then inspects the whole image through snapshot(), which
 * also carries one lock character per block and the current extents. Other tests cover moving a
 * node with place(), rewriting one directory entry, and a fault plan that fails, flips, kills or
 * cuts requests. They also cover forked processes sharing the flash, and the board layouts laid
 * down by lay_down.
 */
#include "sim/common/nor_flash.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::sim::nor;

namespace {

// Two small nodes: node 0 at the bottom of the flash (2 blocks), node 1 above it (1 block).
class NorFlashTest : public ::testing::Test {
protected:
    // create takes one {base, size} extent per node: node 0 covers the flash's first two erase
    // blocks and node 1 the third, so an overrun from node 0 would show up in node 1.
    void SetUp() override
    {
        ASSERT_EQ(flash.create({{kFlashBase, 2 * kEraseSize}, {kFlashBase + 2 * kEraseSize, kEraseSize}}), 0);
    }
    // The snapshot's byte string starts at kFlashBase, so a node's bytes begin at base -
    // kFlashBase; node 1, based at kFlashBase + 2 * kEraseSize, starts at offset 2 * kEraseSize.
    std::string node_bytes(int node)
    {
        const Snapshot s = flash.snapshot();
        const Extent e = s.extents[node];
        return s.bytes.substr(e.base - kFlashBase, e.size);
    }
    // Forked children's writes are seen by the parent afterwards, so the state these tests inspect
    // is kept outside process memory, under the test's system root.
    Flash flash{tavo::sys_root()};
};

TEST_F(NorFlashTest, BehavesLikeNorCells)
{
    // A freshly created node reads as all 0xFF, the erased state.
    EXPECT_EQ(node_bytes(0), std::string(2 * kEraseSize, '\xFF'));
    // A write can only clear bits: 0xF0 over 0x0F leaves 0x00.
    EXPECT_EQ(flash.write(0, 10, "\x0F", 1), 1);
    EXPECT_EQ(flash.write(0, 10, "\xF0", 1), 1);
    // c starts non-zero so that a read which did nothing could not pass as the expected 0x00.
    char c = 1;
    EXPECT_EQ(flash.read(0, 10, &c, 1), 1);
    EXPECT_EQ(c, '\0');
    // Erase works on whole, aligned blocks and sets them to 0xFF.
    EXPECT_EQ(flash.erase(0, 0, kEraseSize / 2), -EINVAL);
    // This range starts on a block boundary, but it ends at 3 * kEraseSize, one block past node
    // 0's end, so it is refused too.
    EXPECT_EQ(flash.erase(0, kEraseSize, 2 * kEraseSize), -EINVAL);
    // Erasing just the first block restores all-0xFF, since the byte at offset 10 was the only
    // change.
    EXPECT_EQ(flash.erase(0, 0, kEraseSize), 0);
    EXPECT_EQ(node_bytes(0), std::string(2 * kEraseSize, '\xFF'));
}

TEST_F(NorFlashTest, ReadsAndWritesStopAtThePartitionEnd)
{
    const uint32_t size = 2 * kEraseSize;
    std::string buf(100, 'a');
    // Only 10 bytes fit between size - 10 and the end, so the write is shortened and returns 10
    // rather than failing.
    EXPECT_EQ(flash.write(0, size - 10, buf.data(), buf.size()), 10);
    // A write starting exactly at the end has no room at all and gives -ENOSPC, while a read there
    // returns 0.
    EXPECT_EQ(flash.write(0, size, buf.data(), buf.size()), -ENOSPC);
    // Reads 4 of the 10 'a' bytes written just above.
    EXPECT_EQ(flash.read(0, size - 4, buf.data(), buf.size()), 4);
    EXPECT_EQ(buf.substr(0, 4), "aaaa");
    EXPECT_EQ(flash.read(0, size, buf.data(), buf.size()), 0);
    // The neighbour above was not touched.
    EXPECT_EQ(node_bytes(1), std::string(kEraseSize, '\xFF'));
    // There is no node 9 in this two-node setup.
    EXPECT_EQ(flash.read(9, 0, buf.data(), 1), -ENODEV);
}

TEST_F(NorFlashTest, LockedBlocksRefuseEraseAndWrite)
{
    // Locks only node 0's second block: offset kEraseSize, one block long.
    ASSERT_EQ(flash.lock(0, kEraseSize, kEraseSize, true), 0);
    // The erase covers the locked block, so it is refused with -EROFS even though block 0 is
    // unlocked.
    EXPECT_EQ(flash.erase(0, 0, 2 * kEraseSize), -EROFS);
    // The two bytes straddle the boundary, with the last byte of block 0 and the first of block 1,
    // so the write touches the locked block.
    EXPECT_EQ(flash.write(0, kEraseSize - 1, "ab", 2), -EROFS);
    EXPECT_EQ(flash.write(0, 0, "ab", 2), 2);
    // locks has one character per erase block of the whole flash, counted from kFlashBase; node
    // 0's blocks are positions 0 and 1 and node 1's is 2, so "010" marks only the second block.
    EXPECT_EQ(flash.snapshot().locks.substr(0, 3), "010");
    ASSERT_EQ(flash.lock(0, 0, 2 * kEraseSize, false), 0);
    EXPECT_EQ(flash.erase(0, 0, 2 * kEraseSize), 0);
}

TEST_F(NorFlashTest, MovedPartitionShowsTheFlashOfItsNewExtent)
{
    ASSERT_EQ(flash.write(1, 0, "node1", 5), 5);
    // Node 0 now spans the flash's second and third blocks, and the third is node 1's block. Node
    // 0's offset kEraseSize therefore maps to node 1's start, where "node1" was written.
    ASSERT_EQ(flash.place(0, kFlashBase + kEraseSize, 2 * kEraseSize), 0);
    char buf[5];
    EXPECT_EQ(flash.read(0, kEraseSize, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "node1");
    struct mtd_info_user info;
    // info fills the MTD ioctl structure from the new extent's size, the fixed erase size and the
    // NOR type.
    ASSERT_EQ(flash.info(0, info), 0);
    EXPECT_EQ(info.size, 2 * kEraseSize);
    EXPECT_EQ(info.erasesize, kEraseSize);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    // Outside the flash, past its end or not on a block boundary: refused.
    EXPECT_EQ(flash.place(0, kFlashBase - kEraseSize, kEraseSize), -EINVAL);
    EXPECT_EQ(flash.place(0, 0xFFFF0000, 2 * kEraseSize), -EINVAL);
    EXPECT_EQ(flash.place(0, kFlashBase + 1, kEraseSize), -EINVAL);
    // None of the three refused place calls changed the extent set by the successful one.
    EXPECT_EQ(flash.snapshot().extents[0], (Extent{kFlashBase + kEraseSize, 2 * kEraseSize}));
}

TEST_F(NorFlashTest, EntryUpdateRewritesOnlyThreeFieldsOfTheNamedEntry)
{
    // Judging by the raw check below, entries are 256 bytes apart and stored big-endian: the
    // second entry's base 0xFFE10000 reads back as bytes FF E1 00 00 at offset 256 + 20.
    std::vector<PartitionEntry> dir = {{"zImage", 0xFFE00000, 0x10000, 5}, {"rd.gz", 0xFFE10000, 0x10000, 6}};
    // 512 bytes hold the two encoded entries.
    ASSERT_EQ(flash.write(1, 0, encode_directory(dir).data(), 512), 512);
    // update_entry still succeeds below with this block locked.
    ASSERT_EQ(flash.lock(1, 0, kEraseSize, true), 0);
    // The name in the record is upper case, yet it matches "rd.gz", and the stored name keeps its
    // lower case.
    MTDFISENTRYUPDATE rec = {"RD.GZ", 0xFFE20000, 0x20000, 0x1234};
    ASSERT_EQ(flash.update_entry(1, rec), 0);
    std::vector<PartitionEntry> got;
    ASSERT_TRUE(read_directory(flash.snapshot(), 1, got));
    ASSERT_EQ(got.size(), 2u);
    // The first entry is left as it was.
    EXPECT_EQ(got[0].base, 0xFFE00000u);
    EXPECT_EQ(got[1].name, "rd.gz");
    EXPECT_EQ(got[1].base, 0xFFE20000u);
    EXPECT_EQ(got[1].size, 0x20000u);
    EXPECT_EQ(got[1].data_length, 0x1234u);
    // mem_base (offset 20) keeps the old address.
    const std::string raw = node_bytes(1);
    EXPECT_EQ(raw.substr(256 + 20, 4), std::string("\xFF\xE1\x00\x00", 4));
    // A name with no entry gives -ENOENT.
    MTDFISENTRYUPDATE missing = {"vendor", 0, 0, 0};
    EXPECT_EQ(flash.update_entry(1, missing), -ENOENT);
}

TEST_F(NorFlashTest, FaultPlanFailsFlipsAndCounts)
{
    // The plan fails mtd1's second erase, fails the third write on any node with errno 28, and
    // corrupts mtd0's second read, which comes back with 0xFE in place of 0xFF in its second byte.
    ASSERT_EQ(flash.set_faults("fail erase mtd1 2\nfail write * 3 28\nflip mtd0 2 1\n"), 0);
    EXPECT_EQ(flash.erase(0, 0, kEraseSize), 0);
    EXPECT_EQ(flash.erase(1, 0, kEraseSize), 0);
    EXPECT_EQ(flash.erase(0, 0, kEraseSize), 0);  // second erase of mtd0, not of mtd1
    EXPECT_EQ(flash.erase(1, 0, kEraseSize), -EIO);
    // Only the second erase of mtd1 fails; the third goes through.
    EXPECT_EQ(flash.erase(1, 0, kEraseSize), 0);

    EXPECT_EQ(flash.write(0, 0, "\x00", 1), 1);
    EXPECT_EQ(flash.write(1, 0, "\x00", 1), 1);
    EXPECT_EQ(flash.write(0, 1, "\x00", 1), -ENOSPC);  // third write on any node, errno 28
    // The failed write left byte 1 at 0xFF.
    EXPECT_EQ(node_bytes(0).substr(0, 2), std::string("\x00\xFF", 2));

    char buf[2];
    EXPECT_EQ(flash.read(0, 0, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), std::string("\x00\xFF", 2));
    EXPECT_EQ(flash.read(0, 0, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), std::string("\x00\xFE", 2));  // the read-back only
    // The flip changes only the data handed to the reader, not the stored flash.
    EXPECT_EQ(node_bytes(0).substr(0, 2), std::string("\x00\xFF", 2));

    // Failed requests are counted too: mtd1 saw three erases including the failed one, and the
    // total of 10 is 5 erases, 3 writes and 2 reads.
    const Counts c = flash.counts();
    EXPECT_EQ(c.of(Op::Erase, 1), 3u);
    EXPECT_EQ(c.of(Op::Write), 3u);
    EXPECT_EQ(c.total, 10u);

    std::string error;
    // Refused lines, in order: a zero count, an unknown operation, a bad node name, die with no
    // count, and a negative errno.
    for (const char *bad : {"fail erase mtd1 0", "fail bogus * 1", "flip mtdx 1", "die", "fail write * 1 -3"}) {
        EXPECT_EQ(flash.set_faults(bad, &error), -EINVAL) << bad;
        EXPECT_NE(error.find("bad fault line"), std::string::npos);
    }
}

TEST_F(NorFlashTest, DieEndsTheProcessBeforeTheRequest)
{
    // "die 2" kills the process at its second request, before that request reaches the flash.
    ASSERT_EQ(flash.set_faults("die 2\n"), 0);
    // The kill happens in a forked child, so the test process survives to check the outcome.
    pid_t child = fork();
    if (child == 0) {
        flash.write(0, 0, "\x00", 1);
        flash.write(0, 1, "\x00", 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Only the child's first write reached the flash.
    EXPECT_EQ(node_bytes(0).substr(0, 2), std::string("\x00\xFF", 2));
    // The flash is usable afterwards: nothing was left locked.
    EXPECT_EQ(flash.write(0, 1, "\x00", 1), 1);
}

// A power cut: the process that makes the Nth request dies, and so does every process
// that asks later, with nothing counted from the Nth on.
TEST_F(NorFlashTest, CutStopsEveryRequestFromTheNth)
{
    ASSERT_EQ(flash.set_faults("cut 2\n"), 0);
    // Both children die. The first dies at its second write. The second dies at its very first
    // request, because that request is still number 2, as nothing from the second on is counted.
    for (int attempt = 0; attempt < 2; ++attempt) {
        pid_t child = fork();
        if (child == 0) {
            flash.write(0, 0, "\x00", 1);
            flash.write(0, 1, "\x00", 1);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << attempt;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    EXPECT_EQ(node_bytes(0).substr(0, 2), std::string("\x00\xFF", 2));
    // Only the first child's first write was counted.
    EXPECT_EQ(flash.counts().total, 1u);
}

TEST_F(NorFlashTest, ProcessesSharingTheFlashLoseNoChange)
{
    constexpr int kWrites = 150;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            // Child 0 clears offsets 0 to 149 and child 1 clears 150 to 299, so a lost update
            // would show as an 0xFF within the first 300 bytes.
            for (int i = 0; i < kWrites; ++i)
                if (flash.write(0, static_cast<uint64_t>(k * kWrites + i), "\x00", 1) != 1)
                    _exit(1);
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(flash.counts().of(Op::Write, 0), 2u * kWrites);
    // Byte 300 is still 0xFF, so no write went past the two ranges.
    EXPECT_EQ(node_bytes(0).substr(0, 2 * kWrites + 1), std::string(2 * kWrites, '\0') + "\xFF");
}

TEST(NorLayoutTest, LaysDownBothBoardClasses)
{
    // The two board classes give 6 and 8 partitions, as the size check below requires.
    for (bool junior : {true, false}) {
        const auto parts = board_layout(junior);
        // The same 7 is passed to image_bytes below, so the expected contents match what lay_down
        // wrote.
        ASSERT_EQ(lay_down(tavo::sys_root(), parts, 7), 0);
        Flash flash(tavo::sys_root());
        const Snapshot snap = flash.snapshot();
        ASSERT_EQ(snap.extents.size(), junior ? 6u : 8u);
        std::vector<PartitionEntry> dir;
        // The directory is read from the last partition.
        ASSERT_TRUE(read_directory(snap, static_cast<int>(parts.size() - 1), dir));
        ASSERT_EQ(dir.size(), parts.size());
        uint32_t blocks = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(dir[i].name, parts[i].name);
            EXPECT_EQ(dir[i].base, parts[i].base);
            EXPECT_EQ(snap.extents[i], (Extent{parts[i].base, parts[i].size}));
            blocks += parts[i].size / kEraseSize;
            // The last partition is the directory itself and is left out of the image comparison.
            if (i + 1 < parts.size()) {
                EXPECT_EQ(snap.bytes.substr(parts[i].base - kFlashBase, parts[i].data_length),
                          image_bytes(parts[i].name, parts[i].data_length, 7))
                    << parts[i].name;
            }
            // Only each partition's first block is checked: it is locked unless the partition is
            // the config or the directory.
            const bool locked = parts[i].name != "RedBoot Config" && parts[i].name != "FIS Directory";
            EXPECT_EQ(snap.locks[(parts[i].base - kFlashBase) / kEraseSize], locked ? '1' : '0') << parts[i].name;
        }
        // The whole layout must fit in the flash's kBlocks erase blocks.
        EXPECT_LE(blocks, static_cast<uint32_t>(kBlocks));
    }
}

}  // namespace
