// Whole updates whose packages change the flash layout, on both board classes, as group
// and normal updates: a layout that cannot be written safely is refused with nothing on
// the flash changed; a partition that moves without a new image keeps its data; a roll-back
// that cannot complete keeps the backup and says where it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

// This is the built updater. Each package gets a symlink to it named updater, and that symlink is
// run inside the appliance.
const std::string kUpdater = TAVO_BIN_DIR "/updater/updater";

// The standard board's flash after zImage grows by a block that AllLib.tgz gives: rd.gz
// moves up by one block.
std::vector<nor::PartitionEntry> grown_zimage(uint32_t rd_data_length)
{
    // Starts from the standard board's layout (false means not junior) and replaces entries 1 to 3
    // as name, base, size and data length. zImage grows from 0xA0000 to 0xB0000 bytes, so rd.gz
    // moves from 0xFFEA0000 to 0xFFEB0000. AllLib.tgz shrinks by that 0x10000 block and still ends
    // at 0xFFF80000 (0xFFF30000 + 0x50000).
    auto parts = nor::board_layout(false);
    parts[1] = {"zImage", 0xFFE00000, 0xB0000, 0xA0100};
    parts[2] = {"rd.gz", 0xFFEB0000, 0x80000, rd_data_length};
    parts[3] = {"AllLib.tgz", 0xFFF30000, 0x50000, 0x40000};
    return parts;
}

// Describes one package that is run both as a normal and as a group update. Status 19 marks a
// refusal, and only for that status is the refusal text looked for.
struct Scenario {
    const char *what;
    bool junior;
    std::vector<std::string> images;  // IMAGE=BYTES for `tavosim package`
    std::string directory;            // the package's "FIS Directory", if any
    int normal;                       // exit status of a normal update
    int group;                        // ... and of a group update
    std::string refusal;              // what the refusal logs
};

class FlashLayoutTest : public ::testing::Test {
protected:
    void make(bool junior, const std::vector<std::string> &images, const std::string &directory)
    {
        ApplianceOptions options;
        options.junior = junior;
        app.create(options);
        const std::string pkg = app.path("/volume1/upd@te");
        std::string cmd = SimAppliance::tool() + " package '" + pkg + "'" +
                          (junior ? " --unique=tavo_powerpc_t2_junior" : "");
        for (const std::string &image : images)
            cmd += " '" + image + "'";
        ASSERT_EQ(system((cmd + " >/dev/null").c_str()), 0);
        // The directory file is written after packaging, into the package directory the updater
        // reads.
        if (!directory.empty())
            write_file(pkg + "/FIS Directory", directory);
        ASSERT_EQ(symlink(kUpdater.c_str(), (pkg + "/updater").c_str()), 0);
        // The flash as it was before any update. It is the reference both for "unchanged" and for
        // the old data of moved partitions.
        before = nor::Flash(app.root()).snapshot();
    }

    RunResult update(bool group)
    {
        std::vector<std::string> argv = {app.path("/volume1/upd@te/updater")};
        if (group)
            argv.push_back("-g");
        return app.run(argv);
    }

    bool logged(const std::string &text) const
    {
        for (const auto &rec : app.syslog())
            if (rec.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::string pkg_file(const std::string &name) const { return read_file(app.path("/volume1/upd@te/" + name)); }

    static std::string span(const nor::Snapshot &s, uint32_t base, uint32_t len)
    {
        // Snapshot bytes start at the flash base, so an absolute address minus nor::kFlashBase is
        // the offset into them.
        return s.bytes.substr(base - nor::kFlashBase, len);
    }

    std::vector<nor::PartitionEntry> directory_now() const
    {
        const nor::Snapshot now = nor::Flash(app.root()).snapshot();
        std::vector<nor::PartitionEntry> dir;
        // The directory is read from the snapshot's last extent.
        EXPECT_TRUE(nor::read_directory(now, static_cast<int>(now.extents.size()) - 1, dir));
        return dir;
    }

    SimAppliance app;
    nor::Snapshot before;
};

TEST_F(FlashLayoutTest, UnsafeLayoutsAreRefusedAndSafeOnesWritten)
{
    // 480000 equals the rd.bin size of the agreeing scenario, so the rd.gz data length in that
    // directory matches its image.
    auto agreeing = grown_zimage(480000);
    std::vector<nor::PartitionEntry> absurd = nor::board_layout(false);
    // Every entry is placed at 0xFFFF0000 with the largest 32-bit size and length, so the refusal
    // names the first entry, RedBoot.
    for (auto &p : absurd)
        p = {p.name, 0xFFFF0000, 0xFFFFFFFF, 0xFFFFFFFF};
    // 0xA0100 is 0x100 more than zImage's 0xA0000 partition, so it needs one more 0x10000 block.
    // 0x40000 still fits AllLib.tgz's reduced 0x50000.
    const std::string growth = "zImage=" + std::to_string(0xA0100), lib = "AllLib.tgz=" + std::to_string(0x40000);
    // The first scenario differs by kind of update: a normal update moves rd.gz and keeps its old
    // data, while a group update refuses a partition that must move without its image.
    const Scenario scenarios[] = {
        {"zImage grows, rd.gz moves without an image", false, {growth, lib}, "", 0, 19,
         "): partition [rd.gz] must move or change size but the package has no image [rd.bin] for it"},
        {"zImage grows over vendor", true, {"zImage=" + std::to_string(0xD0100), "rd.bin=262144"}, "", 19, 19,
         "): planned partition [zImage] at 0xFFE00000 size 0x000E0000 overlaps [vendor] at 0xFFED0000"},
        {"empty image, standard", false, {"zImage=0"}, "", 19, 19, "): partition [zImage]: image file [zImage] is empty"},
        {"empty image, junior", true, {"rd.bin=0"}, "", 19, 19, "): partition [rd.gz]: image file [rd.bin] is empty"},
        {"RedBoot grows into vendor", false,
         {"RedBoot.msys=" + std::to_string(0x40100), "zImage=620000", "rd.bin=480000", lib}, "", 19, 19,
         "): planned partition [RedBoot] at 0xFFF80000 size 0x00050000 overlaps [vendor] at 0xFFFC0000"},
        {"RedBoot shrinks below the flash", false, {"RedBoot.msys=196608", growth}, "", 19, 19,
         "): planned partition [zImage] at 0xFFDF0000 size 0x000B0000 lies outside the flash"},
        {"vendor image too large", true, {"vendor=65537", "rd.bin=262144"}, "", 19, 19,
         "): partition [vendor]: 0x00010001 bytes of data do not fit its 0x00010000 bytes (a fixed partition)"},
        {"package directory without end mark", false, {"zImage=620000"}, nor::encode_directory(nor::board_layout(false)),
         19, 19, "): package directory image [FIS Directory] is not a flash directory"},
        {"package directory of absurd sizes", false, {"zImage=620000"}, nor::directory_image(absurd), 19, 19,
         "): package directory puts partition [RedBoot] at 0xFFFF0000 size 0xFFFFFFFF"},
        {"package directory that agrees", false, {growth, "rd.bin=480000", lib}, nor::directory_image(agreeing), 0, 0,
         ""},
        {"junior images that fit", true, {"zImage=524288", "rd.bin=262144"}, "", 0, 0, ""},
    };
    for (const Scenario &s : scenarios) {
        for (bool group : {false, true}) {
            const std::string what = std::string(s.what) + (group ? ", group update" : ", normal update");
            // Each run gets a fresh appliance, so every update starts from the same flash and no
            // backup, log or progress carries over.
            app = SimAppliance();
            make(s.junior, s.images, s.directory);
            const RunResult r = update(group);
            const int want = group ? s.group : s.normal;
            ASSERT_EQ(r.status, want) << what << "\n" << r.err;
            // A refusal must come before any write: progress P:-19:, the logged reason, a flash
            // equal to the snapshot, and no backup directory left behind.
            if (want == 19) {
                EXPECT_EQ(app.progress().substr(0, 6), "P:-19:") << what;
                EXPECT_TRUE(logged(s.refusal)) << what;
                EXPECT_TRUE(nor::Flash(app.root()).snapshot() == before) << what << ": the flash changed";
                EXPECT_FALSE(file_exists(app.path("/volume1/upd@te/b@ckup"))) << what;
                continue;
            }
            // Every partition holds its new image or its old data where the directory says.
            const nor::Snapshot now = nor::Flash(app.root()).snapshot();
            const auto dir = directory_now();
            const auto old = nor::board_layout(s.junior);
            ASSERT_EQ(dir.size(), old.size()) << what;
            // n + 1 < size skips the last entry, whose extent holds the directory read above.
            for (size_t n = 0; n + 1 < dir.size(); ++n) {
                EXPECT_EQ(now.extents[n], (nor::Extent{dir[n].base, dir[n].size})) << what << ": " << dir[n].name;
                // Two partitions are written from files with other names: RedBoot from
                // RedBoot.msys and rd.gz from rd.bin. The others use their partition name.
                const std::string file = n == 0 ? "RedBoot.msys" : n == 2 ? "rd.bin" : dir[n].name;
                // A partition whose file is in the package must hold that file at its new base. A
                // partition without one must hold its old bytes, copied from its old base.
                if (file_exists(app.path("/volume1/upd@te/" + file)))
                    EXPECT_TRUE(span(now, dir[n].base, dir[n].data_length) == pkg_file(file)) << what << ": " << file;
                else
                    EXPECT_TRUE(span(now, dir[n].base, dir[n].data_length) ==
                                span(before, old[n].base, old[n].data_length))
                        << what << ": " << dir[n].name << " lost its data";
            }
        }
    }
}

TEST_F(FlashLayoutTest, MovedPartitionKeepsItsDataOnANormalUpdate)
{
    make(false, {"zImage=" + std::to_string(0xA0100), "AllLib.tgz=" + std::to_string(0x40000)}, "");
    const RunResult r = update(false);
    ASSERT_EQ(r.status, 0) << r.err;
    // The directory names the new extents, rd.gz with its old data length.
    const auto want = grown_zimage(0x71234);
    const auto dir = directory_now();
    ASSERT_EQ(dir.size(), want.size());
    for (size_t n = 0; n < dir.size() - 1; ++n) {
        EXPECT_EQ(dir[n].name, want[n].name);
        EXPECT_EQ(dir[n].base, want[n].base) << want[n].name;
        EXPECT_EQ(dir[n].size, want[n].size) << want[n].name;
        EXPECT_EQ(dir[n].data_length, want[n].data_length) << want[n].name;
    }
    const nor::Snapshot now = nor::Flash(app.root()).snapshot();
    // rd.gz moved up one block, so its old 0x71234 bytes from 0xFFEA0000 must now start at
    // 0xFFEB0000.
    EXPECT_TRUE(span(now, 0xFFEB0000, 0x71234) == span(before, 0xFFEA0000, 0x71234));
    EXPECT_TRUE(logged("UPDTDoPatch: no image of [rd.gz] in the package, its old data is written back from the backup"));
    EXPECT_FALSE(file_exists(app.path("/volume1/upd@te/b@ckup")));
}

TEST_F(FlashLayoutTest, IncompleteRollBackKeepsTheBackup)
{
    // 620000 bytes (0x975E0) fits zImage's 0xA0000 partition and 480000 fits rd.gz's 0x80000, so
    // the layout stays as it is.
    make(false, {"zImage=620000", "rd.bin=480000"}, "");
    // Every attempt on zImage fails, and so does moving it back in the roll-back and in
    // the restore that checks it; rd.gz is put back all the same.
    ASSERT_EQ(nor::Flash(app.root()).set_faults("fail write mtd1 1\nfail write mtd1 2\nfail write mtd1 3\n"
                                                "fail place mtd1 2\nfail place mtd1 3\n"),
              0);
    const RunResult r = update(false);
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(app.progress().substr(0, 6), "P:-20:");
    const std::string backup = app.path("/volume1/upd@te/b@ckup");
    EXPECT_TRUE(logged("UPDTRollBack: TAVOMTDModifyPartitionSize() fail"));
    EXPECT_TRUE(logged("UPDTRollBack() fail"));
    const std::string kept = "The flash could not be fully restored. Its old contents are kept in " + backup + ".";
    EXPECT_TRUE(logged(kept));
    EXPECT_EQ(read_file(app.path("/tmp/update.message")), "extramsg=\"" + kept + "\"\n");
    EXPECT_NE(read_file(app.path("/var/log/tavoupdate.log")).find("\t" + kept + "\n"), std::string::npos);
    // The command that removes the backup must never have been logged.
    EXPECT_FALSE(logged("szCmd=[/bin/rm -rf " + backup + "]"));
    // The backup keeps zImage's old 0xA0000 bytes from 0xFFE00000, which is the only copy left.
    EXPECT_EQ(read_file(backup + "/mtd_zImage"), span(before, 0xFFE00000, 0xA0000));
    const nor::Snapshot now = nor::Flash(app.root()).snapshot();
    // rd.gz's 0x80000 bytes at 0xFFEA0000 are back as they were before the update.
    EXPECT_TRUE(span(now, 0xFFEA0000, 0x80000) == span(before, 0xFFEA0000, 0x80000));
}

}  // namespace
