// Groups: reading, adding, changing and renaming them, their ids, members and the mail
// relay group, and the files the system's own tools read.
#include "sdk/accounts/group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/accounts/bdb.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

// Deleter for GroupPtr: every record in these tests is released with free(), including those from
// TAVOGroupGet, TAVOGroupAlloc2 and TAVOGroupDBUnpack.
struct Free {
    void operator()(void *p) const { free(p); }
};
using GroupPtr = std::unique_ptr<GroupRecord, Free>;

// Returns null on any failure and leaves the error in TLIBErrGet for the caller to check. The free
// on failure costs nothing when the call left rec null.
GroupPtr get(const char *name)
{
    PGroupRecord rec = nullptr;
    if (TAVOGroupGet(name, &rec) != 0) {
        free(rec);
        return nullptr;
    }
    return GroupPtr(rec);
}

// Walks ppszMember up to its null terminator, so a record with no members must still carry that
// terminator.
std::vector<std::string> members(const GroupRecord &g)
{
    std::vector<std::string> out;
    for (char **m = g.ppszMember; *m; ++m)
        out.push_back(*m);
    return out;
}

// A record to store.
GroupPtr make(const char *name, int gid, std::vector<const char *> names = {})
{
    // TAVOGroupAlloc2 wants a null-terminated array, so the terminator goes on this by-value copy
    // and the caller's vector is untouched. A failed alloc is recorded by EXPECT, but its pointer
    // is still returned.
    names.push_back(nullptr);
    PGroupRecord rec = nullptr;
    EXPECT_EQ(TAVOGroupAlloc2(&rec, name, gid, names.data()), 0);
    return GroupPtr(rec);
}

std::vector<std::string> list_members(const char *group)
{
    std::unique_ptr<SZLIST, tavo::SzListFree> list(PslTLIBSzListAlloc(512));
    // TAVOGroupListMember takes the list by address and may replace it, so ownership is lent out
    // as a raw pointer and taken back by reset. Whatever pointer the call leaves is then freed
    // exactly once.
    PSZLIST l = list.release();
    const int rc = TAVOGroupListMember(group, &l);
    list.reset(l);
    std::vector<std::string> out;
    // A failed listing becomes the single entry "<failed>", so it compares against expected
    // vectors like any other result.
    if (rc != 0)
        return {"<failed>"};
    for (uint32_t i = 0; i < list->nItem; ++i)
        out.push_back(TLIBSzListGet(list.get(), static_cast<int>(i)));
    return out;
}

// Each test starts from the sample group, description and share files written by
// write_groups_and_shares, so one test's changes never reach the next.
class Groups : public ::testing::Test {
protected:
    void SetUp() override { write_groups_and_shares(); }
};

TEST_F(Groups, GetFindsAGroupInAnyCaseWithTheMembersThatExist)
{
    GroupPtr g = get("STAFF");
    ASSERT_TRUE(g) << std::hex << TLIBErrGet();
    EXPECT_STREQ(g->szName, "staff");
    EXPECT_EQ(g->gid, 65536);
    EXPECT_EQ(g->type, TAVO_GROUP_LOCAL);
    EXPECT_EQ(members(*g), (std::vector<std::string>{"alice", "admin"}));
    // The block holds the struct, three pointer slots (two members plus the terminator) and three
    // 6-byte strings: "staff", "alice" and "admin", each with its terminating NUL.
    EXPECT_GE(g->cbSize, static_cast<int>(sizeof(GroupRecord) + 3 * sizeof(char *) + 6 + 6 + 6));

    EXPECT_FALSE(get("nosuch"));
    EXPECT_EQ(TLIBErrGet(), ERR_GROUP_NOT_FOUND);
}

TEST(GroupRecords, AllocDropsNobodyAndEmptyNamesAndUnpackNeedsFourFields)
{
    // "nobody" in any case and empty names are dropped, leaving only "bob". The backslash in
    // "dom\\Team" makes the record a domain group.
    GroupPtr g = make("dom\\Team", 7, {"nobody", "", "bob", "NOBODY"});
    EXPECT_EQ(members(*g), (std::vector<std::string>{"bob"}));
    EXPECT_EQ(g->type, TAVO_GROUP_DOMAIN);
    // The record is released so its own address can be passed back in. On refusal raw still points
    // at the old block, which g takes back below.
    PGroupRecord raw = g.release();
    // Strings inside the block it would overwrite are refused.
    const char *inner[] = {raw->ppszMember[0], nullptr};
    EXPECT_EQ(TAVOGroupAlloc2(&raw, "x", 1, inner), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    g.reset(raw);

    // Unpack needs exactly four colon-separated fields and a non-empty name. A non-numeric gid
    // such as "abc" is still accepted and reads as 0.
    struct Case {
        const char *line;
        int rc, err, gid;
    } cases[] = {
        {"staff:x:65536:a,b", 0, 0, 65536},
        {"staff:x:abc:", 0, 0, 0},
        {"staff:x:1", -1, ERR_BAD_FORMAT, 0},
        {"staff:x:1:a:b", -1, ERR_BAD_FORMAT, 0},
        {":x:1:", -1, ERR_BAD_GROUP_NAME, 0},
    };
    for (const Case &c : cases) {
        PGroupRecord rec = nullptr;
        EXPECT_EQ(TAVOGroupDBUnpack(c.line, &rec), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(rec->gid, c.gid) << c.line;
        } else {
            EXPECT_EQ(TLIBErrGet(), c.err) << c.line;
        }
        free(rec);
    }
}

// Up to 15 characters are accepted, 16 are not. Non-ASCII letters and inner spaces pass, but a
// leading dash, a space at either end, '/' and ':' do not. Names are compared without regard to
// case, so "STAFF" clashes with "staff".
TEST_F(Groups, NamesFollowTheRules)
{
    struct Case {
        const char *name;
        int err;  // 0: accepted
    } cases[] = {
        {"fifteen_chars_x", 0},
        {"Équipe été 2", 0},
        {"sixteen_chars_xx", ERR_BAD_GROUP_NAME},
        {"-dash", ERR_BAD_GROUP_NAME},
        {" lead", ERR_BAD_GROUP_NAME},
        {"trail ", ERR_BAD_GROUP_NAME},
        {"a/b", ERR_BAD_GROUP_NAME},
        {"a:b", ERR_BAD_GROUP_NAME},
        {"", ERR_BAD_PARAMETERS},
        {"STAFF", ERR_GROUP_EXISTS},  // the same group as "staff"
    };
    for (const Case &c : cases) {
        // The null first argument makes TAVOGroupSet add rather than change a group. A gid of -1
        // asks it to choose one.
        GroupPtr g = make(c.name, -1);
        EXPECT_EQ(TAVOGroupSet(nullptr, g.get()), c.err ? -1 : 0) << c.name;
        if (c.err) {
            EXPECT_EQ(TLIBErrGet(), c.err) << c.name;
        }
    }
}

TEST_F(Groups, AddTakesTheNextGidAndRewritesBothFilesInGidOrder)
{
    // Devs gets 65538, the gid after the index line's 65537. "Alice" is stored as "alice", while
    // "nobody" and the unknown "ghost" are dropped. Ops' explicit gid 300 leaves the index at
    // 65538 but sorts Ops between users and staff.
    GroupPtr g = make("Devs", -1, {"Alice", "nobody", "ghost", "admin"});
    ASSERT_EQ(TAVOGroupSet(nullptr, g.get()), 0) << std::hex << TLIBErrGet();
    g = make("Ops", 300, {});
    ASSERT_EQ(TAVOGroupSet(nullptr, g.get()), 0);
    EXPECT_EQ(read_file(rooted("/etc/group")),
              "#$_@GID__INDEX@_$65538$\n"
              "root:x:0:\n"
              "users:x:100:\n"
              "Ops:x:300:\n"
              "staff:x:65536:alice,admin\n"
              "Sales:x:65537:alice\n"
              "Devs:x:65538:alice,admin\n");
    // Neither new group has a description, so the description file stays as the sample.
    EXPECT_EQ(read_file(rooted("/etc/group_desc")), kSampleGroupDesc);
    // The system's own checker finds nothing wrong but the id index line, which is the
    // appliance's own; without it the file passes.
    EXPECT_EQ(run("grpck -r -R " + tavo::sys_root()),
              "invalid group file entry\ndelete line '#$_@GID__INDEX@_$65538$'? No\ngrpck: no changes\n\nstatus=2");
    // grpck checks members against passwd and shadow, so the bare root gets copies of both. Its
    // group file is everything after the first newline, which drops the index line.
    const std::string bare = rooted("/tmp/bare");
    write_file(bare + "/etc/passwd", read_file(rooted("/etc/passwd")));
    write_file(bare + "/etc/shadow", read_file(rooted("/etc/shadow")), 0600);
    const std::string group = read_file(rooted("/etc/group"));
    write_file(bare + "/etc/group", group.substr(group.find('\n') + 1));
    EXPECT_EQ(run("grpck -r -R " + bare), "\nstatus=0");
    // The C library reads every line.
    FILE *fp = fopen(rooted("/etc/group").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::vector<std::string> read;
    while (struct group *gr = fgetgrent(fp))
        read.push_back(std::string(gr->gr_name) + "=" + std::to_string(gr->gr_gid));
    fclose(fp);
    EXPECT_EQ(read, (std::vector<std::string>{"root=0", "users=100", "Ops=300", "staff=65536", "Sales=65537",
                                              "Devs=65538"}));
}

TEST_F(Groups, FilesKeepTheirOwnerAndMode)
{
    chmod(rooted("/etc/group").c_str(), 0640);
    chmod(rooted("/etc/group_desc").c_str(), 0600);
    GroupPtr g = make("Devs", -1);
    ASSERT_EQ(TAVOGroupSet(nullptr, g.get()), 0);
    struct stat st {};
    ASSERT_EQ(stat(rooted("/etc/group").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(rooted("/etc/group_desc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The rewrite leaves no temporary files behind beside either file.
    EXPECT_TRUE(files_with_prefix(rooted("/etc"), "group.").empty());
    EXPECT_TRUE(files_with_prefix(rooted("/etc"), "group_desc.").empty());
}

TEST_F(Groups, FreeGidStartsAfterTheLastOneWrapsAndRunsOut)
{
    TAVOGROUPDB *db = TAVOGroupDBOpen();
    ASSERT_NE(db, nullptr);
    TAVOBDB *ids = tavo::group::mirror(db, tavo::group::kId);
    // Writes the id mirror's current-gid record directly. The key length 12 counts the characters
    // of "#CURRENT_GID" without a terminator.
    const auto set_current = [&](int v) {
        ASSERT_EQ(tavo::bdb::set_int(ids, "#CURRENT_GID", 12, v), 0);
    };
    set_current(65537);
    EXPECT_EQ(group_get_free_gid(db), 65538);
    set_current(95535);
    EXPECT_EQ(group_get_free_gid(db), 95536);
    // From 95536 the search wraps to the bottom of the range. It skips 65536 and 65537, which
    // staff and Sales hold, and lands on 65538, the same result as a starting point below the
    // range.
    set_current(95536);  // wraps past the two ids in use
    EXPECT_EQ(group_get_free_gid(db), 65538);
    set_current(100);  // below the range
    EXPECT_EQ(group_get_free_gid(db), 65538);
    // Marks every gid from 65538 to 95536 as taken in the id mirror (the value length 2 counts "X"
    // and its NUL). With the two in use, nothing in the range is left.
    for (int gid = 65538; gid <= 95536; ++gid) {
        const std::string key = tavo::group::gid_key(gid);
        ASSERT_EQ(TAVOBDbSet(ids, key.data(), static_cast<int>(key.size()), "X", 2), 0);
    }
    EXPECT_EQ(group_get_free_gid(db), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_NO_FREE_GID);
    TAVOGroupDBClose(db);
}

// A description that cannot be read fails the dump and leaves both files as they were:
// only an absent description is left out, never one that could not be read.
TEST_F(Groups, AnUnreadableDescriptionFailsTheDump)
{
    // Snapshots both files so they can be shown unchanged after the failed dump.
    const std::string group = read_file(rooted("/etc/group"));
    const std::string desc = read_file(rooted("/etc/group_desc"));
    TAVOGROUPDB *db = TAVOGroupDBOpen();  // rebuilds the mirrors: none of their pages is read yet
    ASSERT_NE(db, nullptr);
    // The description mirror's pages cannot be read any more: its descriptor now names a
    // file open for writing only.
    const int fd = tavo::bdb::descriptor(tavo::group::mirror(db, tavo::group::kDesc));
    const int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    ASSERT_EQ(dup2(write_only, fd), fd);
    close(write_only);
    EXPECT_EQ(TAVOGroupDBDump(db), -1);
    TAVOGroupDBClose(db);
    EXPECT_EQ(read_file(rooted("/etc/group")), group);
    EXPECT_EQ(read_file(rooted("/etc/group_desc")), desc);
}

TEST_F(Groups, ReservedGroupsChangeInPlaceButAreNeitherRenamedNorDeleted)
{
    GroupPtr root = make("root", 0, {"admin"});
    // Changing a reserved group in place is allowed: root keeps gid 0 and gains admin as a member.
    ASSERT_EQ(TAVOGroupSet("root", root.get()), 0) << std::hex << TLIBErrGet();
    EXPECT_NE(read_file(rooted("/etc/group")).find("\nroot:x:0:admin\n"), std::string::npos);
    GroupPtr renamed = make("everyone", 100);
    EXPECT_EQ(TAVOGroupSet("users", renamed.get()), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_RESERVED_GROUP);
    ASSERT_TRUE(get("users"));

    TAVOGROUPDB *db = TAVOGroupDBOpen();
    ASSERT_NE(db, nullptr);
    // Lengths count the terminating NUL ("USERS" is 5 characters plus 1). Reserved groups are
    // refused in any case, while SALES deletes and then reads as not found.
    EXPECT_EQ(group_db_delete(db, "USERS", 6), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_RESERVED_GROUP);
    EXPECT_EQ(group_db_delete(db, "SALES", 6), 0);
    EXPECT_EQ(group_db_check_exists(db, "SALES", 6, nullptr, 0), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_GROUP_NOT_FOUND);
    TAVOGroupDBClose(db);
}

TEST_F(Groups, RenameReachesTheShareListsAndKeepsTheDescription)
{
    // Renaming staff to Crew keeps its gid, members and description and turns "@staff" into
    // "@Crew" in smb.conf. The other read-list entries and every user's share access stay as they
    // were.
    const auto before = access_by_uid();
    GroupPtr g = make("Crew", 65536, {"alice", "admin"});
    ASSERT_EQ(TAVOGroupSet("staff", g.get()), 0) << std::hex << TLIBErrGet();
    EXPECT_NE(read_file(rooted("/etc/group")).find("\nCrew:x:65536:alice,admin\n"), std::string::npos);
    EXPECT_EQ(read_file(rooted("/etc/group_desc")), "Crew:The staff\n");
    const std::string conf = read_file(rooted("/usr/tavo/etc/smb.conf"));
    EXPECT_NE(conf.find("\tread list=nobody,alice,@Crew,nobody\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("@staff"), std::string::npos);
    EXPECT_EQ(access_by_uid(), before);
    EXPECT_FALSE(get("staff"));
    ASSERT_TRUE(get("crew"));

    // A change of case only is a rename too.
    g = make("CREW", 65536, {"alice"});
    ASSERT_EQ(TAVOGroupSet("Crew", g.get()), 0) << std::hex << TLIBErrGet();
    EXPECT_NE(read_file(rooted("/usr/tavo/etc/smb.conf")).find("@CREW"), std::string::npos);
}

TEST_F(Groups, RenameOntoAnotherGroupIsRefused)
{
    // "sales" matches the existing "Sales", so the rename is refused. Changing a group that does
    // not exist fails too, and the group file stays byte for byte the sample.
    GroupPtr g = make("sales", 65536);
    EXPECT_EQ(TAVOGroupSet("staff", g.get()), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_GROUP_EXISTS);
    g = make("nosuch", 65539);
    EXPECT_EQ(TAVOGroupSet("nosuch", g.get()), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_GROUP_NOT_FOUND);
    EXPECT_EQ(read_file(rooted("/etc/group")), kSampleGroup);
}

TEST_F(Groups, UsersListsEveryLocalUserAndOthersTheirMembers)
{
    // USERS has no stored members, yet it lists every local user. Other groups list only their
    // stored members.
    EXPECT_EQ(list_members("USERS"), (std::vector<std::string>{"admin", "alice", "guest"}));
    EXPECT_EQ(list_members("staff"), (std::vector<std::string>{"alice", "admin"}));
    EXPECT_EQ(list_members("nosuch"), (std::vector<std::string>{"<failed>"}));
}

TEST_F(Groups, MailRelayGroupIsMadeWhenMissingAndFollowsTheOperations)
{
    // The mail relay group, gid 25, is created by the first ADD. RENAME finds "ALICE" without
    // regard to case and puts "guest" in alice's place. REMOVE drops admin. A null name and the
    // unknown operation 4 are refused.
    ASSERT_EQ(TAVOSmmspGroupSet(nullptr, "admin", TAVO_SMMSP_ADD), 0) << std::hex << TLIBErrGet();
    EXPECT_NE(read_file(rooted("/etc/group")).find("\nsmmsp:x:25:admin\n"), std::string::npos);
    ASSERT_EQ(TAVOSmmspGroupSet(nullptr, "alice", TAVO_SMMSP_ADD), 0);
    ASSERT_EQ(TAVOSmmspGroupSet("ALICE", "guest", TAVO_SMMSP_RENAME), 0);
    EXPECT_NE(read_file(rooted("/etc/group")).find("\nsmmsp:x:25:admin,guest\n"), std::string::npos);
    ASSERT_EQ(TAVOSmmspGroupSet("admin", nullptr, TAVO_SMMSP_REMOVE), 0);
    EXPECT_NE(read_file(rooted("/etc/group")).find("\nsmmsp:x:25:guest\n"), std::string::npos);
    EXPECT_EQ(TAVOSmmspGroupSet(nullptr, nullptr, TAVO_SMMSP_ADD), -1);
    EXPECT_EQ(TAVOSmmspGroupSet("a", "b", 4), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

// Only a whole comma-separated "@staff" entry is replaced, so "@staffing", "x@staff" and plain
// "staff" stay. A return of 1 hands back a new string for the caller to free. A return of 0 points
// out at the input itself.
TEST(GroupLists, ReplaceTouchesOnlyTheWholeGroupEntry)
{
    struct Case {
        const char *list, *result;
        int rc;
    } cases[] = {
        {"alice,@staff,bob", "alice,@crew,bob", 1},
        {"@staff", "@crew", 1},
        {"@staffing,x@staff", "@staffing,x@staff", 0},
        {"staff", "staff", 0},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        char *out = nullptr;
        EXPECT_EQ(ReplaceGrpInString(c.list, &out, "staff", "crew"), c.rc) << c.list;
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.result) << c.list;
        if (c.rc == 1) {
            free(out);
        } else {
            EXPECT_EQ(out, c.list);
        }
    }
    // The out pointer must be null on entry; a non-null one is refused with -1.
    char *taken = const_cast<char *>("x");
    EXPECT_EQ(ReplaceGrpInString("a", &taken, "a", "b"), -1);
}

}  // namespace
