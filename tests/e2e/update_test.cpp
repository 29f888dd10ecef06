// Whole updates of a simulated appliance: a normal update, a refused package, and the
// roll-back after a failed write or a failed migration, as the flash and the files show.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/common/nor_flash.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

const std::string kUpdater = SimAppliance::updater();

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ApplianceOptions options;
        options.extra = {"--link-speed", "100", "--mtu", "9000"};
        app.create(options);
        package(1000);
        before = flash().snapshot();
    }

    std::string pkg_dir() const { return app.path("/volume1/upd@te"); }

    void package(int build)
    {
        const std::string tool = SimAppliance::tool();
        std::string cmd = tool + " package '" + pkg_dir() + "' --buildnumber=" + std::to_string(build) +
                          " zImage=620000 rd.bin=480000 hda1.tgz=4096 >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unlink((pkg_dir() + "/updater").c_str());
        ASSERT_EQ(symlink(kUpdater.c_str(), (pkg_dir() + "/updater").c_str()), 0);
    }

    RunResult update(const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv = {pkg_dir() + "/updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        return app.run(argv);
    }

    nor::Flash flash() const { return nor::Flash(app.root()); }

    // What node n shows of the flash now.
    std::string node_bytes(int n) const
    {
        nor::Extent e;
        EXPECT_TRUE(flash().extent(n, e));
        return flash().snapshot().bytes.substr(e.base - nor::kFlashBase, e.size);
    }

    std::string info_key(const std::string &key) const
    {
        const std::string conf = read_file(app.path("/etc/tavoinfo.conf"));
        size_t at = conf.find("\n" + key + "=");
        if (at == std::string::npos)
            return {};
        size_t start = at + key.size() + 2;
        return conf.substr(start, conf.find('\n', start) - start);
    }

    // Contents, extents and directory as before (the write phase leaves the partitions it
    // touched unlocked, so lock bits are not part of this).
    void expect_flash_restored()
    {
        const nor::Snapshot now = flash().snapshot();
        EXPECT_EQ(now.extents, before.extents);
        EXPECT_TRUE(now.bytes == before.bytes) << "flash bytes differ from before the update";
        EXPECT_FALSE(file_exists(pkg_dir() + "/b@ckup"));
    }

    SimAppliance app;
    nor::Snapshot before;
};

TEST_F(UpdateTest, NormalUpdateWritesThePackageAndKeepsEverythingElse)
{
    RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app.progress().substr(0, 5), "R:0: ");

    // zImage (mtd1) and rd.gz (mtd2) hold the package's images; nothing else moved.
    const std::string zimage = read_file(pkg_dir() + "/zImage");
    EXPECT_EQ(node_bytes(1).substr(0, zimage.size()), zimage);
    const std::string rd = read_file(pkg_dir() + "/rd.bin");
    EXPECT_EQ(node_bytes(2).substr(0, rd.size()), rd);
    nor::Snapshot after = flash().snapshot();
    for (int n : {0, 3, 4, 5, 6}) {
        nor::Extent e = before.extents[n];
        EXPECT_EQ(after.extents[n], e) << n;
        EXPECT_EQ(after.bytes.substr(e.base - nor::kFlashBase, e.size),
                  before.bytes.substr(e.base - nor::kFlashBase, e.size))
            << "partition " << n << " changed";
    }

    // The final steps: library archive handed to the volume, clean-shutdown marker,
    // backup removed, driver buffer reserved and released.
    EXPECT_TRUE(file_exists(app.path("/volume1/TavoUpgrade.tar.gz")));
    EXPECT_FALSE(file_exists(pkg_dir() + "/hda1.tgz"));
    EXPECT_TRUE(file_exists(app.path("/.NormalShutdown")));
    EXPECT_FALSE(file_exists(pkg_dir() + "/b@ckup"));
    EXPECT_EQ(read_file(app.path("/.sim/vendor_calls")), "405 1\n401\n405 0\n");
    // The MTU was lowered for the flash only: the user's setting is back.
    EXPECT_EQ(info_key("eth0_mtu"), "\"9000\"");
    const std::string log = read_file(app.path("/var/log/tavoupdate.log"));
    EXPECT_NE(log.find("\tUpgrade from version 2.1.0.900 to version 2.1.0.1000\n"), std::string::npos);
    EXPECT_NE(log.find("\tCongratulation!! The update has been completed!!\n"), std::string::npos);
}

TEST_F(UpdateTest, MtuComesBackWhenTheInterfaceCannotBeQueried)
{
    // Lowering stores "1500" but reports failure, as the interface query fails.
    app.set("netif:eth0:ethtool_errno", "5");
    RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(info_key("eth0_mtu"), "\"9000\"");
}

TEST_F(UpdateTest, RefusedPackageTouchesNothing)
{
    package(900);
    RunResult r = update();
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(app.progress().substr(0, 6), "A:-10:");
    expect_flash_restored();
    EXPECT_TRUE(file_exists(pkg_dir() + "/hda1.tgz"));
    EXPECT_FALSE(file_exists(app.path("/.NormalShutdown")));
}

TEST_F(UpdateTest, ThreeFailedWritesRollTheFlashBack)
{
    // The first write request of each of the three attempts on zImage fails.
    ASSERT_EQ(flash().set_faults("fail write mtd1 1\nfail write mtd1 2\nfail write mtd1 3\n"), 0);
    RunResult r = update();
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(app.progress().substr(0, 6), "P:-20:");
    ASSERT_EQ(flash().set_faults(""), 0);
    expect_flash_restored();
    // A failed run puts the MTU back.
    EXPECT_EQ(info_key("eth0_mtu"), "\"9000\"");
    EXPECT_FALSE(file_exists(app.path("/.NormalShutdown")));
}

TEST_F(UpdateTest, FailedMigrationRollsTheFlashBack)
{
    // The migration must remove manutil.conf; a non-empty directory cannot be unlinked.
    write_file(app.path("/usr/tavo/etc/manutil.conf/keep"), "x");
    RunResult r = update();
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(app.progress().substr(0, 6), "C:-17:");
    expect_flash_restored();
    bool logged = false;
    for (const auto &rec : app.syslog())
        logged |= rec.text.find("(UPDTUpdateConfig) Failed to update [/usr/tavo/etc/manutil.conf], errno=(21)[Is a directory]") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(UpdateTest, UnsafeVolumeNeverReachesAShellCommand)
{
    const std::string marker = app.path("/hacked");
    RunResult r = update({"-v", "/volume1;touch " + marker});
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(file_exists(marker));
    expect_flash_restored();
}

// Build 659 is the last whose FTP passive range is narrowed before the flash.
TEST(OldBuildUpdateTest, UpgradeFromBuild659NarrowsTheFtpPassiveRange)
{
    SimAppliance app;
    ApplianceOptions options;
    options.build = 659;
    app.create(options);
    const std::string info = app.path("/etc/tavoinfo.conf");
    write_file(info, read_file(info) + "ftplowport=\"55536\"\nftphighport=\"56559\"\n");
    const std::string pkg = app.path("/volume1/upd@te");
    ASSERT_EQ(system((SimAppliance::tool() + " package '" + pkg + "' >/dev/null").c_str()), 0);
    ASSERT_EQ(symlink(kUpdater.c_str(), (pkg + "/updater").c_str()), 0);

    RunResult r = app.run({pkg + "/updater"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app.progress().substr(0, 5), "R:0: ");
    const std::string conf = read_file(info);
    EXPECT_NE(conf.find("\nftplowport=\"55536\"\nftphighport=\"55663\"\n"), std::string::npos) << conf;
    // The database steps of such a build reach su, whose stand-in only records the call.
    EXPECT_NE(read_file(app.path("/.sim/commands.log")).find("su -l admin -c "), std::string::npos);
    EXPECT_NE(read_file(app.path("/var/log/tavoupdate.log")).find("\tCongratulation!! The update has been completed!!\n"),
              std::string::npos);
}

TEST(OldBuildUpdateTest, NeedsAFreshBootUnlessJuniorOrWithoutInitrd)
{
    // Builds up to 350 keep no driver buffer: the update needs an uptime of at most 300 s.
    struct Case {
        const char *what;
        bool junior;
        bool initrd;
        long uptime;
        bool refused;
    } cases[] = {
        {"standard", false, true, 301, true},
        {"standard", false, true, 300, false},
        {"junior", true, true, 3000, false},
        {"no initrd", false, false, 3000, false},
    };
    for (const Case &c : cases) {
        SimAppliance app;
        ApplianceOptions options;
        options.build = 350;
        options.uptime = c.uptime;
        options.junior = c.junior;
        options.initrd = c.initrd;
        app.create(options);
        const std::string pkg = app.path("/volume1/upd@te");
        const std::string unique = c.junior ? " --unique=tavo_powerpc_t2_junior" : "";
        ASSERT_EQ(system((SimAppliance::tool() + " package '" + pkg + "'" + unique + " >/dev/null").c_str()), 0);
        ASSERT_EQ(symlink(kUpdater.c_str(), (pkg + "/updater").c_str()), 0);
        RunResult r = app.run({pkg + "/updater"});
        const std::string what = c.what;
        if (c.refused) {
            EXPECT_EQ(r.status, 24) << what;
            EXPECT_EQ(app.progress().substr(0, 6), "A:-24:");
            EXPECT_EQ(read_file(app.path("/tmp/update.message")),
                      "extramsg=\"To perform upgrade task, you have to REBOOT your Kelvara first.\"\n");
        } else {
            // Gone past the reboot rule and the analysis (the absent migration steps that
            // such an old build needs may still stop it later).
            EXPECT_NE(r.status, 24) << what << " uptime " << c.uptime;
            EXPECT_FALSE(r.status >= 6 && r.status <= 13) << what << ": " << r.status;
            EXPECT_FALSE(file_exists(app.path("/tmp/update.message"))) << what;
        }
        // No driver buffer is reserved or released for such a build.
        const std::string log = app.path("/.sim/vendor_calls");
        const std::string calls = file_exists(log) ? read_file(log) : "";
        EXPECT_EQ(calls.find("405"), std::string::npos) << what << ": " << calls;
    }
}

}  // namespace
