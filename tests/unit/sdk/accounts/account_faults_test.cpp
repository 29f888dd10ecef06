// Account changes interrupted at file calls, by a failed call or by a crash: what the
// next call sees is every account file and every mirror as before (and the call said it
// failed) or fully changed (and it said it succeeded), each file with its owner and mode.
// Renames and deletions change the member and access lists in the same transaction as
// the accounts, so no list ever names an account under a name the files do not have.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/accounts/group.h"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/share.h"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/user.h"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/file_lock.h"
#include "sdk/core/tlib_err.h"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

constexpr int kAccountsLock = TLIB_LOCK_PW | TLIB_LOCK_GR | TLIB_LOCK_SMB;

// The text files of the accounts, each with an owner and mode of its own (owners when
// the test may set them), so that a file that took another's shows.
struct TextFile {
    const char *path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};
const TextFile kFiles[] = {
    {"/etc/passwd", 0644, 0, 0},         {"/etc/shadow", 0640, 0, 42},
    {"/etc/tavouser.conf", 0604, 7, 8},  {"/etc/group", 0644, 0, 0},
    {"/etc/group_desc", 0664, 9, 10},    {"/usr/tavo/etc/private/smbpasswd", 0600, 0, 0},
    {"/usr/tavo/etc/smb.conf", 0644, 0, 11},
};

// A new user's hash, whose salt is random, masked.
std::string masked(std::string text)
{
    const size_t bob = text.find("bob:$1$");
    if (bob != std::string::npos)
        text.replace(bob + 4, text.find(':', bob + 4) - bob - 4, "<hash>");
    return text;
}

// The files as the next call sees them.
std::string files_now()
{
    std::string out;
    for (const TextFile &f : kFiles) {
        const std::string path = rooted(f.path);
        const ModeOwner mo = mode_and_owner(path);
        out += std::string("== ") + f.path + " " + std::to_string(mo.mode) + " " + std::to_string(mo.uid) + ":" +
               std::to_string(mo.gid) + "\n" + (file_exists(path) ? masked(read_file(path)) : "<none>");
    }
    return out;
}

// The sample accounts with their owners and modes, and mirrors built from them (so that
// the faults fall on the change), made once and copied into place for every run.
std::string template_dir() { return tavo::sys_root() + "/.template"; }

void prepare_template()
{
    for (const char *dir : {"/etc", "/usr", "/tmp"})
        remove_tree(rooted(dir));
    write_groups_and_shares();
    for (const TextFile &f : kFiles) {
        ASSERT_EQ(chmod(rooted(f.path).c_str(), f.mode), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(rooted(f.path).c_str(), f.uid, f.gid), 0);
        }
    }
    TAVOSHAREDB *shares = TAVOShareDBOpen();  // opens the user and group sets too
    ASSERT_NE(shares, nullptr);
    share_db_close(shares);
    // Owners, modes and times as made: the mirrors' stamps are the files' times.
    remove_tree(template_dir());
    std::filesystem::create_directories(template_dir());
    ASSERT_EQ(run_command("cp -a " + rooted("/etc") + " " + rooted("/usr") + " " + rooted("/tmp") + " " + template_dir())
                  .second,
              0);
}

void setup()
{
    const std::string &root = tavo::sys_root(), &from = template_dir();
    ASSERT_EQ(run_command("rm -rf " + root + "/etc " + root + "/usr " + root + "/tmp && cp -a " + from + "/etc " + from +
                          "/usr " + from + "/tmp " + root)
                  .second,
              0);
}

int set_user(const char *old_name, const char *name, const char *password)
{
    TAVOUSER u{};
    std::string n = name, pw = password, empty;
    u.szName = n.data();
    u.szPasswd = pw.data();
    u.uid = -1;
    u.gid = -1;
    u.szDescription = empty.data();
    u.szMail = empty.data();
    u.expireDay = -1;
    if (old_name) {
        PTAVOUSER stored = nullptr;
        if (TAVOUserGet(old_name, &stored) != 0)
            return -1;
        u = *stored;
        u.szName = n.data();
        const int rc = TAVOUserSet(old_name, &u);
        free(stored);
        return rc;
    }
    return TAVOUserSet(nullptr, &u);
}

int change_password()
{
    TAVOUSER alice{};
    std::string name = "alice";
    alice.szName = name.data();
    const TAVOUSER *users[] = {&alice};
    const char *hashes[] = {"$1$newsalt$Vx0dZ8yZEHjxtEvtN5vkT/"};
    const char *lm[] = {"0123456789ABCDEF0123456789ABCDEF"}, *nt[] = {"FEDCBA9876543210FEDCBA9876543210"};
    return TAVOUserSetPasswd(users, hashes, lm, nt, 1);
}

int add_group()
{
    PGroupRecord g = nullptr;
    const char *members[] = {"alice", "admin", nullptr};
    if (TAVOGroupAlloc2(&g, "crew", -1, members) != 0)
        return -1;
    const int rc = TAVOGroupSet(nullptr, g);
    free(g);
    return rc;
}

// The database-level calls that other programs make, under the locks they take. The
// dump's result says whether the change is stored; closing the mirror afterwards does not
// undo it.
int delete_group()
{
    if (ErrTLIBFileLock(kAccountsLock | LOCK_EX | LOCK_NB, 5) != 0)
        return -1;
    TAVOGROUPDB *db = TAVOGroupDBOpen();
    const int rc = db && group_db_delete(db, "STAFF", 6) == 0 && TAVOGroupDBDump(db) == 0 ? 0 : -1;
    if (db)
        TAVOGroupDBClose(db);
    TLIBFileUnlock(kAccountsLock);
    return rc;
}

int set_share(const char *old_name, const char *name)
{
    if (ErrTLIBFileLock(TLIB_LOCK_SMB | LOCK_EX | LOCK_NB, 5) != 0)
        return -1;
    std::string n = name, path = std::string("/volume1/") + name, read = "alice,@Sales", none;
    ShareRecord s{};
    s.szName = n.data();
    s.szComment = none.data();
    s.szPath = path.data();
    s.szInvalidUsers = none.data();
    s.szWriteList = none.data();
    s.szReadList = read.data();
    s.fType = TAVO_SHARE_PUBLIC_DENY;
    s.fBrowseable = 1;
    TAVOSHAREDB *db = TAVOShareDBOpen();
    const int rc = db && TAVOShareDBSet(db, old_name, &s) == 0 && TAVOShareDBDump(db) == 0 ? 0 : -1;
    if (db)
        share_db_close(db);
    TLIBFileUnlock(TLIB_LOCK_SMB);
    return rc;
}

struct Operation {
    const char *name;
    std::function<int()> op;
};

void PrintTo(const Operation &o, std::ostream *os) { *os << o.name; }

const Operation kOperations[] = {
    {"UserAdd", [] { return set_user(nullptr, "bob", "pw"); }},
    {"PasswordChange", change_password},
    {"UserRename", [] { return set_user("alice", "Alicia", ""); }},
    {"GroupAdd", add_group},
    {"GroupDelete", delete_group},
    {"ShareAdd", [] { return set_share(nullptr, "media"); }},
    {"ShareRename", [] { return set_share("docs", "papers"); }},
};

// What the mirrors say the next caller: the lines of the users, the groups and the
// shares, in the files' terms.
std::string mirrors_now()
{
    std::string out;
    TAVOUSERDB *users = nullptr;
    if (TAVOUserDBOpen(&users) != 0)
        return "user set unreadable";
    for (const char *name : {"alice", "Alicia", "bob", "admin"}) {
        std::string key;
        tavo::user::upper_key(name, key);
        for (tavo::user::Mirror m : {tavo::user::kName, tavo::user::kShadow, tavo::user::kMisc, tavo::user::kSmb})
            out += masked(tavo::user::get_text(tavo::user::mirror(users, m), key).value_or("-")) + "\n";
    }
    TAVOUserDBClose(users);
    TAVOGROUPDB *groups = TAVOGroupDBOpen();
    if (!groups)
        return out + "group set unreadable";
    for (const char *name : {"staff", "crew", "Sales"}) {
        std::string key;
        tavo::group::upper_key(name, key);
        out += tavo::user::get_text(tavo::group::mirror(groups, tavo::group::kName), key).value_or("-") + "\n";
    }
    TAVOGroupDBClose(groups);
    TAVOSHAREDB *shares = TAVOShareDBOpen();
    if (!shares)
        return out + "share set unreadable";
    PShareRecord rec = nullptr;
    while (TAVOShareDBCursorGet(shares, &rec) == 0)
        out += std::string(rec->szName) + ":" + rec->szPath + ":" + rec->szInvalidUsers + ":" + rec->szWriteList + ":" +
               rec->szReadList + "\n";
    free(rec);
    share_db_close(shares);
    return out;
}

class AccountFaults : public ::testing::TestWithParam<std::tuple<Operation, Fault>> {
protected:
    void SetUp() override
    {
        // Fixed time: the shadow and samba lines carry the day and the time of a change.
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {1700000000, 0}));
        prepare_template();
        setup();
        before_ = files_now();
        before_mirrors_ = mirrors_now();
        ASSERT_EQ(std::get<0>(GetParam()).op(), 0) << std::hex << TLIBErrGet();
        after_ = files_now();
        after_mirrors_ = mirrors_now();
        ASSERT_NE(before_, after_);
    }

    std::string before_, after_, before_mirrors_, after_mirrors_;
};

// The calls that change a file.
constexpr unsigned kChanges = kCallWrite | kCallSync | kCallRename | kCallUnlink | kCallChmod | kCallChown |
                              kCallMkdir | kCallLink | kCallTruncate;
// The calls after which a crash can leave text files of its own: a crash before a write,
// chmod or chown of a new file leaves what a crash at that file's sync leaves, since
// nothing names the file until the commit record does.
constexpr unsigned kTextCrashes = kChanges & ~(kCallWrite | kCallChmod | kCallChown);

// Where faults fall, bounded: the text files' calls that change them (failures also at
// every open and read), and every third change of the mirror files (mostly the record
// database's own page writes, which end alike). Stat, close and lock calls are left out;
// a failed close would be one that keeps its descriptor, which Linux never does, and
// Berkeley DB's open then crashes.
struct Zone {
    const char *dir;
    unsigned failed_calls, killed_calls;
    long stride;
};
const Zone kZones[] = {
    {"/etc", kChanges | kCallOpen | kCallRead, kTextCrashes, 1},
    {"/usr", kChanges | kCallOpen | kCallRead, kTextCrashes, 1},
    {"/tmp", kChanges, kChanges, 3},
};

TEST_P(AccountFaults, TheNextCallSeesAllOldAfterAFailureOrAllNewAfterASuccess)
{
    const auto &[operation, fault] = GetParam();
    bool saw_before = false, saw_after = false;
    for (const Zone &zone : kZones) {
        const FaultPlan plan{.dir = rooted(zone.dir),
                             .fault = fault,
                             .calls = fault == Fault::Kill ? zone.killed_calls : zone.failed_calls};
        setup();
        const long calls = run_with_fault(plan, 0, operation.op).counted;
        for (long n = 1; n <= calls; n += zone.stride) {
            setup();
            const FaultRun run = run_with_fault(plan, n, operation.op);
            ASSERT_TRUE(run.trouble.empty()) << run.describe();
            // The next call first finishes what a crash left, then rebuilds stale mirrors.
            const std::string mirrors = mirrors_now();
            const std::string files = files_now();
            const bool is_before = files == before_, is_after = files == after_;
            EXPECT_TRUE(is_before || is_after) << "a mix of old and new files, " << run.describe() << "\n" << files;
            EXPECT_EQ(mirrors, is_after ? after_mirrors_ : before_mirrors_) << run.describe();
            if (!run.killed) {
                EXPECT_EQ(run.result == 0, is_after) << run.describe();
                EXPECT_TRUE(run.result == 0 || run.error_code != 0) << run.describe();
                EXPECT_EQ(run.leaked_fds, 0) << run.describe();
            }
            saw_before = saw_before || is_before;
            saw_after = saw_after || is_after;
        }
    }
    EXPECT_TRUE(saw_before && saw_after);
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountFaults,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::Values(Fault::Error, Fault::Kill)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Fault::Error ? "_Error" : "_Kill");
                         });

}  // namespace
