/*
 * Exercises the MTD access layer against the simulated flash: the ioctl request numbers, the
 * big-endian FIS entry codec, reading the directory, device info, erase and lock, moving
 * partitions, rewriting one directory entry and the system probe. Failure paths are checked
 * through their exact syslog lines and return values, with faults injected through the simulator's
 * rule text and settings. Each fixture test starts from make_appliance, which lays down a fresh
 * flash and clears the captured syslog.
 */
#include "updater/flash/mtd/mtd.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "sim/common/sim_config.hpp"
#include "tests/unit/updater/flash/flash_fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

// The appliance kernel's request numbers, from the fields the macros encode.
TEST(MtdRequestTest, FieldsGiveTheApplianceNumbers)
{
    struct Case {
        unsigned long request;
        unsigned dir;
        unsigned nr;
        unsigned size;
        uint32_t powerpc;
    };
    const Case cases[] = {
        {MEMGETINFO, _IOC_READ, 1, 32, 0x40204D01},
        {MEMERASE, _IOC_WRITE, 2, 8, 0x80084D02},
        {MEMLOCK, _IOC_WRITE, 5, 8, 0x80084D05},
        {MEMUNLOCK, _IOC_WRITE, 6, 8, 0x80084D06},
        {MEMSETPARTPLACEMENT, _IOC_WRITE, 22, 8, 0x80084D16},
        {MEMSETFISENTRY, _IOC_WRITE, 23, 28, 0x801C4D17},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_IOC_DIR(c.request), c.dir) << c.nr;
        EXPECT_EQ(_IOC_TYPE(c.request), 'M') << c.nr;
        EXPECT_EQ(_IOC_NR(c.request), c.nr);
        EXPECT_EQ(_IOC_SIZE(c.request), c.size) << c.nr;
        // The PowerPC encoding: direction (read 2, write 4) in bits 29-31, size in 16-28.
        const uint32_t ppc_dir = c.dir == _IOC_READ ? 2u : 4u;
        // For MEMERASE, 4<<29 is 0x80000000, 8<<16 is 0x80000, 'M'<<8 is 0x4D00 and nr 2 completes
        // 0x80084D02.
        EXPECT_EQ((ppc_dir << 29) | (c.size << 16) | ('M' << 8) | c.nr, c.powerpc) << c.nr;
    }
}

TEST(FisEntryTest, StoredBigEndianWithABoundedName)
{
    FISDIRENTRY e;
    memset(&e, 0, sizeof e);
    strcpy(e.name, "zImage");
    e.flash_base = 0xFFE00000;
    e.mem_base = 0x01020304;
    e.size = 0x000D0000;
    e.data_length = 0x000C5EDA;
    e.file_cksum = 0xA1B2C3D4;
    unsigned char raw[FIS_ENTRY_SIZE];
    FISEntryEncode(&e, raw);
    // The name fills the first 16 bytes, flash_base and mem_base follow at 16 and 20, size is at
    // 24, four zero bytes follow it, data_length is at 32 and the checksum takes the entry's last
    // four bytes, each stored most significant byte first.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), 7), std::string("zImage\0", 7));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw) + 16, 8), std::string("\xFF\xE0\x00\x00\x01\x02\x03\x04", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw) + 24, 12),
              std::string("\x00\x0D\x00\x00\x00\x00\x00\x00\x00\x0C\x5E\xDA", 12));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw) + 252, 4), "\xA1\xB2\xC3\xD4");

    FISDIRENTRY back;
    FISEntryDecode(raw, &back);
    EXPECT_EQ(memcmp(&back, &e, sizeof e), 0);

    // A name filling all 16 bytes stays a string of 15 characters.
    memset(raw, 'A', FIS_NAME_SIZE);
    FISEntryDecode(raw, &back);
    EXPECT_EQ(std::string(back.name), std::string(15, 'A'));
}

class MtdTest : public FlashTest {};

TEST_F(MtdTest, ReadsTheDirectoryInTwoCalls)
{
    make_appliance(false);
    int needed = -1;
    // A null buffer with size 0 asks only for the count and the bytes needed: 8 entries of 256
    // bytes give 2048.
    ASSERT_EQ(TAVOMTDGetPartitionInfo(fis_dev().c_str(), nullptr, 0, &needed), 8);
    EXPECT_EQ(needed, 8 * 256);
    std::vector<FISDIRENTRY> entries(8);
    ASSERT_EQ(TAVOMTDGetPartitionInfo(fis_dev().c_str(), entries.data(), needed, &needed), 8);
    for (size_t i = 0; i < layout.size(); ++i) {
        EXPECT_EQ(entries[i].name, layout[i].name);
        EXPECT_EQ(entries[i].flash_base, layout[i].base);
        EXPECT_EQ(entries[i].mem_base, layout[i].base);
        EXPECT_EQ(entries[i].size, layout[i].size);
        EXPECT_EQ(entries[i].data_length, layout[i].data_length);
    }
}

TEST_F(MtdTest, DirectoryEdgeCases)
{
    // An empty directory: count 0, nothing needed.
    make_appliance(true);
    ASSERT_EQ(TAVOMTDUnlockPartition(fis_dev().c_str()), 0);
    ASSERT_EQ(TAVOMTDErasePartition(fis_dev().c_str()), 0);
    int needed = -1;
    EXPECT_EQ(TAVOMTDGetPartitionInfo(fis_dev().c_str(), nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0);

    // A buffer one entry short fails after filling what fits; the size is not written.
    make_appliance(true);
    std::vector<FISDIRENTRY> entries(6);
    memset(entries.data(), 0, entries.size() * sizeof(FISDIRENTRY));
    needed = -7;
    // Six entries need 1536 bytes but only 1280 are offered, so the first five are filled, the
    // sixth stays zeroed and needed keeps its sentinel of -7.
    EXPECT_EQ(TAVOMTDGetPartitionInfo(fis_dev().c_str(), entries.data(), 5 * 256, &needed), -1);
    EXPECT_EQ(needed, -7);
    EXPECT_STREQ(entries[4].name, "RedBoot Config");
    EXPECT_STREQ(entries[5].name, "");
    EXPECT_TRUE(syslog_has(LOG_ERR, "TAVOMTDGetPartitionInfo("));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): not enough memory"));

    // A directory with no end mark before the partition ends cannot be read.
    std::vector<nor::PartitionEntry> full(256, {"zImage", 0xFFE00000, 0x10000, 1});
    ASSERT_EQ(flash.program_raw(0x1F0000, nor::encode_directory(full)), 0);
    clear_syslog();
    EXPECT_EQ(TAVOMTDGetPartitionInfo(fis_dev().c_str(), nullptr, 0, &needed), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): failed to read from " + fis_dev() + "(errno = 0)"));

    // Bad parameters.
    FISDIRENTRY one;
    const std::string d = fis_dev();
    // Each of these is refused: no device, no place for the size, a buffer given with size 0, and
    // a null buffer that claims 256 bytes.
    EXPECT_EQ(TAVOMTDGetPartitionInfo(nullptr, nullptr, 0, &needed), -1);
    EXPECT_EQ(TAVOMTDGetPartitionInfo(d.c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(TAVOMTDGetPartitionInfo(d.c_str(), &one, 0, &needed), -1);
    EXPECT_EQ(TAVOMTDGetPartitionInfo(d.c_str(), nullptr, 256, &needed), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): parameter error"));

    // A device that is not there.
    clear_syslog();
    EXPECT_EQ(TAVOMTDGetPartitionInfo(dev(9).c_str(), nullptr, 0, &needed), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): fail to open mtd device, errno = " + std::to_string(ENODEV)));
}

TEST_F(MtdTest, DeviceInfoClearsTheWholeRecord)
{
    make_appliance(false);
    unsigned char rec[64];
    memset(rec, 0xAB, sizeof rec);
    // A 31-byte buffer cannot hold the 32-byte record that MEMGETINFO's size field gives, so
    // nothing is written into it.
    EXPECT_EQ(TAVOMTDGetDeviceInfo(dev(1).c_str(), rec, 31), -1);
    EXPECT_EQ(rec[0], 0xAB);
    EXPECT_TRUE(syslog_has(LOG_ERR, "TAVOMTDGetDeviceInfo("));
    ASSERT_EQ(TAVOMTDGetDeviceInfo(dev(1).c_str(), rec, sizeof rec), 0);
    struct mtd_info_user info;
    memcpy(&info, rec, sizeof info);
    EXPECT_EQ(info.size, 0xA0000u);
    EXPECT_EQ(info.erasesize, 0x10000u);
    // Bytes past the 32-byte record are zeroed rather than left at 0xAB.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec) + 32, 32), std::string(32, '\0'));
}

TEST_F(MtdTest, EraseHonoursTheLockBits)
{
    make_appliance(false);
    const std::string d = dev(2);
    // The boot loader leaves rd.gz locked.
    EXPECT_EQ(TAVOMTDErasePartition(d.c_str()), -1);
    // The locked blocks make the erase fail with errno 30.
    EXPECT_TRUE(syslog_has(LOG_ERR, "Could not erase MTD device: " + d + ", errno = 30\n"));
    EXPECT_EQ(TAVOMTDILock(d.c_str(), 2), 0);  // any flag but 1 unlocks
    EXPECT_EQ(TAVOMTDErasePartition(d.c_str()), 0);
    EXPECT_EQ(node_bytes(2), std::string(0x80000, '\xFF'));
    // Erasing node 2 leaves the data of its neighbour zImage in place.
    EXPECT_EQ(node_bytes(1).substr(0, 16), nor::image_bytes("zImage", 16, 1));
    EXPECT_EQ(TAVOMTDLockPartition(d.c_str()), 0);
    // rd.gz is 0x80000 bytes, which is eight 0x10000 blocks, so locking it sets the eight lock
    // characters starting at index 10.
    EXPECT_EQ(flash.snapshot().locks.substr(10, 8), std::string(8, '1'));

    clear_syslog();
    const std::string gone = dev(8);
    EXPECT_EQ(TAVOMTDErasePartition(gone.c_str()), -1);
    EXPECT_EQ(TAVOMTDUnlockPartition(gone.c_str()), -1);
    EXPECT_EQ(TAVOMTDErasePartition(nullptr), -1);
    // Unlocking the missing node fails inside TAVOMTDILock, so that line names TAVOMTDILock; the
    // null device gives the parameter error. Each failed call logs exactly one line.
    const auto lines = log_texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("TAVOMTDErasePartition("), std::string::npos);
    EXPECT_NE(lines[0].find("): fail to open mtd device " + gone + ", errno = 19"), std::string::npos);
    EXPECT_NE(lines[1].find("TAVOMTDILock("), std::string::npos);
    EXPECT_NE(lines[2].find("): parameter error"), std::string::npos);
}

TEST_F(MtdTest, RequestFailuresAreLoggedWithErrno)
{
    make_appliance(false);
    // The first info request on node 3 fails, reporting errno 5 because the rule gives no number.
    // The first unlock fails with errno 16.
    ASSERT_EQ(flash.set_faults("fail info mtd3 1\nfail unlock mtd3 1 16\n"), 0);
    const std::string d = dev(3);
    EXPECT_EQ(TAVOMTDErasePartition(d.c_str()), -1);
    EXPECT_EQ(TAVOMTDUnlockPartition(d.c_str()), -1);
    const auto lines = log_texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("): Could not get MTD device info for " + d + ", errno = 5"), std::string::npos);
    // The unlock message has no function prefix, unlike the message for the failed info request.
    EXPECT_EQ(lines[1], "Could not lock/unlock MTD device: " + d + ", errno = 16\n");
}

TEST_F(MtdTest, MovedPartitionIsErasedAndWrittenInItsNewExtent)
{
    make_appliance(false);
    const std::string zimage = dev(1), rd = dev(2);
    // zImage takes the first block of rd.gz.
    ASSERT_EQ(TAVOMTDModifyPartitionSize(zimage.c_str(), 0xFFE00000, 0xB0000), 0);
    ASSERT_EQ(TAVOMTDModifyPartitionSize(rd.c_str(), 0xFFEB0000, 0x70000), 0);
    ASSERT_EQ(TAVOMTDUnlockPartition(zimage.c_str()), 0);
    ASSERT_EQ(TAVOMTDErasePartition(zimage.c_str()), 0);
    const auto snap = flash.snapshot();
    EXPECT_EQ(snap.bytes.substr(0, 0xB0000), std::string(0xB0000, '\xFF'));
    // Only the block that zImage took is erased. At 0xB0000 the bytes are still rd.gz's original
    // data from its offset 0x10000.
    EXPECT_EQ(snap.bytes.substr(0xB0000, 16), nor::image_bytes("rd.gz", 0x10010, 1).substr(0x10000));

    clear_syslog();
    // An extent of 0x20000 bytes from 0xFFFF0000 would end beyond 0xFFFFFFFF. The request fails
    // with errno 22 and logs a single line.
    EXPECT_EQ(TAVOMTDModifyPartitionSize(rd.c_str(), 0xFFFF0000, 0x20000), -1);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"Failed to set the mtd info of " + rd +
                                                    " by ioctl, errno = 22\n"});
}

TEST_F(MtdTest, EntryUpdateRewritesTheNamedEntry)
{
    make_appliance(true);
    MTDFISENTRYUPDATE rec;
    memset(&rec, 0, sizeof rec);
    strcpy(rec.name, "rd.gz");
    rec.flash_base = 0xFFF50000;
    rec.size = 0xA0000;
    rec.data_length = 0x12345;
    // Only flash_base, size and data_length are replaced. mem_base keeps rd.gz's old base, and the
    // neighbouring entries stay as they were.
    ASSERT_EQ(TAVOMTDModifyFISEntry(fis_dev().c_str(), &rec), 0);
    auto entries = read_directory();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[2].flash_base, 0xFFF50000u);
    EXPECT_EQ(entries[2].size, 0xA0000u);
    EXPECT_EQ(entries[2].data_length, 0x12345u);
    EXPECT_EQ(entries[2].mem_base, 0xFFF40000u);
    EXPECT_EQ(entries[1].flash_base, 0xFFE00000u);

    clear_syslog();
    strcpy(rec.name, "tavocfg");
    // A name that is not in the directory fails with ENOENT, and a null record fails with the
    // parameter error.
    EXPECT_EQ(TAVOMTDModifyFISEntry(fis_dev().c_str(), &rec), -1);
    EXPECT_EQ(TAVOMTDModifyFISEntry(fis_dev().c_str(), nullptr), -1);
    const auto lines = log_texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TAVOMTDModifyFISEntry: Failed to set the mtd info of " + fis_dev() +
                            " by ioctl, errno = " + std::to_string(ENOENT) + "\n");
    EXPECT_NE(lines[1].find("): parameter error"), std::string::npos);
}

TEST_F(MtdTest, ProbeNeedsASuccessfulCallAndBitZero)
{
    make_appliance(false);
    const std::string root = tavo::sys_root();
    struct Case {
        const char *word;
        const char *err;
        int want;
    };
    // The probe returns 1 only when the call succeeds and bit 0 of the word is set. Words 1 and 3
    // pass and 2 fails; errno 38 fails the probe even with word 1.
    for (const Case &c : {Case{"1", "", 1}, Case{"3", "", 1}, Case{"2", "", 0}, Case{"1", "38", 0}}) {
        ASSERT_TRUE(tavo::sim::set_setting(root, "probe_word", c.word));
        ASSERT_TRUE(tavo::sim::set_setting(root, "probe_errno", c.err));
        EXPECT_EQ(TAVOMSysProbe(), c.want) << c.word << " " << c.err;
    }
}

}  // namespace
