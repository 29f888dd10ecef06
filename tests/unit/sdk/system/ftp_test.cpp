/*
 * Tests the FTP chroot user list, the hosts.deny helpers and the IPv4 address parser against files
 * under the simulated root. Name lists go in and out as SZLIST values owned by a unique_ptr whose
 * deleter frees them. Enumerators receive the list through a PSZLIST*, passed as the address of
 * the owning pointer. Before each fixture test, /etc, /usr and /var/log are emptied and their
 * needed directories recreated, the simulated service programs are installed and syslog is
 * cleared, so no chroot list or hosts.deny file exists at the start.
 */
#include "sdk/system/ftp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_err.h"
#include "sim/common/appliance_programs.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

using ListPtr = std::unique_ptr<SZLIST, tavo::SzListFree>;

// Starts from an empty list and pushes each item in order; the returned ListPtr owns the result.
ListPtr make_list(std::initializer_list<const char *> items)
{
    PSZLIST l = PslTLIBSzListAlloc(0);
    for (const char *s : items)
        TLIBSzListPush(&l, s);
    return ListPtr(l);
}

// Copies the items out by index, 0 to nItem-1, so that lists can be compared with ==.
std::vector<std::string> items(const SZLIST *l)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l->nItem; ++i)
        out.push_back(TLIBSzListGet(l, static_cast<int>(i)));
    return out;
}

// Gives the permission bits, or 0 when stat fails, so a missing file never matches an expected
// mode.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class FtpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each subtree is wiped, then the directories the code needs are recreated through
        // placeholder files.
        for (const char *dir : {"/etc", "/usr", "/var/log"})
            remove_tree(rooted(dir));
        write_file(rooted("/etc/.keep"), "");
        write_file(rooted("/var/log/.keep"), "");
        write_file(rooted("/usr/tavo/etc/.keep"), "");
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        tavo::sim::clear_program_calls(tavo::sys_root());
        clear_syslog();
    }
    const std::string chroot_ = rooted("/usr/tavo/etc/ftpchroot.conf");
    const std::string deny_ = rooted("/etc/hosts.deny");
};

TEST_F(FtpTest, ChrootAddKeepsListedNamesAndAppendsTheOthers)
{
    // The list holds a comment, a blank line and Bob in another case. bob matches Bob regardless
    // of case, so only carol is appended. The rewrite drops the comment and blank line, and the
    // argument list is left holding just the names that were added.
    write_file(chroot_, "# users kept home\nalice\n\nBob\n", 0640);
    ListPtr add = make_list({"bob", "carol"});
    ASSERT_EQ(ftputil_chroot_user_add(add.get()), 0);
    EXPECT_EQ(read_file(chroot_), "alice\nBob\ncarol\n");
    EXPECT_EQ(items(add.get()), std::vector<std::string>{"carol"});
    // The rewrite keeps the file's 0640 mode and leaves no ftpchroot.conf.* temporary file behind.
    EXPECT_EQ(mode_of(chroot_), 0640u);
    EXPECT_EQ(files_with_prefix(rooted("/usr/tavo/etc"), "ftpchroot.conf."), std::vector<std::string>{});

    // With no file, add creates one holding the names in order.
    remove_tree(chroot_);
    add = make_list({"dan", "eve"});
    ASSERT_EQ(ftputil_chroot_user_add(add.get()), 0);
    EXPECT_EQ(read_file(chroot_), "dan\neve\n");

    // A name with a line end would be two names.
    add = make_list({"mallory\nroot"});
    // The refused call leaves the file exactly as it was.
    EXPECT_EQ(ftputil_chroot_user_add(add.get()), -1);
    EXPECT_EQ(read_file(chroot_), "dan\neve\n");
}

TEST_F(FtpTest, ChrootDeleteIgnoresCase)
{
    // The last line has no newline. ALICE removes alice regardless of case, and zed, which is
    // absent, is ignored.
    write_file(chroot_, "alice\nBob\ncarol");
    ListPtr del = make_list({"ALICE", "zed"});
    ASSERT_EQ(TAVOFTPDeleteChrootUser(del.get()), 0);
    EXPECT_EQ(read_file(chroot_), "Bob\ncarol\n");  // the last name kept all its characters
    remove_tree(chroot_);
    // Deleting from a missing list succeeds and does not create the file.
    EXPECT_EQ(TAVOFTPDeleteChrootUser(del.get()), 0);
    EXPECT_FALSE(file_exists(chroot_));
}

TEST_F(FtpTest, ChrootEnumerationAndDomainUsers)
{
    // The comment line #x is skipped. CORP\dave is listed only when tavoinfo.conf has
    // enableduserhome="yes", giving 3 names; an empty file or "no" gives 2.
    write_file(chroot_, "zoe\nCORP\\dave\n#x\nadam\n");
    for (const char *setting : {"", "enableduserhome=\"no\"\n", "enableduserhome=\"yes\"\n"}) {
        SCOPED_TRACE(setting);
        write_file(rooted("/etc/tavoinfo.conf"), setting);
        ListPtr l = make_list({});
        const bool domain = std::string(setting).find("yes") != std::string::npos;
        ASSERT_EQ(ftputil_chroot_user_enum(reinterpret_cast<PSZLIST *>(&l)), domain ? 3 : 2);
        std::vector<std::string> got = items(l.get());
        // The names are sorted before comparing, so the check is on the set of names, not their
        // order; the list itself must still be marked unsorted.
        std::sort(got.begin(), got.end());
        const std::vector<std::string> want =
            domain ? std::vector<std::string>{"CORP\\dave", "adam", "zoe"} : std::vector<std::string>{"adam", "zoe"};
        EXPECT_EQ(got, want);
        EXPECT_EQ(l->nSortMode, static_cast<uint32_t>(SZLIST_UNSORTED));
    }
    remove_tree(chroot_);
    ListPtr l = make_list({});
    // A missing list gives 0 names rather than a failure.
    EXPECT_EQ(ftputil_chroot_user_enum(reinterpret_cast<PSZLIST *>(&l)), 0);
}

TEST_F(FtpTest, ChrootFailuresOtherThanAMissingFileChangeNothing)
{
    // The list cannot be read: the enumeration fails instead of ending early, and an
    // add fails instead of making a new list.
    remove_tree(chroot_);
    // A directory at the list's path is not the missing-file case, so enumeration, add and delete
    // all fail.
    ASSERT_EQ(mkdir(chroot_.c_str(), 0755), 0);
    ListPtr l = make_list({});
    EXPECT_EQ(ftputil_chroot_user_enum(reinterpret_cast<PSZLIST *>(&l)), -1);
    ListPtr add = make_list({"a"});
    EXPECT_EQ(ftputil_chroot_user_add(add.get()), -1);
    EXPECT_EQ(TAVOFTPDeleteChrootUser(add.get()), -1);
    // Its directory is a file: opening fails with another error than a missing file.
    remove_tree(rooted("/usr/tavo/etc"));
    write_file(rooted("/usr/tavo/etc"), "not a directory");
    EXPECT_EQ(ftputil_chroot_user_add(add.get()), -1);
    EXPECT_EQ(TAVOFTPDeleteChrootUser(add.get()), -1);
    // The failed calls left the blocking file untouched.
    EXPECT_EQ(read_file(rooted("/usr/tavo/etc")), "not a directory");
}

// These lines cover other daemons, ALL, a daemon list, a host name, padded fields and a trailing
// ": deny". The next test shows only lines naming in.ftpd or ftpd alone with a numeric address are
// counted.
const char kHostsDeny[] = "# deny\n"
                          "in.ftpd: 10.0.0.5\n"
                          "ALL: 10.0.0.255\n"
                          "sshd: 10.0.0.6\n"
                          "ALL: 10.0.0.7\n"
                          "sshd, ftpd: 10.0.0.8\n"
                          "ftpd: host.example\n"
                          " ftpd : 10.0.0.9 : deny\n"
                          "ftpd: 10.0.0.5 : deny\n";

TEST_F(FtpTest, DenyEntriesAreTheFtpDaemonsSingleAddresses)
{
    write_file(deny_, kHostsDeny);
    ListPtr l = make_list({});
    ASSERT_EQ(ConnSecurityDenyIPEnum(reinterpret_cast<PSZLIST *>(&l)), 3);
    EXPECT_EQ(items(l.get()), (std::vector<std::string>{"10.0.0.5", "10.0.0.9", "10.0.0.5"}));
    remove_tree(deny_);
    // A missing hosts.deny is a failure here, unlike the chroot list, and the log names the
    // unrooted path.
    EXPECT_EQ(ConnSecurityDenyIPEnum(reinterpret_cast<PSZLIST *>(&l)), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "fopen(/etc/hosts.deny) failed!!"));
}

TEST_F(FtpTest, DenyDeleteTouchesOnlyFtpLinesOfTheAddresses)
{
    write_file(deny_, kHostsDeny, 0600);
    ListPtr del = make_list({"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"});
    ASSERT_EQ(ftputil_conn_security_deny_ip_delete(del.get()), 2);
    EXPECT_EQ(read_file(deny_), "# deny\n"
                                "ALL: 10.0.0.255\n"
                                "sshd: 10.0.0.6\n"
                                "ALL: 10.0.0.7\n"
                                "sshd, ftpd: 10.0.0.8\n"
                                "ftpd: host.example\n"
                                " ftpd : 10.0.0.9 : deny\n");
    // The rewrite keeps the 0600 mode.
    EXPECT_EQ(mode_of(deny_), 0600u);
    // Nothing to delete: the file stays as it is, and no temporary file is left.
    struct stat before, after;
    // The same inode before and after shows the file was not replaced when nothing matched.
    ASSERT_EQ(stat(deny_.c_str(), &before), 0);
    EXPECT_EQ(ftputil_conn_security_deny_ip_delete(del.get()), 0);
    ASSERT_EQ(stat(deny_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "hosts.deny."), std::vector<std::string>{});
}

TEST(NetAddress, ValidityRules)
{
    // numbers is what net_sep_ip is expected to return for the text, and valid is what
    // net_is_ip_addr is expected to return.
    struct Case {
        const char *text;
        int numbers;
        int valid;
    } cases[] = {
        {"10.0.0.5", 4, 1},        {"010.1.1.1", 4, 1},   {"0x7e.1.1.1", 4, 1},     {"1.2.3.254", 4, 1},
        {"223.255.255.0", 4, 1},   {"1.2.3.255", 4, 0},   {"0.1.2.3", 4, 0},        {"224.0.0.1", 4, 0},
        {"127.0.0.1", 4, 0},       {"1.256.3.4", 4, 0},   {"1.2.3", 3, 0},          {"1.2.3.4.5", 3, 0},
        {"1.2.3.4x", 3, 0},        {"1..3.4", 1, 0},      {"", 0, 0},               {"08.1.1.1", 1, 0},
        {" 1.2.3.4", 0, 0},        {"-1.2.3.4", 0, 0},    {"4294967297.1.1.1", 0, 0},
        // Longer than the 31 characters of an address field: its first 31 are an address.
        {"1.2.3.4000000000000000000000004", 3, 0},
        {"10.0.0.5                        ", 0, 0},
    };
    // The table refuses a first part of 0, 127 or 224 and above, a last part of 255, any part over
    // 255, and leading spaces or signs; prefixes such as 010 and 0x7e are accepted.
    for (const Case &c : cases) {
        int n[4];
        EXPECT_EQ(net_sep_ip(c.text, n), c.numbers) << c.text;
        EXPECT_EQ(net_is_ip_addr(c.text), c.valid) << c.text;
    }
    int n[4];
    // Bases can mix within one address: 010 is octal 8 and 0x10 is hex 16.
    ASSERT_EQ(net_sep_ip("010.0x10.255.1", n), 4);
    EXPECT_EQ(std::vector<int>(n, n + 4), (std::vector<int>{8, 16, 255, 1}));
}

}  // namespace
