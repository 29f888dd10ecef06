/*
 * These tests check the write phase against the simulated flash. UPDTBackupOldPartition copies
 * each partition into gszUpdateDir/b@ckup. UPDTDoPatch erases, writes and verifies each planned
 * partition with up to three tries per partition, then rewrites the directory. UPDTRollBack
 * restores from the backups. Each test plans first, because the write functions work from
 * gPatchInfo. Injected fault rules drive the retries and roll-backs, and the results are judged by
 * flash snapshots, directory entries, LOG_ERR lines and the progress values captured by
 * ProgressTap.
 */
#include "updater/flash/patch_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "tests/support/progress_tap.hpp"
#include "tests/unit/updater/flash/flash_fixture.hpp"
#include "updater/flash/patch_plan.h"
#include "sdk/core/tlib_err.h"
#include "updater/report.h"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

// A standard board with small partitions, so that an update takes few requests.
std::vector<nor::PartitionEntry> small_layout()
{
    // zImage is 2 blocks with 0x1000 bytes and rd.gz is 3 blocks with 0x800 bytes, so a zImage
    // slightly over 2 blocks makes rd.gz give up a block and move.
    return {{"RedBoot", 0xFFF00000, 0x10000, 0x400},   {"zImage", 0xFFE00000, 0x20000, 0x1000},
            {"rd.gz", 0xFFE20000, 0x30000, 0x800},     {"AllLib.tgz", 0xFFE50000, 0x10000, 0x100},
            {"vendor", 0xFFFC0000, 0x10000, 0x10000},  {"tavocfg", 0xFFFD0000, 0x10000, 0x200},
            {"RedBoot Config", 0xFFFE0000, 0x10000, 0x100}, {"FIS Directory", 0xFFFF0000, 0x10000, 0x800}};
}

class WriteTest : public FlashTest {
protected:
    // Plans the update of the images in the package from the directory on the flash.
    void plan()
    {
        // dir is kept because the backup, patch and roll-back calls take the same entries that
        // were planned from.
        dir = read_directory();
        ASSERT_EQ(UPDTInitPatchInfo(dir.data(), static_cast<int>(dir.size())), 0);
    }
    int count() const { return static_cast<int>(dir.size()); }
    // Bytes and extents only: the write phase leaves the partitions it wrote unlocked.
    static bool same_flash(const nor::Snapshot &a, const nor::Snapshot &b)
    {
        return a.bytes == b.bytes && a.extents == b.extents;
    }
    // Snapshot bytes start at kFlashBase, so the address is converted to an offset first.
    std::string flash_at(uint32_t base, size_t len) { return flash.snapshot().bytes.substr(base - nor::kFlashBase, len); }

    std::vector<FISDIRENTRY> dir;
};

TEST_F(WriteTest, ProgressRisesWithEveryChunkWrittenAndRead)
{
    make_appliance(false);
    const std::string zimage = add_image("zImage", 100);
    const std::string rd = add_image("rd.bin", 300);
    plan();
    ProgressTap tap;
    ASSERT_EQ(UPDTDoPatch(dir.data(), count()), 0);
    // 70 again at the start of the second partition: the file already holds it.
    EXPECT_EQ(tap.values(), (std::vector<int>{60, 65, 70, 85, 100}));
    // Reading one byte past each image checks that the rest of the erased partition is still 0xFF.
    EXPECT_EQ(flash_at(0xFFE00000, 101), zimage + "\xFF");
    EXPECT_EQ(flash_at(0xFFEA0000, 301), rd + "\xFF");
    const auto after = read_directory();
    EXPECT_EQ(after[1].data_length, 100u);
    EXPECT_EQ(after[2].data_length, 300u);
    // Only the written partitions get a new data length in the directory; AllLib.tgz keeps its old
    // one.
    EXPECT_EQ(after[3].data_length, layout[3].data_length);
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTDoPatch: skip updating [RedBoot]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTDoPatch: Finish updating [rd.gz]"));
}

TEST_F(WriteTest, CompareReportsTheChunkOfTheFirstDifference)
{
    make_appliance(false);
    const std::string image = add_image("zImage", 3 * 8192);
    plan();
    ASSERT_EQ(flash.set_locked(1, false), 0);
    ASSERT_EQ(TAVOMTDErasePartition(dev(1).c_str()), 0);
    const std::string src = std::string(gszUpdateDir) + "/zImage";
    // The total counts the image twice, once for the copy and once for the compare, as UPDTDoPatch
    // would.
    gllPatchBytesTotal = 2 * 3 * 8192;
    gllPatchBytesDone = 0;
    // The copy uses 16384-byte chunks and the compare uses 8192-byte chunks, so the compare reads
    // three chunks.
    ASSERT_EQ(UPDTCopyFile(src.c_str(), dev(1).c_str(), image.size(), 16384), 0);
    ASSERT_EQ(UPDTVerifyFile(src.c_str(), dev(1).c_str(), image.size(), 8192), 0);
    // The third read of the device returns byte 5 of its chunk changed.
    ASSERT_EQ(flash.set_faults("flip mtd1 3 5\n"), 0);
    clear_syslog();
    EXPECT_EQ(UPDTVerifyFile(src.c_str(), dev(1).c_str(), image.size(), 8192), -1);
    ASSERT_EQ(log_texts().size(), 1u);
    // The flip lands in the third 8192-byte chunk, so the reported offset is the chunk start 2 *
    // 8192 = 0x4000, not the byte at 0x4005.
    EXPECT_TRUE(std::regex_match(log_texts()[0], std::regex("flash_copy\\.cpp:[0-9]+\\(UPDTVerifyFile\\) compare file \\[" +
                                                            src + "\\] vs \\[" + dev(1) + "\\] error at offset 0x4000")))
        << log_texts()[0];
}

TEST_F(WriteTest, CopyAndCompareRefuseBadArgumentsAndLengthChanges)
{
    make_appliance(false);
    add_image("zImage", 1000);
    ASSERT_EQ(flash.set_locked(1, false), 0);
    ASSERT_EQ(TAVOMTDErasePartition(dev(1).c_str()), 0);
    const std::string src = std::string(gszUpdateDir) + "/zImage";
    // A zero length, a zero chunk size or a null source returns -1 before any logging.
    EXPECT_EQ(UPDTCopyFile(src.c_str(), dev(1).c_str(), 0, 16384), -1);
    EXPECT_EQ(UPDTCopyFile(src.c_str(), dev(1).c_str(), 1000, 0), -1);
    EXPECT_EQ(UPDTVerifyFile(nullptr, dev(1).c_str(), 1000, 8192), -1);
    EXPECT_TRUE(log_texts().empty());

    EXPECT_EQ(UPDTCopyFile((src + "x").c_str(), dev(1).c_str(), 1000, 16384), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTCopyFile) open [" + src + "x] error: (2) No such file or directory."));
    // A device node is never created.
    EXPECT_EQ(UPDTCopyFile(src.c_str(), rooted("/dev/mtdx").c_str(), 1000, 16384), -1);
    EXPECT_FALSE(file_exists(rooted("/dev/mtdx")));

    // The image is not the length the plan counted on: logged, and the attempt fails.
    clear_syslog();
    // A length longer than the file and one shorter than the file both fail.
    EXPECT_EQ(UPDTCopyFile(src.c_str(), dev(1).c_str(), 1200, 16384), -1);
    EXPECT_EQ(UPDTVerifyFile(src.c_str(), dev(1).c_str(), 900, 8192), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTCopyFile) read file [" + src + "] only 1000 bytes, 1200 bytes needed: (0) Success."));
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTVerifyFile) read file [" + src + "] only 1000 bytes, 900 bytes needed"));
}

TEST_F(WriteTest, OneFailureIsRetriedAndTheUpdateSucceeds)
{
    // Each rule hits zImage (mtd1) on its first try only: a failed unlock, erase or read, a failed
    // second write, or a corrupted first read during verification. The second try must succeed.
    for (const char *fault : {"fail unlock mtd1 1", "fail erase mtd1 1", "fail write mtd1 2", "flip mtd1 1 0",
                              "fail read mtd1 1"}) {
        make_appliance(false);
        const std::string image = add_image("zImage", 20000);
        plan();
        ASSERT_EQ(flash.set_faults(fault), 0);
        EXPECT_EQ(UPDTDoPatch(dir.data(), count()), 0) << fault;
        EXPECT_EQ(flash_at(0xFFE00000, image.size() + 1), image + "\xFF") << fault;
        EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTDoPatch) Try to Erase MTD Partition(" + dev(1) + "), [1/3]...")) << fault;
        EXPECT_FALSE(syslog_has(LOG_ERR, "[2/3]")) << fault;
    }
}

TEST_F(WriteTest, ThreeFailuresEndInARollBackToTheOldFlash)
{
    make_appliance(false);
    add_image("zImage", 20000);
    add_image("rd.bin", 5000);
    plan();
    ASSERT_EQ(UPDTBackupOldPartition(dir.data(), count()), 0);
    const nor::Snapshot before = flash.snapshot();
    // Three erase failures on rd.gz use up its tries after zImage has already been written.
    ASSERT_EQ(flash.set_faults("fail erase mtd2 1\nfail erase mtd2 2\nfail erase mtd2 3\n"), 0);
    clear_syslog();
    EXPECT_EQ(UPDTDoPatch(dir.data(), count()), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTDoPatch) Try to Erase MTD Partition(" + dev(2) + "), [2/3]..."));
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTDoPatch) Try to Update [" + dev(2) + "] 3 counts failed ..."));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTDoPatch: TAVOMTDErasePartition() fail"));
    EXPECT_FALSE(same_flash(flash.snapshot(), before));  // zImage was written

    ASSERT_EQ(UPDTRollBack(dir.data(), count()), 0);
    EXPECT_TRUE(same_flash(flash.snapshot(), before));
    // RedBoot is skipped by the roll-back, and rd.gz is written back from its backup file with dd.
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTRollBack: skip recoverying [RedBoot]"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTRollBack) TAVOMTDErasePartition(" + dev(1) + ")..."));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTRollBack(" ));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): command=[/bin/dd if=\"" + std::string(gszUpdateDir) +
                                        "/b@ckup/mtd_rd.gz\" of=\"" + dev(2) + "\" bs=131072]"));
}

TEST_F(WriteTest, BackupCopiesEveryWholePartition)
{
    make_appliance(true);
    plan();
    ProgressTap tap;
    ASSERT_EQ(UPDTBackupOldPartition(dir.data(), count()), 0);
    // The junior board has six partitions, and there is one progress step for each partition
    // backed up.
    EXPECT_EQ(tap.values(), (std::vector<int>{30, 35, 40, 45, 50, 55}));
    const nor::Snapshot snap = flash.snapshot();
    for (size_t i = 0; i < layout.size(); ++i) {
        const std::string copy = read_file(std::string(gszUpdateDir) + "/b@ckup/mtd_" + layout[i].name);
        EXPECT_EQ(copy, snap.bytes.substr(layout[i].base - nor::kFlashBase, layout[i].size)) << layout[i].name;
    }
    EXPECT_TRUE(syslog_has(LOG_ERR, "szCmd=[/bin/rm -rf " + std::string(gszUpdateDir) + "/b@ckup; /bin/mkdir -p " +
                                        std::string(gszUpdateDir) + "/b@ckup]"));
    // RedBoot Config is mtd4 on the junior board.
    EXPECT_TRUE(syslog_has(LOG_ERR, "): command=[/bin/dd if=\"" + dev(4) + "\" of=\"" + std::string(gszUpdateDir) +
                                        "/b@ckup/mtd_RedBoot Config\" bs=16384]"));
}

TEST_F(WriteTest, ShellCommandsAreNeverCutOrSplit)
{
    make_appliance(true);
    plan();
    const std::string good = gszUpdateDir;
    // A path with a space and a path too long for the command buffer both make the backup fail
    // before any command is built or logged.
    for (const std::string &bad : {good + "/my dir", good + "/" + std::string(200, 'd')}) {
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", bad.c_str());
        clear_syslog();
        EXPECT_EQ(UPDTBackupOldPartition(dir.data(), count()), -1);
        EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTBackupOldPartition: ")) << bad;
        EXPECT_FALSE(syslog_has(LOG_ERR, "szCmd=")) << bad;
    }
}

TEST_F(WriteTest, MovedPartitionWithoutItsImageKeepsItsData)
{
    // zImage grows by a block that rd.gz gives up: rd.gz moves, and the package has no
    // image for it.
    make_appliance(false, small_layout());
    // 0x20100 bytes needs 3 blocks, one more than zImage has. rd.gz, using 0x800 of its 3 blocks,
    // gives one and moves up to 0xFFE30000 with 2 blocks. The package has no rd.bin, so rd.gz's
    // data has to come from its backup.
    const std::string zimage = add_image("zImage", 0x20100);
    plan();
    ASSERT_EQ(UPDTBackupOldPartition(dir.data(), count()), 0);
    const nor::Snapshot before = flash.snapshot();
    const std::string rd_data = flash_at(0xFFE20000, 0x800);
    ASSERT_EQ(UPDTDoPatch(dir.data(), count()), 0);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): NEED RESIZE THE PARTITION"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTDoPatch: no image of [rd.gz] in the package, its old data is written back "
                                    "from the backup"));
    EXPECT_EQ(flash_at(0xFFE00000, zimage.size()), zimage);
    // rd.gz holds its old data at its new extent, erased behind it.
    EXPECT_EQ(flash.snapshot().extents[2], (nor::Extent{0xFFE30000, 0x20000}));
    EXPECT_EQ(node_bytes(2), rd_data + std::string(0x20000 - 0x800, '\xFF'));
    const auto after = read_directory();
    EXPECT_EQ(after[2].flash_base, 0xFFE30000u);
    EXPECT_EQ(after[2].size, 0x20000u);
    EXPECT_EQ(after[2].data_length, 0x800u);

    ASSERT_EQ(UPDTRollBack(dir.data(), count()), 0);
    EXPECT_TRUE(same_flash(flash.snapshot(), before));
    const auto restored = read_directory();
    ASSERT_EQ(restored.size(), dir.size());
    // The directory entries read back after the roll-back are byte for byte the ones planned from.
    EXPECT_EQ(memcmp(restored.data(), dir.data(), dir.size() * sizeof(FISDIRENTRY)), 0);
}

TEST_F(WriteTest, OldDataComesFromTheHeadOfTheBackupCopy)
{
    make_appliance(false, small_layout());
    plan();
    ASSERT_EQ(UPDTBackupOldPartition(dir.data(), count()), 0);
    ASSERT_EQ(flash.set_locked(1, false), 0);
    ASSERT_EQ(TAVOMTDErasePartition(dev(1).c_str()), 0);
    const std::string old = read_file(std::string(gszUpdateDir) + "/b@ckup/mtd_rd.gz");
    // The total covers both the copy and the verify of 0x800 bytes, and both add to the done
    // count.
    gllPatchBytesTotal = 2 * 0x800;
    gllPatchBytesDone = 0;
    EXPECT_EQ(UPDTCopyFromBackup("rd.gz", dev(1).c_str(), 0x800), 0);
    EXPECT_EQ(UPDTVerifyFromBackup("rd.gz", dev(1).c_str(), 0x800), 0);
    EXPECT_EQ(gllPatchBytesDone, 2 * 0x800);
    // Only the first 0x800 bytes of the 3-block backup are written, and the rest of mtd1 stays
    // erased.
    EXPECT_EQ(node_bytes(1), old.substr(0, 0x800) + std::string(0x20000 - 0x800, '\xFF'));
    // Nothing to keep, nothing written; a backup shorter than the data fails.
    EXPECT_EQ(UPDTCopyFromBackup("AllLib.tgz", dev(1).c_str(), 0), 0);
    clear_syslog();
    // The AllLib.tgz backup holds its whole 0x10000-byte partition, one byte short of what is
    // asked for.
    EXPECT_EQ(UPDTCopyFromBackup("AllLib.tgz", dev(1).c_str(), 0x10001), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTCopyFromBackup) read file [" + std::string(gszUpdateDir) +
                                        "/b@ckup/mtd_AllLib.tgz] only 65536 bytes, 65537 bytes needed"));
    EXPECT_EQ(UPDTCopyFromBackup("kernel2", dev(1).c_str(), 1), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "(UPDTCopyFromBackup) open [" + std::string(gszUpdateDir) + "/b@ckup/mtd_kernel2] error"));
}

TEST_F(WriteTest, RollBackGoesOnAfterAFailureAndReportsIt)
{
    make_appliance(false);
    add_image("zImage", 20000);
    add_image("rd.bin", 5000);
    plan();
    ASSERT_EQ(UPDTBackupOldPartition(dir.data(), count()), 0);
    const nor::Snapshot before = flash.snapshot();
    ASSERT_EQ(UPDTDoPatch(dir.data(), count()), 0);
    // zImage cannot be erased again: rd.gz is still put back, and both entries.
    ASSERT_EQ(flash.set_faults("fail erase mtd1 1\n"), 0);
    clear_syslog();
    EXPECT_EQ(UPDTRollBack(dir.data(), count()), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTRollBack: TAVOMTDErasePartition() fail"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "UPDTRollBack("));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): the roll-back did not put everything back"));
    EXPECT_EQ(node_bytes(2), before.bytes.substr(layout[2].base - nor::kFlashBase, layout[2].size));
    EXPECT_NE(node_bytes(1), before.bytes.substr(layout[1].base - nor::kFlashBase, layout[1].size));
    const auto restored = read_directory();
    ASSERT_EQ(restored.size(), dir.size());
    EXPECT_EQ(memcmp(restored.data(), dir.data(), dir.size() * sizeof(FISDIRENTRY)), 0);
    // The next roll-back completes.
    EXPECT_EQ(UPDTRollBack(dir.data(), count()), 0);
    EXPECT_TRUE(same_flash(flash.snapshot(), before));
    // A null entry array is refused with -1.
    EXPECT_EQ(UPDTRollBack(nullptr, count()), -1);
}

TEST_F(WriteTest, RollBackPutsTheDirectoryBackFirst)
{
    // The package's directory image cannot be written: its partition is left erased, so
    // no entry could be rewritten before the directory itself is back.
    make_appliance(false, small_layout());
    add_image("zImage", 0x1000);
    // The package directory matches small_layout except for zImage's new data length, so it agrees
    // with the plan and the write phase writes it.
    auto parts = small_layout();
    parts[1].data_length = 0x1000;
    write_file(std::string(gszUpdateDir) + "/FIS Directory", nor::directory_image(parts));
    plan();
    ASSERT_EQ(UPDTBackupOldPartition(dir.data(), count()), 0);
    const nor::Snapshot before = flash.snapshot();
    // All three tries of writing the directory device fail, which leaves it erased.
    ASSERT_EQ(flash.set_faults("fail write mtd7 1\nfail write mtd7 2\nfail write mtd7 3\n"), 0);
    EXPECT_EQ(UPDTDoPatch(dir.data(), count()), -1);
    EXPECT_EQ(UPDTRollBack(dir.data(), count()), 0);
    EXPECT_TRUE(same_flash(flash.snapshot(), before));
}

// Bad input stops the run before the plan is accepted, with no partition touched.
TEST_F(WriteTest, BadInputTouchesNoPartition)
{
    struct Case {
        const char *name;
        void (*prepare)(WriteTest &);
        const char *log;
    };
    const Case cases[] = {
        {"unknown entry", [](WriteTest &t) {
             t.make_appliance(true);
             // A seventh directory entry, in the free block of the junior flash.
             const std::string entry = nor::encode_directory({{"kernel2", 0xFFEF0000, 0x10000, 0x10}});
             // The raw offset is the directory block (0xFFFF0000 - 0xFFE00000 = 0x1F0000) plus six
             // 256-byte entries, which is the seventh slot.
             ASSERT_EQ(t.flash.program_raw(0x1F0000 + 6 * 256, entry), 0);
         }, "): unknown partition name [kernel2]"},
        {"image larger than the flash", [](WriteTest &t) {
             t.make_appliance(false);
             t.add_image("AllLib.tgz", 0x200001);
         }, "): the binary size exceeds flash size limit(total = "},
        {"unreadable directory", [](WriteTest &t) {
             t.make_appliance(false);
             // The second read of the directory device fails, so reading the directory itself
             // fails.
             ASSERT_EQ(t.flash.set_faults("fail read mtd7 2"), 0);
         }, "TAVOMTDGetPartitionInfo("},
        {"damaged package directory", [](WriteTest &t) {
             t.make_appliance(false);
             t.add_image("zImage", 0x1000);
             write_file(std::string(gszUpdateDir) + "/FIS Directory", std::string(0x900, '\0'));
         }, "): package directory image [FIS Directory] is not a flash directory"},
    };
    for (const Case &c : cases) {
        c.prepare(*this);
        int needed = 0;
        std::vector<FISDIRENTRY> entries(16);
        // The directory is read into room for 16 entries of 256 bytes. Backup is tried only when
        // planning accepts, and it must then fail.
        int n = TAVOMTDGetPartitionInfo(fis_dev().c_str(), entries.data(), 16 * 256, &needed);
        if (n > 0 && UPDTInitPatchInfo(entries.data(), n) == 0) {
            EXPECT_EQ(UPDTBackupOldPartition(entries.data(), n), -1) << c.name;
        }
        EXPECT_TRUE(syslog_has(LOG_ERR, c.log)) << c.name;
        const nor::Counts counts = flash.counts();
        // Reads and Info requests are allowed; any request that changes the flash or its locks is
        // not.
        for (nor::Op op : {nor::Op::Write, nor::Op::Erase, nor::Op::Unlock, nor::Op::Lock, nor::Op::Place, nor::Op::Entry})
            EXPECT_EQ(counts.of(op), 0u) << c.name << " " << nor::op_name(op);
    }
}

// One fault at every flash request of an update, one run each: every run ends with the
// flash fully updated (after retries) or, after the roll-back, exactly as before. Two
// packages: new images for a grown zImage and the rd.gz that gives it a block; and a new
// zImage alone, so that rd.gz moves with its old data, with the package's own directory.
TEST_F(WriteTest, EveryRunEndsUpdatedOrRestored)
{
    // This is the layout the plan must produce: zImage grows to 3 blocks and rd.gz moves up a
    // block and keeps 2.
    std::vector<nor::PartitionEntry> moved = small_layout();
    moved[1] = {"zImage", 0xFFE00000, 0x30000, 0x20100};
    moved[2] = {"rd.gz", 0xFFE30000, 0x20000, 0x800};
    struct Package {
        const char *what;
        std::vector<std::pair<const char *, size_t>> images;
        std::string directory;  // the package's directory image, if any
    };
    const Package packages[] = {
        {"new images", {{"zImage", 0x20100}, {"rd.bin", 0x900}}, ""},
        {"moved data and directory", {{"zImage", 0x20100}}, nor::directory_image(moved)},
    };
    for (const Package &p : packages) {
        make_appliance(false, small_layout());
        for (const auto &[file, bytes] : p.images)
            add_image(file, bytes);
        if (!p.directory.empty())
            write_file(std::string(gszUpdateDir) + "/FIS Directory", p.directory);
        plan();
        ASSERT_EQ(UPDTBackupOldPartition(dir.data(), count()), 0);
        const std::vector<FISDIRENTRY> old_dir = dir;
        // Each run lays the old flash down again, rebuilds the standard tables and replans from
        // the saved entries, reusing the backup made once before.
        auto fresh_run = [&] {
            EXPECT_EQ(nor::lay_down(tavo::sys_root(), layout, 1), 0);
            UPDTInitBoardTables(0);
            EXPECT_EQ(UPDTInitPatchInfo(old_dir.data(), count()), 0);
        };
        fresh_run();
        const nor::Snapshot before = flash.snapshot();
        ASSERT_EQ(flash.set_faults(""), 0);
        ASSERT_EQ(UPDTDoPatch(dir.data(), count()), 0) << p.what;
        const nor::Snapshot updated = flash.snapshot();
        const nor::Counts clean = flash.counts();
        ASSERT_FALSE(same_flash(updated, before));
        if (!p.directory.empty()) {
            std::vector<nor::PartitionEntry> now;
            ASSERT_TRUE(nor::read_directory(updated, 7, now));
            // The written directory records its own length as the size of the package image, so
            // the expected entry is set to match before comparing.
            moved[7].data_length = static_cast<uint32_t>(p.directory.size());
            EXPECT_EQ(nor::encode_directory(now), nor::encode_directory(moved));
        }

        int runs = 0, restored = 0;
        // For every kind of request and every n up to how often the clean run made it, one run
        // fails the nth request of that kind. Reads get a second run that corrupts the nth read
        // instead.
        for (int op = 0; op < nor::kOpCount; ++op) {
            const char *kind = nor::op_name(static_cast<nor::Op>(op));
            const uint32_t n_ops = clean.of(static_cast<nor::Op>(op));
            for (uint32_t n = 1; n <= n_ops; ++n) {
                for (const std::string &rule : {std::string("fail ") + kind + " * " + std::to_string(n),
                                                "flip * " + std::to_string(n)}) {
                    // Corruption only applies to reads, so flip rules for other kinds of request
                    // are skipped.
                    if (rule[0] == 'f' && rule[1] == 'l' && op != static_cast<int>(nor::Op::Read))
                        continue;
                    fresh_run();
                    ASSERT_EQ(flash.set_faults(rule), 0);
                    ++runs;
                    if (UPDTDoPatch(dir.data(), count()) != 0) {
                        ++restored;
                        ASSERT_EQ(UPDTRollBack(old_dir.data(), count()), 0) << p.what << ": " << rule;
                        EXPECT_TRUE(same_flash(flash.snapshot(), before)) << p.what << ": " << rule;
                    } else {
                        EXPECT_TRUE(same_flash(flash.snapshot(), updated)) << p.what << ": " << rule;
                    }
                }
            }
        }
        // Each request gives one run, and each read gives one more for the flip rule.
        EXPECT_EQ(static_cast<uint64_t>(runs), clean.total + clean.of(nor::Op::Read)) << p.what;
        // Requests that are not retried (moving a partition, rewriting its entry) roll back.
        EXPECT_EQ(restored, static_cast<int>(clean.of(nor::Op::Place) + clean.of(nor::Op::Entry))) << p.what;
    }
}

}  // namespace
