/*
 * Tests conf_support_raid, RCPartitionConfigs and UPDTCheckSystemVolume against simulated programs
 * installed under the test system root. The fixture writes the factory config and a fake sfdisk
 * listing for hda, and the simulator records each program call so that exact command lines can be
 * checked. RCPartitionConfigs returns a partition's sector count and fills start and type from its
 * listing line, or returns -1 and leaves them alone. UPDTCheckSystemVolume returns 1 when the
 * package size plus UPDT_VOLUME_MARGIN_KB fits in half the sector count of partition 1, counted in
 * KiB.
 */
#include "updater/volume_check.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "sim/common/appliance_programs.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

class VolumeCheckTest : public ::testing::Test {
protected:
    // Every test starts with the programs installed, an empty call record, RAID off and an empty
    // syslog, so call and log checks see only what that test caused.
    void SetUp() override
    {
        ASSERT_TRUE(tavo::sim::install_storage_programs(tavo::sys_root()));
        tavo::sim::clear_program_calls(tavo::sys_root());
        set_raid("no");
        clear_syslog();
    }
    static void set_raid(const char *value)
    {
        // The whole file is rewritten each time; only the supportraid value changes.
        write_file(rooted("/etc.defaults/tavoinfo.conf"),
                   std::string("unique=\"corvanix_powerpc_x4k2+_1hd\"\nsupportraid=\"") + value +
                       "\"\n");
    }
    static void set_hda(std::string_view lines)
    {
        ASSERT_TRUE(tavo::sim::set_disk_listing(tavo::sys_root(), "hda", lines));
    }
    // Returns the recorded command lines, oldest first.
    static std::vector<std::string> calls() { return tavo::sim::read_program_calls(tavo::sys_root()); }
};

TEST_F(VolumeCheckTest, RaidIsUsedWhenTheFactorySettingSaysYes)
{
    // RAID counts as on when the value begins with "yes" in any letter case, so "Yes please"
    // counts while "ye" and "" do not.
    const struct {
        const char *value;
        int raid;
    } cases[] = {{"yes", 1}, {"YES", 1}, {"Yes please", 1}, {"no", 0}, {"ye", 0}, {"", 0}};
    for (const auto &c : cases) {
        set_raid(c.value);
        EXPECT_EQ(conf_support_raid(), c.raid) << c.value;
    }
    // The value is read by running get_key_value on the config file with the key supportraid.
    EXPECT_EQ(calls().front(), "/bin/get_key_value " + rooted("/etc.defaults/tavoinfo.conf") +
                                   " supportraid");
    // Without the program there is no answer, which means no RAID.
    remove_tree(rooted("/bin/get_key_value"));
    // Once get_key_value is gone, even "yes" gives 0.
    set_raid("yes");
    EXPECT_EQ(conf_support_raid(), 0);
}

TEST_F(VolumeCheckTest, PartitionLineNeedsFiveFieldsAndAFollowingBlank)
{
    // Only 63 characters are read: a type that ends there has no blank after it.
    const std::string cut = "/dev/hda1" + std::string(35, ' ') + "63 273104 273042 83 Linux\n";
    const std::string fits = "/dev/hda1" + std::string(34, ' ') + "63 273104 273042 83 Linux\n";
    // A sixth field is not needed, but a blank or tab right after the type is; a newline there is
    // not enough. Leading blanks are allowed. A "*" boot flag, a negative size or a non-hex type
    // fails the line. The type is read as hex, so 83 and 0x83 both give 0x83. Leading zeros still
    // give a start of 63. A size of 5000000000 survives beyond 32 bits. A line for hda2 does not
    // answer for partition 1.
    const struct {
        std::string line;
        int64_t size;
        uint32_t start, type;
    } cases[] = {
        {"/dev/hda1 63 273104 273042 83 Linux\n", 273042, 63, 0x83},
        {"/dev/hda1\t\t2048\t9999\t5000000000\tfd\tLinux raid\n", 5000000000LL, 2048, 0xfd},
        {"  /dev/hda1   63 273104 273042 83 \n", 273042, 63, 0x83},
        {"/dev/hda1 63 273104 273042 83\n", -1, 0, 0},     // five fields, no sixth
        {"/dev/hda1 63 273104 273042 83", -1, 0, 0},
        {"/dev/hda1 63 273104 273042\n", -1, 0, 0},
        {"/dev/hda1 * 63 273104 273042 83 Linux\n", -1, 0, 0},
        {"/dev/hda1 63 273104 -5 83 Linux\n", -1, 0, 0},
        {"/dev/hda1 63 273104 273042 zz Linux\n", -1, 0, 0},
        {cut, -1, 0, 0},
        {fits, 273042, 63, 0x83},
        {"/dev/hda1 000000000000000000000000000000000063 1 5 0x83 x\n", 5, 63, 0x83},
        {"/dev/hda2 63 273104 273042 83 Linux\n", -1, 0, 0},  // no line for partition 1
    };
    for (const auto &c : cases) {
        set_hda(c.line);
        // Both outputs are preset to 7 so that a failed parse can be seen to leave them untouched.
        uint32_t start = 7, type = 7;
        EXPECT_EQ(RCPartitionConfigs(1, "hda", &start, &type), c.size) << c.line;
        EXPECT_EQ(start, c.size < 0 ? 7u : c.start) << c.line;
        EXPECT_EQ(type, c.size < 0 ? 7u : c.type) << c.line;
    }
}

TEST_F(VolumeCheckTest, DiskNameWithOrWithoutDevGivesTheSameCommand)
{
    set_hda("/dev/hda3 1333332 2000000 666669 83 Linux\n");
    uint32_t start = 0, type = 0;
    EXPECT_EQ(RCPartitionConfigs(3, "hda", &start, &type), 666669);
    EXPECT_EQ(RCPartitionConfigs(3, "/dev/hda", &start, &type), 666669);
    const std::string expected = "/sbin/sfdisk -l -uS -N3 " + rooted("/dev/hda");
    // Both spellings of the disk produce the same sfdisk call: sizes in sectors (-uS), the number
    // given with -N, and the device path rooted.
    EXPECT_EQ(calls(), (std::vector<std::string>{expected, expected}));

    // Bad arguments run nothing; a name is never handed to the shell as code.
    tavo::sim::clear_program_calls(tavo::sys_root());
    // Partition 0, a null name, "/dev/" with nothing after it, and a name holding "; " are all
    // refused before any program runs.
    EXPECT_EQ(RCPartitionConfigs(0, "hda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "/dev/", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "hda; touch /tmp/x", &start, &type), -1);
    EXPECT_TRUE(calls().empty());
}

TEST_F(VolumeCheckTest, RequirementIsExtractSizePlusMarginAgainstHalfTheSectors)
{
    // Partition 1 has 100000 sectors, so there are 50000 KiB to fill.
    set_hda("/dev/hda1 63 100062 100000 83 Linux\n"
            "/dev/hda3 200000 300000 100000 83 Linux\n");
    const int64_t capacity = 50000;  // KiB
    EXPECT_EQ(UPDTCheckSystemVolume(capacity - UPDT_VOLUME_MARGIN_KB), 1);
    // One KiB over the limit fails, and the log shows available against needed: 50000 < 50001.
    EXPECT_EQ(UPDTCheckSystemVolume(capacity - UPDT_VOLUME_MARGIN_KB + 1), 0);
    EXPECT_TRUE(syslog_has(LOG_ERR, "System Partition is not sufficient. (50000 < 50001)"));
    // Sizes far below zero still fit. INT64_MAX is refused instead of wrapping round to a small
    // total.
    EXPECT_EQ(UPDTCheckSystemVolume(-UPDT_VOLUME_MARGIN_KB - 1), 1);
    EXPECT_EQ(UPDTCheckSystemVolume(INT64_MAX), 0);

    // Even an empty package needs the margin.
    set_hda("/dev/hda1 63 20540 20478 83 Linux\n/dev/hda3 200000 300000 100000 83 Linux\n");
    // 20478 sectors are 10239 KiB, and even size 0 is refused, so the margin alone is larger than
    // that.
    EXPECT_EQ(UPDTCheckSystemVolume(0), 0);
}

TEST_F(VolumeCheckTest, SmallEarlyFirstPartitionCountsEnlargedWhenPartitionThreeLeavesRoom)
{
    // With partition 3 starting at sector 1333332, either of these first-partition sizes counts as
    // 722862 sectors, which is 361431 KiB.
    for (int64_t first : {273042, 530082}) {
        set_hda("/dev/hda1 63 999 " + std::to_string(first) +
                " 83 Linux\n/dev/hda3 1333332 2000000 666669 83 Linux\n");
        EXPECT_EQ(UPDTCheckSystemVolume(722862 / 2 - UPDT_VOLUME_MARGIN_KB), 1) << first;
        EXPECT_EQ(UPDTCheckSystemVolume(722862 / 2 - UPDT_VOLUME_MARGIN_KB + 1), 0) << first;
    }
    // Any other size stays as it is.
    set_hda("/dev/hda1 63 999 273044 83 Linux\n/dev/hda3 1333332 2000000 666669 83 Linux\n");
    // A first partition of 273044 sectors is not one of the two sizes, so only its own 136522 KiB
    // count.
    EXPECT_EQ(UPDTCheckSystemVolume(273044 / 2 - UPDT_VOLUME_MARGIN_KB + 1), 0);

    // Partition 3 starting one sector earlier stops the enlargement: the start is logged, and the
    // partition's own size is used.
    set_hda("/dev/hda1 63 999 273042 83 Linux\n/dev/hda3 1333331 2000000 666669 83 Linux\n");
    EXPECT_EQ(UPDTCheckSystemVolume(273042 / 2 - UPDT_VOLUME_MARGIN_KB), 1);
    EXPECT_EQ(UPDTCheckSystemVolume(273042 / 2 - UPDT_VOLUME_MARGIN_KB + 1), 0);
    EXPECT_TRUE(syslog_has(LOG_ERR, "System Partition is not resizeable. (1333331)"));

    clear_syslog();
    // With no partition 3 line, the failure is logged, but the check still runs against partition
    // 1's own size.
    set_hda("/dev/hda1 63 999 273042 83 Linux\n");
    EXPECT_EQ(UPDTCheckSystemVolume(273042 / 2 - UPDT_VOLUME_MARGIN_KB), 1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "RCPartitionConfigs(/dev/hda3) failed"));
}

TEST_F(VolumeCheckTest, UnknownSizeNeverFits)
{
    // This line fails to parse, so its size is unknown, and even an empty package is refused.
    set_hda("/dev/hda1 63 273104 273042 83\n");
    EXPECT_EQ(UPDTCheckSystemVolume(0), 0);
    EXPECT_TRUE(syslog_has(LOG_ERR, "RCPartitionConfigs(/dev/hda1) failed"));

    // RAID without an array node to ask.
    set_raid("yes");
    clear_syslog();
    // With RAID on, the size comes from RAID info. With no array node to ask, that call fails, the
    // error is logged and the result is 0.
    EXPECT_EQ(UPDTCheckSystemVolume(0), 0);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Failed to get RAID info, err=-1, errno=0x900"));
}

}  // namespace
