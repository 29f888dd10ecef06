// Whole updates of an appliance with the disk-on-chip flash, as its device, files and
// logs show them: images that fit, a re-partition, refused packages, failures that are
// rolled back, and a roll-back that cannot complete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/common/doc_flash.hpp"
#include "sim/common/doc_layout.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
namespace doc = tavo::sim::doc;

namespace {

const std::string kUpdater = TAVO_BIN_DIR "/updater/updater";
constexpr uint32_t U = doc::kUnitSize;

class DocUpdateTest : public ::testing::Test {
protected:
    void make(bool junior = false)
    {
        ApplianceOptions options;
        options.junior = junior;
        options.extra = {"--doc"};
        app.create(options);
        before = chip().snapshot();
    }

    std::string pkg_dir() const { return app.path("/volume1/upd@te"); }

    // A package of build 1000 with these images (IMAGE=BYTES, or --KEY=VALUE for its
    // VERSION file) and a library archive.
    void package(const std::vector<std::string> &args)
    {
        std::string cmd = SimAppliance::tool() + " package '" + pkg_dir() + "' hda1.tgz=4096";
        for (const std::string &a : args)
            cmd += " '" + a + "'";
        ASSERT_EQ(system((cmd + " >/dev/null").c_str()), 0);
        unlink((pkg_dir() + "/updater").c_str());
        ASSERT_EQ(symlink(kUpdater.c_str(), (pkg_dir() + "/updater").c_str()), 0);
    }

    RunResult update(const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv = {pkg_dir() + "/updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        return app.run(argv);
    }

    doc::DiskOnChip chip() const { return doc::DiskOnChip(app.root()); }

    static std::string part(const doc::Snapshot &s, int k)
    {
        return s.bytes.substr(doc::partition_offset(s.table, k), s.table[k].size);
    }

    // True when one system-log line holds text (and also, when given, more).
    bool logged(const std::string &text, const std::string &more = "") const
    {
        for (const auto &r : app.syslog())
            if (r.text.find(text) != std::string::npos && r.text.find(more) != std::string::npos)
                return true;
        return false;
    }

    void expect_device_as_before()
    {
        const doc::Snapshot now = chip().snapshot();
        EXPECT_EQ(now.table, before.table);
        EXPECT_TRUE(now.bytes == before.bytes) << "device bytes differ from before the update";
    }

    SimAppliance app;
    doc::Snapshot before;
};

TEST_F(DocUpdateTest, ImagesThatFitAreWrittenAndTheRestIsUntouched)
{
    make();
    package({"zImage=3000000", "vendor=100"});
    RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app.progress().substr(0, 5), "R:0: ");

    const doc::Snapshot after = chip().snapshot();
    EXPECT_EQ(chip().counts().of(doc::Op::Format), 0u);
    for (int k = 0; k < doc::kPartitions; ++k) {
        EXPECT_EQ(after.table[k].size, before.table[k].size) << k;
        if (k == 1 || k == 4) {
            const std::string image = read_file(pkg_dir() + (k == 1 ? "/zImage" : "/vendor"));
            EXPECT_TRUE(part(after, k).substr(0, image.size()) == image) << k;
        } else {
            EXPECT_TRUE(part(after, k) == part(before, k)) << doc::kPartitionNames[k];
        }
    }
    EXPECT_EQ(after.table[1].data_length, 3000000u);
    // The final steps of this path: the archive handed over, the backup removed, no
    // shutdown marker; the driver buffer reserved and released.
    EXPECT_TRUE(file_exists(app.path("/volume1/TavoUpgrade.tar.gz")));
    EXPECT_FALSE(file_exists(pkg_dir() + "/b@ckup"));
    EXPECT_FALSE(file_exists(app.path("/.NormalShutdown")));
    EXPECT_EQ(read_file(app.path("/.sim/vendor_calls")), "405 1\n401\n405 0\n");
    const std::string log = read_file(app.path("/var/log/tavoupdate.log"));
    EXPECT_NE(log.find("\tCongratulation!! The update has been completed!!\n"), std::string::npos);
    EXPECT_TRUE(logged("[AllLib.tgz]  0x00840000  0x0065C000  0x004F0A10\n"));
}

// zImage one unit larger than its partition: AllLib.tgz, which has the most spare
// units, gives one, and every partition holds its new image or its old data.
TEST_F(DocUpdateTest, ImageAUnitTooLargeRepartitionsTheDevice)
{
    make();
    const uint32_t zimage_len = 192 * U + 1;
    package({"zImage=" + std::to_string(zimage_len)});
    RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(logged("): NEED RE-PARTITION!!"));

    const doc::Snapshot after = chip().snapshot();
    const uint32_t units[] = {16, 193, 320, 406, 8, 8, 8, 8};
    for (int k = 0; k < doc::kPartitions; ++k) {
        EXPECT_EQ(after.table[k].size, units[k] * U) << k;
        if (k == 1)
            continue;
        std::string want = part(before, k);
        want.resize(after.table[k].size, '\xFF');
        EXPECT_TRUE(part(after, k) == want) << doc::kPartitionNames[k];
    }
    const std::string image = read_file(pkg_dir() + "/zImage");
    EXPECT_TRUE(part(after, 1).substr(0, zimage_len) == image);
    EXPECT_EQ(after.table[1].data_length, zimage_len);

    // The tool lists the new table.
    const std::string listing = app.path("/listing");
    ASSERT_EQ(system((SimAppliance::tool() + " flash-ls '" + app.root() + "' >'" + listing + "'").c_str()), 0);
    EXPECT_NE(read_file(listing).find("[AllLib.tgz]  0x00844000  0x00658000  0x004F0A10\n"), std::string::npos)
        << read_file(listing);
}

// Packages that cannot be written end before the device is changed.
TEST_F(DocUpdateTest, RefusedPackagesLeaveTheDeviceAlone)
{
    struct Case {
        const char *what;
        bool junior;
        std::vector<std::string> images;
        std::vector<std::string> args;
        int status;
        std::string log;
    } cases[] = {
        // The other seven partitions need 430 units; 968 in all.
        {"one unit too many", false, {"AllLib.tgz=" + std::to_string(538 * U)}, {}, 19,
         "): the binary size exceeds flash size limit(total = 968 blocks)"},
        {"junior board", true, {"zImage=100", "--unique=tavo_powerpc_t2_junior"}, {}, 18,
         "): the board's table names 6 partitions, the disk-on-chip device has 8"},
        {"group update missing an image", false, {"zImage=" + std::to_string(192 * U + 1)}, {"-g"}, 20,
         "): failed to update. [RedBoot.msys] does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        app = SimAppliance();
        make(c.junior);
        package(c.images);
        RunResult r = update(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(logged(c.log));
        const tavo::sim::Counts counts = chip().counts();
        EXPECT_EQ(counts.of(doc::Op::Format) + counts.of(doc::Op::Partition) + counts.of(doc::Op::Write), 0u);
        expect_device_as_before();
        // A failed write phase still runs the final steps; a refused plan does not.
        EXPECT_EQ(file_exists(pkg_dir() + "/hda1.tgz"), c.status != 20);
    }
}

TEST_F(DocUpdateTest, FailuresAfterTheBackupAreRolledBack)
{
    struct Case {
        const char *what;
        std::vector<std::string> faults;
        int status;
        const char *progress;
        std::string log, more;
    } cases[] = {
        {"failed write", {"fail write mtd1 3"}, 20, "P:-20:", "failed to execute cmd=[/bin/dd if=", "/upd@te/zImage\""},
        // The dd writing RedBoot after the re-partition is killed at its first write: the
        // requests before it are the table, the backup's reads (each unit and the end of
        // each of the eight partitions), its read-back (8 KiB at a time), the format and
        // the partition request.
        {"dd killed", {"die " + std::to_string(1 + (doc::kUnits + 8) + 2 * doc::kUnits + 2 + 1)}, 20, "P:-20:",
         "failed to execute cmd=[/bin/dd if=", "/b@ckup/mtd_RedBoot\""},
        {"failed partition request", {"fail partition mtd0 1"}, 20, "P:-20:", "): failed to partition, errno = 5", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        app = SimAppliance();
        make();
        package({"zImage=" + std::to_string(192 * U + 1), "rd.bin=300000"});
        std::string cmd = SimAppliance::tool() + " flash-faults '" + app.root() + "'";
        for (const std::string &f : c.faults)
            cmd += " '" + f + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        RunResult r = update();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(app.progress().substr(0, 6), c.progress);
        EXPECT_TRUE(logged(c.log, c.more));
        EXPECT_TRUE(logged("): fail to patch new binaries!!"));
        expect_device_as_before();
        EXPECT_FALSE(file_exists(pkg_dir() + "/b@ckup"));
        EXPECT_FALSE(file_exists(app.path("/tmp/update.message")));
    }
}

TEST_F(DocUpdateTest, FailedMigrationRollsTheDeviceBack)
{
    make();
    package({"zImage=" + std::to_string(192 * U + 1)});
    // The migration must remove manutil.conf; a non-empty directory cannot be unlinked.
    write_file(app.path("/usr/tavo/etc/manutil.conf/keep"), "x");
    RunResult r = update();
    EXPECT_EQ(r.status, 17) << r.err;
    EXPECT_EQ(app.progress().substr(0, 6), "C:-17:");
    expect_device_as_before();
}

// The write of vendor fails after zImage was written; the roll-back's write of zImage
// fails, and so does the restore's that checks the device after it: the other
// partitions are restored, and the backup, the only copy of zImage's old data, stays
// where the message file says.
TEST_F(DocUpdateTest, IncompleteRollBackKeepsTheBackup)
{
    make();
    package({"zImage=1000", "vendor=100"});
    ASSERT_EQ(system((SimAppliance::tool() + " flash-faults '" + app.root() +
                      "' 'fail write mtd4 1' 'fail write mtd1 2' 'fail write mtd1 3'")
                         .c_str()),
              0);
    RunResult r = update();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_TRUE(logged("UPDTMSysUpdate: UPDTRollBack() fail"));
    const std::string backup = pkg_dir() + "/b@ckup";
    EXPECT_TRUE(file_exists(backup + "/manifest"));
    // Said as on the NOR path: system log, update log and message file.
    const std::string kept = "The flash could not be fully restored. Its old contents are kept in " + backup + ".";
    EXPECT_TRUE(logged(kept));
    EXPECT_NE(read_file(app.path("/var/log/tavoupdate.log")).find("\t" + kept + "\n"), std::string::npos);
    EXPECT_EQ(read_file(app.path("/tmp/update.message")), "extramsg=\"" + kept + "\"\n");
    const doc::Snapshot after = chip().snapshot();
    for (int k = 0; k < doc::kPartitions; ++k) {
        if (k != 1) {
            EXPECT_TRUE(part(after, k) == part(before, k)) << doc::kPartitionNames[k];
        }
    }
    EXPECT_FALSE(part(after, 1) == part(before, 1));
    EXPECT_EQ(read_file(backup + "/mtd_zImage"), part(before, 1));
}

}  // namespace
