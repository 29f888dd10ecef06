// Reading and changing users through the operations other programs call.
#include "sdk/accounts/user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sdk/accounts/bdb.hpp"
#include "sdk/accounts/passwd_hash.h"
#include "sdk/accounts/passwd_hash.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/sz_hash.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/accounts_fixture.hpp"

using namespace tavo::test;

namespace {

// A record to store: every field the caller fills, nothing else.
struct NewUser {
    // rec points into these four strings, so a NewUser must stay where it was built, and a string
    // changed after construction needs its rec pointer set again, as the tests do for mail and
    // desc.
    std::string name, password, desc, mail;
    // -1 leaves the uid to TAVOUserSet: bob below, built with it, is stored as 1027, the first
    // free uid.
    int uid = -1;
    TAVOUSER rec{};
    // desc and mail are declared before rec, so they already exist, empty, when the body points
    // rec at them; every other field of rec stays zero from its value initialisation.
    explicit NewUser(std::string n, std::string pw = "pw", int u = -1) : name(std::move(n)), password(std::move(pw)), uid(u)
    {
        rec.szName = name.data();
        rec.szPasswd = password.data();
        rec.uid = uid;
        // With gid and expireDay at -1, a new user is written with gid 100 and an empty expiry
        // field in shadow, as the checks on bob show.
        rec.gid = -1;
        rec.szDescription = desc.data();
        rec.szMail = mail.data();
        rec.expireDay = -1;
    }
};

// Splits on '\n' only: text after the last newline is dropped and empty lines are kept as empty
// strings, so a file of four lines ending in a newline gives four entries.
std::vector<std::string> lines_of(const char *abs_path)
{
    std::vector<std::string> out;
    std::string text = read_file(rooted(abs_path)), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

std::string line_of(const char *abs_path, const std::string &name)
{
    for (const std::string &l : lines_of(abs_path))
        if (l.rfind(name + ":", 0) == 0)
            return l;
    return "<none>";
}

// Skips n colons to return the zero-based n-th field; for a last field with no colon after it,
// find gives npos and substr takes the rest. Example: field("a:b:c", 1) is "b" and field("a:b:c",
// 2) is "c".
std::string field(const std::string &line, int n)
{
    size_t start = 0;
    for (int i = 0; i < n; ++i)
        start = line.find(':', start) + 1;
    return line.substr(start, line.find(':', start) - start);
}

// Each test of this fixture starts by writing the sample account files again.
class Users : public ::testing::Test {
protected:
    void SetUp() override { write_accounts(); }
};

TEST_F(Users, GetBuildsOneRecordFromTheMirrors)
{
    // u starts null so the first TAVOUserGet allocates; one free below releases it, even after the
    // failed lookup.
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet("ALICE", &u), 0);  // any letter case
    EXPECT_STREQ(u->szName, "alice");
    EXPECT_STREQ(u->szPasswd, kSampleHash);
    EXPECT_EQ(u->uid, 1026);
    EXPECT_EQ(u->gid, 100);
    // The description holds a colon; in /etc/passwd it is kept as ";,", as the rename test's
    // expected line shows.
    EXPECT_STREQ(u->szDescription, "Alice:A");
    EXPECT_STREQ(u->szHomeDir, "/var/services/homes/alice");
    EXPECT_STREQ(u->szShell, "/bin/sh");
    EXPECT_EQ(u->expireDay, 20000);
    EXPECT_EQ(u->cantChangePasswd, 1);
    EXPECT_STREQ(u->szMail, "alice@example.com");
    EXPECT_EQ(u->privilege, 2);
    EXPECT_EQ(u->type, TAVO_USER_LOCAL);
    EXPECT_GE(u->cbSize, static_cast<int>(sizeof(TAVOUSER)));
    // The same block is reused for the next user; admin's privilege is fixed.
    ASSERT_EQ(TAVOUserGet("admin", &u), 0);
    EXPECT_EQ(u->privilege, TAVO_USER_PRIV_ADMIN);
    // EXPECT_STREQ tells null from "", so this also shows the empty mail comes back as a real
    // empty string.
    EXPECT_STREQ(u->szMail, "");
    EXPECT_EQ(u->expireDay, -1);
    EXPECT_EQ(u->cantChangePasswd, 0);
    // A failed lookup returns -1 and leaves the reason in TLIBErrGet.
    EXPECT_EQ(TAVOUserGet("nobody", &u), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_USER_NOT_FOUND);
    free(u);

    // 33 is room for 32 hex characters and the terminator; the call with 32 below is refused with
    // ERR_BAD_PARAMETERS.
    char lm[33], nt[33];
    ASSERT_EQ(TAVOUserGetSmbPasswd("Alice", lm, 33, nt, 33), 0);
    EXPECT_STREQ(lm, kSampleLm);
    EXPECT_STREQ(nt, kSampleNt);
    EXPECT_EQ(TAVOUserGetSmbPasswd("alice", lm, 32, nt, 33), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    // Here guest reports ERR_USER_NOT_FOUND, although TAVOUserGet finds guest.
    EXPECT_EQ(TAVOUserGetSmbPasswd("guest", lm, 33, nt, 33), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_USER_NOT_FOUND);
}

// A process keeps what it read of a set it found current, and must still see every
// change that another process or a hand edit makes afterwards, even within the clock
// tick of its last read.
TEST_F(Users, ALookupSeesChangesMadeAfterItsProcessReadTheSet)
{
    // Reads alice afresh on each call and frees the block; "<failed>" makes a failed lookup show
    // as a mismatch instead of a read through a null u.
    const auto description = [] {
        PTAVOUSER u = nullptr;
        std::string out = TAVOUserGet("alice", &u) == 0 ? u->szDescription : "<failed>";
        free(u);
        return out;
    };
    // Files stamped in the current clock tick are never taken as settled: wait for the
    // tick to pass, then read twice, so the set is remembered and its records kept.
    const auto settle = [&](const std::string &expected) {
        // start comes from the fine clock while the loop reads the coarse one, which lags by up to
        // a tick; once the coarse time passes start, the tick that held start, and any file
        // stamped in it, is over.
        timespec start, now;
        clock_gettime(CLOCK_REALTIME, &start);
        do
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
        while (now.tv_sec < start.tv_sec || (now.tv_sec == start.tv_sec && now.tv_nsec <= start.tv_nsec));
        EXPECT_EQ(description(), expected);
        EXPECT_EQ(description(), expected);
    };
    ASSERT_EQ(description(), "Alice:A");  // builds the mirrors
    settle("Alice:A");

    // The child changes alice from its own process and leaves with _exit, which skips the test
    // framework's exit handlers; its status is 0 on success and 1 on any failure.
    const pid_t child = fork();
    if (child == 0) {
        PTAVOUSER u = nullptr;
        char desc[] = "Changed elsewhere";
        int rc = TAVOUserGet("alice", &u);
        if (rc == 0) {
            u->szDescription = desc;
            rc = TAVOUserSet("alice", u);
        }
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's remembered records predate the child's write, so this read must notice that the
    // files changed.
    EXPECT_EQ(description(), "Changed elsewhere");

    // A hand edit of the same size, in place, right after the read.
    std::string passwd = read_file(rooted("/etc/passwd"));
    // 17 is the length of both "Changed elsewhere" and "Changed by handXX", so the edit keeps the
    // file size.
    const size_t at = passwd.find("Changed elsewhere");
    ASSERT_NE(at, std::string::npos);
    passwd.replace(at, 17, "Changed by handXX");
    // Opened without O_TRUNC and written with pwrite at offset 0, the file keeps its inode and its
    // size; only its bytes differ.
    const int fd = open(rooted("/etc/passwd").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, passwd.data(), passwd.size(), 0), static_cast<ssize_t>(passwd.size()));
    close(fd);
    EXPECT_EQ(description(), "Changed by handXX");

    // A change whose process died after its commit point: the next lookup finishes it.
    settle("Changed by handXX");
    // passwd still holds "Changed by handXX" at at, so those 17 characters give way to the 18 of
    // the new text.
    passwd.replace(at, 17, "Left by a dead one");
    // The test never writes /etc/passwd itself: only completing the recorded change, a side copy
    // and a commit record naming it and its target separated by a tab and ended by an end line,
    // can bring in the new text.
    write_file(rooted("/etc/passwd.Ab0001"), passwd);
    write_file(rooted("/etc/.tavo_commit.Zz0001"), "/etc/passwd.Ab0001\t/etc/passwd\nend\n", 0600);
    EXPECT_EQ(description(), "Left by a dead one");
}

TEST_F(Users, LocalUserListLeavesOutSystemUsersAndAnUnsupportedGuest)
{
    // Returns each entry as name:uid, after checking that the count returned equals the length of
    // the list.
    auto names = [] {
        std::vector<std::string> out;
        PTAVOLOCALUSERINFO list = nullptr;
        const int n = TAVOLocalUserInfoEnum(&list);
        for (PTAVOLOCALUSERINFO p = list; p; p = p->pNext)
            out.push_back(p->szName + std::string(":") + std::to_string(p->uid));
        EXPECT_EQ(n, static_cast<int>(out.size()));
        TAVOLocalUserInfoFree(list);
        return out;
    };
    // The order is by name, not uid: guest, 1025, comes after alice, 1026, and root, the first
    // line of /etc/passwd, is left out.
    EXPECT_EQ(names(), (std::vector<std::string>{"admin:1024", "alice:1026", "guest:1025"}));
}

// Without the fixture, the files are written here, and then guest support is switched off in the
// defaults file before the list is read.
TEST(UsersNoGuest, GuestIsLeftOutWhenGuestSupportIsOff)
{
    write_accounts();
    write_file(rooted("/etc.defaults/tavoinfo.conf"), "guestsupport=\"no\"\n");
    PTAVOLOCALUSERINFO list = nullptr;
    // Only admin and alice remain, in the same name order as with guest support on.
    ASSERT_EQ(TAVOLocalUserInfoEnum(&list), 2);
    EXPECT_STREQ(list->szName, "admin");
    EXPECT_STREQ(list->pNext->szName, "alice");
    TAVOLocalUserInfoFree(list);
}

TEST(UserNames, ValidityRules)
{
    struct Case {
        std::string name;
        int valid;
    } cases[] = {
        {"alice", 1},
        {"Bob Smith", 1},
        {"a.b-c_d", 1},
        {std::string(64, 'x'), 1},
        {std::string(65, 'x'), 0},
        {[] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }(), 1},  // 64 characters
        {"", 0},
        {"-alice", 0},
        {" alice", 0},
        {"alice ", 0},
        {"a/b", 0},
        {"a:b", 0},
        {"a\\b", 0},
        {"a\nb", 0},
        {".", 0},
        {"..", 0},
        {"...", 0},
        {".alice", 1},
        {"bad\xFFutf8", 0},
    };
    // The 128-byte string of 64 two-byte characters is valid while 65 x are not, so the limit
    // counts characters. A leading '-' or space, a trailing space, '/', ':', '\\', a newline,
    // names of dots only and malformed UTF-8 are refused, while a leading dot on its own is
    // allowed.
    for (const Case &c : cases)
        EXPECT_EQ(TAVOUserNameIsValid(c.name.c_str()), c.valid) << c.name;
    EXPECT_EQ(TAVOUserNameIsValid(nullptr), 0);
}

// Free uids: after "#CURRENT_UID", wrapping from 3072 to 1024, until none is left.
TEST(UserUids, FreeUidWrapsAndRunsOut)
{
    write_accounts();
    TAVOUSERDB *db = nullptr;
    // The database is opened directly so that the uid mirror can be edited underneath
    // TAVOUserGetFreeUid.
    ASSERT_EQ(TAVOUserDBOpen(&db), 0);
    TAVOBDB *uids = tavo::user::mirror(db, tavo::user::kUid);
    // 12 is the length of "#CURRENT_UID" without its terminator; the stored value is where the
    // search for a free uid starts.
    auto set_current = [&](int uid) {
        ASSERT_EQ(tavo::bdb::set_int(uids, "#CURRENT_UID", 12, uid), 0);
    };
    // Marks a uid as used by storing a record under its uid_key; the value "X" goes in with its
    // terminator, hence 2.
    auto take = [&](int uid) {
        const std::string key = tavo::user::uid_key(uid);
        ASSERT_EQ(TAVOBDbSet(uids, key.data(), 7, "X", 2), 0);
    };
    EXPECT_EQ(TAVOUserGetFreeUid(db), 1027);  // after the index of the files
    set_current(3072);
    EXPECT_EQ(TAVOUserGetFreeUid(db), 1027);  // 1024 to 1026 are taken
    set_current(500);
    EXPECT_EQ(TAVOUserGetFreeUid(db), 1027);  // a start outside the range is 1024
    set_current(2000);
    take(2001);
    // The free 2000 is passed over: the search starts at the uid after the stored one, and 2001 is
    // taken, so 2002.
    EXPECT_EQ(TAVOUserGetFreeUid(db), 2002);
    // With 1024 to 1026 already in the files, this leaves 1500 as the only free uid from 1024 to
    // 3072.
    for (int uid = 1027; uid <= 3072; ++uid)
        if (uid != 1500)
            take(uid);
    // From 1500 the search runs 1501 to 3072, wraps to 1024 and reaches 1500 last.
    set_current(1500);
    EXPECT_EQ(TAVOUserGetFreeUid(db), 1500);  // the whole way round, back to the start
    take(1500);
    // Once 1500 is taken too, a full round finds nothing and the call returns -1.
    EXPECT_EQ(TAVOUserGetFreeUid(db), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_NO_FREE_UID);
    // The counter is stored big-endian.
    void *raw = nullptr;
    int size = 0;
    ASSERT_EQ(TAVOBDbGet(uids, "#CURRENT_UID", 12, &raw, &size), 0);
    // 1500 is 0x05DC, so its four big-endian bytes are 00 00 05 DC.
    EXPECT_EQ(std::string(static_cast<char *>(raw), size), std::string("\0\0\x05\xDC", 4));
    free(raw);
    ASSERT_EQ(TAVOUserDBClose(db), 0);
}

TEST_F(Users, NewUserReachesAllFourFilesInUidOrder)
{
    NewUser bob("bob", "Secret1");
    bob.mail = "bob@example.com";
    bob.rec.szMail = bob.mail.data();
    bob.rec.privilege = 1;
    // A null old name makes TAVOUserSet add a user.
    ASSERT_EQ(TAVOUserSet(nullptr, &bob.rec), 0);

    // With gid -1 and no description, home or shell given, the line carries gid 100, an empty
    // description field, a home under /var/services/homes and /bin/csh.
    EXPECT_EQ(line_of("/etc/passwd", "bob"), "bob:x:1027:100::/var/services/homes/bob:/bin/csh");
    const std::vector<std::string> passwd = lines_of("/etc/passwd");
    // The sample passwd has four lines; bob's lands last, with root still first, since 1027 is the
    // highest uid.
    ASSERT_EQ(passwd.size(), 5u);
    EXPECT_EQ(passwd.back().substr(0, 4), "bob:");
    EXPECT_EQ(passwd.front().substr(0, 5), "root:");
    // The index line at the top of tavouser.conf moves up to the new uid.
    EXPECT_EQ(lines_of("/etc/tavouser.conf")[0], "#$_@UID__INDEX@_$1027$");
    // tavouser.conf keeps the name, the privilege and the mail.
    EXPECT_EQ(line_of("/etc/tavouser.conf", "bob"), "bob:1:bob@example.com");

    const std::string shadow = line_of("/etc/shadow", "bob");
    const std::string hash = field(shadow, 1);
    EXPECT_EQ(hash.substr(0, 3), "$1$");
    // $1$ and then eight salt characters at indexes 3 to 10 put the closing '$' at index 11.
    EXPECT_EQ(hash.find('$', 3), 11u);  // an eight-character salt
    // The last-change field is today's day count since the epoch: seconds divided by 86400.
    EXPECT_EQ(field(shadow, 2), std::to_string(time(nullptr) / 86400));
    // The last 13 characters cover 0, 99999, 7 and three empty fields, the expiry from expireDay
    // -1 among them.
    EXPECT_EQ(shadow.substr(shadow.size() - 13), ":0:99999:7:::");
    unsigned char lm[16], nt[16];
    ASSERT_EQ(TLIBEncodingSmbLMHash("Secret1", lm, 16), 0);
    ASSERT_EQ(TLIBEncodingSmbMD4Hash("Secret1", nt, 16), 0);
    // After the name come the uid, the LM and NT hashes as upper-case hex, the flags and the LCT-
    // stamp.
    const std::string smb = line_of("/usr/tavo/etc/private/smbpasswd", "bob");
    EXPECT_EQ(field(smb, 1), "1027");
    EXPECT_EQ(field(smb, 2), tavo::hash::hex_upper(lm, 16));
    EXPECT_EQ(field(smb, 3), tavo::hash::hex_upper(nt, 16));
    EXPECT_EQ(field(smb, 4), "[U          ]");
    EXPECT_EQ(field(smb, 5).size(), 12u);  // LCT- and eight digits

    // "BOB" matches bob in any letter case, so it counts as an existing user: it is logged and
    // adds no line.
    NewUser clash("BOB");
    EXPECT_EQ(TAVOUserSet(nullptr, &clash.rec), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_USER_EXISTS);
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "UserSetNew() failed. tavoerr=0x1C00"));
    EXPECT_EQ(lines_of("/etc/passwd").size(), 5u);
}

TEST_F(Users, AnUnchangedHashIsKeptAndANewPasswordChangesAllThreeForms)
{
    PTAVOUSER u = nullptr;
    // After TAVOUserGet, szPasswd holds the stored hash, not a password.
    ASSERT_EQ(TAVOUserGet("alice", &u), 0);
    const std::string smb_before = line_of("/usr/tavo/etc/private/smbpasswd", "alice");
    // Written back unchanged, that hash stays in shadow and both smb hashes stay as they were.
    ASSERT_EQ(TAVOUserSet("alice", u), 0);
    EXPECT_EQ(field(line_of("/etc/shadow", "alice"), 1), kSampleHash);
    const std::string smb_after = line_of("/usr/tavo/etc/private/smbpasswd", "alice");
    EXPECT_EQ(field(smb_after, 2), kSampleLm);
    EXPECT_EQ(field(smb_after, 3), kSampleNt);

    std::string fresh = "n3w pass";
    u->szPasswd = fresh.data();
    ASSERT_EQ(TAVOUserSet("alice", u), 0);
    const std::string hash = field(line_of("/etc/shadow", "alice"), 1);
    EXPECT_NE(hash, kSampleHash);
    // The first 12 characters are $1$, the salt and its closing $, so a different prefix means a
    // fresh salt.
    EXPECT_NE(hash.substr(0, 12), std::string(kSampleHash).substr(0, 12));  // a new salt too
    unsigned char nt[16];
    ASSERT_EQ(TLIBEncodingSmbMD4Hash("n3w pass", nt, 16), 0);
    // The NT field is recomputed from the new text.
    EXPECT_EQ(field(line_of("/usr/tavo/etc/private/smbpasswd", "alice"), 3), tavo::hash::hex_upper(nt, 16));
    free(u);
}

TEST_F(Users, RenameKeepsTheUidAndMovesTheHomeFolderWithoutAShell)
{
    // userHomeEnable="yes" makes the rename move the home folder; notes shows that its contents go
    // with it.
    write_file(rooted("/etc/tavoinfo.conf"), "codepage=\"enu\"\nuserHomeEnable=\"yes\"\n");
    write_file(rooted("/var/services/homes/alice/notes"), "x");
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet("alice", &u), 0);
    // A name holding quotes and semicolons is refused as a bad user name and leaves no line
    // behind.
    std::string name = "carol'; touch pwned; '";
    u->szName = name.data();
    EXPECT_EQ(TAVOUserSet("alice", u), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_USER_NAME);
    EXPECT_EQ(line_of("/etc/passwd", name), "<none>");
    name = "carol";
    u->szName = name.data();
    // The old name matches in any letter case.
    ASSERT_EQ(TAVOUserSet("ALICE", u), 0);
    EXPECT_EQ(line_of("/etc/passwd", "alice"), "<none>");
    // The uid, gid, shell and description are kept; the ':' of "Alice:A" appears as ";," in the
    // file.
    EXPECT_EQ(line_of("/etc/passwd", "carol"), "carol:x:1026:100:Alice;,A:/var/services/homes/carol:/bin/sh");
    EXPECT_EQ(field(line_of("/etc/shadow", "carol"), 1), kSampleHash);
    // Privilege 2 and the mail move to the new name in tavouser.conf.
    EXPECT_EQ(line_of("/etc/tavouser.conf", "carol"), "carol:2:alice@example.com");
    EXPECT_EQ(read_file(rooted("/var/services/homes/carol/notes")), "x");
    EXPECT_FALSE(file_exists(rooted("/var/services/homes/alice")));
    free(u);
}

TEST_F(Users, ARenamedUserKeepsItsPlaceInTheFtpChrootList)
{
    struct Case {
        const char *new_name;
        std::optional<std::string> before, after;  // the list; none: no list file
    } cases[] = {
        {"carol", "# jailed\nALICE\nzed\n", "zed\ncarol\n"},
        {"Alice", "alice\n", "Alice\n"},  // only the case changes
        {"carol", "zed\n", "zed\n"},
        {"carol", std::nullopt, std::nullopt},
    };
    const std::string list = rooted("/usr/tavo/etc/ftpchroot.conf");
    // The old name's entry, matched in any letter case, is dropped and the new name appended at
    // the end. A comment line does not survive, a list without the user stays as it was, and no
    // list is made where there was none.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before.value_or("<no list>") + " -> " + c.new_name);
        remove_tree(rooted("/tmp"));  // the mirrors of the previous case
        write_accounts();
        // The list is removed before each case so that the case without a list really has none.
        std::filesystem::remove(list);
        if (c.before)
            write_file(list, *c.before);
        PTAVOUSER u = nullptr;
        ASSERT_EQ(TAVOUserGet("alice", &u), 0);
        std::string name = c.new_name;
        u->szName = name.data();
        EXPECT_EQ(TAVOUserSet("alice", u), 0);
        free(u);
        ASSERT_NE(line_of("/etc/passwd", c.new_name), "<none>");
        if (c.after)
            EXPECT_EQ(read_file(list), *c.after);
        else
            EXPECT_FALSE(file_exists(list));
    }
    // No case may log this message at error level.
    EXPECT_FALSE(syslog_has(LOG_ERR, "FTP chroot list not renamed"));
}

TEST_F(Users, BuiltInUsersKeepTheirNameAndUidRecord)
{
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet("admin", &u), 0);
    std::string name = "boss";
    u->szName = name.data();
    // A built-in user cannot be renamed: the attempt fails with ERR_RESERVED_USER and is logged.
    ASSERT_EQ(TAVOUserSet("admin", u), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_RESERVED_USER);
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "UserSetUpdate() failed. tavoerr=0xB800"));
    name = "admin";
    std::string desc = "The administrator";
    u->szDescription = desc.data();
    // Other fields can change: the new description reaches /etc/passwd and the uid stays 1024.
    ASSERT_EQ(TAVOUserSet("admin", u), 0);
    EXPECT_EQ(line_of("/etc/passwd", "admin"), "admin:x:1024:100:The administrator:/var/services/homes/admin:/bin/sh");
    free(u);
}

TEST_F(Users, ABatchGoesOnPastAFailedEntryAndReportsTheFirstFailure)
{
    // bob and dave are valid, bad holds a '/', ghost is sent as an update of a user that does not
    // exist, and eve's description holds a newline followed by a passwd-shaped line.
    NewUser bob("bob"), bad("bad/name"), dave("dave"), ghost("ghost"), evil("eve");
    evil.desc = "x\nroot2::0:0::/:/bin/sh";
    evil.rec.szDescription = evil.desc.data();
    // A null old name adds that entry and a non-null one updates that user, so ghost's entry
    // fails.
    const char *olds[] = {nullptr, nullptr, "nobody-here", nullptr, nullptr};
    const TAVOUSER *recs[] = {&bob.rec, &bad.rec, &ghost.rec, &evil.rec, &dave.rec};
    // One failure makes the whole call return -1, and TLIBErrGet keeps the error of the first
    // failed entry, bad at index 1.
    ASSERT_EQ(TAVOUserSetList(olds, recs, 5), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_USER_NAME);
    EXPECT_EQ(line_of("/etc/passwd", "bob").substr(0, 15), "bob:x:1027:100:");
    // dave gets 1028, the uid right after bob's, so the failed entries in between used none.
    EXPECT_EQ(line_of("/etc/passwd", "dave").substr(0, 16), "dave:x:1028:100:");
    // eve is refused as a whole, so neither her line nor the line carried in her description
    // appears.
    EXPECT_EQ(line_of("/etc/passwd", "root2"), "<none>");
    EXPECT_EQ(line_of("/etc/passwd", "eve"), "<none>");
    // The four sample lines plus bob and dave.
    EXPECT_EQ(lines_of("/etc/passwd").size(), 6u);
    EXPECT_EQ(lines_of("/etc/tavouser.conf")[0], "#$_@UID__INDEX@_$1028$");
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "UserSetUpdate() failed. tavoerr=0x1D00"));
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "UserSetNew() failed. tavoerr=0x1A00"));
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "UserSetNew() failed. tavoerr=0x0D00"));
}

TEST_F(Users, NewUsersGetTheirOwnHomeFolderOnly)
{
    write_file(rooted("/etc/tavoinfo.conf"), "codepage=\"enu\"\nuserHomeEnable=\"yes\"\n");
    // kept's folder exists beforehand with mode 0700 and the test process as owner.
    ASSERT_EQ(mkdir(rooted("/var/services/homes/kept").c_str(), 0700), 0);
    NewUser bob("bob", "pw", 1500), kept("kept", "pw", 1501);
    const TAVOUSER *recs[] = {&bob.rec, &kept.rec};
    // A null array of old names adds every entry.
    ASSERT_EQ(TAVOUserSetList(nullptr, recs, 2), 0);
    struct stat st;
    ASSERT_EQ(stat(rooted("/var/services/homes/bob").c_str(), &st), 0);
    // A folder made for a new user gets mode 0755 and belongs to that user's uid and gid 100.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(owner_of(rooted("/var/services/homes/bob")), std::make_pair(1500u, 100u));
    ASSERT_EQ(stat(rooted("/var/services/homes/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // a folder that was there is left as it is
    EXPECT_EQ(owner_of(rooted("/var/services/homes/kept")), std::make_pair(geteuid(), getegid()));
}

TEST_F(Users, GuestSignInFollowsItsPassword)
{
    // afpd.conf starts with guest sign-in off and mode 0640.
    write_file(rooted("/usr/tavo/etc/afpd.conf"), "- -transall -uamlist uams_noguest.so,uams_dhx.so\n", 0640);
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet("guest", &u), 0);
    // Writing guest back with the password it already has switches the list to uams_guest.
    ASSERT_EQ(TAVOUserSet("guest", u), 0);
    EXPECT_EQ(read_file(rooted("/usr/tavo/etc/afpd.conf")), "- -transall -uamlist uams_guest.so,uams_dhx.so\n");
    std::string pw = "now closed";
    u->szPasswd = pw.data();
    // Giving guest a new password switches it back to uams_noguest, and the rewrite keeps the
    // file's mode.
    ASSERT_EQ(TAVOUserSet("guest", u), 0);
    EXPECT_EQ(read_file(rooted("/usr/tavo/etc/afpd.conf")), "- -transall -uamlist uams_noguest.so,uams_dhx.so\n");
    struct stat st;
    ASSERT_EQ(stat(rooted("/usr/tavo/etc/afpd.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    free(u);
}

TEST_F(Users, SetPasswdReplacesHashesAndKeepsTheOtherFields)
{
    PTAVOUSER alice = nullptr;
    ASSERT_EQ(TAVOUserGet("alice", &alice), 0);
    // Entry i of each array belongs to users[i]; the second slot has no user, and the call still
    // returns 0.
    const TAVOUSER *users[] = {alice, nullptr};
    const char *hashes[] = {"$1$abcdefgh$0123456789012345678901", "x"};
    const char *lms[] = {"11111111111111111111111111111111", "x"};
    const char *nts[] = {"22222222222222222222222222222222", "x"};
    ASSERT_EQ(TAVOUserSetPasswd(users, hashes, lms, nts, 2), 0);
    // Only the hash changes; the last change, 17000, and the other fields, expiry 20000 among
    // them, are kept.
    EXPECT_EQ(line_of("/etc/shadow", "alice"), "alice:$1$abcdefgh$0123456789012345678901:17000:100000:99999:7::20000:");
    // The smb line takes both hex strings as given and keeps the uid, the flags and the LCT stamp.
    EXPECT_EQ(line_of("/usr/tavo/etc/private/smbpasswd", "alice"),
              "alice:1026:11111111111111111111111111111111:22222222222222222222222222222222:[U          ]:LCT-5F000000:");
    free(alice);
}

TEST_F(Users, ValidListsKeepExistingUsersOnceByTheirStoredNames)
{
    // The array ends at nullptr. Names match in any letter case, unknown ones are dropped, and a
    // user named twice appears once, under its stored name, in first-seen order.
    const char *names[] = {"ALICE", "nobody", "ghost", "alice", "Admin", nullptr};
    char *buf = nullptr;
    int size = 0;
    // buf and size are handed back to each later call, and buf is freed once at the end.
    ASSERT_EQ(TAVOUserGetValidUserList(names, &buf, &size), 0);
    EXPECT_STREQ(buf, "alice,admin");
    TAVOUSERDB *db = nullptr;
    ASSERT_EQ(TAVOUserDBOpen(&db), 0);
    // Empty items and unknown users leave an empty string.
    ASSERT_EQ(TAVOUserGetValidUserList2("ghost,,nobody", &buf, &size, nullptr, db), 0);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(TAVOUserGetValidUserList2("DOM\\bob,guest", &buf, &size, nullptr, db), 0);
    EXPECT_STREQ(buf, "guest");  // not a domain member: domain names go
    // An @ entry makes the whole list fail with ERR_BAD_FORMAT.
    EXPECT_EQ(TAVOUserGetValidUserList2("alice,@staff", &buf, &size, nullptr, db), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_FORMAT);
    ASSERT_EQ(TAVOUserDBClose(db), 0);
    free(buf);
}

TEST(UserLists, RenamesGoThroughTheTable)
{
    // The key matches in any letter case, so "ALICE" catches "Alice".
    PSZHASH table = TLIBSzHashAlloc(0);
    ASSERT_GE(TLIBSzHashSetValue(&table, "ALICE", "carol"), 0);
    char *out = nullptr;
    int size = 0;
    // 1 reports that a name was replaced; the empty item is dropped, and the @ entry is left alone
    // although it holds the old name.
    EXPECT_EQ(TAVOUserModifyListConfig("bob,Alice,,@alice", &out, &size, table), 1);
    EXPECT_STREQ(out, "bob,carol,@alice");
    // With nothing renamed the call returns 0 and the text comes through unchanged.
    EXPECT_EQ(TAVOUserModifyListConfig("bob,@alice", &out, &size, table), 0);
    EXPECT_STREQ(out, "bob,@alice");
    EXPECT_EQ(TAVOUserModifyListConfig("", &out, &size, table), 0);
    EXPECT_STREQ(out, "");
    // A null list is an error.
    EXPECT_EQ(TAVOUserModifyListConfig(nullptr, &out, &size, table), -1);
    free(out);
    TLIBSzHashFree(table);
}

// The configuration daemon hears of every change: a child of this test stands in for
// it and reports the signal it was sent.
TEST_F(Users, EveryChangeSignalsTheConfigurationDaemon)
{
    // Signal 47 is blocked before fork so that the child inherits the mask: if the signal arrives
    // before its sigwait, it stays pending instead of taking its default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, 47);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    const pid_t daemon = fork();
    if (daemon == 0) {
        int sig = 0;
        _exit(sigwait(&set, &sig) == 0 && sig == 47 ? 0 : 1);
    }
    // The parent restores its own mask; only the child waits for the signal.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // The pid file names the child, so the notice sent after the change reaches it.
    write_file(rooted("/var/run/tavocfgd.pid"), std::to_string(daemon) + "\n");
    NewUser bob("bob");
    ASSERT_EQ(TAVOUserSet(nullptr, &bob.rec), 0);
    int status = 0;
    // The child exits 0 only when sigwait returned signal 47.
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

// Without root privileges the simulator records the owner the appliance would set.
TEST(UserOwners, AChangeWithoutPrivilegeIsRecorded)
{
    write_accounts();
    const std::string home = rooted("/var/services/homes/rec");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    if (geteuid() == 0) {
        // The ordinary user below must reach the folder and the simulator's records.
        ASSERT_EQ(chmod(tavo::sys_root().c_str(), 0755), 0);
        std::filesystem::create_directories(rooted("/.sim"));
        ASSERT_EQ(chmod(rooted("/.sim").c_str(), 0777), 0);
    }
    const pid_t child = fork();
    if (child == 0) {
        // As root, become an ordinary user first (the directory becomes theirs).
        if (geteuid() == 0 && (chown(home.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        const int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            _exit(3);
        // An ordinary user may not normally give a file to another owner; the test expects success
        // here and reads back 1500:100 as the owner.
        _exit(fchown(fd, 1500, 100) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(owner_of(home), std::make_pair(1500u, 100u));
}

}  // namespace
