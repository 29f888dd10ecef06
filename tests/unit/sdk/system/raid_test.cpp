/*
 * Tests the RAID calls against a simulated `/sys` tree and simulated md ioctl state.
 * `raid_disk_list_get` builds a member list from the `dev-*` directories under
 * `/sys/block/mdN/md`. `raid_decide_status` judges health from the level, the slot count and the
 * member states. `raid_info_get` combines both with the ioctl results into one `RaidInfo` record.
 * Lists are chained through `pNext` and released with `RaidDiskListFree` or `RaidInfoFree`. The
 * fixtures clear `/sys`, and for record tests also the syslog, before each test.
 */
#include "sdk/system/raid.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "sim/common/md_state.hpp"
#include "sim/common/sim_config.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// Member directories as the kernel publishes them under /sys/block/mdN/md.
void add_member(int md, const std::string &name, const std::string &state,
                const char *slot = nullptr)
{
    // The state is written with a trailing newline, and `slot` is written only when given, so a
    // spare without a slot file can be tested.
    const std::string dir = rooted("/sys/block/md" + std::to_string(md) + "/md/dev-" + name);
    write_file(dir + "/state", state + "\n");
    if (slot)
        write_file(dir + "/slot", std::string(slot) + "\n");
}

// Walks the chain from the head and records each member's path and state in list order.
std::vector<std::pair<std::string, int>> members(const RaidDisk *head)
{
    std::vector<std::pair<std::string, int>> out;
    for (; head; head = head->pNext)
        out.emplace_back(head->szPath, head->state);
    return out;
}

class RaidDiskTest : public ::testing::Test {
protected:
    // Removes member directories left by earlier tests, which would otherwise join the list.
    void SetUp() override { remove_tree(rooted("/sys")); }
};

TEST_F(RaidDiskTest, ListRunsInReverseNameOrderWithStatesFromTheStateFiles)
{
    add_member(1, "sda1", "in_sync");
    add_member(1, "sdb1", "faulty,in_sync");   // the first word in test order decides
    add_member(1, "sdc1", "write_mostly,error");
    add_member(1, "sdd1", "spare", "none");
    add_member(1, "sde1", "spare", "2");
    add_member(1, "sdf1", "blocked");          // no known word: active
    RaidDisk *head = nullptr;
    // The head is the highest name: `sdf1` comes first and `sda1` last. A spare whose slot is
    // `none` is a plain spare, while a spare in slot 2 is syncing.
    ASSERT_EQ(raid_disk_list_get("/dev/md1", &head), 0);
    EXPECT_EQ(members(head), (std::vector<std::pair<std::string, int>>{
                                 {"/dev/sdf1", RAID_DISK_ACTIVE},
                                 {"/dev/sde1", RAID_DISK_SPARE_SYNCING},
                                 {"/dev/sdd1", RAID_DISK_SPARE},
                                 {"/dev/sdc1", RAID_DISK_ERROR},
                                 {"/dev/sdb1", RAID_DISK_FAULTY},
                                 {"/dev/sda1", RAID_DISK_ACTIVE},
                             }));
    RaidDiskListFree(head);
}

TEST_F(RaidDiskTest, NoMembersIsAnEmptyListAndABadMemberFailsTheWholeList)
{
    // The sentinel shows that success with no members sets the head to null, while failure leaves
    // it untouched.
    RaidDisk sentinel = {};
    RaidDisk *head = &sentinel;
    ASSERT_EQ(raid_disk_list_get("/dev/md3", &head), 0);
    EXPECT_EQ(head, nullptr);

    add_member(3, "sda1", "in_sync");
    // A spare with no slot file makes the whole call fail instead of being skipped.
    add_member(3, "sdc1", "spare");  // no slot file to tell which spare it is
    add_member(3, "sdb1", "in_sync");
    head = &sentinel;
    EXPECT_EQ(raid_disk_list_get("/dev/md3", &head), -1);
    EXPECT_EQ(head, &sentinel);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_TRUE(syslog_has(LOG_DEBUG, "Failed to create disk info from "));
}

TEST_F(RaidDiskTest, PathsThatAreNotMdNodesAreRefused)
{
    RaidDisk *head = nullptr;
    // The paths refused are: not an md node, `md` with no number, a relative name and the empty
    // string. All give `ERR_BAD_MD_DEVICE`.
    for (const char *path : {"/dev/sda", "/dev/md", "md0", ""}) {
        EXPECT_EQ(raid_disk_list_get(path, &head), -1) << path;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_MD_DEVICE) << path;
    }
    // A null path is a parameter error instead.
    EXPECT_EQ(raid_disk_list_get(nullptr, &head), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);

    RaidInfo *info = nullptr;
    EXPECT_EQ(raid_info_get("/dev/hda1", &info), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_MD_DEVICE);
    EXPECT_EQ(info, nullptr);
    // A well-formed node that does not exist cannot be opened.
    EXPECT_EQ(raid_info_get(rooted("/dev/md7").c_str(), &info), -1);
    // An existing record pointer stays null whenever the call fails.
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(info, nullptr);
}

// The cases give these outcomes. RAID 5 survives one missing member of four, and RAID 6 two of
// five. RAID 0 and linear fail on any missing member. A spare never stands in for an active
// member. A faulty member counts as missing, but one with errors crashes the array. Extra spares
// on a full linear array leave it normal.
TEST(RaidDecideStatus, FollowsTheToleranceOfEachLevel)
{
    struct Case {
        int kernel_level;
        int slots;
        std::vector<int> states;
        int status;
    };
    const int A = RAID_DISK_ACTIVE, F = RAID_DISK_FAULTY, E = RAID_DISK_ERROR,
              S = RAID_DISK_SPARE;
    // With `INT_MIN` slots, one active mirror member or two RAID 5 members count as normal.
    // `INT_MAX` slots with one mirror member counts as degraded.
    const Case cases[] = {
        {5, 4, {A, A, A, A}, RAID_STATUS_NORMAL},
        {5, 4, {A, A, A}, RAID_STATUS_DEGRADED},
        {5, 4, {A, A}, RAID_STATUS_CRASHED},
        {5, 4, {A, A, A, F}, RAID_STATUS_DEGRADED},  // faulty is missing, not fatal
        {5, 4, {A, A, A, E}, RAID_STATUS_CRASHED},   // any member with errors is
        {1, 2, {A}, RAID_STATUS_DEGRADED},
        {1, 3, {A, S}, RAID_STATUS_DEGRADED},
        {1, 2, {S}, RAID_STATUS_CRASHED},
        {6, 5, {A, A, A}, RAID_STATUS_DEGRADED},
        {6, 5, {A, A}, RAID_STATUS_CRASHED},
        {0, 2, {A}, RAID_STATUS_CRASHED},
        {-1, 3, {A, A}, RAID_STATUS_CRASHED},
        {-1, 2, {A, A, S}, RAID_STATUS_NORMAL},
        {1, 2, {}, RAID_STATUS_CRASHED},
        // Slot counts at the end of the kernel's range are counted without wrapping.
        {1, INT_MIN, {A}, RAID_STATUS_NORMAL},
        {5, INT_MIN, {A, A}, RAID_STATUS_NORMAL},
        {1, INT_MAX, {A}, RAID_STATUS_DEGRADED},
    };
    for (const Case &c : cases) {
        // Only `level` and `raid_disks` are set; the rest of the kernel array info stays zero.
        mdu_array_info_t array = {};
        array.level = c.kernel_level;
        array.raid_disks = c.slots;
        std::vector<RaidDisk> disks(c.states.size());
        for (size_t i = 0; i < disks.size(); ++i) {
            disks[i].state = c.states[i];
            // Chains the vector's elements in order, and the last one ends the list with null.
            disks[i].pNext = i + 1 < disks.size() ? &disks[i + 1] : nullptr;
        }
        int status = 0;
        // The call returns 0 in every case, so the verdict comes only through `status`.
        ASSERT_EQ(raid_decide_status(&array, disks.empty() ? nullptr : &disks[0], &status), 0);
        EXPECT_EQ(status, c.status) << "level " << c.kernel_level << " slots " << c.slots
                                    << " members " << c.states.size();
    }
}

}  // namespace

namespace {

using tavo::sim::MdArray;

class RaidInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(rooted("/sys"));
        // Clearing the log lets `captured_syslog().empty()` prove that nothing was logged.
        clear_syslog();
    }
    // A healthy two-disk mirror of 1000 KiB on /dev/md0.
    static MdArray mirror()
    {
        MdArray a;
        a.level = 1;
        a.size_kib = 1000;
        a.raid_disks = 2;
        // `dev_bytes` is 1000 KiB × 1024 = 1024000, matching the array size derived from
        // `size_kib`.
        a.dev_bytes = 1024000;
        a.members = {{"sda1", "in_sync", ""}, {"sdb1", "in_sync", ""}};
        return a;
    }
    // Uses `EXPECT` rather than `ASSERT`, since an `ASSERT` cannot be used in a function returning
    // `int`.
    static int get(const MdArray &a, RaidInfo **info)
    {
        EXPECT_TRUE(tavo::sim::write_md_array(tavo::sys_root(), a));
        return raid_info_get(rooted("/dev/md" + std::to_string(a.number)).c_str(), info);
    }
};

TEST_F(RaidInfoTest, ArrayThatIsNotAssembledGivesNoRecord)
{
    MdArray a = mirror();
    // An array that is not running returns 0 with no record, sets `ERR_NOT_PRESENT` and logs
    // nothing.
    a.running = false;
    RaidInfo *info = nullptr;
    EXPECT_EQ(get(a, &info), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_PRESENT);
    EXPECT_TRUE(captured_syslog().empty());
}

TEST_F(RaidInfoTest, RecordDescribesTheArray)
{
    MdArray a = mirror();
    a.number = 2;
    // The first sync word is nonzero and the second is 30, so the sync is counted, with the last
    // two words as its counters.
    a.sync[0] = 1;
    a.sync[1] = 30;
    a.sync[2] = 100;
    RaidInfo *info = nullptr;
    // The return value is the number of records, here 1.
    ASSERT_EQ(get(a, &info), 1);
    EXPECT_EQ(info->mdNumber, 2);
    EXPECT_EQ(std::string(info->szPath), rooted("/dev/md2"));
    EXPECT_EQ(info->level, RAID_LEVEL_1);
    EXPECT_EQ(info->status, RAID_STATUS_NORMAL);
    // `arraySize` comes from `size_kib`: 1000 × 1024 = 1024000.
    EXPECT_EQ(info->devSize, 1024000u);
    EXPECT_EQ(info->arraySize, 1024000u);
    EXPECT_EQ(info->slots, 2);
    EXPECT_EQ(info->sync.state, RAID_SYNC_COUNTED);
    EXPECT_EQ(info->sync.counter1, 30);
    EXPECT_EQ(info->sync.counter2, 100);
    EXPECT_EQ(members(info->pDisks), (std::vector<std::pair<std::string, int>>{
                                         {"/dev/sdb1", RAID_DISK_ACTIVE},
                                         {"/dev/sda1", RAID_DISK_ACTIVE}}));
    EXPECT_EQ(info->firstDiskLetter, -1);  // "b1" is not two letters
    RaidInfoFree(info);
    RaidInfoFree(nullptr);
}

TEST_F(RaidInfoTest, FirstMemberLetterOnlyForTwoLetterDisks)
{
    // The letter is taken from the head member only, which is the highest name. It is set only for
    // `sd` plus exactly two lowercase letters, counting from a=0. For example, `sdcd` gives `c`,
    // which is 2.
    const struct {
        std::vector<std::string> names;
        int letter;
    } cases[] = {
        {{"sdab", "sdcd"}, 2},  // the list starts with the last name
        {{"sdcd", "sda1"}, 2},
        {{"sdc"}, -1},
        {{"sdcde"}, -1},
        {{"hdab"}, -1},
        {{"sdA1"}, -1},
    };
    for (const auto &c : cases) {
        MdArray a = mirror();
        a.members.clear();
        for (const std::string &n : c.names)
            a.members.push_back({n, "in_sync", ""});
        RaidInfo *info = nullptr;
        ASSERT_EQ(get(a, &info), 1);
        // Prints the last name of the case when the check fails.
        EXPECT_EQ(info->firstDiskLetter, c.letter) << c.names.back();
        RaidInfoFree(info);
    }
}

TEST_F(RaidInfoTest, LevelsAndSyncWordsAreMapped)
{
    // Kernel level 4 maps to `RAID_LEVEL_UNKNOWN` but still yields a record, and it is logged at
    // debug level.
    const struct {
        int kernel, level;
    } levels[] = {{-1, RAID_LEVEL_LINEAR}, {0, RAID_LEVEL_0}, {1, RAID_LEVEL_1},
                  {5, RAID_LEVEL_5},       {6, RAID_LEVEL_6}, {4, RAID_LEVEL_UNKNOWN}};
    for (const auto &l : levels) {
        MdArray a = mirror();
        a.level = l.kernel;
        RaidInfo *info = nullptr;
        ASSERT_EQ(get(a, &info), 1) << l.kernel;
        EXPECT_EQ(info->level, l.level) << l.kernel;
        RaidInfoFree(info);
    }
    EXPECT_TRUE(syslog_has(LOG_DEBUG, "Not supported RAID level: 4"));

    // A first word of 0 means no sync. A nonzero first word with a zero second is uncounted. `{-1,
    // 7, 8}` is counted, with counters 7 and 8.
    const struct {
        int w[3];
        RaidSyncStatus sync;
    } syncs[] = {{{0, 5, 6}, {RAID_SYNC_NONE, 0, 0}},
                 {{1, 0, 9}, {RAID_SYNC_UNCOUNTED, 0, 0}},
                 {{-1, 7, 8}, {RAID_SYNC_COUNTED, 7, 8}}};
    for (const auto &s : syncs) {
        MdArray a = mirror();
        std::copy(std::begin(s.w), std::end(s.w), a.sync);
        RaidInfo *info = nullptr;
        ASSERT_EQ(get(a, &info), 1);
        EXPECT_EQ(info->sync.state, s.sync.state) << s.w[0] << "," << s.w[1];
        EXPECT_EQ(info->sync.counter1, s.sync.counter1);
        EXPECT_EQ(info->sync.counter2, s.sync.counter2);
        RaidInfoFree(info);
    }
}

TEST_F(RaidInfoTest, DegradedAndCrashedArrays)
{
    MdArray a = mirror();
    a.level = 5;
    // Faulty `sdc3` and the slotless `none` spare leave only two active members of four, so the
    // array is crashed. Making `sdc3` in sync leaves one missing, so it is degraded.
    a.raid_disks = 4;
    a.members = {{"sda3", "in_sync", ""}, {"sdb3", "in_sync", ""}, {"sdc3", "faulty", ""},
                 {"sdd3", "spare", "none"}};
    RaidInfo *info = nullptr;
    ASSERT_EQ(get(a, &info), 1);
    EXPECT_EQ(info->status, RAID_STATUS_CRASHED);
    RaidInfoFree(info);
    a.members[2].state = "in_sync";
    ASSERT_EQ(get(a, &info), 1);
    EXPECT_EQ(info->status, RAID_STATUS_DEGRADED);
    RaidInfoFree(info);
}

TEST_F(RaidInfoTest, FailedRequestsAndMembersReleaseEverything)
{
    const struct {
        const char *fault;
        const char *line;
    } cases[] = {
        {"md0:info_errno", "Failed to ioctl for raid status, errno=0X8000"},
        {"md0:size_errno", "Failed to ioctl for raid size, errno=0X8000"},
        {"md0:sync_errno", "Failed to get disk list for /dev/md0, errno=0X8000"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(tavo::sim::write_md_array(tavo::sys_root(), mirror()));
        // The value 5 makes the named request fail, and it shows up in the log as `Input/output
        // error`.
        ASSERT_TRUE(tavo::sim::set_setting(tavo::sys_root(), c.fault, "5"));
        clear_syslog();
        RaidInfo *info = nullptr;
        EXPECT_EQ(raid_info_get(rooted("/dev/md0").c_str(), &info), -1) << c.fault;
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(TLIBErrGet(), ERR_UNKNOWN) << c.fault;
        // Each failed request logs its own line with code 0X8000 and sets `ERR_UNKNOWN`.
        EXPECT_TRUE(syslog_has(LOG_DEBUG, c.line)) << c.fault;
        EXPECT_TRUE(syslog_has(LOG_DEBUG, "errno=Input/output error")) << c.fault;
    }

    MdArray a = mirror();
    // A spare with no slot file fails the whole record: no record is returned, and the disk list
    // failure is logged with code 0X900.
    a.members.push_back({"sdc1", "spare", ""});  // no slot file
    RaidInfo *info = nullptr;
    EXPECT_EQ(get(a, &info), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(syslog_has(LOG_DEBUG, "Failed to get disk list for /dev/md0, errno=0X900"));
}

}  // namespace
