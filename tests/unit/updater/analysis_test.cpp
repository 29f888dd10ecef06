/*
 * Checks ErrUPDTIAnalyze_WholeSystem and UPDTSetBuildFlags against a simulated root. Each test
 * writes the installed description (/etc.defaults/VERSION and tavoinfo.conf) and the package's
 * VERSION in the update directory. It then checks the returned code, which flags are set, the
 * syslog lines, and any files written. The flags are globals, so the fixture resets them before
 * and after every test, and each looping case resets them again. Flags are read back through
 * kGateBounds, whose flags follow a build bound, plus the four rule flags listed below.
 */
#include "updater/analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/common/appliance_programs.hpp"
#include "sim/common/net_state.hpp"
#include "sim/common/sim_config.hpp"
#include "tests/support/analysis_gates.hpp"
#include "tests/support/fixture.hpp"
#include "updater/report.h"
#include "updater/updater.h"

using namespace tavo::test;

namespace {

using Keys = std::map<std::string, std::optional<std::string>>;

// Flags set by rules of their own rather than by a bound.
int *const kRuleFlags[] = {&gblWriteableVolume, &gblRecoverFisDirTable, &gblMigrateBond0Mtu,
                           &gPgsqlMigrateMask};

// Zeroes every bound flag and rule flag, then puts the three switches back to their resting
// values. Cases that set gblJuniorBoard or gblNoInitrd depend on this to start clean.
void reset_flags()
{
    for (const GateBound &g : kGateBounds)
        *g.flag = 0;
    for (int *f : kRuleFlags)
        *f = 0;
    // gblMtdDriverBuffer rests at 1 and is only cleared by the analysis (for builds up to 350), so
    // set_flags leaves it out.
    gblMtdDriverBuffer = 1;
    gblJuniorBoard = 0;
    gblNoInitrd = 0;
}

// Names of every flag that is not 0.
std::vector<std::string> set_flags()
{
    // Bound flags come first, in kGateBounds order, then the rule flags. Tests compare whole
    // vectors, so this order matters.
    std::vector<std::string> out;
    for (const GateBound &g : kGateBounds)
        if (*g.flag)
            out.push_back(g.name);
    // Matched to kRuleFlags by index, so both arrays must keep the same order.
    const char *const rule_names[] = {"gblWriteableVolume", "gblRecoverFisDirTable",
                                      "gblMigrateBond0Mtu", "gPgsqlMigrateMask"};
    for (size_t i = 0; i < std::size(kRuleFlags); ++i)
        if (*kRuleFlags[i])
            out.push_back(rule_names[i]);
    return out;
}

// Lines come out in map order, that is by key. A nullopt value drops the key entirely; an empty
// string still writes key="".
std::string kv_text(const Keys &keys)
{
    std::string out;
    for (const auto &[k, v] : keys)
        if (v)
            out += k + "=\"" + *v + "\"\n";
    return out;
}

// The model both descriptions name by default.
const char kModel[] = "corvanix_powerpc_x4k2+_1hd";

class AnalysisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears every tree the tests write to, so nothing from an earlier test is read. The .keep
        // files then recreate /tmp, /var/log and /writeable as existing directories.
        for (const char *dir : {"/etc", "/etc.defaults", "/tmp", "/var/log", "/writeable",
                                "/volume1"})
            remove_tree(rooted(dir));
        write_file(rooted("/tmp/.keep"), "");
        write_file(rooted("/var/log/.keep"), "");
        write_file(rooted("/writeable/.keep"), "");
        // snprintf cuts a long rooted path to the buffer's size instead of writing past it.
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", rooted("/volume1/upd@te").c_str());
        ASSERT_TRUE(tavo::sim::install_storage_programs(tavo::sys_root()));
        // A large default partition, so the default extractsize of 1000 never trips the space
        // check.
        set_disk_kb(1000000);
        reset_flags();
        clear_syslog();
    }
    void TearDown() override { reset_flags(); }

    // A single-disk appliance whose system partition holds kb KiB.
    static void set_disk_kb(int64_t kb)
    {
        // The size field is kb * 2 (512-byte units), e.g. 20240 KiB is written as 40480.
        ASSERT_TRUE(tavo::sim::set_disk_listing(
            tavo::sys_root(), "hda",
            "/dev/hda1 63 999 " + std::to_string(kb * 2) + " 83 Linux\n"
            "/dev/hda3 9999999 99999999 9999 83 Linux\n"));
    }

    // Writes both descriptions: defaults overridden by the given keys (nullopt removes one).
    void write_system(const Keys &installed = {}, const Keys &package = {})
    {
        // Installed defaults are 2.1.0 build 600 and the package is 2.1.0 build 700, so an
        // untouched call is an upgrade and returns 0.
        Keys org = {{"majorversion", "2"}, {"minorversion", "1"}, {"buildphase", "0"},
                    {"buildnumber", "600"}};
        Keys info = {{"unique", kModel}, {"supportraid", "no"}};
        for (const auto &[k, v] : installed)
            (k == "unique" ? info : org)[k] = v;
        Keys pkg = {{"unique", kModel}, {"majorversion", "2"}, {"minorversion", "1"},
                    {"buildphase", "0"}, {"buildnumber", "700"}, {"extractsize", "1000"}};
        for (const auto &[k, v] : package)
            pkg[k] = v;
        write_file(rooted("/etc.defaults/VERSION"), kv_text(org));
        write_file(rooted("/etc.defaults/tavoinfo.conf"), kv_text(info));
        write_file(std::string(gszUpdateDir) + "/VERSION", kv_text(pkg));
    }

    static std::string message_file()
    {
        // A missing file reads as "", the same as an empty one.
        const std::string path = rooted(UPDT_MESSAGE_FILE);
        return file_exists(path) ? read_file(path) : "";
    }
};

TEST_F(AnalysisTest, ResultFollowsVersionsModelAndKeys)
{
    // 32 characters is the longest model accepted. 33 is refused with 8 when installed and 9 in
    // the package.
    const std::string id32(32, 'm'), id33(33, 'm');
    const struct {
        const char *what;
        Keys installed, package;
        int result;
    } cases[] = {
        {"newer build", {}, {}, 0},
        {"same build", {}, {{"buildnumber", "600"}}, 10},
        {"older build", {}, {{"buildnumber", "599"}}, 10},
        {"model in other case", {}, {{"unique", "CORVANIX_POWERPC_X4K2+_1HD"}}, 0},
        {"other model", {}, {{"unique", "morvane_powerpc_1hd"}}, 12},
        {"32-character model", {{"unique", id32}}, {{"unique", id32}}, 0},
        {"33-character installed model", {{"unique", id33}}, {{"unique", id32}}, 8},
        {"33-character package model", {{"unique", id32}}, {{"unique", id33}}, 9},
        {"empty installed model", {{"unique", ""}}, {}, 12},
        {"installed major 1", {{"majorversion", "1"}}, {}, 13},
        {"package major 1", {}, {{"majorversion", "1"}}, 13},
        {"installed build with a letter", {{"buildnumber", "a600"}}, {}, 6},
        {"package build with a letter", {}, {{"buildnumber", "b700"}}, 7},
        {"installed major 0", {{"majorversion", "0"}}, {}, 6},
        {"package major 0", {}, {{"majorversion", "0"}}, 7},
        {"installed build too long", {{"buildnumber", "123456789"}}, {}, 6},
        {"no installed model", {{"unique", std::nullopt}}, {}, 8},
        {"no installed major", {{"majorversion", std::nullopt}}, {}, 6},
        {"no installed minor", {{"minorversion", std::nullopt}}, {}, 6},
        {"no installed phase", {{"buildphase", std::nullopt}}, {}, 6},
        {"no installed build", {{"buildnumber", std::nullopt}}, {}, 6},
        {"no package model", {}, {{"unique", std::nullopt}}, 9},
        {"no package major", {}, {{"majorversion", std::nullopt}}, 7},
        {"no package minor", {}, {{"minorversion", std::nullopt}}, 7},
        {"no package phase", {}, {{"buildphase", std::nullopt}}, 7},
        {"no package build", {}, {{"buildnumber", std::nullopt}}, 7},
        {"no extract size", {}, {{"extractsize", std::nullopt}}, 7},
        {"extract size 0", {}, {{"extractsize", "0"}}, 0},
        {"empty extract size", {}, {{"extractsize", ""}}, 7},
        {"negative extract size", {}, {{"extractsize", "-99999999999999999999"}}, 7},
        {"extract size past 64 bits", {}, {{"extractsize", "99999999999999999999"}}, 7},
        {"extract size with a unit", {}, {{"extractsize", "1000k"}}, 7},
        {"extract size with a sign", {}, {{"extractsize", "+1000"}}, 7},
    };
    // Only the descriptions and flags are renewed per case; everything else SetUp made stays as it
    // was.
    for (const auto &c : cases) {
        reset_flags();
        write_system(c.installed, c.package);
        EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), c.result) << c.what;
        // Flags are only set for an accepted package.
        EXPECT_EQ(set_flags().empty(), c.result != 0) << c.what;
    }
}

TEST_F(AnalysisTest, RefusalsNameTheirCause)
{
    // Syslog is not cleared between steps, so each step checks a message that no earlier step
    // logs.
    write_system({}, {{"buildnumber", "600"}});
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 10);
    EXPECT_TRUE(syslog_has(LOG_ERR, "orgBuildNumber = 600, newBuildNumber=600"));
    write_system({}, {{"unique", "other"}});
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 12);
    EXPECT_TRUE(syslog_has(LOG_ERR, "szOrgCompany = [corvanix_powerpc_x4k2+_1hd], szNewCompany=[other]"));
    write_system({{"majorversion", "1"}}, {});
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 13);
    EXPECT_TRUE(syslog_has(LOG_ERR, "orgMajorVersion=1"));
    write_system({}, {{"buildphase", std::nullopt}});
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 7);
    EXPECT_TRUE(syslog_has(LOG_ERR, "ErrUPDTIAnalyze_WholeSystem"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "fail to read new build phase"));
    write_system({}, {{"extractsize", "-1"}});
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 7);
    EXPECT_TRUE(syslog_has(LOG_ERR, "fail to get patch size"));
}

TEST_F(AnalysisTest, PackageDescriptionMustBeANonEmptyReadableFile)
{
    const std::string version = std::string(gszUpdateDir) + "/VERSION";
    write_system();
    // Mode 0200 leaves the file write-only. After that the same path is tried empty, then absent,
    // then as a directory, and each gives 7.
    chmod(version.c_str(), 0200);
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 7);
    EXPECT_TRUE(syslog_has(LOG_ERR, "the file [" + version + "]"));

    write_file(version, "");
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 7);

    remove_tree(version);
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 7);

    write_file(version + "/inside", "unique=\"x\"\n");
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 7);
    // A refused description sets no flag, even when a directory stands in its place.
    EXPECT_TRUE(set_flags().empty());
}

TEST_F(AnalysisTest, AcceptedPackageIsLoggedAsReadNotAsParsed)
{
    // The log keeps the values as written ("beta", "01", "0701"), not as numbers, which would have
    // dropped the leading zeros.
    write_system({{"buildphase", "beta"}}, {{"minorversion", "01"}, {"buildnumber", "0701"}});
    ASSERT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0);
    EXPECT_NE(read_file(rooted(UPDT_LOG_FILE))
                  .find("\tUpgrade from version 2.1.beta.600 to version 2.01.0.0701\n"),
              std::string::npos);
}

TEST_F(AnalysisTest, SystemVolumeOneKiBTooSmallRefusesWithAMessage)
{
    write_system({}, {{"extractsize", "10000"}});
    // With extractsize 10000, 20240 KiB is the smallest partition accepted: 20239 is refused with
    // 16 and writes the message below.
    set_disk_kb(20240);
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0);
    EXPECT_EQ(message_file(), "");

    // The accepted call above set flags; they must be cleared to show that the refusal sets none.
    reset_flags();
    set_disk_kb(20239);
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 16);
    EXPECT_EQ(message_file(),
              "extramsg=\"System volume is insufficient to extract upgrade patch, please backup "
              "all files and restore to factory default.\"\n");
    EXPECT_TRUE(set_flags().empty());
}

TEST_F(AnalysisTest, BuildFlagsFollowTheirBoundsExactly)
{
    // Each bound is inclusive: the flag is 1 at max_build and 0 at max_build + 1.
    for (const GateBound &g : kGateBounds) {
        for (int build : {g.max_build, g.max_build + 1}) {
            reset_flags();
            UPDTSetBuildFlags(build);
            EXPECT_EQ(*g.flag, build == g.max_build ? 1 : 0) << g.name << " at " << build;
        }
    }
    const struct {
        int build, mask;
    } masks[] = {{400, 0}, {401, 3}, {424, 3}, {425, 2}, {481, 2}, {482, 0}};
    for (const auto &m : masks) {
        reset_flags();
        UPDTSetBuildFlags(m.build);
        EXPECT_EQ(gPgsqlMigrateMask, m.mask) << m.build;
    }
    // The newest build that needs anything: only the last flag is set.
    reset_flags();
    // Build 902 leaves only gblRemoveEventtestKey set, and build 903 sets nothing.
    UPDTSetBuildFlags(902);
    EXPECT_EQ(set_flags(), std::vector<std::string>{"gblRemoveEventtestKey"});
    reset_flags();
    UPDTSetBuildFlags(903);
    EXPECT_TRUE(set_flags().empty());
}

TEST_F(AnalysisTest, DriverBufferIsGivenUpForBuildsUpTo350)
{
    // Build 350 clears gblMtdDriverBuffer, while 351 keeps its resting 1. gblUpdateRsyncdConf is 1
    // for both.
    for (int build : {350, 351}) {
        reset_flags();
        write_system({{"buildnumber", std::to_string(build)}}, {});
        ASSERT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0);
        EXPECT_EQ(gblMtdDriverBuffer, build == 350 ? 0 : 1) << build;
        EXPECT_EQ(gblUpdateRsyncdConf, 1) << build;
    }
}

TEST_F(AnalysisTest, WithoutInitrdOnlyTheRuleFlagsCanBeSet)
{
    // An existing defaultfs key lets the writeable-volume rule pass without rewriting the file.
    write_file(rooted("/etc/tavoinfo.conf"), "defaultfs=\"ext3\"\n");
    write_system({{"buildnumber", "100"}}, {});
    gblNoInitrd = 1;
    ASSERT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0);
    EXPECT_EQ(set_flags(), std::vector<std::string>{"gblWriteableVolume"});

    reset_flags();
    write_system({{"buildnumber", "284"}}, {});
    gblNoInitrd = 1;
    gblJuniorBoard = 1;
    ASSERT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0);
    EXPECT_EQ(set_flags(), std::vector<std::string>{"gblRecoverFisDirTable"});
}

// Only the first case repairs: build 284, junior board, and the model matched regardless of case.
// Changing any one of these clears the flag.
TEST_F(AnalysisTest, DirectoryRepairOnlyForBuild284OfTheJuniorModel)
{
    const struct {
        int build;
        int junior;
        const char *model;
        int repair;
    } cases[] = {
        {284, 1, "CORVANIX_POWERPC_X4K2+_1HD", 1},
        {284, 0, kModel, 0},
        {283, 1, kModel, 0},
        {285, 1, kModel, 0},
        {284, 1, "morvane_powerpc_1hd", 0},
    };
    // The model goes into both descriptions so the builds are still accepted and only the repair
    // rule differs.
    for (const auto &c : cases) {
        reset_flags();
        write_system({{"buildnumber", std::to_string(c.build)}, {"unique", c.model}},
                     {{"unique", c.model}});
        gblJuniorBoard = c.junior;
        ASSERT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0) << c.build;
        EXPECT_EQ(gblRecoverFisDirTable, c.repair) << c.build << " " << c.model;
    }
}

TEST_F(AnalysisTest, EarlyBuildsWithWriteableVolumeGetTheirFileSystemKey)
{
    const std::string conf = rooted("/etc/tavoinfo.conf");
    const struct {
        const char *what;
        std::optional<std::string> current, factory;
        std::string expected;
    } cases[] = {
        {"from the factory copy", std::nullopt, "xfs", "defaultfs=\"xfs\"\n"},
        {"fallback", std::nullopt, std::nullopt, "defaultfs=\"reiserfs\"\n"},
        {"kept", "ext3", "xfs", "defaultfs=\"ext3\"\n"},
    };
    // Three outcomes: the key is taken from the factory copy, the fallback "reiserfs" is used when
    // neither file has it, or an existing key is left in place.
    for (const auto &c : cases) {
        reset_flags();
        remove_tree(rooted("/etc"));
        write_file(rooted("/etc/.keep"), "");
        if (c.current)
            write_file(conf, "defaultfs=\"" + *c.current + "\"\n");
        // This rewrites /etc.defaults/tavoinfo.conf, so the factory defaultfs has to be added
        // afterwards, with "unique" written again.
        write_system({{"buildnumber", "261"}}, {});
        if (c.factory)
            write_file(rooted("/etc.defaults/tavoinfo.conf"),
                       std::string("unique=\"") + kModel + "\"\ndefaultfs=\"" + *c.factory + "\"\n");
        // The inode is compared below to show that a present key's file was not replaced.
        struct stat before = {};
        stat(conf.c_str(), &before);
        ASSERT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0) << c.what;
        EXPECT_EQ(gblWriteableVolume, 1) << c.what;
        EXPECT_EQ(read_file(conf), c.expected) << c.what;
        if (c.current) {
            struct stat after = {};
            stat(conf.c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten although present";
        }
    }
    // At least one case without a readable key logs this line.
    EXPECT_TRUE(syslog_has(LOG_ERR, "can not get [defaultfs] in [" + conf + "]"));

    // Build 262, another model or no /writeable: nothing is touched.
    for (const auto &[build, model, dir] :
         {std::tuple{262, kModel, true}, std::tuple{261, "corvanix_x86_1hd", true},
          std::tuple{261, kModel, false}}) {
        reset_flags();
        remove_tree(rooted("/etc"));
        write_file(rooted("/etc/.keep"), "");
        if (!dir)
            remove_tree(rooted("/writeable"));
        else
            write_file(rooted("/writeable/.keep"), "");
        // Build, model and /writeable are varied one at a time; none of them sets the flag or
        // creates the file.
        write_system({{"buildnumber", std::to_string(build)}, {"unique", model}},
                     {{"unique", model}});
        ASSERT_EQ(ErrUPDTIAnalyze_WholeSystem(), 0);
        EXPECT_EQ(gblWriteableVolume, 0) << build << model << dir;
        EXPECT_FALSE(file_exists(conf));
    }
}

TEST_F(AnalysisTest, UnwritableFileSystemKeyRefusesWith22)
{
    write_system({{"buildnumber", "200"}}, {});
    // The path becomes a directory, so writing the key there fails. The flag stays set even though
    // the call returns 22.
    write_file(rooted("/etc/tavoinfo.conf/.keep"), "");  // a directory cannot be rewritten
    EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), 22);
    EXPECT_TRUE(syslog_has(LOG_ERR, "can not set [defaultfs=reiserfs] to "));
    EXPECT_EQ(set_flags(), std::vector<std::string>{"gblWriteableVolume"});
}


TEST_F(AnalysisTest, Bond0MtuKeyIsMigratedOnlyForALoneBond0WithoutOne)
{
    using tavo::sim::NetInterface;
    // Builds an interface record from a name and a comma-separated flag list.
    auto up = [](const char *name, const char *flags) {
        NetInterface i;
        i.name = name;
        i.flags = flags;
        return i;
    };
    // bond0 is the only master here, with two slaves.
    const std::vector<NetInterface> bonded = {up("lo", "up,loopback,running"),
                                              up("eth0", "up,running,slave"),
                                              up("eth1", "up,running,slave"),
                                              up("bond0", "up,running,master")};
    const std::vector<NetInterface> plain = {up("lo", "up,loopback,running"),
                                             up("eth0", "up,running")};
    const std::vector<NetInterface> two_bonds = {up("bond0", "up,running,master"),
                                                 up("bond1", "up,running,master")};
    // The flag is set only at build 865 (not 866), with bond0 as the only master and no bond0_mtu
    // key. An empty or overlong key still counts as present.
    const struct {
        const char *what;
        std::vector<NetInterface> ifs;
        const char *conf;
        int build;
        int flag;
    } cases[] = {
        {"lone bond0", bonded, "eth0_mtu=\"1500\"\n", 865, 1},
        {"newer build", bonded, "", 866, 0},
        {"key present", bonded, "bond0_mtu=\"9000\"\n", 865, 0},
        {"empty key present", bonded, "bond0_mtu=\"\"\n", 865, 0},
        {"unreadable key", bonded, "bond0_mtu=\"12345678901234567\"\n", 865, 0},
        {"no bond", plain, "", 865, 0},
        {"two bonds", two_bonds, "", 865, 0},
    };
    for (const auto &c : cases) {
        reset_flags();
        ASSERT_TRUE(tavo::sim::write_interfaces(tavo::sys_root(), c.ifs));
        write_file(rooted("/etc/tavoinfo.conf"), c.conf);
        UPDTSetBuildFlags(c.build);
        EXPECT_EQ(gblMigrateBond0Mtu, c.flag) << c.what;
    }
    // No interface list at all: nothing to migrate.
    reset_flags();
    // With no interface list, even build 100 sets nothing.
    remove_tree(rooted("/proc/net/dev"));
    UPDTSetBuildFlags(100);
    EXPECT_EQ(gblMigrateBond0Mtu, 0);
}

TEST_F(AnalysisTest, WriteableVolumeWithOneMiBFreeRefusesWithoutAMessage)
{
    write_file(rooted("/etc/tavoinfo.conf"), "defaultfs=\"ext3\"\n");
    // 2048 KiB free on /writeable is accepted, while 2047 and 1024 are refused with 16.
    // gblWriteableVolume is set every time.
    for (long long kib : {2048LL, 2047LL, 1024LL}) {
        reset_flags();
        ASSERT_TRUE(tavo::sim::set_setting(tavo::sys_root(), "free_kib:/writeable",
                                           std::to_string(kib)));
        write_system({{"buildnumber", "250"}}, {});
        EXPECT_EQ(ErrUPDTIAnalyze_WholeSystem(), kib >= 2048 ? 0 : 16) << kib;
        EXPECT_EQ(gblWriteableVolume, 1);
    }
    // Unlike the system-volume refusal, this one writes no message file and leaves
    // gblRemoveProfile at 0.
    EXPECT_EQ(message_file(), "");
    EXPECT_EQ(gblRemoveProfile, 0);
}

}  // namespace
