// The disk-on-chip path on the simulated device: table, plan, write phase with its
// re-partition and read-back, roll-back, and the whole path under a fault at every request.
#include "updater/flash/doc_update.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/common/doc_flash.hpp"
#include "sim/common/doc_layout.hpp"
#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/progress_tap.hpp"
#include "updater/flash/part_map.h"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"
#include "updater/updater.h"

using namespace tavo::test;
namespace doc = tavo::sim::doc;

namespace {

constexpr uint32_t U = doc::kUnitSize;

// Sixteen units: rd.gz and AllLib.tgz have spare units, zImage none.
doc::Layout small_layout()
{
    return {{{2, 0x6000}, {3, 0x9000}, {3, 0x3000}, {4, 0x2000}, {1, 0x4000}, {1, 0x800}, {1, 0x400}, {1, 0x200}}};
}

class DocTest : public ::testing::Test {
public:
    void make_device(const doc::Layout &layout = small_layout(), bool junior = false)
    {
        ASSERT_EQ(doc::lay_down(tavo::sys_root(), layout, 1), 0);
        UPDTInitBoardTables(junior);
        gblGroupUpdate = 0;
        snprintf(gszVolume, sizeof gszVolume, "%s", "/volume1");
        const std::string dir = rooted("/volume1/upd@te");
        remove_tree(dir);
        write_file(dir + "/VERSION", "buildnumber=\"1000\"\n");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_NE(getcwd(gszUpdateDir, sizeof gszUpdateDir), nullptr);
        clear_syslog();
    }

    std::string add_image(const std::string &file, size_t bytes)
    {
        std::string data = tavo::sim::nor::image_bytes(file, bytes, 2);
        write_file(std::string(gszUpdateDir) + "/" + file, data);
        return data;
    }

    // The table as the path reads it, and the plan made from it.
    std::vector<FISDIRENTRY> plan_entries()
    {
        std::vector<FISDIRENTRY> entries(doc::kPartitions);
        EXPECT_EQ(UPDTMSysGetPartitionInfo(entries.data()), doc::kPartitions);
        return entries;
    }
    std::vector<FISDIRENTRY> plan()
    {
        std::vector<FISDIRENTRY> entries = plan_entries();
        EXPECT_EQ(UPDTMSysInitPatchInfo(entries.data(), doc::kPartitions), 0);
        return entries;
    }

    std::string part_bytes(const doc::Snapshot &s, int k) const
    {
        return s.bytes.substr(doc::partition_offset(s.table, k), s.table[k].size);
    }

    doc::DiskOnChip chip{tavo::sys_root()};
};

TEST_F(DocTest, TableBecomesEightEntriesNamedByPosition)
{
    make_device();
    std::vector<FISDIRENTRY> e(doc::kPartitions);
    ASSERT_EQ(UPDTMSysGetPartitionInfo(e.data()), 8);
    EXPECT_STREQ(e[3].name, "AllLib.tgz");
    EXPECT_EQ(e[3].flash_base, 8 * U);
    EXPECT_EQ(e[3].size, 4 * U);
    EXPECT_EQ(e[3].data_length, 0x2000u);
    EXPECT_STREQ(e[7].name, "FIS Directory");
    EXPECT_EQ(e[7].flash_base, 15 * U);
}

// A table the path cannot use ends it before anything is written, with a line that says why.
TEST_F(DocTest, UnusableTablesAreRefused)
{
    struct Case {
        const char *what;
        void (*prepare)(DocTest &);
        const char *log;
    };
    const Case cases[] = {
        {"unreadable", [](DocTest &t) { ASSERT_EQ(t.chip.set_faults("fail table mtd0 1"), 0); },
         "): fail to get partition information, errno = 5"},
        {"not whole units", [](DocTest &t) {
             doc::Table bad = t.chip.snapshot().table;
             bad[2].size += 512;
             ASSERT_EQ(t.chip.set_raw_table(bad), 0);
         }, "): partition 2 [rd.gz]: size 0x0000C200 is not a whole number of units"},
        {"past the device", [](DocTest &t) {
             doc::Table bad = t.chip.snapshot().table;
             bad[3].size = 960 * U;
             ASSERT_EQ(t.chip.set_raw_table(bad), 0);
         }, "): the partitions take 0xF30000 bytes, the device has 0xF1C000"},
        {"data longer than its partition", [](DocTest &t) {
             doc::Table bad = t.chip.snapshot().table;
             bad[5].data_length = U + 1;
             ASSERT_EQ(t.chip.set_raw_table(bad), 0);
         }, "): partition 5 [tavocfg]: data length 0x00004001 exceeds its size 0x00004000"},
        {"junior board", [](DocTest &t) { t.make_device(small_layout(), true); },
         "): the board's table names 6 partitions, the disk-on-chip device has 8"},
    };
    for (const Case &c : cases) {
        make_device();
        c.prepare(*this);
        const doc::Snapshot before = chip.snapshot();
        add_image("zImage", 100);
        char phase = 'A';
        EXPECT_EQ(UPDTMSysUpdate(&phase), UPDT_ERR_PARTITION_INFO) << c.what;
        EXPECT_EQ(phase, 'P');
        EXPECT_TRUE(syslog_has(LOG_ERR, c.log)) << c.what;
        EXPECT_FALSE(syslog_has(LOG_ERR, "number of partitions")) << c.what;
        EXPECT_EQ(chip.counts().of(doc::Op::Write) + chip.counts().of(doc::Op::Format), 0u) << c.what;
        EXPECT_TRUE(chip.snapshot() == before) << c.what;
    }
}

TEST_F(DocTest, PlanPairsRecordsByPositionAndCountsEveryUnit)
{
    make_device();
    add_image("rd.bin", 2 * U + 1);
    std::vector<FISDIRENTRY> e = plan();
    EXPECT_EQ(gEraseBlockSize, U);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "PATCHINFO: partition[rd.gz] file[rd.bin] start = [0x00014000] size[0x0000C000] "
                                    "datalen=[0x00008001] nblock[3] balance[0] fneedupdate[1]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "PATCHINFO: partition[AllLib.tgz] file[AllLib.tgz] start = [0x00020000] "
                                    "size[0x00010000] datalen=[0x00002000] nblock[1] balance[3] fneedupdate[0]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): file [AllLib.tgz] not included in the patch package "));

    // 967 units in all are accepted, one more is refused. Every other partition is full, so
    // AllLib.tgz's image alone decides.
    const doc::Layout full = {{{2, 2 * U}, {3, 3 * U}, {3, 3 * U}, {951, 0x2000}, {2, 2 * U}, {2, 2 * U},
                               {2, 2 * U}, {2, 2 * U}}};
    for (const auto &[bytes, rc] : {std::pair{951 * size_t{U}, 0}, std::pair{951 * size_t{U} + 1, -1}}) {
        make_device(full);
        add_image("AllLib.tgz", bytes);
        e = plan_entries();
        EXPECT_EQ(UPDTMSysInitPatchInfo(e.data(), 8), rc) << bytes;
    }
    EXPECT_TRUE(syslog_has(LOG_ERR, "): the binary size exceeds flash size limit(total = 968 blocks)"));
}

TEST_F(DocTest, PlanRefusesImagesThatCouldNeverBeWritten)
{
    const struct {
        const char *file;
        size_t bytes;
        const char *log;
    } cases[] = {
        {"zImage", 0, "): partition [zImage]: image file [zImage] is empty"},
        {"vendor", U + 1,
         "): partition [vendor]: 0x00004001 bytes of data do not fit its 0x00004000 bytes (a fixed partition)"},
        // Six more units than zImage has; rd.gz and AllLib.tgz can spare five.
        {"zImage", 9 * U, "): partition [zImage]: no movable partition has an erase block to spare for its data"},
    };
    for (const auto &c : cases) {
        make_device();
        std::vector<FISDIRENTRY> e = plan_entries();
        add_image(c.file, c.bytes);
        EXPECT_EQ(UPDTMSysInitPatchInfo(e.data(), 8), -1) << c.file;
        EXPECT_TRUE(syslog_has(LOG_ERR, c.log)) << c.file;
    }
    EXPECT_EQ(UPDTMSysInitPatchInfo(nullptr, 8), -1);
}

TEST_F(DocTest, ImagesThatFitAreWrittenEachToItsOwnNode)
{
    make_device();
    // Longer than the old data, which a shorter image would leave behind it.
    const std::string zimage = add_image("zImage", 2 * U + 0x1100);
    const std::string cfg = add_image("tavocfg", 300);
    std::vector<FISDIRENTRY> e = plan();
    const doc::Snapshot before = chip.snapshot();
    int flag = 0;
    ProgressTap tap;
    ASSERT_EQ(UPDTMSysDoPatch(e.data(), 8, &flag), 0);
    EXPECT_EQ(tap.values(), (std::vector<int>{70, 90}));
    EXPECT_EQ(flag, 0);
    const doc::Snapshot after = chip.snapshot();
    EXPECT_EQ(part_bytes(after, 1).substr(0, zimage.size()), zimage);
    EXPECT_EQ(part_bytes(after, 5).substr(0, cfg.size()), cfg);
    for (int k : {0, 2, 3, 4, 6, 7})
        EXPECT_EQ(part_bytes(after, k), part_bytes(before, k)) << k;
    EXPECT_EQ(after.table[1].size, before.table[1].size);
    EXPECT_EQ(after.table[1].data_length, zimage.size());
    EXPECT_EQ(chip.counts().of(doc::Op::Format), 0u);
    EXPECT_TRUE(syslog_has(LOG_ERR, "szCmd=[/bin/dd if=\"" + std::string(gszUpdateDir) + "/zImage\" of=\"" +
                                        rooted("/dev/mtd1") + "\" bs=16384]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTMSysDoPatch: skip updating [RedBoot]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTMSysDoPatch: Finish updating [tavocfg]"));
}

// zImage needs one unit more than it has; AllLib.tgz gives it and shrinks below the size of
// its backup, which holds one unit of data.
TEST_F(DocTest, RepartitionKeepsTheDataOfEveryPartitionWithoutAnImage)
{
    make_device();
    const std::string zimage = add_image("zImage", 3 * U + 1);
    std::vector<FISDIRENTRY> e = plan();
    ASSERT_EQ(UPDTBackupOldPartition(e.data(), 8), 0);
    const doc::Snapshot before = chip.snapshot();
    int flag = 0;
    ProgressTap tap;
    ASSERT_EQ(UPDTMSysDoPatch(e.data(), 8, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(tap.values(), (std::vector<int>{65, 70, 75, 80, 85, 90, 95, 100}));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): NEED RE-PARTITION!!"));

    const doc::Snapshot after = chip.snapshot();
    const uint32_t units[] = {2, 4, 3, 3, 1, 1, 1, 1};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(after.table[k].size, units[k] * U) << k;
        if (k == 1)
            continue;
        // The old data, then erased units: the old partition cut or extended to the new size.
        std::string want = part_bytes(before, k);
        want.resize(after.table[k].size, '\xFF');
        EXPECT_TRUE(part_bytes(after, k) == want) << doc::kPartitionNames[k];
        EXPECT_EQ(after.table[k].data_length, before.table[k].data_length) << k;
    }
    EXPECT_EQ(part_bytes(after, 1).substr(0, zimage.size() + 1), zimage + "\xFF");
    EXPECT_TRUE(syslog_has(LOG_ERR, "szCmd=[/bin/dd if=\"" + std::string(gszUpdateDir) +
                                        "/b@ckup/mtd_AllLib.tgz\" of=\"" + rooted("/dev/mtd3") + "\" bs=16384 count=1]"));
}

TEST_F(DocTest, GroupRepartitionNeedsEveryImageBeforeTheFormat)
{
    make_device();
    gblGroupUpdate = 1;
    add_image("zImage", 3 * U + 1);
    std::vector<FISDIRENTRY> e = plan();
    int flag = 0;
    EXPECT_EQ(UPDTMSysDoPatch(e.data(), 8, &flag), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): failed to update. [RedBoot.msys] does not exist"));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(chip.counts().of(doc::Op::Format), 0u);
    gblGroupUpdate = 0;
}

TEST_F(DocTest, FormatStopsAtTheFirstFailedRequest)
{
    make_device();
    const uint32_t units[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(chip.set_faults("fail format mtd0 1"), 0);
    EXPECT_EQ(UPDTMSysFormat(units, 8), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTMSysFormat("));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): failed to format, errno = 5"));
    EXPECT_EQ(chip.counts().of(doc::Op::Partition), 0u);
    EXPECT_EQ(UPDTMSysFormat(units, 7), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
    ASSERT_EQ(chip.set_faults("fail partition mtd0 1"), 0);
    EXPECT_EQ(UPDTMSysFormat(units, 8), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): failed to partition, errno = 5"));
}

// The format succeeds and the partition request fails: the device has no partitions left,
// and the roll-back must put the old table back before it writes a backup.
TEST_F(DocTest, FailedPartitionRequestIsRolledBackToTheOldTable)
{
    make_device();
    add_image("zImage", 3 * U + 1);
    std::vector<FISDIRENTRY> e = plan();
    ASSERT_EQ(UPDTBackupOldPartition(e.data(), 8), 0);
    const doc::Snapshot before = chip.snapshot();
    ASSERT_EQ(chip.set_faults("fail partition mtd0 1"), 0);
    int flag = 0;
    EXPECT_EQ(UPDTMSysDoPatch(e.data(), 8, &flag), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(chip.snapshot().table, doc::Table{});
    ProgressTap tap;
    ASSERT_EQ(UPDTMSysRollBack(e.data(), 8, flag), 0);
    EXPECT_TRUE(chip.snapshot() == before);
    EXPECT_EQ(tap.values(), (std::vector<int>{65, 70, 75, 80, 85, 90, 95, 100}));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): command=[/bin/dd if=\"" + std::string(gszUpdateDir) +
                                        "/b@ckup/mtd_RedBoot Config\" of=\"" + rooted("/dev/mtd6") + "\" bs=16384]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTMSysRollBack: Finish updating [FIS Directory]"));
}

TEST_F(DocTest, ReadBackCatchesADifference)
{
    make_device();
    add_image("zImage", 2 * U);
    std::vector<FISDIRENTRY> e = plan();
    // The second read of mtd1 is the read-back's second unit.
    ASSERT_EQ(chip.set_faults("flip mtd1 2 7"), 0);
    int flag = 0;
    EXPECT_EQ(UPDTMSysDoPatch(e.data(), 8, &flag), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTMSysDoPatch) compare file [" + std::string(gszUpdateDir) + "/zImage] vs [" +
                                        rooted("/dev/mtd1") + "] error at offset 0x4000"));
    EXPECT_FALSE(syslog_has(LOG_ERR, "Finish updating [zImage]"));
}

// A missing backup is reported and written nowhere; every other partition is restored.
TEST_F(DocTest, RollBackRestoresWhatItCanAndReportsTheRest)
{
    make_device();
    add_image("zImage", 100);
    add_image("rd.bin", 200);
    std::vector<FISDIRENTRY> e = plan();
    ASSERT_EQ(UPDTBackupOldPartition(e.data(), 8), 0);
    const doc::Snapshot before = chip.snapshot();
    int flag = 0;
    ASSERT_EQ(UPDTMSysDoPatch(e.data(), 8, &flag), 0);
    ASSERT_EQ(unlink((std::string(gszUpdateDir) + "/b@ckup/mtd_zImage").c_str()), 0);
    EXPECT_EQ(UPDTMSysRollBack(e.data(), 8, flag), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTMSysRollBack: backup [" + std::string(gszUpdateDir) +
                                        "/b@ckup/mtd_zImage] is missing, unreadable or not 0x0000C000 bytes"));
    const doc::Snapshot after = chip.snapshot();
    EXPECT_NE(part_bytes(after, 1), part_bytes(before, 1));
    EXPECT_EQ(part_bytes(after, 2), part_bytes(before, 2));
    EXPECT_EQ(UPDTMSysRollBack(nullptr, 8, 0), -1);
}

// The backup cannot be read: the run ends before anything is written, without the final steps.
TEST_F(DocTest, FailedBackupEndsBeforeAnyWrite)
{
    make_device();
    add_image("zImage", 3 * U + 1);
    add_image("hda1.tgz", 10);
    const doc::Snapshot before = chip.snapshot();
    ASSERT_EQ(chip.set_faults("fail read mtd3 2"), 0);
    char phase = 'A';
    EXPECT_EQ(UPDTMSysUpdate(&phase), UPDT_ERR_BACKUP);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): fail to backup old patch info "));
    EXPECT_TRUE(chip.snapshot() == before);
    EXPECT_EQ(chip.counts().of(doc::Op::Write) + chip.counts().of(doc::Op::Format), 0u);
    EXPECT_TRUE(file_exists(std::string(gszUpdateDir) + "/hda1.tgz"));
}

// One fault at every request of the write phase, one run each, with a re-partition. A
// normal update ends fully updated or, after the roll-back, with the old table and data.
// A group update (the whole path) that re-partitions backs the device up too: a fault
// in that backup ends it before anything changes, a later one is restored from it, and
// its final steps still run. Every request but the reads fails once; each read returns
// a flipped bit, and the first one also fails once.
TEST_F(DocTest, EveryFaultEndsUpdatedOrRestored)
{
    for (bool group : {false, true}) {
        make_device();
        gblGroupUpdate = group;
        add_image("zImage", 3 * U + 1);
        if (group)
            for (const char *f : {"RedBoot.msys", "rd.bin", "AllLib.tgz", "vendor", "tavocfg", "RedBoot Config",
                                  "FIS Directory"})
                add_image(f, 100);
        const std::vector<FISDIRENTRY> old = plan();
        if (!group) {
            ASSERT_EQ(UPDTBackupOldPartition(old.data(), 8), 0);
        }
        const doc::Snapshot before = chip.snapshot();
        // A run on a freshly laid device, with a fresh plan; the backup stays.
        const auto run = [&]() -> int {
            UPDTInitBoardTables(0);
            if (group) {
                add_image("hda1.tgz", 10);
                char phase = 'A';
                return UPDTMSysUpdate(&phase);
            }
            EXPECT_EQ(UPDTMSysInitPatchInfo(old.data(), 8), 0);
            int flag = 0;
            const int rc = UPDTMSysDoPatch(old.data(), 8, &flag);
            if (rc != 0) {
                EXPECT_EQ(UPDTMSysRollBack(old.data(), 8, flag), 0);
            }
            return rc;
        };
        ASSERT_EQ(doc::lay_down(tavo::sys_root(), small_layout(), 1), 0);
        ASSERT_EQ(run(), 0);
        const doc::Snapshot updated = chip.snapshot();
        const tavo::sim::Counts clean = chip.counts();
        ASSERT_NE(updated, before);

        int runs = 0, failed = 0;
        for (int op = 0; op < doc::kOpCount; ++op) {
            const std::string kind = doc::op_name(static_cast<doc::Op>(op));
            const bool reads = op == static_cast<int>(doc::Op::Read);
            for (uint32_t n = 1; n <= clean.of(op); ++n) {
                std::vector<std::string> rules;
                if (!reads || n == 1)
                    rules.push_back("fail " + kind + " * " + std::to_string(n));
                if (reads)
                    rules.push_back("flip * " + std::to_string(n));
                for (const std::string &rule : rules) {
                    const std::string what = (group ? "group, " : "") + rule;
                    ASSERT_EQ(doc::lay_down(tavo::sys_root(), small_layout(), 1), 0);
                    ASSERT_EQ(chip.set_faults(rule), 0);
                    ++runs;
                    const int rc = run();
                    if (rc == 0) {
                        EXPECT_TRUE(chip.snapshot() == updated) << what;
                        continue;
                    }
                    ++failed;
                    EXPECT_TRUE(chip.snapshot() == before) << what;
                    if (group) {
                        // The table's fault and the backup's end the path before its final steps.
                        const bool early = rc == UPDT_ERR_PARTITION_INFO || rc == UPDT_ERR_BACKUP;
                        EXPECT_TRUE(early || rc == UPDT_ERR_PATCH_WRITE) << what << ": " << rc;
                        EXPECT_EQ(rc == UPDT_ERR_PARTITION_INFO, op == static_cast<int>(doc::Op::Table)) << what;
                        EXPECT_EQ(file_exists(std::string(gszUpdateDir) + "/hda1.tgz"), early) << what;
                    }
                }
            }
        }
        EXPECT_EQ(static_cast<uint64_t>(runs), clean.total + 1) << group;
        // Nothing is retried on this path: every fault fails the run, but a flip of the
        // read that ends each of the eight partitions in the group's backup, which returns
        // no data.
        EXPECT_EQ(failed, runs - (group ? doc::kPartitions : 0)) << group;
    }
}

}  // namespace
