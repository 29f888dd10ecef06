// What a change of accounts stores and reports: refused input stores nothing and says
// why; renames and deletions leave no old name in any list and hand no access to a new
// account of an old name; reserved section names are no share names; boards of older
// builds and their account files take every change; the system's own tools read the
// results.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/file_lock.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_err.h"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

const char kConf[] = "/usr/tavo/etc/smb.conf";
const char *const kUserFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/tavouser.conf",
                                  "/usr/tavo/etc/private/smbpasswd"};

std::string user_files()
{
    std::string out;
    for (const char *f : kUserFiles)
        out += read_file(rooted(f));
    return out;
}

// A new user with every field the caller fills.
struct NewUser {
    std::string name, password = "pw", desc, home, mail;
    TAVOUSER rec{};
    explicit NewUser(std::string n) : name(std::move(n)) {}
    const TAVOUSER *get()
    {
        rec.szName = name.data();
        rec.szPasswd = password.data();
        rec.uid = -1;
        rec.gid = -1;
        rec.szDescription = desc.data();
        rec.szHomeDir = home.data();
        rec.szMail = mail.data();
        rec.expireDay = -1;
        return &rec;
    }
};

int add_user(const char *name)
{
    NewUser u(name);
    return TAVOUserSet(nullptr, u.get());
}

int rename_user(const char *from, const char *to)
{
    PTAVOUSER u = nullptr;
    if (TAVOUserGet(from, &u) != 0)
        return -1;
    std::string name = to;
    u->szName = name.data();
    const int rc = TAVOUserSet(from, u);
    free(u);
    return rc;
}

int set_group(const char *old_name, const char *name, int gid, std::vector<const char *> members = {})
{
    members.push_back(nullptr);
    PGroupRecord g = nullptr;
    if (TAVOGroupAlloc2(&g, name, gid, members.data()) != 0)
        return -1;
    const int rc = TAVOGroupSet(old_name, g);
    free(g);
    return rc;
}

// Database-level changes, as other programs make them: under the locks, then a dump.
int with_users(const std::function<int(TAVOUSERDB *)> &change)
{
    constexpr int kLocks = TLIB_LOCK_PW | TLIB_LOCK_GR | TLIB_LOCK_SMB;
    if (ErrTLIBFileLock(kLocks | LOCK_EX | LOCK_NB, 5) != 0)
        return -1;
    TAVOUSERDB *db = nullptr;
    const int rc = TAVOUserDBOpen(&db) == 0 && change(db) == 0 && TAVOUserDBDump(db) == 0 ? 0 : -1;
    if (db)
        TAVOUserDBClose(db);
    TLIBFileUnlock(kLocks);
    return rc;
}

int with_groups(const std::function<int(TAVOGROUPDB *)> &change)
{
    constexpr int kLocks = TLIB_LOCK_PW | TLIB_LOCK_GR | TLIB_LOCK_SMB;
    if (ErrTLIBFileLock(kLocks | LOCK_EX | LOCK_NB, 5) != 0)
        return -1;
    TAVOGROUPDB *db = TAVOGroupDBOpen();
    const int rc = db && change(db) == 0 && TAVOGroupDBDump(db) == 0 ? 0 : -1;
    if (db)
        TAVOGroupDBClose(db);
    TLIBFileUnlock(kLocks);
    return rc;
}

int with_shares(const std::function<int(TAVOSHAREDB *)> &change)
{
    if (ErrTLIBFileLock(TLIB_LOCK_SMB | LOCK_EX | LOCK_NB, 5) != 0)
        return -1;
    TAVOSHAREDB *db = TAVOShareDBOpen();
    const int rc = db && change(db) == 0 && TAVOShareDBDump(db) == 0 ? 0 : -1;
    if (db)
        share_db_close(db);
    TLIBFileUnlock(TLIB_LOCK_SMB);
    return rc;
}

ShareRecord share(const char *name, const char *path, const char *read_list = "")
{
    ShareRecord r{};
    r.szName = const_cast<char *>(name);
    r.szPath = const_cast<char *>(path);
    r.szComment = r.szInvalidUsers = r.szWriteList = const_cast<char *>("");
    r.szReadList = const_cast<char *>(read_list);
    r.fType = TAVO_SHARE_PUBLIC_DENY;
    r.fBrowseable = 1;
    return r;
}

// Whether a member or access list of the text holds the entry (names match in any case,
// as samba and the system match them).
bool listed(const std::string &text, const std::string &entry)
{
    std::string t = text, e = entry;
    for (std::string *s : {&t, &e})
        for (char &c : *s)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const char before : {',', '=', ':', ' '})
        for (const char after : {',', '\n'})
            if (t.find(before + e + after) != std::string::npos)
                return true;
    return false;
}

std::string lists() { return read_file(rooted("/etc/group")) + read_file(rooted(kConf)); }

// The system's own readers of the files the library wrote (the group file only when a
// change wrote it: the sample one names a user that does not exist).
void expect_tools_read_the_files(bool group_written = true)
{
    // pwck enters the root only with the privilege to; its name policy knows neither
    // blanks nor letters beyond ASCII, which the appliance's names allow.
    if (geteuid() == 0) {
        EXPECT_EQ(run("pwck -r -q --badname -R " + tavo::sys_root()), "\nstatus=0");
    }
    EXPECT_NE(run("testparm -s " + rooted(kConf)).find("\nstatus=0"), std::string::npos);
    if (!group_written)
        return;
    // grpck takes the group file without the appliance's own id index line.
    const std::string bare = rooted("/tmp/bare");
    remove_tree(bare);
    write_file(bare + "/etc/passwd", read_file(rooted("/etc/passwd")));
    write_file(bare + "/etc/shadow", read_file(rooted("/etc/shadow")), 0600);
    std::string group = read_file(rooted("/etc/group"));
    if (group.starts_with("#"))
        group = group.substr(group.find('\n') + 1);
    write_file(bare + "/etc/group", group);
    EXPECT_EQ(run("grpck -r -R " + bare), "\nstatus=0");
}

class AccountChanges : public ::testing::Test {
protected:
    void SetUp() override { write_groups_and_shares(); }
};

TEST_F(AccountChanges, AnAddThatStoresNothingSaysWhyAndLeavesNoTrace)
{
    const std::string ten_kb(10240, 'x');
    struct Case {
        const char *what;
        std::function<void(NewUser &)> make;
        int code;
    } cases[] = {
        {"bad name", [](NewUser &u) { u.name = "bad/name"; }, ERR_BAD_USER_NAME},
        {"existing name", [](NewUser &u) { u.name = "ALICE"; }, ERR_USER_EXISTS},
        {"line break in the description", [](NewUser &u) { u.desc = "x\nroot2::0:0::/:/bin/sh"; }, ERR_BAD_PARAMETERS},
        {"':' in the mail", [](NewUser &u) { u.mail = "a:b@example.com"; }, ERR_BAD_PARAMETERS},
        {"':' in the home folder", [](NewUser &u) { u.home = "/x:/bin/sh"; }, ERR_BAD_PARAMETERS},
        {"10 kB description", [&](NewUser &u) { u.desc = ten_kb; }, ERR_BAD_PARAMETERS},
        {"10 kB home folder", [&](NewUser &u) { u.home = "/" + ten_kb; }, ERR_BAD_PARAMETERS},
    };
    const std::string before = user_files();
    for (const Case &c : cases) {
        NewUser u("bob");
        c.make(u);
        EXPECT_EQ(TAVOUserSet(nullptr, u.get()), -1) << c.what;
        EXPECT_EQ(TLIBErrGet(), c.code) << c.what;
        EXPECT_EQ(user_files(), before) << c.what;
    }
    // Nothing of them waits in the mirrors for the next change to write it out.
    ASSERT_EQ(add_user("carol"), 0) << std::hex << TLIBErrGet();
    const std::string passwd = read_file(rooted("/etc/passwd"));
    EXPECT_TRUE(passwd.find("bob:") == std::string::npos && passwd.find("root2") == std::string::npos) << passwd;
    expect_tools_read_the_files(false);
}

TEST_F(AccountChanges, ALockThatStaysTakenIsALockFailureForEveryOperation)
{
    // The retries sleep on the simulated clock.
    ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {1700000000, 0}));
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet("alice", &u), 0);  // makes the lock files
    const TAVOUSER *users[] = {u};
    const char *hashes[] = {"$1$x$y"}, *lm[] = {"A"}, *nt[] = {"B"};
    struct Case {
        const char *what, *lock;
        std::function<int()> op;
    } cases[] = {
        {"user add", "pw", [] { return add_user("bob"); }},
        {"password change", "pw", [&] { return TAVOUserSetPasswd(users, hashes, lm, nt, 1); }},
        {"user read", "pw", [] {
             PTAVOUSER r = nullptr;
             const int rc = TAVOUserGet("alice", &r);
             free(r);
             return rc;
         }},
        {"group add", "gr", [] { return set_group(nullptr, "crew", -1); }},
        {"group read", "gr", [] {
             PGroupRecord g = nullptr;
             const int rc = TAVOGroupGet("staff", &g);
             free(g);
             return rc;
         }},
        {"share list", "smb", [] {
             PSZLIST l = PslTLIBSzListAlloc(512);
             const int rc = share_enum(&l, TAVO_SHARE_KIND_ORDINARY);
             TLIBSzListFree(l);
             return rc;
         }},
    };
    for (const Case &c : cases) {
        // Another holder: its own open file of the lock.
        const int fd = open(rooted(std::string("/tmp/lock/lock_") + c.lock).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        EXPECT_EQ(c.op(), -1) << c.what;
        EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED) << c.what;
        close(fd);
    }
    free(u);
}

TEST_F(AccountChanges, ARenameLeavesNoOldNameInAnyListAndKeepsEveryAccess)
{
    const auto before = access_by_uid();
    ASSERT_EQ(rename_user("alice", "Alicia"), 0) << std::hex << TLIBErrGet();
    EXPECT_NE(read_file(rooted("/etc/group")).find("\nstaff:x:65536:Alicia,admin\n"), std::string::npos);
    EXPECT_NE(read_file(rooted(kConf)).find("\tread list=nobody,Alicia,@staff,nobody\n"), std::string::npos);
    EXPECT_FALSE(listed(lists(), "alice"));
    EXPECT_EQ(access_by_uid(), before);
    ASSERT_EQ(set_group("staff", "Crew", 65536, {"Alicia", "admin"}), 0) << std::hex << TLIBErrGet();
    EXPECT_FALSE(listed(lists(), "@staff"));
    EXPECT_TRUE(listed(lists(), "@Crew"));
    EXPECT_EQ(access_by_uid(), before);
    // A new account of an old name starts with no access at all.
    ASSERT_EQ(add_user("alice"), 0);
    ASSERT_EQ(set_group(nullptr, "staff", -1), 0);
    EXPECT_FALSE(listed(lists(), "alice"));
    EXPECT_FALSE(listed(lists(), "@staff"));
    expect_tools_read_the_files();
}

TEST_F(AccountChanges, ADeletedAccountLeavesEveryListAndANewOneOfItsNameGetsNoAccess)
{
    ASSERT_EQ(with_groups([](TAVOGROUPDB *db) { return group_db_delete(db, "STAFF", 6); }), 0)
        << std::hex << TLIBErrGet();
    EXPECT_FALSE(listed(lists(), "@staff"));
    ASSERT_EQ(with_users([](TAVOUSERDB *db) { return TAVOUserDBDelete(db, "ALICE"); }), 0)
        << std::hex << TLIBErrGet();
    EXPECT_FALSE(listed(lists(), "alice"));
    EXPECT_EQ(read_file(rooted("/etc/passwd")).find("alice:"), std::string::npos);
    EXPECT_EQ(read_file(rooted("/usr/tavo/etc/private/smbpasswd")).find("alice:"), std::string::npos);
    // The new alice has what any new user has (the shares open to all users), no more.
    ASSERT_EQ(add_user("alice"), 0);
    ASSERT_EQ(add_user("bob"), 0);
    ASSERT_EQ(set_group(nullptr, "staff", -1), 0);
    std::map<std::string, int> uid;
    for (const std::string &line : split(read_file(rooted("/etc/passwd")), '\n'))
        uid[line.substr(0, line.find(':'))] = std::stoi(split(line, ':')[2]);
    const auto access = access_by_uid();
    EXPECT_EQ(access.at(uid["alice"]), access.at(uid["bob"]));
    EXPECT_EQ(access.at(uid["alice"]).count("docs: read list"), 0u);
    // Built-in users are never deleted.
    EXPECT_EQ(with_users([](TAVOUSERDB *db) { return TAVOUserDBDelete(db, "ADMIN"); }), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_RESERVED_USER);
    expect_tools_read_the_files();
}

TEST_F(AccountChanges, ReservedSectionNamesAreNoShareNames)
{
    const std::string conf = std::string(kSampleSmbConf) + "[homes]\n\tbrowseable = no\n";
    write_file(rooted(kConf), conf);
    for (const char *name : {"global", "GLOBAL", "homes", "Homes", "home", "printers", "PRINTERS"}) {
        ShareRecord s = share(name, "/volume1/x");
        EXPECT_EQ(with_shares([&](TAVOSHAREDB *db) { return TAVOShareDBSet(db, nullptr, &s); }), -1) << name;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_SHARE_NAME) << name;
        EXPECT_EQ(with_shares([&](TAVOSHAREDB *db) { return TAVOShareDBSet(db, "docs", &s); }), -1) << name;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_SHARE_NAME) << name;
        EXPECT_EQ(read_file(rooted(kConf)), conf) << name;
    }
    // Every later change keeps the reserved sections as they are, once each.
    ShareRecord media = share("media", "/volume1/media", "alice");
    ASSERT_EQ(with_shares([&](TAVOSHAREDB *db) { return TAVOShareDBSet(db, nullptr, &media); }), 0)
        << std::hex << TLIBErrGet();
    const std::string now = read_file(rooted(kConf));
    EXPECT_NE(now.find("[homes]\n\tbrowseable = no\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("[global]"), now.rfind("[global]"));
    EXPECT_NE(now.find("[media]\n"), std::string::npos);
    EXPECT_NE(run("testparm -s " + rooted(kConf)).find("\nstatus=0"), std::string::npos);
}

TEST_F(AccountChanges, ABoardWithoutThePrivilegeFileTakesReadsListsAndChanges)
{
    std::filesystem::remove(rooted("/etc/tavouser.conf"));
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet("alice", &u), 0) << std::hex << TLIBErrGet();
    EXPECT_EQ(u->privilege, 0);
    free(u);
    PSZLIST l = PslTLIBSzListAlloc(512);
    EXPECT_EQ(share_enum(&l, TAVO_SHARE_KIND_ORDINARY), 2);
    TLIBSzListFree(l);
    ASSERT_EQ(add_user("bob"), 0) << std::hex << TLIBErrGet();
    const std::string misc = read_file(rooted("/etc/tavouser.conf"));
    EXPECT_TRUE(misc.starts_with("#$_@UID__INDEX@_$1027$\n")) << misc;
    EXPECT_NE(misc.find("\nbob:0:\n"), std::string::npos) << misc;
}

TEST_F(AccountChanges, AUserWithoutAShadowLineStaysSoAndBlocksNothing)
{
    write_file(rooted("/etc/passwd"),
               read_file(rooted("/etc/passwd")) + "nobody:x:99:99:nobody:/nonexist:/sbin/nologin\n");
    const std::string shadow = read_file(rooted("/etc/shadow"));
    ASSERT_EQ(add_user("bob"), 0) << std::hex << TLIBErrGet();
    EXPECT_NE(read_file(rooted("/etc/passwd")).find("\nnobody:x:99:"), std::string::npos);
    EXPECT_EQ(read_file(rooted("/etc/shadow")).find("nobody:"), std::string::npos);
    EXPECT_TRUE(read_file(rooted("/etc/shadow")).starts_with(shadow.substr(0, shadow.find("alice"))));
    EXPECT_TRUE(syslog_has(LOG_WARNING, "user nobody has no line in /etc/shadow: written without one"));
}

// The download service's scheduler is told of user changes when it runs; one that does
// not run has nothing to be told.
TEST_F(AccountChanges, TheDownloadSchedulerIsSignalledOnlyWhenItRuns)
{
    write_file(rooted("/etc.defaults/tavoinfo.conf"), "guestsupport=\"yes\"\nsupport_download=\"yes\"\n");
    const std::string pid_file = rooted("/var/run/scheduled.pid");
    ASSERT_EQ(add_user("bob"), 0) << std::hex << TLIBErrGet();
    // One that ended: its pid names no process.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    write_file(pid_file, std::to_string(ended) + "\n");
    ASSERT_EQ(add_user("carol"), 0);
    EXPECT_FALSE(syslog_has(LOG_ERR, "Failed to signal scheduled."));
    // One that runs, and ends when it is told.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const pid_t running = fork();
    if (running == 0) {
        int sig = 0;
        sigwait(&usr1, &sig);
        _exit(sig == SIGUSR1 ? 7 : 1);
    }
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    write_file(pid_file, std::to_string(running) + "\n");
    ASSERT_EQ(add_user("dave"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(running, &status, 0), running);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_FALSE(syslog_has(LOG_ERR, "Failed to signal scheduled."));
}

// Every name a file stores comes back through its reader whole: the longest names the
// writers take, and entries longer than any reader takes, which block nothing.
TEST_F(AccountChanges, NamesComeBackWholeAndOverlongEntriesBlockNothing)
{
    const auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // "ΐ" is two bytes and upper-cases to six; "𝒜" is four bytes.
    const std::string user = repeat("\xce\x90", 32) + repeat("\xf0\x9d\x92\x9c", 32);
    const std::string group = repeat("\xf0\x9d\x92\x9c", 15), share_name = repeat("\xce\x90", 32);
    ASSERT_EQ(add_user(user.c_str()), 0) << std::hex << TLIBErrGet();
    ASSERT_EQ(set_group(nullptr, group.c_str(), -1, {user.c_str()}), 0) << std::hex << TLIBErrGet();
    const std::string read_list = user + ",@" + group;
    ShareRecord s = share(share_name.c_str(), "/volume1/long", read_list.c_str());
    ASSERT_EQ(with_shares([&](TAVOSHAREDB *db) { return TAVOShareDBSet(db, nullptr, &s); }), 0)
        << std::hex << TLIBErrGet();
    for (const std::string &name : files_with_prefix(rooted("/tmp"), ".db."))  // read back from the files
        remove_tree(rooted("/tmp/" + name));
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet(user.c_str(), &u), 0) << std::hex << TLIBErrGet();
    EXPECT_EQ(u->szName, user);
    free(u);
    PGroupRecord g = nullptr;
    ASSERT_EQ(TAVOGroupGet(group.c_str(), &g), 0) << std::hex << TLIBErrGet();
    EXPECT_EQ(g->szName, group);
    ASSERT_NE(g->ppszMember[0], nullptr);
    EXPECT_EQ(g->ppszMember[0], user);
    free(g);
    TAVOSHAREDB *db = TAVOShareDBOpen();
    ASSERT_NE(db, nullptr);
    PShareRecord rec = nullptr;
    std::string got;
    while (TAVOShareDBCursorGet(db, &rec) == 0)
        if (rec->szName == share_name)
            got = rec->szReadList;
    free(rec);
    share_db_close(db);
    EXPECT_EQ(got, read_list);

    // Lines and entries that name no account a reader could take are dropped with a log
    // line, and every change goes on.
    const std::string overlong(600, 'a');
    write_file(rooted("/etc/group"), read_file(rooted("/etc/group")) + overlong + ":x:70000:alice\n");
    write_file(rooted(kConf), read_file(rooted(kConf)) + "[extra]\n\tpath = /volume1/extra\n\tread list = " +
                                  overlong + ",alice\n");
    ASSERT_EQ(set_group(nullptr, "late", -1, {"alice"}), 0) << std::hex << TLIBErrGet();
    ShareRecord media = share("media", "/volume1/media");
    ASSERT_EQ(with_shares([&](TAVOSHAREDB *db) { return TAVOShareDBSet(db, nullptr, &media); }), 0)
        << std::hex << TLIBErrGet();
    EXPECT_NE(read_file(rooted(kConf)).find("\tread list=nobody,alice,nobody\n"), std::string::npos);
    EXPECT_EQ(read_file(rooted("/etc/group")).find(overlong), std::string::npos);
}

}  // namespace
