/*
 * These tests check the partition tables built by UPDTInitBoardTables and the functions that read
 * them. UPDTInitBoardTables(j) fills gPartDevMap, gPatchInfo, gnPatchInfo and gszDevMtdPartition
 * for a junior board when j is nonzero (six partitions) or a standard board when j is zero (eight
 * partitions). Name lookups, the fixed-partition test and UPDTLockAll only see the board that was
 * initialised last, so every test calls the init first. Failures are checked through the LOG_ERR
 * lines that the fixture's syslog helpers capture.
 */
#include "updater/flash/part_map.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>

#include "tests/unit/updater/flash/flash_fixture.hpp"

using namespace tavo::test;

namespace {

TEST(PartMapTest, BoardTablesNameTheSamePartitionsInOrder)
{
    // Each row holds the expected partition name, its device node and its file name in the
    // package; rd.gz takes its image from rd.bin and RedBoot from RedBoot.msys.
    struct Row {
        const char *part, *dev, *file;
    };
    const std::vector<Row> junior = {{"RedBoot", "/dev/mtd0", "RedBoot.msys"}, {"zImage", "/dev/mtd1", "zImage"},
                                     {"rd.gz", "/dev/mtd2", "rd.bin"},         {"vendor", "/dev/mtd3", "vendor"},
                                     {"RedBoot Config", "/dev/mtd4", "RedBoot Config"},
                                     {"FIS Directory", "/dev/mtd5", "FIS Directory"}};
    const std::vector<Row> standard = {
        {"RedBoot", "/dev/mtd0", "RedBoot.msys"},   {"zImage", "/dev/mtd1", "zImage"},
        {"rd.gz", "/dev/mtd2", "rd.bin"},           {"AllLib.tgz", "/dev/mtd3", "AllLib.tgz"},
        {"vendor", "/dev/mtd4", "vendor"},          {"tavocfg", "/dev/mtd5", "tavocfg"},
        {"RedBoot Config", "/dev/mtd6", "RedBoot Config"}, {"FIS Directory", "/dev/mtd7", "FIS Directory"}};
    // Junior runs first and standard second, so the second init has to replace a table of a
    // different length with no leftover rows. Setting start to 42 before each init checks that the
    // init clears the planning numbers.
    for (int j : {1, 0}) {
        // Numbers left by an earlier plan do not survive.
        gPatchInfo[0].start = 42;
        UPDTInitBoardTables(j);
        const auto &rows = j ? junior : standard;
        ASSERT_EQ(gnPatchInfo, static_cast<int>(rows.size()));
        // The directory device is the last row of each table: mtd5 on junior and mtd7 on standard.
        EXPECT_STREQ(gszDevMtdPartition, j ? "/dev/mtd5" : "/dev/mtd7");
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_STREQ(gPartDevMap[i].szName, rows[i].part);
            EXPECT_STREQ(gPartDevMap[i].szDev, rows[i].dev);
            EXPECT_STREQ(gPatchInfo[i].part, rows[i].part);
            EXPECT_STREQ(gPatchInfo[i].file, rows[i].file);
            // OR-ing the fields is zero only when every one of them is zero, so one check covers a
            // whole group. The unsigned and signed fields are checked in separate groups.
            EXPECT_EQ(gPatchInfo[i].start | gPatchInfo[i].size | gPatchInfo[i].datalen, 0u);
            EXPECT_EQ(gPatchInfo[i].balance | gPatchInfo[i].nresize | gPatchInfo[i].fneedupdate, 0);
        }
        // A row of null pointers ends the map directly after the last real row; lookups rely on it
        // to stop.
        EXPECT_EQ(gPartDevMap[rows.size()].szDev, nullptr);
        EXPECT_EQ(gPartDevMap[rows.size()].szName, nullptr);
    }
}

TEST(PartMapTest, LookupsIgnoreCaseAndKnowOnlyTheirClass)
{
    UPDTInitBoardTables(1);
    clear_syslog();
    EXPECT_STREQ(SzUPDTGetDeviceByName("zimage"), "/dev/mtd1");
    EXPECT_STREQ(SzUPDTGetDeviceByName("fis directory"), "/dev/mtd5");
    EXPECT_STREQ(SzUPDTGetDeviceByName("vendor"), "/dev/mtd3");
    // tavocfg and AllLib.tgz exist only on the standard board, so while the junior table is active
    // they are unknown and return null.
    EXPECT_EQ(SzUPDTGetDeviceByName("tavocfg"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName("AllLib.tgz"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    // The prefix and the message are matched separately, so whatever the log puts between them is
    // not fixed by the test.
    EXPECT_TRUE(syslog_has(LOG_ERR, "SzUPDTGetDeviceByName("));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): unknown partition name [tavocfg]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): unknown partition name [AllLib.tgz]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): parameter error"));
    UPDTInitBoardTables(0);
    // After the switch to the standard table, vendor resolves to mtd4 instead of mtd3, and the
    // lookup still ignores case.
    EXPECT_STREQ(SzUPDTGetDeviceByName("VENDOR"), "/dev/mtd4");

    // Fixed names match regardless of case. A prefix such as "FIS" or an empty name is not a
    // match.
    for (const char *name : {"tavocfg", "VENDOR", "RedBoot config", "FIS Directory"})
        EXPECT_EQ(UPDTIsFixedPartition(name), 1) << name;
    for (const char *name : {"RedBoot", "zImage", "rd.gz", "AllLib.tgz", "FIS", ""})
        EXPECT_EQ(UPDTIsFixedPartition(name), 0) << name;
}

// GetIdxByName returns the first entry whose name matches without regard to case, so "rd.gz" finds
// index 1 before "RD.GZ" at index 2. A count of zero logs the name as unknown, and a null name or
// null array logs a parameter error.
TEST(PartMapTest, IndexIsTheFirstMatch)
{
    FISDIRENTRY entries[3];
    memset(entries, 0, sizeof entries);
    strcpy(entries[0].name, "zImage");
    strcpy(entries[1].name, "rd.gz");
    strcpy(entries[2].name, "RD.GZ");
    clear_syslog();
    EXPECT_EQ(GetIdxByName("rd.gz", entries, 3), 1);
    EXPECT_EQ(GetIdxByName("ZIMAGE", entries, 3), 0);
    EXPECT_EQ(GetIdxByName("zImage", entries, 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, entries, 3), -1);
    EXPECT_EQ(GetIdxByName("zImage", nullptr, 3), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "GetIdxByName("));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): unknown partition name [zImage]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): parameter error"));
}

class LockAllTest : public FlashTest {};

TEST_F(LockAllTest, SkipsConfigAndDirectoryAndStopsAtTheFirstFailure)
{
    make_appliance(false);
    // The helper turns a node's base address into its erase-block index in the snapshot's lock
    // string, where '1' means locked.
    auto node_locked = [&](int n) {
        const auto snap = flash.snapshot();
        return snap.locks[(snap.extents[n].base - tavo::sim::nor::kFlashBase) / tavo::sim::nor::kEraseSize] == '1';
    };
    ASSERT_EQ(flash.set_locked(6, true), 0);
    ASSERT_EQ(flash.set_locked(7, true), 0);
    // With argument 0 every node from 0 to 5 is unlocked, which accounts for six Unlock requests.
    // RedBoot Config and FIS Directory (nodes 6 and 7) are skipped and stay locked.
    EXPECT_EQ(UPDTLockAll(0), 0);
    for (int n = 0; n < 6; ++n)
        EXPECT_FALSE(node_locked(n)) << n;
    EXPECT_TRUE(node_locked(6));
    EXPECT_TRUE(node_locked(7));
    EXPECT_EQ(flash.counts().of(tavo::sim::nor::Op::Unlock), 6u);

    // The fault rule fails the first lock request on mtd1. UPDTLockAll(1) then locks mtd0, stops
    // at mtd1 with -1 and never reaches mtd2.
    ASSERT_EQ(flash.set_faults("fail lock mtd1 1\n"), 0);
    EXPECT_EQ(UPDTLockAll(1), -1);
    EXPECT_TRUE(node_locked(0));
    EXPECT_FALSE(node_locked(1));
    EXPECT_FALSE(node_locked(2));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTLockAll: TAVOMTDLockPartition(" + dev(1) + ") fail"));
}

}  // namespace
