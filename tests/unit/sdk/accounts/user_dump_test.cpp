// The regenerated account files: read by the system's own tools, with their owners and
// modes, and never half written.
#include <gtest/gtest.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/accounts/user.h"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/accounts_fixture.hpp"

using namespace tavo::test;

namespace {

const char *const kFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/tavouser.conf", "/usr/tavo/etc/private/smbpasswd"};

// A few users of every kind of change, so that the files hold escaped text, a rename
// and users added out of uid order.
void change_users()
{
    std::string names[] = {"bob", "Émile Zola", "carol"};
    std::string desc = "Desk 4: second floor";
    std::string pw = "pw";
    TAVOUSER recs[3] = {};
    const TAVOUSER *ptrs[3];
    const int uids[] = {2000, -1, 1500};
    for (int i = 0; i < 3; ++i) {
        recs[i].szName = names[i].data();
        recs[i].szPasswd = pw.data();
        recs[i].szDescription = desc.data();
        recs[i].uid = uids[i];
        recs[i].gid = -1;
        recs[i].expireDay = i == 2 ? 21000 : -1;
        ptrs[i] = &recs[i];
    }
    ASSERT_EQ(TAVOUserSetList(nullptr, ptrs, 3), 0);
    PTAVOUSER alice = nullptr;
    ASSERT_EQ(TAVOUserGet("alice", &alice), 0);
    std::string dave = "dave";
    alice->szName = dave.data();
    ASSERT_EQ(TAVOUserSet("alice", alice), 0);
    free(alice);
}

class UserDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_accounts();
        write_file(rooted("/etc/group"), "root:x:0:\nusers:x:100:\n");
    }
};

TEST_F(UserDump, TheSystemToolsReadEveryLine)
{
    change_users();
    // pwck enters the root only with the privilege to; its own name policy knows neither
    // blanks nor letters beyond ASCII, which the appliance's names allow.
    if (geteuid() == 0) {
        EXPECT_EQ(run("pwck -r -q --badname -R " + tavo::sys_root()), "\nstatus=0");
    }

    std::vector<std::string> users, shadows;
    FILE *fp = fopen(rooted("/etc/passwd").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    while (passwd *pw = fgetpwent(fp))
        users.push_back(std::string(pw->pw_name) + ":" + std::to_string(pw->pw_uid) + ":" + pw->pw_gecos);
    fclose(fp);
    fp = fopen(rooted("/etc/shadow").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    while (spwd *sp = fgetspent(fp))
        shadows.push_back(std::string(sp->sp_namp) + ":" + std::to_string(sp->sp_expire));
    fclose(fp);
    EXPECT_EQ(users, (std::vector<std::string>{"root:0:root", "admin:1024:System default user", "guest:1025:Guest",
                                               "dave:1026:Alice;,A", "Émile Zola:1027:Desk 4;, second floor",
                                               "carol:1500:Desk 4;, second floor", "bob:2000:Desk 4;, second floor"}));
    EXPECT_EQ(shadows, (std::vector<std::string>{"root:-1", "admin:-1", "guest:-1", "dave:20000", "Émile Zola:-1",
                                                 "carol:21000", "bob:-1"}));
}

// The samba file as samba itself reads it (a samba tool resolves every name through the
// system's user database, so the root's /etc/passwd is mounted over it for the call).
TEST_F(UserDump, SambaReadsThePasswordFile)
{
    if (geteuid() != 0 || run("sh -c 'command -v net unshare'").find("status=0") == std::string::npos)
        GTEST_SKIP() << "needs root, unshare and samba's net tool";
    change_users();
    const std::string dir = rooted("/tmp/samba");
    for (const char *d : {"/priv", "/lock", "/state", "/cache", "/pid"})
        std::filesystem::create_directories(dir + d);
    write_file(dir + "/smb.conf", "[global]\npassdb backend = smbpasswd:" + rooted("/usr/tavo/etc/private/smbpasswd") +
                                      "\nprivate dir = " + dir + "/priv\nlock directory = " + dir +
                                      "/lock\nstate directory = " + dir + "/state\ncache directory = " + dir +
                                      "/cache\npid directory = " + dir + "/pid\n");
    const std::string out = run("unshare --mount sh -c 'mount --bind " + rooted("/etc/passwd") +
                                " /etc/passwd && net -s " + dir + "/smb.conf sam list users'");
    ASSERT_NE(out.find("\nstatus=0"), std::string::npos) << out;
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos && nl > start; start = nl + 1)
        names.push_back(out.substr(start, nl - start));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "bob", "carol", "dave", "Émile Zola"}));
}

TEST_F(UserDump, FilesKeepTheirOwnersAndModesAndNewOnesArePrivate)
{
    ASSERT_EQ(chmod(rooted("/etc/shadow").c_str(), 0640), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(rooted("/etc/shadow").c_str(), 0, 42), 0);
    }
    change_users();  // the mirrors exist now
    ASSERT_EQ(unlink(rooted("/usr/tavo/etc/private/smbpasswd").c_str()), 0);
    TAVOUSERDB *db = nullptr;
    // Without its text file the set cannot be checked: dump from the set as it was.
    write_file(rooted("/usr/tavo/etc/private/smbpasswd"), "");
    ASSERT_EQ(TAVOUserDBOpen(&db), 0);
    ASSERT_EQ(unlink(rooted("/usr/tavo/etc/private/smbpasswd").c_str()), 0);
    ASSERT_EQ(TAVOUserDBDump(db), 0);
    ASSERT_EQ(TAVOUserDBClose(db), 0);
    struct stat st;
    ASSERT_EQ(stat(rooted("/etc/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_gid, 42u);
    }
    ASSERT_EQ(stat(rooted("/usr/tavo/etc/private/smbpasswd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(rooted("/etc/passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(files_with_prefix(rooted("/etc"), "passwd.").empty());
    EXPECT_TRUE(files_with_prefix(rooted("/etc"), "shadow.").empty());
}

// A dump whose files cannot be written completely leaves every old file in place.
TEST_F(UserDump, AFailedWriteLeavesAllOldFiles)
{
    change_users();
    std::vector<std::string> before;
    for (const char *f : kFiles)
        before.push_back(read_file(rooted(f)));
    TAVOUSERDB *db = nullptr;
    ASSERT_EQ(TAVOUserDBOpen(&db), 0);
    // Files may not grow past 200 bytes for the call: /etc/passwd cannot be completed.
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small{200, old_limit.rlim_max};
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = TAVOUserDBDump(db);
    const int code = TLIBErrGet();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, old_handler);
    ASSERT_EQ(TAVOUserDBClose(db), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(code, ERR_WRITE_FAILED);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(read_file(rooted(kFiles[i])), before[i]) << kFiles[i];
    EXPECT_TRUE(files_with_prefix(rooted("/etc"), "passwd.").empty());
    EXPECT_TRUE(files_with_prefix(rooted("/usr/tavo/etc/private"), "smbpasswd.").empty());
}

// A user's privilege or samba line that cannot be read fails the dump and leaves every
// file as it was: only an absent line is left out, never one that could not be read.
TEST_F(UserDump, AnUnreadableLineFailsTheDump)
{
    for (const tavo::user::Mirror m : {tavo::user::kMisc, tavo::user::kSmb}) {
        write_accounts();  // the open rebuilds the mirrors: none of their pages is read yet
        std::vector<std::string> before;
        for (const char *f : kFiles)
            before.push_back(read_file(rooted(f)));
        TAVOUSERDB *db = nullptr;
        ASSERT_EQ(TAVOUserDBOpen(&db), 0);
        // The mirror's pages not read yet cannot be read any more: its descriptor now
        // names a file open for writing only.
        const int fd = tavo::bdb::descriptor(tavo::user::mirror(db, m));
        const int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(write_only, 0);
        ASSERT_EQ(dup2(write_only, fd), fd);
        close(write_only);
        EXPECT_EQ(TAVOUserDBDump(db), -1) << "mirror " << m;
        TAVOUserDBClose(db);
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(read_file(rooted(kFiles[i])), before[i]) << "mirror " << m << ", " << kFiles[i];
    }
}

}  // namespace
