/*
 * Checks the routine that rewrites the junior board's FIS directory partition from a table built
 * into it, run against the simulated flash that FlashTest sets up. One test traces a successful
 * rewrite byte by byte. The other injects a fault into each step in turn and checks the logged
 * message, the error code and that the partition is locked again in every case.
 */
#include "updater/flash/fis_repair.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "tests/unit/updater/flash/flash_fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

class RepairTest : public FlashTest {};

TEST_F(RepairTest, WritesTheBuiltInDirectoryAndLocksAgain)
{
    make_appliance(true);
    // The directory starts locked, which shows that the routine gets past a locked partition and
    // leaves it locked afterwards.
    ASSERT_EQ(flash.set_locked(5, true), 0);
    ASSERT_EQ(RecoverFISDirTable_X4K2Plus_V284(), 0);
    const std::vector<nor::PartitionEntry> want = {
        {"RedBoot", 0xFFF00000, 0x00040000, 0x0003A448}, {"zImage", 0xFFE00000, 0x000D0000, 0x000C5EDA},
        {"rd.gz", 0xFFF40000, 0x000B0000, 0x000AEE2C},   {"vendor", 0xFFED0000, 0x00010000, 0x00010000},
        {"RedBoot Config", 0xFFEE0000, 0x00010000, 0x00010000},
        {"FIS Directory", 0xFFFF0000, 0x00010000, 0x00000600}};
    const std::string bytes = node_bytes(5);
    // Six 256-byte entries take 1536 bytes, which matches the directory's own data length of
    // 0x600; the rest of the 0x10000-byte partition stays erased.
    EXPECT_EQ(bytes.substr(0, 1536), nor::encode_directory(want));
    EXPECT_EQ(bytes.substr(1536), std::string(0x10000 - 1536, '\xFF'));
    EXPECT_EQ(flash.snapshot().locks.back(), '1');
}

TEST_F(RepairTest, FailuresAreReportedAndThePartitionLockedAgain)
{
    struct Case {
        const char *fault;
        const char *log;
        int err;
    };
    for (const Case &c : {Case{"fail unlock mtd5 1", "TAVOMTDUnlockPartition(", 0},
                          Case{"fail erase mtd5 1", "TAVOMTDErasePartition(", 0},
                          Case{"fail write mtd5 1", "write(", ERR_READ_FAILED}}) {
        make_appliance(true);
        ASSERT_EQ(flash.set_faults(c.fault), 0);
        // Cleared so that the unlock and erase cases, which expect 0, show that the routine sets
        // no error code for them.
        TLIBErrSet(0);
        EXPECT_EQ(RecoverFISDirTable_X4K2Plus_V284(), -1) << c.fault;
        EXPECT_TRUE(syslog_has(LOG_ERR, std::string("(RecoverFISDirTable_X4K2Plus_V284) ") + c.log + fis_dev() +
                                            ") fail"))
            << c.fault;
        EXPECT_EQ(TLIBErrGet(), c.err) << c.fault;
        // The lock request is made exactly once, whichever step failed.
        EXPECT_EQ(flash.counts().of(nor::Op::Lock, 5), 1u) << c.fault;
        EXPECT_EQ(flash.snapshot().locks.back(), '1') << c.fault;
    }
}

}  // namespace
