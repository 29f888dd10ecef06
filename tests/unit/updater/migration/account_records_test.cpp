// The account steps that go through the user, group and share modules: FTP accounts with
// copies of the user-created accounts whose names they take, the privilege file, and
// the share list of a converted USB backup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "sim/common/appliance_programs.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"
#include "updater/migration/backup_sets.h"
#include "updater/migration/service_accounts.h"

using namespace tavo::test;

namespace {

const char kFtpGroup[] = "ftp:x:21:nobody,ftp,nobody\n";
const char kFtpUsers[] = "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n"
                         "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n";
const char kFtpShadow[] = "ftp:*:10933:0:99999:7:::\nanonymous:*:10933:0:99999:7:::\n";

class AccountRecordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_groups_and_shares();
        clear_syslog();
    }
    static std::string file(const char *abs) { return read_file(rooted(abs)); }
    static std::string line_of(const char *abs, const std::string &name)
    {
        const std::string text = "\n" + file(abs);
        const size_t at = text.find("\n" + name + ":");
        return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }
};

TEST_F(AccountRecordsTest, FtpAccountsAreAddedOnceWhenMissing)
{
    const std::string group = file("/etc/group"), passwd = file("/etc/passwd"), shadow = file("/etc/shadow");
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(file("/etc/group"), kFtpGroup + group);
    EXPECT_EQ(file("/etc/passwd"), kFtpUsers + passwd);
    EXPECT_EQ(file("/etc/shadow"), kFtpShadow + shadow);
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(file("/etc/group"), kFtpGroup + group);
    EXPECT_EQ(file("/etc/passwd"), kFtpUsers + passwd);
    EXPECT_EQ(file("/etc/shadow"), kFtpShadow + shadow);

    // A run that stopped after the passwd lines: the next adds the shadow lines.
    write_file(rooted("/etc/shadow"), shadow, 0600);
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(file("/etc/passwd"), kFtpUsers + passwd);
    EXPECT_EQ(file("/etc/shadow"), kFtpShadow + shadow);
}

// A user-created group ftp is copied to the first free numbered name with its members;
// the ftp group of the system is then not added, and a second run copies nothing more.
TEST_F(AccountRecordsTest, UserGroupFtpIsCopiedBesideItselfOnce)
{
    write_file(rooted("/etc/group"), std::string(kSampleGroup) + "ftp:x:65540:alice,admin\nftp1:x:65541:\n");
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(line_of("/etc/group", "ftp"), "ftp:x:65540:alice,admin");
    const std::string copy = line_of("/etc/group", "ftp2");
    EXPECT_NE(copy, "");
    EXPECT_NE(copy.find(":alice,admin"), std::string::npos) << copy;
    EXPECT_EQ(line_of("/etc/group", "ftp1"), "ftp1:x:65541:");
    const std::string once = file("/etc/group");
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(file("/etc/group"), once);
    EXPECT_EQ(line_of("/etc/group", "ftp3"), "");
}

// A user-created user anonymous gets a copy with its password hashes, a new id and the
// users group; the user stays, so no system line of that name is added.
TEST_F(AccountRecordsTest, UserAnonymousIsCopiedWithItsHashesOnce)
{
    AccountFiles files = sample_accounts();
    files.passwd += "anonymous:x:1030:100:Visitor:/var/services/homes/anonymous:/bin/sh\n";
    files.shadow += std::string("anonymous:") + kSampleHash + ":17000:0:99999:7:::\n";
    files.smb += "anonymous:1030:" + std::string(kSampleLm) + ":" + kSampleNt + ":[U          ]:LCT-5F000000:\n";
    write_accounts(files);
    write_file(rooted("/etc/group"), kSampleGroup);
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(line_of("/etc/passwd", "anonymous").substr(0, 15), "anonymous:x:103");
    const std::string copy = line_of("/etc/passwd", "anonymous1");
    ASSERT_NE(copy, "");
    EXPECT_EQ(copy.find("anonymous1:x:1030:"), std::string::npos) << copy;
    EXPECT_NE(copy.find(":100:Visitor:"), std::string::npos) << copy;
    EXPECT_EQ(line_of("/etc/shadow", "anonymous1").substr(0, 11 + strlen(kSampleHash)),
              std::string("anonymous1:") + kSampleHash);
    EXPECT_NE(line_of("/usr/tavo/etc/private/smbpasswd", "anonymous1").find(std::string(kSampleLm) + ":" + kSampleNt),
              std::string::npos);
    EXPECT_NE(line_of("/etc/passwd", "ftp"), "");  // the system ftp user was still missing
    const std::string once = file("/etc/passwd");
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(file("/etc/passwd"), once);
}

// A user's account that cannot be copied aside keeps its name and stays as it is; the
// step fails and says why.
TEST_F(AccountRecordsTest, UserAccountsWithoutRoomForACopyAreKeptAndTheStepFails)
{
    std::string groups = std::string(kSampleGroup) + "ftp:x:65540:alice,admin\n";
    for (int i = 1; i <= 63; ++i)
        groups += "ftp" + std::to_string(i) + ":x:" + std::to_string(66000 + i) + ":\n";
    write_file(rooted("/etc/group"), groups);
    const std::string passwd = file("/etc/passwd"), shadow = file("/etc/shadow");
    EXPECT_EQ(AddFTPAccounts(), -1);
    EXPECT_EQ(file("/etc/group"), groups);
    EXPECT_EQ(file("/etc/passwd"), passwd);
    EXPECT_EQ(file("/etc/shadow"), shadow);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Group [ftp] made by a user is kept: no free name for its copy."));

    AccountFiles files = sample_accounts();
    files.passwd += "anonymous:x:1030:100:Visitor:/var/services/homes/anonymous:/bin/sh\n";
    files.shadow += std::string("anonymous:") + kSampleHash + ":17000:0:99999:7:::\n";
    files.smb += "anonymous:1030:" + std::string(kSampleLm) + ":" + kSampleNt + ":[U          ]:LCT-5F000000:\n";
    for (int i = 1; i <= 127; ++i)
        files.passwd += "anonymous" + std::to_string(i) + ":x:" + std::to_string(1100 + i) + ":100::/h:/bin/sh\n";
    write_accounts(files);
    write_file(rooted("/etc/group"), kSampleGroup);
    clear_syslog();
    EXPECT_EQ(AddFTPAccounts(), -1);
    EXPECT_EQ(file("/etc/passwd"), files.passwd);
    EXPECT_EQ(file("/etc/group"), kSampleGroup);
    EXPECT_TRUE(syslog_has(LOG_ERR, "User [anonymous] made by a user is kept: no free name for its copy."));
}

// Accounts of the system (ids up to 1024) are no clash: nothing is copied or added.
TEST_F(AccountRecordsTest, SystemAccountsChangeNothing)
{
    AccountFiles files = sample_accounts();
    files.passwd = kFtpUsers + files.passwd;
    files.shadow = kFtpShadow + files.shadow;
    write_accounts(files);
    write_file(rooted("/etc/group"), kFtpGroup + std::string(kSampleGroup));
    const std::string group = file("/etc/group"), passwd = file("/etc/passwd"), shadow = file("/etc/shadow");
    ASSERT_EQ(AddFTPAccounts(), 0);
    EXPECT_EQ(file("/etc/group"), group);
    EXPECT_EQ(file("/etc/passwd"), passwd);
    EXPECT_EQ(file("/etc/shadow"), shadow);
}

TEST_F(AccountRecordsTest, UserConfListsOrdinaryUsersWithPrivilegeAndMail)
{
    struct Case {
        const char *what;
        std::string info, mail;
        bool mail_file;
        std::string expected;
    };
    const Case cases[] = {
        {"downloads on", "download_enabled=\"yes\"\n", "alice=\"alice@example.com\"\nadmin=\"root@example.com\"\n",
         true, "alice:11:alice@example.com\n"},
        {"downloads off", "download_enabled=\"no\"\n", "alice=\"a@x\"\n", true, "alice:3:a@x\n"},
        {"no key, no mail file", "", "", false, "alice:3:\n"},
        {"value longer than yes", "download_enabled=\"yesss\"\n", "bob=\"b@x\"\n", true, "alice:3:\n"},
    };
    for (const Case &c : cases) {
        write_file(rooted("/etc/tavoinfo.conf"), c.info);
        if (c.mail_file)
            write_file(rooted("/etc/mail"), c.mail);
        else
            remove_tree(rooted("/etc/mail"));
        ASSERT_EQ(CreateUserConf(), 0) << c.what;
        EXPECT_EQ(file("/etc/tavouser.conf"), c.expected) << c.what;
        EXPECT_EQ(mode_and_owner(rooted("/etc/tavouser.conf")).mode, 0644u) << c.what;
    }
}

// An old USB backup without its own share list backs up every ordinary share.
TEST_F(AccountRecordsTest, UsbBackupWithoutShareListTakesTheOrdinaryShares)
{
    ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
    write_file(rooted("/etc.defaults/tavoinfo.conf"), "maxshares=\"256\"\n");
    for (const std::string &shares : {std::string(), std::string("usbbkpshares=\"\"\n")}) {
        remove_tree(rooted("/etc/tavolocalbkp.conf"));
        write_file(rooted("/etc/tavoinfo.conf"), shares + "usbbkpid=\"20080315142501-X\"\nusbbkpresult=\"ok\"\n");
        ConvertUSBBackup();
        EXPECT_NE(file("/etc/tavolocalbkp.conf").find("\tbkp_shares=\"docs,public\"\n"), std::string::npos)
            << file("/etc/tavolocalbkp.conf");
        EXPECT_EQ(file("/etc/tavoinfo.conf"), "");
    }
}

}  // namespace
