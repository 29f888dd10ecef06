// Updates killed part-way and run again, as the appliance's update procedure retries a
// failed update: the retry restores the board from the sealed backup, then updates it,
// and ends with the flash of an uninterrupted run. A backup that is not sound is refused
// with nothing touched.
//
// Each sweep kills the first run at every k-th flash request (`tavosim flash-faults ROOT
// "die N"`, which also kills the dd a request comes from). TAVO_KILL_STRIDE=1 in the
// environment sweeps every request (minutes per sweep):
//   TAVO_KILL_STRIDE=1 build/tests/e2e_tests --gtest_filter='KillSweep*'
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/common/doc_flash.hpp"
#include "sim/common/nor_flash.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;
namespace doc = tavo::sim::doc;

namespace {

const std::string kUpdater = TAVO_BIN_DIR "/updater/updater";
constexpr uint32_t U = doc::kUnitSize;

// Kill points per sweep in the test run, unless TAVO_KILL_STRIDE says otherwise.
constexpr uint64_t kPointsPerSweep = 12;

// The whole flash as a retry must leave it: its bytes and where each partition lies
// (NOR: the node extents; disk-on-chip: the driver's table).
struct FlashState {
    std::string bytes;
    std::string layout;
    bool operator==(const FlashState &) const = default;
};

class Board {
public:
    // An appliance from `tavosim create` with these options and a package of build 1000
    // with these images.
    Board(bool doc_flash, const std::vector<std::string> &images, int build = 1000) : doc_(doc_flash)
    {
        ApplianceOptions options;
        if (doc_flash)
            options.extra = {"--doc"};
        app_.create(options);
        package(images, build);
    }
    // A copy of another board as it is now.
    explicit Board(const Board &other) : doc_(other.doc_)
    {
        const auto [out, status] =
            run_command("cp -a '" + other.app_.root() + "/.' '" + app_.root() + "/' 2>&1");
        EXPECT_EQ(status, 0) << out;
    }
    Board &operator=(const Board &) = delete;

    void package(const std::vector<std::string> &images, int build)
    {
        std::string cmd = SimAppliance::tool() + " package '" + pkg() + "' --buildnumber=" + std::to_string(build);
        for (const std::string &image : images)
            cmd += " '" + image + "'";
        ASSERT_EQ(system((cmd + " >/dev/null").c_str()), 0);
        unlink((pkg() + "/updater").c_str());
        ASSERT_EQ(symlink(kUpdater.c_str(), (pkg() + "/updater").c_str()), 0);
    }

    // Replaces the fault plan (and forgets the request counts).
    void faults(const std::vector<std::string> &rules) const
    {
        std::string cmd = SimAppliance::tool() + " flash-faults '" + app_.root() + "'";
        for (const std::string &rule : rules)
            cmd += " '" + rule + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    int update(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {pkg() + "/updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        return app_.run(argv).status;
    }

    FlashState state() const
    {
        FlashState s;
        if (doc_) {
            const doc::Snapshot snap = doc::DiskOnChip(app_.root()).snapshot();
            s.bytes = snap.bytes;
            for (const doc::Row &row : snap.table)
                s.layout += std::to_string(row.size) + "/" + std::to_string(row.data_length) + " ";
        } else {
            const nor::Snapshot snap = nor::Flash(app_.root()).snapshot();
            s.bytes = snap.bytes;
            for (const nor::Extent &e : snap.extents)
                s.layout += std::to_string(e.base) + "/" + std::to_string(e.size) + " ";
        }
        return s;
    }

    uint64_t requests() const
    {
        return doc_ ? doc::DiskOnChip(app_.root()).counts().total : nor::Flash(app_.root()).counts().total;
    }

    bool logged(const std::string &text) const
    {
        for (const auto &rec : app_.syslog())
            if (rec.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    void forget_log() const { remove_tree(app_.path("/.sim/syslog")); }

    std::string pkg() const { return app_.path("/volume1/upd@te"); }
    std::string backup() const { return pkg() + "/b@ckup"; }
    const SimAppliance &app() const { return app_; }

private:
    bool doc_;
    SimAppliance app_;
};

uint64_t stride_for(uint64_t requests)
{
    if (const char *s = getenv("TAVO_KILL_STRIDE"); s && atoi(s) > 0)
        return static_cast<uint64_t>(atoi(s));
    return requests / kPointsPerSweep + 1;
}

struct Sweep {
    bool doc;
    std::vector<std::string> images;
    std::vector<std::string> args;   // of every run
    std::vector<std::string> faults; // of the interrupted run, besides the kill
    // Requests of the restore's first pass over the flash (one 8 KiB read per chunk, at
    // least): a kill of the retry at or before it lands inside its restore.
    uint64_t restore_floor;
    // A log line that shows the interrupted run reached the phase the sweep is about
    // (empty: any).
    std::string phase = {};
};

// Kills a run at every k-th flash request, then retries: every retry ends 0 with the
// flash of an uninterrupted run. The first retry that finds a sealed backup, and every
// third after it, is killed inside its restore too, and a third run must converge all
// the same.
void sweep(const Sweep &s)
{
    const Board base(s.doc, s.images);
    const FlashState old_flash = base.state();
    Board reference(base);
    ASSERT_EQ(reference.update(s.args), 0);
    const FlashState want = reference.state();
    ASSERT_NE(want, old_flash);

    // The interrupted run's requests, faults included.
    Board faulty(base);
    faulty.faults(s.faults);
    faulty.update(s.args);
    const uint64_t total = faulty.requests();
    const uint64_t stride = stride_for(total);

    int sealed = 0, restores_killed = 0, in_phase = 0;
    for (uint64_t n = 1; n <= total + 1; n += stride) {
        SCOPED_TRACE("killed at request " + std::to_string(n));
        Board board(base);
        std::vector<std::string> rules = s.faults;
        rules.push_back("die " + std::to_string(n));
        board.faults(rules);
        const int status = board.update(s.args);
        board.faults({});
        in_phase += status == 128 + SIGKILL && (s.phase.empty() || board.logged(s.phase)) &&
                    !board.logged("Turn on the reinstall library flag");
        const bool has_manifest = file_exists(board.backup() + "/manifest");
        if (has_manifest && sealed++ % 3 == 0) {
            board.forget_log();
            const uint64_t m = 1 + n % s.restore_floor;
            board.faults({"die " + std::to_string(m)});
            board.update(s.args);
            board.faults({});
            EXPECT_TRUE(board.logged("was not released, restoring it")) << "retry killed at " << m;
            EXPECT_FALSE(board.logged("The flash was restored")) << "retry killed at " << m;
            ++restores_killed;
        }
        board.forget_log();
        ASSERT_EQ(board.update(s.args), 0);
        EXPECT_TRUE(board.state() == want) << "the flash differs from an uninterrupted run's";
        EXPECT_FALSE(file_exists(board.backup()));
        if (has_manifest) {
            EXPECT_TRUE(board.logged("The flash was restored from the backup of an interrupted update from build "
                                     "900 to build 1000."));
        }
    }
    // The sweep reached the write phase and the retries' restores.
    EXPECT_GT(sealed, 0);
    EXPECT_GT(restores_killed, 0);
    EXPECT_GT(in_phase, 0);
}

// zImage grows by one block, which AllLib.tgz gives: rd.gz moves and is rewritten from
// its old data.
TEST(KillSweep, NorUpdateThatMovesAPartition)
{
    sweep({false, {"zImage=700000", "AllLib.tgz=262144"}, {}, {}, nor::kFlashSize / 8192});
}

// A group update of kernel and ram disk whose zImage takes a block from rd.gz: rd.gz
// moves, so the group update backs the flash up too.
TEST(KillSweep, GroupUpdateThatMovesAPartition)
{
    sweep({false, {"zImage=700000", "rd.bin=400000"}, {"-g"}, {}, nor::kFlashSize / 8192});
}

// zImage one unit larger than its partition: the device is formatted and partitioned
// again, and every partition rewritten.
TEST(KillSweep, DiskOnChipUpdateThatRepartitions)
{
    sweep({true, {"zImage=" + std::to_string(192 * U + 1), "rd.bin=300000"}, {}, {}, doc::kDeviceSize / 8192});
}

// Every attempt on zImage fails, so the run rolls back; the kills land in the write
// phase and in the roll-back itself.
TEST(KillSweep, RollBackOfAFailedWrite)
{
    sweep({false,
           {"zImage=700000", "AllLib.tgz=262144"},
           {},
           {"fail write mtd1 1", "fail write mtd1 2", "fail write mtd1 3"},
           nor::kFlashSize / 8192,
           "(UPDTRollBack) TAVOMTDErasePartition("});
}

// A board left half-written by a run killed in its write phase (after its backup was
// sealed), as a retry finds it: 40 requests before the end of an uninterrupted run.
class InterruptedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board counted(board);
        ASSERT_EQ(counted.update({}), 0);
        board.faults({"die " + std::to_string(counted.requests() - 40)});
        board.update({});
        board.faults({});
        ASSERT_TRUE(file_exists(board.backup() + "/manifest"));
        half_written = board.state();
        ASSERT_NE(half_written, old_flash);
        board.forget_log();
    }

    Board board{false, {"zImage=700000", "AllLib.tgz=262144"}};
    const FlashState old_flash = Board(board).state();
    FlashState half_written;
};

// A damaged backup is refused: nothing on the flash changes, the backup stays, and the
// message file says why and where it is.
TEST_F(InterruptedTest, DamagedBackupIsRefusedAndKept)
{
    struct Case {
        const char *what;
        std::string command;  // run in the backup directory
        std::string why;
    } cases[] = {
        {"a copy cut short", "truncate -s 65536 mtd_rd.gz", "the copy of [rd.gz] has 65536 bytes, not 524288"},
        {"a digest that does not match", "printf 'x' | dd of=mtd_zImage bs=1 seek=1000 conv=notrunc 2>/dev/null",
         "the copy of [zImage] does not match its digest"},
        {"no copy of the directory", "rm layout", "the copy of the flash layout is missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board damaged(board);
        ASSERT_EQ(system(("cd '" + damaged.backup() + "' && " + c.command).c_str()), 0);
        const auto [files, ls_status] = run_command("ls '" + damaged.backup() + "'");
        EXPECT_EQ(damaged.update({}), 15);
        EXPECT_TRUE(damaged.state() == half_written);
        EXPECT_EQ(damaged.requests(), 0u);
        EXPECT_EQ(run_command("ls '" + damaged.backup() + "'").first, files);
        const std::string msg = "The backup of an interrupted update cannot be used: " + c.why +
                                ". Nothing was changed. Its old contents are kept in " + damaged.backup() + ".";
        EXPECT_EQ(read_file(damaged.app().path("/tmp/update.message")), "extramsg=\"" + msg + "\"\n");
        EXPECT_TRUE(damaged.logged(msg));
        EXPECT_EQ(damaged.app().progress().substr(0, 6), "P:-15:");
    }
}

// The restore needs only the backup: with another package in the update directory, the
// retry restores the old flash, says which update the backup was of, and applies the
// package it has.
TEST_F(InterruptedTest, RetryWithAnotherPackageRestoresThenAppliesIt)
{
    board.package({"zImage=500000"}, 1001);
    ASSERT_EQ(board.update({}), 0);
    EXPECT_TRUE(board.logged(
        "The flash was restored from the backup of an interrupted update from build 900 to build 1000."));
    EXPECT_NE(read_file(board.app().path("/var/log/tavoupdate.log"))
                  .find("\tUpgrade from version 2.1.0.900 to version 2.1.0.1001\n"),
              std::string::npos);
    EXPECT_FALSE(file_exists(board.backup()));
}

// A run killed while it let its backup go leaves copies without the manifest: the next
// run removes them and never restores them over the finished flash.
TEST_F(InterruptedTest, CopiesWithoutManifestAreNeverRestored)
{
    Board finished(false, {"zImage=700000", "AllLib.tgz=262144"});
    ASSERT_EQ(finished.update({}), 0);
    const FlashState done = finished.state();
    ASSERT_EQ(system(("cp -a '" + board.backup() + "' '" + finished.pkg() + "/' && rm '" + finished.backup() +
                      "/manifest' '" + finished.backup() + "/mtd_vendor'")
                         .c_str()),
              0);
    finished.forget_log();
    ASSERT_EQ(finished.update({}), 0);
    EXPECT_FALSE(finished.logged("restoring it"));
    EXPECT_TRUE(finished.state() == done);
    EXPECT_FALSE(file_exists(finished.backup()));
}

// A restore that cannot complete ends like a roll-back that could not: result 20, the
// backup kept, and the message file says where it is. The next run restores it.
TEST_F(InterruptedTest, IncompleteRestoreKeepsTheBackupForTheNextRun)
{
    board.faults({"fail erase mtd1 1"});
    EXPECT_EQ(board.update({}), 20);
    const std::string kept =
        "The flash could not be fully restored. Its old contents are kept in " + board.backup() + ".";
    EXPECT_EQ(read_file(board.app().path("/tmp/update.message")), "extramsg=\"" + kept + "\"\n");
    EXPECT_TRUE(file_exists(board.backup() + "/manifest"));
    board.faults({});
    EXPECT_EQ(board.update({}), 0);
    EXPECT_FALSE(file_exists(board.backup()));
}

}  // namespace
