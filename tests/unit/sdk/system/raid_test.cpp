#include "sdk/system/raid.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// Member directories as the kernel publishes them under /sys/block/mdN/md.
void add_member(int md, const std::string &name, const std::string &state,
                const char *slot = nullptr)
{
    const std::string dir = rooted("/sys/block/md" + std::to_string(md) + "/md/dev-" + name);
    write_file(dir + "/state", state + "\n");
    if (slot)
        write_file(dir + "/slot", std::string(slot) + "\n");
}

std::vector<std::pair<std::string, int>> members(const RaidDisk *head)
{
    std::vector<std::pair<std::string, int>> out;
    for (; head; head = head->pNext)
        out.emplace_back(head->szPath, head->state);
    return out;
}

class RaidDiskTest : public ::testing::Test {
protected:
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
    RaidDisk sentinel = {};
    RaidDisk *head = &sentinel;
    ASSERT_EQ(raid_disk_list_get("/dev/md3", &head), 0);
    EXPECT_EQ(head, nullptr);

    add_member(3, "sda1", "in_sync");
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
    for (const char *path : {"/dev/sda", "/dev/md", "md0", ""}) {
        EXPECT_EQ(raid_disk_list_get(path, &head), -1) << path;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_MD_DEVICE) << path;
    }
    EXPECT_EQ(raid_disk_list_get(nullptr, &head), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);

    RaidInfo *info = nullptr;
    EXPECT_EQ(raid_info_get("/dev/hda1", &info), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_MD_DEVICE);
    EXPECT_EQ(info, nullptr);
    // A well-formed node that does not exist cannot be opened.
    EXPECT_EQ(raid_info_get(rooted("/dev/md7").c_str(), &info), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(info, nullptr);
}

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
    };
    for (const Case &c : cases) {
        mdu_array_info_t array = {};
        array.level = c.kernel_level;
        array.raid_disks = c.slots;
        std::vector<RaidDisk> disks(c.states.size());
        for (size_t i = 0; i < disks.size(); ++i) {
            disks[i].state = c.states[i];
            disks[i].pNext = i + 1 < disks.size() ? &disks[i + 1] : nullptr;
        }
        int status = 0;
        ASSERT_EQ(raid_decide_status(&array, disks.empty() ? nullptr : &disks[0], &status), 0);
        EXPECT_EQ(status, c.status) << "level " << c.kernel_level << " slots " << c.slots
                                    << " members " << c.states.size();
    }
}

}  // namespace
