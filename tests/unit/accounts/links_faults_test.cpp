// Renames of users and groups carried into group member lists and share access lists:
// every account keeps exactly its access, also when the process dies at any file
// replacement, and the next change after such a death writes the lists clean.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

const char kConf[] = "/usr/tavo/etc/smb.conf";

bool mentions(const std::string &text, const std::string &entry)
{
    for (const char before : {',', '=', ':'})
        for (const char after : {',', '\n'})
            if (text.find(before + entry + after) != std::string::npos)
                return true;
    return false;
}

// Fresh files, and mirrors that match them (so that the faults fall on the change).
void setup()
{
    remove_tree(rooted("/tmp"));
    write_groups_and_shares();
    TAVOSHAREDB *shares = TAVOShareDBOpen();
    ASSERT_NE(shares, nullptr);
    share_db_close(shares);
}

// The mirrors of an interrupted change are rebuilt from the files: dumping them writes
// every list without the name that no longer exists.
void dump_all()
{
    TAVOGROUPDB *groups = TAVOGroupDBOpen();
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(TAVOGroupDBDump(groups), 0);
    TAVOGroupDBClose(groups);
    TAVOSHAREDB *shares = TAVOShareDBOpen();
    ASSERT_NE(shares, nullptr);
    EXPECT_EQ(TAVOShareDBDump(shares), 0);
    share_db_close(shares);
}

int rename_alice()
{
    PTAVOUSER u = nullptr;
    if (TAVOUserGet("alice", &u) != 0)
        return -1;
    std::string name = "Alicia";
    u->szName = name.data();
    const int rc = TAVOUserSet("alice", u);
    free(u);
    return rc;
}

int rename_staff()
{
    PGroupRecord g = nullptr;
    const char *members[] = {"alice", "admin", nullptr};
    if (TAVOGroupAlloc2(&g, "Crew", 65536, members) != 0)
        return -1;
    const int rc = TAVOGroupSet("staff", g);
    free(g);
    return rc;
}

TEST(RenameLinks, AUserRenameReachesEveryMemberAndAccessList)
{
    setup();
    const auto before = access_by_uid();
    ASSERT_EQ(rename_alice(), 0) << std::hex << TLIBErrGet();
    const std::string group = read_file(rooted("/etc/group")), conf = read_file(rooted(kConf));
    EXPECT_NE(group.find("\nstaff:x:65536:Alicia,admin\n"), std::string::npos) << group;
    EXPECT_NE(group.find("\nSales:x:65537:Alicia\n"), std::string::npos) << group;
    EXPECT_NE(conf.find("\tread list=nobody,Alicia,@staff,nobody\n"), std::string::npos) << conf;
    EXPECT_FALSE(mentions(group, "alice"));
    EXPECT_FALSE(mentions(conf, "alice"));
    EXPECT_EQ(access_by_uid(), before);
    EXPECT_NE(run("testparm -s " + rooted(kConf)).find("\nstatus=0"), std::string::npos);
}

struct Rename {
    const char *what;
    int (*op)();
    const char *file;                 // the file that holds the account
    const char *old_line, *new_line;  // the start of its line there
    const char *old_entry, *new_entry;  // its entry in member and access lists
};

class RenameCrash : public ::testing::TestWithParam<Rename> {};

TEST_P(RenameCrash, EveryMomentKeepsTheAccessAndTheNextDumpIsClean)
{
    const Rename &r = GetParam();
    setup();
    const auto before = access_by_uid();
    FaultPlan plan{.dir = tavo::sys_root(), .fault = Fault::Kill, .calls = kCallRename};
    const long renames = sweep_faults(plan, setup, r.op, [&](const FaultRun &run) {
        if (!run.killed) {
            EXPECT_EQ(run.result, 0) << run.describe();
        }
        EXPECT_EQ(access_by_uid(), before) << run.describe();
        dump_all();
        EXPECT_EQ(access_by_uid(), before) << run.describe();
        // One of the two names is left, and the lists hold only that one.
        const std::string file = "\n" + read_file(rooted(r.file));
        const std::string lists = read_file(rooted("/etc/group")) + read_file(rooted(kConf));
        const bool renamed = file.find(r.new_line) != std::string::npos;
        EXPECT_NE(renamed, file.find(r.old_line) != std::string::npos) << run.describe();
        EXPECT_FALSE(mentions(lists, renamed ? r.old_entry : r.new_entry)) << run.describe() << lists;
        EXPECT_TRUE(mentions(lists, renamed ? r.new_entry : r.old_entry)) << run.describe() << lists;
    });
    EXPECT_GT(renames, 3);
}

// A failed file call anywhere in a rename (the mirrors' included) leaves every account
// its access; the next dump after it writes the lists clean.
TEST_P(RenameCrash, AFailedCallAnywhereKeepsTheAccess)
{
    const Rename &r = GetParam();
    setup();
    const auto before = access_by_uid();
    FaultPlan plan{.dir = tavo::sys_root(), .fault = Fault::Error, .error = EIO,
                   .calls = kCallWrite | kCallSync | kCallRename | kCallUnlink | kCallChmod | kCallChown};
    const long calls = sweep_faults(plan, setup, r.op, [&](const FaultRun &run) {
        if (!run.hit) {
            EXPECT_EQ(run.result, 0) << run.describe();
        }
        EXPECT_EQ(access_by_uid(), before) << run.describe();
        dump_all();
        EXPECT_EQ(access_by_uid(), before) << run.describe();
        const std::string lists = read_file(rooted("/etc/group")) + read_file(rooted(kConf));
        const bool renamed = ("\n" + read_file(rooted(r.file))).find(r.new_line) != std::string::npos;
        EXPECT_FALSE(mentions(lists, renamed ? r.old_entry : r.new_entry)) << run.describe() << lists;
    });
    EXPECT_GT(calls, 10);
}

INSTANTIATE_TEST_SUITE_P(UserAndGroup, RenameCrash,
                         ::testing::Values(Rename{"user", rename_alice, "/etc/passwd", "\nalice:", "\nAlicia:",
                                                  "alice", "Alicia"},
                                           Rename{"group", rename_staff, "/etc/group", "\nstaff:", "\nCrew:",
                                                  "@staff", "@Crew"}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
