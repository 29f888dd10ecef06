/*
 * These tests check how UPDTInitPatchInfo turns the flash directory and the images in the update
 * directory into an update plan in gPatchInfo. They also cover the extent checks in patch_layout
 * and the block redistribution done by ErrUPDTAdjustPartitionSize. A FlashTest case lays down a
 * board with make_appliance, places package files with add_image, reads the directory back from
 * the simulated flash and then plans. Each record holds start, size, datalen, a balance of spare
 * erase blocks (negative when the image needs more), nresize and fneedupdate. Refused plans must
 * fail before any flash request other than Info. AdjustTest feeds the adjustment records built by
 * hand.
 */
#include "updater/flash/patch_plan.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>

#include "tests/unit/updater/flash/flash_fixture.hpp"
#include "updater/flash/patch_layout.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

// This is the 64 KiB erase block of the simulated flash; a successful plan sets gEraseBlockSize to
// it.
constexpr uint32_t kBlock = 0x10000;

class PlanTest : public FlashTest {
protected:
    // The entry gets the same flash and memory base, and every field not set is zero.
    static FISDIRENTRY entry(const char *name, uint32_t base, uint32_t size, uint32_t len)
    {
        FISDIRENTRY e;
        memset(&e, 0, sizeof e);
        strcpy(e.name, name);
        e.flash_base = e.mem_base = base;
        e.size = size;
        e.data_length = len;
        return e;
    }
    // The name must match exactly. Throwing makes a partition missing from the plan fail the test
    // instead of returning a bad reference.
    static const PATCHINFO &rec(const char *part)
    {
        for (int i = 0; i < gnPatchInfo; ++i)
            if (strcmp(gPatchInfo[i].part, part) == 0)
                return gPatchInfo[i];
        throw std::runtime_error(part);
    }
};

TEST_F(PlanTest, OnlyThePackagedImagesAreRewritten)
{
    make_appliance(false);
    add_image("zImage", 0x9F000);
    auto dir = read_directory();
    ASSERT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), 0);
    EXPECT_EQ(gEraseBlockSize, kBlock);
    for (size_t i = 0; i < layout.size(); ++i) {
        const PATCHINFO &r = gPatchInfo[i];
        EXPECT_EQ(r.start, layout[i].base) << r.part;
        EXPECT_EQ(r.size, layout[i].size) << r.part;
        EXPECT_EQ(r.nresize, 0);
        // Only zImage is in the package, so it is the only record marked for update and the only
        // one whose datalen is the image length. The others keep the data length from the
        // directory.
        const bool zimage = i == 1;
        EXPECT_EQ(r.fneedupdate, zimage ? 1 : 0) << r.part;
        EXPECT_EQ(r.datalen, zimage ? 0x9F000u : layout[i].data_length) << r.part;
        // Blocks needed are rounded up, and balance is partition blocks minus blocks needed. For
        // zImage, (0x9F000 + 0xFFFF) / 0x10000 = 10 blocks out of the 10 in 0xA0000, so balance is
        // 0, as the logged line shows.
        const uint32_t need = (r.datalen + kBlock - 1) / kBlock;
        EXPECT_EQ(r.balance, static_cast<int32_t>(layout[i].size / kBlock - need)) << r.part;
    }
    // A flash of 0x200000 bytes in 0x10000 blocks gives 32 blocks for all partitions together.
    EXPECT_TRUE(syslog_has(LOG_ERR, "flashsize = 0x00200000, eraseblock = 0x00010000"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): file [rd.bin] not included in the patch package "));
    EXPECT_TRUE(syslog_has(LOG_ERR, "PATCHINFO: part[zImage] file[zImage] start = [0xFFE00000] size[0x000A0000] "
                                    "datalen=[0x0009F000] nblock[10] balance[0] fneedupdate[1]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "PATCHINFO: part[RedBoot Config] file[RedBoot Config] start = [0xFFFE0000] "
                                    "size[0x00010000] datalen=[0x00001000] nblock[1] balance[0] fneedupdate[0]"));
}

TEST_F(PlanTest, BlocksNeededRoundUp)
{
    struct Case {
        size_t bytes;
        int32_t balance;  // zImage has 10 blocks
    };
    // Exactly one block of bytes needs 1 block, which leaves 10 - 1 = 9. One more byte needs 2
    // blocks and leaves 8.
    for (const Case &c : {Case{kBlock, 9}, Case{kBlock + 1, 8}}) {
        make_appliance(false);
        add_image("zImage", c.bytes);
        auto dir = read_directory();
        ASSERT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), 0);
        EXPECT_EQ(rec("zImage").balance, c.balance) << c.bytes;
        EXPECT_EQ(rec("zImage").fneedupdate, 1) << c.bytes;
        EXPECT_EQ(rec("zImage").datalen, c.bytes);
    }
}

TEST_F(PlanTest, RefusesDirectoriesThatGiveNoFlashSize)
{
    make_appliance(true);
    const FISDIRENTRY zimage = entry("zImage", 0xFFE00000, 0xD0000, 1);
    const FISDIRENTRY fis = entry("FIS Directory", 0xFFFF0000, 0x10000, 0x600);
    struct Case {
        std::vector<FISDIRENTRY> dir;
        std::string first;  // the address line, empty when the size check alone fails
    };
    // Each case except the last logs the address line before the "flashsize == 0" line. The last
    // case logs only the size line.
    const Case cases[] = {
        {{zimage}, "ulAddrMtd7 = 0, ulAddrMtd0 = ffe00000, ulSizeMtd7 = 0"},
        {{entry("zImage", 0xFFFF0000, 0x10000, 1), fis}, "ulAddrMtd7 = ffff0000, ulAddrMtd0 = ffff0000"},
        {{entry("zImage", 0xFFFF8000, 0x10000, 1), fis}, "ulAddrMtd7 = ffff0000, ulAddrMtd0 = ffff8000"},
        // Without zImage the addresses pass, but the size wraps to 0 on a flash that
        // ends at 0xFFFFFFFF.
        {{fis}, ""},
    };
    for (const Case &c : cases) {
        clear_syslog();
        EXPECT_EQ(UPDTInitPatchInfo(c.dir.data(), static_cast<int>(c.dir.size())), -1) << c.first;
        const auto lines = log_texts();
        ASSERT_EQ(lines.size(), c.first.empty() ? 1u : 2u) << c.first;
        EXPECT_NE(lines[0].find("UPDTInitPatchInfo("), std::string::npos);
        EXPECT_NE(lines[0].find(c.first), std::string::npos) << lines[0];
        EXPECT_NE(lines.back().find("): flashsize == 0"), std::string::npos);
    }
    clear_syslog();
    // A null entry array and a zero count each log one parameter error and nothing else, two lines
    // in total.
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
    EXPECT_EQ(UPDTInitPatchInfo(&zimage, 0), -1);
    EXPECT_EQ(log_texts().size(), 2u);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): parameter error "));
}

TEST_F(PlanTest, DirectoryEntriesAndTablePartitionsMustMeet)
{
    make_appliance(true);
    auto dir = read_directory();
    // An entry no table names is left out of the plan.
    dir.push_back(entry("spare", 0xFFEF0000, 0x10000, 0x100));
    EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), 0);
    // A table partition missing from the directory stops the plan.
    dir.erase(dir.begin() + 3);  // vendor
    clear_syslog();
    EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): get idx of partition 3 [vendor] fail"));
}

TEST_F(PlanTest, RefusesImagesLargerThanTheFlash)
{
    make_appliance(true);
    // 0x180001 bytes is 24 blocks plus one byte, which rounds up to 25.
    add_image("rd.bin", 0x180001);  // 25 blocks, with 26 needed elsewhere
    auto dir = read_directory();
    EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), -1);
    // 4 + 13 + 25 + 1 + 1 + 1
    EXPECT_TRUE(syslog_has(LOG_ERR, "): the binary size exceeds flash size limit(total = 45)"));
    // The same size fits once it frees room elsewhere: a directory data length near
    // 2^32 must not wrap around to a few blocks.
    make_appliance(true);
    dir = read_directory();
    // A data length of 0xFFFFFFFF must give a huge block count. If it wrapped in 32 bits,
    // 0xFFFFFFFF + 0xFFFF would become 0xFFFE, or 0 blocks, and the plan would wrongly fit.
    dir[0].data_length = 0xFFFFFFFF;
    EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): the binary size exceeds flash size limit"));
}

// A plan whose adjusted layout would destroy data that nothing restores is refused
// before anything is backed up or erased, with a line that names the partition and why.
TEST_F(PlanTest, RefusesLayoutsThatCannotBeWrittenSafely)
{
    // A standard board with a free block between rd.gz and AllLib.tgz.
    const std::vector<nor::PartitionSpec> with_gap = {
        {"RedBoot", 0xFFE50000, 0x10000, 0x400},       {"zImage", 0xFFE00000, 0x10000, 0x1000},
        {"rd.gz", 0xFFE10000, 0x10000, 0x800},         {"AllLib.tgz", 0xFFE30000, 0x20000, 0x100},
        {"vendor", 0xFFFC0000, 0x10000, 0x10000},      {"tavocfg", 0xFFFD0000, 0x10000, 0x200},
        {"RedBoot Config", 0xFFFE0000, 0x10000, 0x100}, {"FIS Directory", 0xFFFF0000, 0x10000, 0x800}};
    struct Case {
        const char *what;
        bool junior;
        bool group;
        std::vector<std::pair<const char *, size_t>> images;
        std::string log;
        std::vector<nor::PartitionSpec> parts = {};
    };
    // Each case names a board, whether the update is a group update, the images in the package,
    // the expected log text and, optionally, a custom layout. In the "boot loader shrinks" case,
    // RedBoot.msys fits in 3 of RedBoot's 4 blocks and zImage needs 11. The shift of one block
    // moves zImage to 0xFFDF0000, below the flash base 0xFFE00000.
    const Case cases[] = {
        {"empty image", false, false, {{"zImage", 0}}, "): partition [zImage]: image file [zImage] is empty"},
        {"fixed partition too small", true, false, {{"vendor", 0x10001}, {"rd.bin", 0x1000}},
         "): partition [vendor]: 0x00010001 bytes of data do not fit its 0x00010000 bytes (a fixed partition)"},
        {"growth over a fixed partition", true, false, {{"zImage", 0xD0001}, {"rd.bin", 0x1000}},
         "): planned partition [zImage] at 0xFFE00000 size 0x000E0000 overlaps [vendor] at 0xFFED0000 size "
         "0x00010000"},
        // RedBoot comes first in the table: it grows at its end, into vendor.
        {"boot loader grows", false, false, {{"RedBoot.msys", 0x40001}, {"AllLib.tgz", 0x1000}},
         "): planned partition [RedBoot] at 0xFFF80000 size 0x00050000 overlaps [vendor] at 0xFFFC0000"},
        // ... and gives its block by shifting every later partition of the table down.
        {"boot loader shrinks", false, false, {{"RedBoot.msys", 0x30000}, {"zImage", 0xA0001}},
         "): planned partition [zImage] at 0xFFDF0000 size 0x000B0000 lies outside the flash "
         "(0xFFE00000-0x100000000)"},
        {"no donor", true, false, {{"zImage", 0xD0001}},
         "): partition [zImage]: no movable partition has an erase block to spare for its data"},
        {"group update moves a partition it has no image for", false, true,
         {{"zImage", 0xA0001}, {"AllLib.tgz", 0x1000}},
         "): partition [rd.gz] must move or change size but the package has no image [rd.bin] for it, and a group "
         "update keeps no backup of its data"},
        {"moved partition into free flash", false, false, {{"zImage", 0x10001}},
         "): partition [rd.gz] at 0xFFE20000 size 0x00010000 would reach flash that no partition holds", with_gap},
    };
    for (const Case &c : cases) {
        make_appliance(c.junior, c.parts);
        // gblGroupUpdate is a global read by the planner, so each case sets it and then resets it
        // to 0 so that later cases and tests start without it.
        gblGroupUpdate = c.group;
        for (const auto &[file, bytes] : c.images)
            add_image(file, bytes);
        auto dir = read_directory();
        // Clearing the fault rules also resets the request counters, so the counts below measure
        // only the planning call.
        ASSERT_EQ(flash.set_faults(""), 0);  // forgets the reads so far
        clear_syslog();
        EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), -1) << c.what;
        EXPECT_TRUE(syslog_has(LOG_ERR, c.log)) << c.what;
        const nor::Counts counts = flash.counts();
        // Total equal to the Info count means planning made no read, write, erase or lock request
        // before refusing.
        EXPECT_EQ(counts.total, counts.of(nor::Op::Info)) << c.what;
        gblGroupUpdate = 0;
    }
    // A group update may use free flash: there is no roll-back to restore it.
    make_appliance(false, with_gap);
    gblGroupUpdate = 1;
    add_image("zImage", 0x10001);
    add_image("rd.bin", 0x100);
    add_image("AllLib.tgz", 0x100);
    auto dir = read_directory();
    EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), 0);
    gblGroupUpdate = 0;
}

// A package's own flash directory image is read like the board's and must describe
// exactly the flash that the plan writes.
TEST_F(PlanTest, PackageDirectoryMustAgreeWithThePlan)
{
    // zImage grows by a block that AllLib.tgz gives; rd.gz moves up by one.
    auto planned = [] {
        // Here zImage 0xA0001 needs 11 blocks (0xB0000). AllLib.tgz gives one block, and rd.gz,
        // which lies between them in the table, shifts from 0xFFEA0000 up to 0xFFEB0000.
        auto parts = nor::board_layout(false);
        parts[1] = {"zImage", 0xFFE00000, 0xB0000, 0xA0001};
        parts[2].base = 0xFFEB0000;
        parts[3] = {"AllLib.tgz", 0xFFF30000, 0x50000, 0x1000};
        return parts;
    };
    struct Case {
        const char *what;
        std::string image;
        std::string log;  // empty: accepted
    };
    std::vector<Case> cases;
    const std::string good = nor::directory_image(planned());
    cases.push_back({"agrees", good, ""});
    {
        auto parts = planned();
        std::swap(parts[0], parts[6]);
        // The directory entry's own data length is ignored in the comparison, as are entry order
        // and an extra entry with no size and no data.
        parts[7].data_length = 0x12345;  // the write phase sets the directory's own length
        parts.push_back({"spare", 0xFFEF0000, 0, 0});
        cases.push_back({"other order, own length, empty extra entry", nor::directory_image(parts), ""});
    }
    // The image is cut in the middle of the fourth 256-byte entry.
    cases.push_back({"cut in an entry", good.substr(0, 3 * 256 + 100), "is not a flash directory"});
    // encode_directory gives the entries without the closing data that directory_image adds, so
    // the parser rejects the image.
    cases.push_back({"no end mark", nor::encode_directory(planned()), "is not a flash directory"});
    cases.push_back({"all zero", std::string(0x10000, '\0'), "is not a flash directory"});
    // A well-formed but empty directory is reported by the first table partition it lacks, which
    // is RedBoot.
    cases.push_back({"empty", nor::directory_image({}), "): package directory does not name partition [RedBoot]"});
    {
        auto parts = planned();
        for (auto &p : parts)
            p = {p.name, 0xFFFF0000, 0xFFFFFFFF, 0xFFFFFFFF};
        cases.push_back({"absurd sizes", nor::directory_image(parts),
                         "): package directory puts partition [RedBoot] at 0xFFFF0000 size 0xFFFFFFFF with 0xFFFFFFFF bytes"});
    }
    {
        auto parts = planned();
        parts.erase(parts.begin() + 5);
        cases.push_back({"partition missing", nor::directory_image(parts),
                         "): package directory does not name partition [tavocfg]"});
    }
    {
        auto parts = planned();
        parts.push_back(parts[1]);
        cases.push_back({"named twice", nor::directory_image(parts), "): package directory names partition [zImage] twice"});
    }
    {
        auto parts = planned();
        parts[2].base = 0xFFEA0000;  // rd.gz where it was
        cases.push_back({"old extent", nor::directory_image(parts),
                         "): package directory puts partition [rd.gz] at 0xFFEA0000 size 0x00080000 with 0x00071234 "
                         "bytes, the plan at 0xFFEB0000 size 0x00080000 with 0x00071234 bytes"});
    }
    {
        auto parts = planned();
        parts[4].data_length = 0x8000;
        cases.push_back({"other data length", nor::directory_image(parts), "package directory puts partition [vendor]"});
    }
    {
        auto parts = planned();
        parts.push_back({"spare", 0xFFEF0000, 0, 0x10});
        cases.push_back({"more data than room", nor::directory_image(parts),
                         "): package directory gives partition [spare] 0x00000010 bytes of data in 0x00000000"});
    }
    {
        auto parts = planned();
        parts.push_back({"spare", 0xFFFE0000, 0x10000, 0});
        cases.push_back({"extra entry over a partition", nor::directory_image(parts),
                         "): package directory: partition [RedBoot Config] at 0xFFFE0000 size 0x00010000 overlaps "
                         "[spare]"});
    }
    // Every case uses the same package: zImage at 0xA0001 and AllLib.tgz at 0x1000, which gives
    // the planned layout above. The case's directory image is placed as the package file "FIS
    // Directory".
    for (const Case &c : cases) {
        make_appliance(false);
        add_image("zImage", 0xA0001);
        add_image("AllLib.tgz", 0x1000);
        write_file(std::string(gszUpdateDir) + "/FIS Directory", c.image);
        auto dir = read_directory();
        clear_syslog();
        EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), c.log.empty() ? 0 : -1) << c.what;
        if (!c.log.empty()) {
            EXPECT_TRUE(syslog_has(LOG_ERR, c.log)) << c.what;
        }
    }
}

TEST(LayoutTest, ExtentsInsideTheFlashOnBlocksWithoutOverlap)
{
    using tavo::flash::Extent;
    // The window holds the base, the end one past the last byte (0x100000000, which only fits in
    // more than 32 bits) and the erase block size. check_extents returns true when the extents are
    // accepted.
    const tavo::flash::FlashWindow flash = {0xFFE00000, 0x100000000, kBlock};
    struct Case {
        std::vector<Extent> extents;
        const char *fault;  // null: accepted
    };
    // A zero-size extent is accepted even inside another one. An overlap names the extent that is
    // lower in flash first, whatever the list order.
    const Case cases[] = {
        {{{"a", 0xFFE00000, 0x20000}, {"b", 0xFFE20000, 0x10000}, {"c", 0xFFFF0000, 0x10000}}, nullptr},
        {{{"a", 0xFFE00000, 0x20000}, {"empty", 0xFFE10000, 0}}, nullptr},
        {{{"a", 0xFFE08000, 0x10000}}, "not on erase-block boundaries"},
        {{{"a", 0xFFE00000, 0x18000}}, "not on erase-block boundaries"},
        {{{"a", 0xFFDF0000, 0x10000}}, "outside the flash"},
        {{{"a", 0xFFFF0000, 0x20000}}, "outside the flash"},  // past 2^32, not wrapped
        {{{"a", 0xFFE00000, 0x20000}, {"b", 0xFFE10000, 0x10000}}, "partition [a] at 0xFFE00000 size 0x00020000 overlaps [b]"},
        {{{"c", 0xFFE40000, 0x10000}, {"b", 0xFFE30000, 0x20000}}, "partition [b] at 0xFFE30000 size 0x00020000 overlaps [c]"},
    };
    for (const Case &c : cases) {
        clear_syslog();
        EXPECT_EQ(tavo::flash::check_extents("f", "planned", c.extents, flash), c.fault == nullptr)
            << (c.fault ? c.fault : "accepted");
        if (c.fault) {
            EXPECT_TRUE(syslog_has(LOG_ERR, c.fault)) << c.fault;
        }
    }
    const std::vector<Extent> before = {{"a", 0xFFE00000, 0x20000}, {"b", 0xFFE20000, 0x10000}, {"c", 0xFFE40000, 0x10000}};
    // covered_by is true when the extent lies within the union of the listed extents. 0xFFE10000
    // to 0xFFE30000 spans a and b, and a zero-size extent at c's base is covered. The range
    // 0xFFE20000 to 0xFFE40000 includes the gap at 0xFFE30000, and the range starting at
    // 0xFFDF0000 begins before a, so neither is covered.
    EXPECT_TRUE(tavo::flash::covered_by({"x", 0xFFE10000, 0x20000}, before));
    EXPECT_TRUE(tavo::flash::covered_by({"x", 0xFFE40000, 0}, before));
    EXPECT_FALSE(tavo::flash::covered_by({"x", 0xFFE20000, 0x20000}, before));
    EXPECT_FALSE(tavo::flash::covered_by({"x", 0xFFDF0000, 0x20000}, before));
}

// The size adjustment, on records written out by hand (table order, 64 KiB blocks).
class AdjustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No plan runs in these tests, so the block size the adjustment divides by has to be set
        // by hand.
        gEraseBlockSize = kBlock;
        clear_syslog();
    }
    struct Row {
        const char *part;
        uint32_t start;
        uint32_t blocks;
        int32_t balance;
        int fneedupdate;
    };
    static std::vector<PATCHINFO> records(const std::vector<Row> &rows)
    {
        std::vector<PATCHINFO> out;
        for (const Row &r : rows)
            out.push_back({r.part, r.part, r.start, 0, r.blocks * kBlock, r.balance, 0, r.fneedupdate});
        return out;
    }
    // start, size in blocks, balance, nresize, fneedupdate of every record.
    static std::vector<std::vector<int64_t>> shape(const std::vector<PATCHINFO> &recs)
    {
        std::vector<std::vector<int64_t>> out;
        for (const PATCHINFO &p : recs)
            out.push_back({p.start, p.size / kBlock, p.balance, p.nresize, p.fneedupdate});
        return out;
    }
};

TEST_F(AdjustTest, GrowingImageTakesABlockFromTheNextPartition)
{
    auto recs = records({{"RedBoot", 0xFFF80000, 4, 0, 0},
                         {"zImage", 0xFFE00000, 10, -1, 1},
                         {"rd.gz", 0xFFEA0000, 8, 1, 0},
                         {"AllLib.tgz", 0xFFF20000, 6, 0, 0},
                         {"vendor", 0xFFFC0000, 1, 0, 0}});
    // Only RedBoot's record is checked when the count is 1, and its balance of 0 needs no resize.
    EXPECT_EQ(UPDTNeedResize(recs.data(), 5), 1);
    EXPECT_EQ(UPDTNeedResize(recs.data(), 1), 0);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(recs.data(), 5), 0);
    // zImage takes the block rd.gz has to spare, growing to 11 blocks with nresize +1. rd.gz loses
    // the block at its start, so it moves up by one block to 0xFFEB0000 and shrinks to 7. It is
    // marked for update because its contents must be rewritten at the new place.
    EXPECT_EQ(shape(recs), (std::vector<std::vector<int64_t>>{{0xFFF80000, 4, 0, 0, 0},
                                                              {0xFFE00000, 11, 0, 1, 1},
                                                              {0xFFEB0000, 7, 0, -1, 1},
                                                              {0xFFF20000, 6, 0, 0, 0},
                                                              {0xFFFC0000, 1, 0, 0, 0}}));
    EXPECT_EQ(UPDTNeedResize(recs.data(), 5), 0);
}

TEST_F(AdjustTest, BlocksComeOneAtATimeFromTheLargestBalance)
{
    // zImage needs 2 and AllLib.tgz 1; rd.gz has 2 to spare and RedBoot 2 (ties go to
    // the earlier record).
    auto recs = records({{"RedBoot", 0xFFF80000, 4, 2, 0},
                         {"zImage", 0xFFE00000, 10, -2, 1},
                         {"rd.gz", 0xFFEA0000, 8, 2, 0},
                         {"AllLib.tgz", 0xFFF20000, 6, -1, 1},
                         {"vendor", 0xFFFC0000, 1, 1, 0}});
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(recs.data(), 5), 0);
    // zImage: RedBoot (2 vs 2), then rd.gz (2 vs 1); AllLib.tgz: RedBoot (1 vs 1).
    // Positions follow the table: RedBoot shrinks by 2, so every later movable record
    // moves down by the running shift; vendor stays where it is.
    EXPECT_EQ(shape(recs), (std::vector<std::vector<int64_t>>{{0xFFF80000, 2, 0, -2, 1},
                                                              {0xFFE00000 - 2 * kBlock, 12, 0, 2, 1},
                                                              {0xFFEA0000, 7, 1, -1, 1},
                                                              {0xFFF10000, 7, 0, 1, 1},
                                                              {0xFFFC0000, 1, 1, 0, 0}}));
}

TEST_F(AdjustTest, FixedPartitionsNeverMoveOrResize)
{
    // vendor (fixed) needs a block: zImage gives it, but only the donor changes size.
    auto recs = records({{"zImage", 0xFFE00000, 10, 1, 0},
                         {"rd.gz", 0xFFEA0000, 8, 0, 0},
                         {"vendor", 0xFFFC0000, 1, -1, 1},
                         {"tavocfg", 0xFFFD0000, 1, 5, 0}});
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(recs.data(), 4), 0);
    // rd.gz follows zImage, which shrank by one block, so rd.gz moves down to 0xFFE90000 and needs
    // rewriting at the same size. tavocfg keeps its 5 spare blocks because a fixed partition is
    // never picked as a donor.
    EXPECT_EQ(shape(recs), (std::vector<std::vector<int64_t>>{{0xFFE00000, 9, 0, -1, 1},
                                                              {0xFFE90000, 8, 0, 0, 1},
                                                              {0xFFFC0000, 1, 0, 1, 1},
                                                              {0xFFFD0000, 1, 5, 0, 0}}));
}

TEST_F(AdjustTest, NoDonorLeftFails)
{
    auto recs = records({{"zImage", 0xFFE00000, 10, -2, 1},
                         {"rd.gz", 0xFFEA0000, 8, 1, 0},
                         {"tavocfg", 0xFFFD0000, 1, 9, 0}});
    // tavocfg has 9 blocks to spare, but as a fixed partition it does not give any. rd.gz's single
    // block is the only one zImage can take.
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(recs.data(), 3), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "ErrUPDTAdjustPartitionSize("));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): negative balance"));
    // The block already moved stays moved.
    EXPECT_EQ(recs[0].balance, -1);
    EXPECT_EQ(recs[1].balance, 0);
}

}  // namespace
