// The code-page keys, the "ftp write only" share flag and the FTP blocked addresses
// turned into the forms of the new build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sdk/system/ftp_internal.hpp"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fixture.hpp"
#include "updater/migration/ftp_settings.h"

using namespace tavo::test;

namespace {

// kSmbConf is the share file holding the "ftp write only" lines, and kHostsDeny holds the FTP
// server's own address blocks next to other services' entries.
const char kInfo[] = "/etc/tavoinfo.conf";
const char kSmbConf[] = "/usr/tavo/etc/smb.conf";
const char kHostsDeny[] = "/etc/hosts.deny";

class FtpConversionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each listed tree is removed and a placeholder recreates it. /usr/tavo/etc must exist so
        // that tests can create smb.conf, or a directory in its place, there.
        for (const char *dir : {"/etc", "/usr", "/var/log", "/tmp"})
            remove_tree(rooted(dir));
        for (const char *keep : {"/etc/.keep", "/usr/tavo/etc/.keep", "/var/log/.keep", "/tmp/.keep"})
            write_file(rooted(keep), "");
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        // The auto-block list is retried a second at a time: let those seconds pass at once.
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {1700000000, 0}));
        // USERNAME is set for each test and removed in TearDown, so it does not stay in the
        // environment for later suites in the same process.
        setenv("USERNAME", "u", 1);
        clear_syslog();
    }
    void TearDown() override { unsetenv("USERNAME"); }

    static std::string info() { return read_file(rooted(kInfo)); }
    static void set_info(const std::string &text) { write_file(rooted(kInfo), text); }
};

// Code-page numbers become language codes; anything unknown, unreadable or missing is
// "enu"; a language code written by an earlier run stays as it is.
TEST_F(FtpConversionTest, CodepageNumbersBecomeLanguageCodes)
{
    struct Case {
        std::optional<std::string> before;  // nullopt: no key
        std::string after;
    };
    // "0932" converts like "932", while 850, 437 and the ten-digit value all fall back to "enu",
    // as do non-numbers, an empty value and a missing key. Existing three-letter codes pass
    // through unchanged.
    const Case cases[] = {
        {"852", "plk"}, {"866", "rus"},  {"932", "jpn"},      {"936", "chs"},    {"949", "krn"},
        {"950", "cht"}, {"1254", "trk"}, {"850", "enu"},      {"437", "enu"},    {"0932", "jpn"},
        {"abc", "enu"}, {"", "enu"},     {std::nullopt, "enu"}, {"1234567890", "enu"},
        {"jpn", "jpn"}, {"enu", "enu"},  {"trk", "trk"},
    };
    for (const Case &c : cases) {
        const std::string what = c.before.value_or("(none)");
        // codepage_mediaservice shares the key's prefix and must be left as "932", which shows
        // that only the exact key "codepage" is converted.
        const std::string head = "hostname=\"nas\"\n", tail = "codepage_mediaservice=\"932\"\n";
        const std::string line = c.before ? "codepage=\"" + *c.before + "\"\n" : "";
        set_info(head + line + tail);
        ResetCodepage("codepage");
        const std::string once = info();
        // A present key is replaced where it stands, while a missing key is appended at the end of
        // the file, after the tail line.
        const std::string expected = c.before ? head + "codepage=\"" + c.after + "\"\n" + tail
                                              : head + tail + "codepage=\"" + c.after + "\"\n";
        EXPECT_EQ(once, expected) << what;
        ResetCodepage("codepage");
        EXPECT_EQ(info(), once) << what << ": a second run changed the value";
        EXPECT_FALSE(syslog_has(LOG_ERR, "Failed")) << what;
    }
}

TEST_F(FtpConversionTest, CodepageThatCannotBeStoredIsLogged)
{
    set_info("codepage=\"932\"\n");
    write_file(rooted("/tmp/lock"), "not a directory");  // the settings lock cannot be taken
    ResetCodepage("codepage");
    // The failure line is matched in two pieces around its parenthesised part, whose content this
    // test does not pin down.
    EXPECT_TRUE(syslog_has(LOG_ERR, "ResetCodepage (")) << "no failure line";
    EXPECT_TRUE(syslog_has(LOG_ERR, ") Failed to set key [codepage] to value [jpn]"));
    // With the lock unavailable, the stored value stays "932".
    EXPECT_EQ(info(), "codepage=\"932\"\n");
}

// Every share's "ftp write only" line: yes gives the three disable flags in its place,
// any other value drops it; every other line stays as it was. The file keeps its owner
// and mode, and a second run finds nothing to change.
TEST_F(FtpConversionTest, WriteOnlyFlagBecomesTheDisableFlags)
{
    const std::string three = "\tftp disable list=yes\n\tftp disable modify=yes\n\tftp disable download=yes\n";
    struct Case {
        std::string before, after;
    };
    // The cases cover several forms. Spaces around "=" are accepted, and "comment=ftp write" is
    // not the key. A final line with no newline still converts and gains one. A file without the
    // key, or an empty file, is returned unchanged.
    const Case cases[] = {
        {"[public]\n\tpath=/volume1/public\n\tftp write only=yes\n\twriteable=yes\n",
         "[public]\n\tpath=/volume1/public\n" + three + "\twriteable=yes\n"},
        {"[photo]\n\tftp write only=no\n\tbrowseable=yes\n", "[photo]\n\tbrowseable=yes\n"},
        {"[a]\n\tftp write only = yes\n[b]\n\tftp write only = no\n[c]\n\tcomment=ftp write\n",
         "[a]\n" + three + "[b]\n[c]\n\tcomment=ftp write\n"},
        {"[last]\n\tftp write only=yes", "[last]\n" + three},
        {"[global]\n\tsecurity=user\n", "[global]\n\tsecurity=user\n"},
        {"", ""},
    };
    const std::string path = rooted(kSmbConf);
    for (const Case &c : cases) {
        // Mode 0640 and owner 1234:5678 are set before each run, so the checks below can show that
        // the rewrite keeps both.
        write_file(path, c.before, 0640);
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        // The result is 0 even when no line needed changing.
        EXPECT_EQ(ConvertFTPWriteOnly(), 0) << c.before;
        EXPECT_EQ(read_file(path), c.after) << c.before;
        struct stat st = {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.before;
        EXPECT_EQ(st.st_uid, 1234u) << c.before;
        EXPECT_EQ(st.st_gid, 5678u) << c.before;
        EXPECT_EQ(ConvertFTPWriteOnly(), 0) << c.before;
        EXPECT_EQ(read_file(path), c.after) << c.before << ": a second run changed the file";
    }
    // No temporary file named after smb.conf may remain once all the cases have run.
    EXPECT_EQ(files_with_prefix(rooted("/usr/tavo/etc"), "smb.conf."), std::vector<std::string>{});
}

TEST_F(FtpConversionTest, WriteOnlyFlagWithoutAReadableSmbConfFails)
{
    // Without smb.conf the step returns -1, logs the open error with its errno text, and must not
    // create the file.
    EXPECT_EQ(ConvertFTPWriteOnly(), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Failed to open /usr/tavo/etc/smb.conf (No such file or directory)"));
    EXPECT_FALSE(file_exists(rooted(kSmbConf)));

    // A directory opens but cannot be read: nothing takes its place.
    ASSERT_EQ(mkdir(rooted(kSmbConf).c_str(), 0755), 0);
    // A directory at the path also gives -1. It must remain a directory, and no temporary file may
    // be left beside it.
    EXPECT_EQ(ConvertFTPWriteOnly(), -1);
    struct stat st = {};
    ASSERT_EQ(stat(rooted(kSmbConf).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(files_with_prefix(rooted("/usr/tavo/etc"), "smb.conf."), std::vector<std::string>{});
}

class FtpBlockedAddressTest : public FtpConversionTest {
protected:
    // The auto-block list is decoded into dotted-quad strings in file order, with address[0]
    // first. A missing list file gives an empty vector.
    std::vector<std::string> blocked() const
    {
        std::vector<std::string> out;
        const std::string list = rooted("/etc/tavoIPs.deny");
        if (!file_exists(list))
            return out;
        for (const auto &r : tavo::ftp::decode_block_list(read_file(list)))
            out.push_back(std::to_string(r.address[0]) + "." + std::to_string(r.address[1]) + "." +
                          std::to_string(r.address[2]) + "." + std::to_string(r.address[3]));
        return out;
    }
};

const char kOtherDeny[] = "# denied\nALL: 10.0.0.255\nsshd: 10.0.0.5\n";
const char kFtpDeny[] = "in.ftpd: 10.0.0.5\nftpd: 192.168.1.77\nftpd: 172.16.0.9 : deny\n";
const char kOldAutoBlock[] = "autoblock_attempts=\"3\"\nautoblock_attempt_min=\"1\"\nautoblock_expriedday=\"7\"\n"
                             "autoblock_notify=\"yes\"\n";

// The FTP server's own blocks move to the auto-block list and leave hosts.deny; its own
// settings become the auto-block settings only when it blocked by itself.
TEST_F(FtpBlockedAddressTest, BlockedAddressesMoveToTheAutoBlockList)
{
    const std::string new_settings = "autoblock_attempts=\"5\"\nautoblock_attempt_min=\"10\"\n"
                                     "autoblock_expriedday=\"0\"\nautoblock_notify=\"no\"\n";
    struct Case {
        const char *autodeny;  // the "ftpipautodeny" value
        std::string settings_after;
    };
    // With "yes", the four auto-block keys take new values. With "no", the old ones stay. In both
    // cases the ftpipautodeny key itself is gone afterwards.
    const Case cases[] = {{"yes", new_settings}, {"no", kOldAutoBlock}};
    for (const Case &c : cases) {
        remove_tree(rooted("/etc/tavoIPs.deny"));
        set_info(std::string(kOldAutoBlock) + "ftpipautodeny=\"" + c.autodeny + "\"\n");
        write_file(rooted(kHostsDeny), std::string(kOtherDeny) + kFtpDeny);
        EXPECT_EQ(AutoBlockConvertFTPBlockIP(), 0) << c.autodeny;
        EXPECT_EQ(info(), c.settings_after) << c.autodeny;
        // The addresses are added in the order their lines appear in hosts.deny.
        EXPECT_EQ(blocked(), (std::vector<std::string>{"10.0.0.5", "192.168.1.77", "172.16.0.9"})) << c.autodeny;
        EXPECT_EQ(read_file(rooted(kHostsDeny)), kOtherDeny) << c.autodeny;
        // Again: nothing left to move.
        EXPECT_EQ(AutoBlockConvertFTPBlockIP(), 0) << c.autodeny;
        EXPECT_EQ(info(), c.settings_after) << c.autodeny;
        // The second run leaves three entries, so no address is added twice.
        EXPECT_EQ(blocked().size(), 3u) << c.autodeny;
    }
}

TEST_F(FtpBlockedAddressTest, NothingBlockedChangesNothing)
{
    set_info("ftpipautodeny=\"yes\"\n");
    write_file(rooted(kHostsDeny), kOtherDeny);
    // With no FTP lines to move, nothing changes: ftpipautodeny stays, unlike in the cases above,
    // and no list file is created.
    EXPECT_EQ(AutoBlockConvertFTPBlockIP(), 0);
    EXPECT_EQ(info(), "ftpipautodeny=\"yes\"\n");
    EXPECT_EQ(read_file(rooted(kHostsDeny)), kOtherDeny);
    EXPECT_FALSE(file_exists(rooted("/etc/tavoIPs.deny")));
}

TEST_F(FtpBlockedAddressTest, AddressesThatCannotBeAddedStayDenied)
{
    set_info("ftpipautodeny=\"no\"\n");
    write_file(rooted(kHostsDeny), kFtpDeny);
    // A directory at the list's path makes every add fail, yet the step still returns 0. Each
    // address stays in hosts.deny and gets its own error line.
    ASSERT_EQ(mkdir(rooted("/etc/tavoIPs.deny").c_str(), 0755), 0);  // no list can be written
    EXPECT_EQ(AutoBlockConvertFTPBlockIP(), 0);
    EXPECT_EQ(read_file(rooted(kHostsDeny)), kFtpDeny);
    for (const char *address : {"10.0.0.5", "192.168.1.77", "172.16.0.9"})
        EXPECT_TRUE(syslog_has(LOG_ERR, std::string("TAVOAutoBlockIPAdd() failed!! szIP=[") + address + "]"))
            << address;
}

TEST_F(FtpBlockedAddressTest, UnreadableDenyListFails)
{
    // Without hosts.deny the step returns -1 and leaves the settings, including ftpipautodeny,
    // untouched.
    set_info("ftpipautodeny=\"yes\"\n");
    EXPECT_EQ(AutoBlockConvertFTPBlockIP(), -1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Failed to get FTP blocked ip list."));
    EXPECT_EQ(info(), "ftpipautodeny=\"yes\"\n");
}

}  // namespace
