#include "updater/flash/patch_plan.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>

#include "tests/unit/updater/flash/flash_fixture.hpp"

using namespace tavo::test;

namespace {

constexpr uint32_t kBlock = 0x10000;

class PlanTest : public FlashTest {
protected:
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
        const bool zimage = i == 1;
        EXPECT_EQ(r.fneedupdate, zimage ? 1 : 0) << r.part;
        EXPECT_EQ(r.datalen, zimage ? 0x9F000u : layout[i].data_length) << r.part;
        const uint32_t need = (r.datalen + kBlock - 1) / kBlock;
        EXPECT_EQ(r.balance, static_cast<int32_t>(layout[i].size / kBlock - need)) << r.part;
    }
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
    for (const Case &c : {Case{kBlock, 9}, Case{kBlock + 1, 8}, Case{0, 10}}) {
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
    add_image("rd.bin", 0x180001);  // 25 blocks, with 26 needed elsewhere
    auto dir = read_directory();
    EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), -1);
    // 4 + 13 + 25 + 1 + 1 + 1
    EXPECT_TRUE(syslog_has(LOG_ERR, "): the binary size exceeds flash size limit(total = 45)"));
    // The same size fits once it frees room elsewhere: a directory data length near
    // 2^32 must not wrap around to a few blocks.
    make_appliance(true);
    dir = read_directory();
    dir[0].data_length = 0xFFFFFFFF;
    EXPECT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): the binary size exceeds flash size limit"));
}

// The size adjustment, on records written out by hand (table order, 64 KiB blocks).
class AdjustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    EXPECT_EQ(UPDTNeedResize(recs.data(), 5), 1);
    EXPECT_EQ(UPDTNeedResize(recs.data(), 1), 0);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(recs.data(), 5), 0);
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
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(recs.data(), 3), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "ErrUPDTAdjustPartitionSize("));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): negative balance"));
    // The block already moved stays moved.
    EXPECT_EQ(recs[0].balance, -1);
    EXPECT_EQ(recs[1].balance, 0);
}

}  // namespace
