// The account steps that edit the account files as text: mail-service accounts, home
// folders in /etc/passwd and the administrator in group smmsp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>

#include "tests/support/fixture.hpp"
#include "updater/migration/service_accounts.h"

using namespace tavo::test;

namespace {

const char kMailGroups[] = "dovecot:x:143:dovecot\nmaildrop:x:126:\npostfix:x:125:postfix\n";
const char kMailUsers[] =
    "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin\npostfix:x:125:125:Postfix User:/nonexist:/sbin/nologin\n";
const char kMailShadow[] = "dovecot:*:10933:0:99999:7:::\npostfix:*:10933:0:99999:7:::\n";

class AccountLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(rooted("/etc"));
        clear_syslog();
    }
};

// Only what is missing is added, each at the top of its file; nothing present moves.
TEST_F(AccountLinesTest, MailAccountsAddOnlyWhatIsMissing)
{
    struct Case {
        const char *what;
        std::string group, passwd, shadow;
        std::string group_after, passwd_after, shadow_after;
    };
    const std::string root_group = "root:x:0:\n", root_user = "root:x:0:0:root:/root:/bin/sh\n",
                      root_shadow = "root:*:10933:0:99999:7:::\n";
    const Case cases[] = {
        {"none", root_group, root_user, root_shadow, kMailGroups + root_group, kMailUsers + root_user,
         kMailShadow + root_shadow},
        {"all", kMailGroups + root_group, kMailUsers + root_user, kMailShadow + root_shadow, kMailGroups + root_group,
         kMailUsers + root_user, kMailShadow + root_shadow},
        {"maildrop only", root_group + "maildrop:x:126:\n", root_user, root_shadow,
         "dovecot:x:143:dovecot\npostfix:x:125:postfix\n" + root_group + "maildrop:x:126:\n",
         kMailUsers + root_user, kMailShadow + root_shadow},
        // A name that only begins like a service account is another account.
        {"similar names", root_group + "postfixes:x:2000:\n", root_user + "dovecot2:x:1030:100::/h:/bin/sh\n",
         root_shadow, kMailGroups + root_group + "postfixes:x:2000:\n",
         kMailUsers + root_user + "dovecot2:x:1030:100::/h:/bin/sh\n", kMailShadow + root_shadow},
        // Each file is looked at by itself: a run that stopped after the passwd lines
        // leaves the shadow lines to the next.
        {"shadow lines missing", kMailGroups + root_group, kMailUsers + root_user, root_shadow,
         kMailGroups + root_group, kMailUsers + root_user, kMailShadow + root_shadow},
        // An account a user made under a service name keeps its lines, and its password.
        {"user's own postfix", kMailGroups + root_group, root_user + "postfix:x:1500:100::/h:/bin/sh\n", root_shadow,
         kMailGroups + root_group,
         "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin\n" + root_user + "postfix:x:1500:100::/h:/bin/sh\n",
         "dovecot:*:10933:0:99999:7:::\n" + root_shadow},
    };
    for (const Case &c : cases) {
        write_file(rooted("/etc/group"), c.group);
        write_file(rooted("/etc/passwd"), c.passwd);
        write_file(rooted("/etc/shadow"), c.shadow, 0600);
        EXPECT_EQ(AddMailAccounts(), 0) << c.what;
        EXPECT_EQ(read_file(rooted("/etc/group")), c.group_after) << c.what;
        EXPECT_EQ(read_file(rooted("/etc/passwd")), c.passwd_after) << c.what;
        EXPECT_EQ(read_file(rooted("/etc/shadow")), c.shadow_after) << c.what;
        EXPECT_EQ(mode_and_owner(rooted("/etc/shadow")).mode, 0600u) << c.what;
    }
}

TEST_F(AccountLinesTest, MailAccountsFailWhenAFileCannotBeWritten)
{
    write_file(rooted("/etc/group"), kMailGroups);
    write_file(rooted("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    // A directory where the shadow file should be: the passwd line is in, the shadow
    // line cannot be.
    ASSERT_EQ(mkdir(rooted("/etc/shadow").c_str(), 0755), 0);
    EXPECT_EQ(AddMailAccounts(), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Failed to TLIBFileAddLine in to /etc/shadow."));
}

// Ordinary users (1024 and above 1025) get their folder under /var/services/homes;
// every other byte of the file stays, lines that name no local account included.
TEST_F(AccountLinesTest, PasswdHomesMoveForOrdinaryUsersOnly)
{
    write_file(rooted("/etc/passwd"),
               "root:x:0:0:root:/root:/bin/sh\n"
               "admin:x:1024:100:System default user:/volume1/homes/admin:/bin/sh\n"
               "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
               "alice:x:1026:100:Alice, A:/volume1/homes/alice:/sbin/nologin\n"
               "WORK\\bob:x:1100:100::/volume1/homes/bob:/bin/sh\n"
               ":x:1101:100::/x:/bin/sh\n"
               "\n"
               "odd:x:2000:100\n"
               "carol:x:1027:100::/already/elsewhere:\n"
               "dave:x:1028:100::/volume1/homes/dave:/bin/sh",
               0640);
    ASSERT_EQ(RewritePasswdHomes(), 0);
    EXPECT_EQ(read_file(rooted("/etc/passwd")),
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
              "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
              "alice:x:1026:100:Alice, A:/var/services/homes/alice:/sbin/nologin\n"
              "WORK\\bob:x:1100:100::/volume1/homes/bob:/bin/sh\n"
              ":x:1101:100::/x:/bin/sh\n"
              "\n"
              "odd:x:2000:100\n"
              "carol:x:1027:100::/var/services/homes/carol:\n"
              "dave:x:1028:100::/var/services/homes/dave:/bin/sh\n");
    EXPECT_EQ(mode_and_owner(rooted("/etc/passwd")).mode, 0640u);
    // Running again changes nothing.
    const std::string once = read_file(rooted("/etc/passwd"));
    ASSERT_EQ(RewritePasswdHomes(), 0);
    EXPECT_EQ(read_file(rooted("/etc/passwd")), once);
}

TEST_F(AccountLinesTest, PasswdThatCannotBeReadIsKept)
{
    EXPECT_EQ(RewritePasswdHomes(), -1);
    EXPECT_FALSE(file_exists(rooted("/etc/passwd")));
    // A directory in its place reads as an error, not as an empty file.
    ASSERT_EQ(mkdir(rooted("/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(rooted("/etc/passwd").c_str(), 0755), 0);
    EXPECT_EQ(RewritePasswdHomes(), -1);
    struct stat st;
    ASSERT_EQ(stat(rooted("/etc/passwd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// admin joins the members without anyone leaving; an exact member only counts.
TEST_F(AccountLinesTest, SmmspGainsAdminAndKeepsEveryMember)
{
    struct Case {
        const char *before, *after;
    };
    const Case cases[] = {
        {"smmsp:x:25:nobody", "smmsp:x:25:admin,nobody"},
        {"smmsp:x:25:mail,nobody", "smmsp:x:25:mail,admin,nobody"},
        {"smmsp:x:25:nobody,mail", "smmsp:x:25:admin,nobody,mail"},
        {"smmsp:x:25:", "smmsp:x:25:admin"},
        {"smmsp:x:25:mail", "smmsp:x:25:mail,admin"},
        {"smmsp:x:25:sysadmin,nobody", "smmsp:x:25:sysadmin,admin,nobody"},
        {"smmsp:x:25:administrator", "smmsp:x:25:administrator,admin"},
        {"smmsp:x:25:admin,nobody", "smmsp:x:25:admin,nobody"},
        {"smmsp:x:25:mail,admin", "smmsp:x:25:mail,admin"},
    };
    for (const Case &c : cases) {
        const std::string file = std::string("root:x:0:\n") + c.before + "\nusers:x:100:\n";
        write_file(rooted("/etc/group"), file);
        CheckAndUpdateSmmspGroup();
        EXPECT_EQ(read_file(rooted("/etc/group")), std::string("root:x:0:\n") + c.after + "\nusers:x:100:\n")
            << c.before;
    }
}

// A line the step cannot read whole, or does not understand, is left alone.
TEST_F(AccountLinesTest, SmmspLineThatDoesNotFitIsLeftAlone)
{
    struct Case {
        const char *what;
        std::string group;
        const char *logged;
    };
    const Case cases[] = {
        {"too long", "smmsp:x:25:" + std::string(1100, 'm') + "\n", "TLIBFileGetLine() failed!"},
        {"missing", "root:x:0:\n", "TLIBFileGetLine() failed!"},
        {"malformed", "smmsp:x:25\n", "malformed group line [smmsp:x:25]"},
    };
    for (const Case &c : cases) {
        write_file(rooted("/etc/group"), c.group);
        clear_syslog();
        CheckAndUpdateSmmspGroup();
        EXPECT_EQ(read_file(rooted("/etc/group")), c.group) << c.what;
        EXPECT_TRUE(syslog_has(LOG_ERR, c.logged)) << c.what;
    }
}

}  // namespace
