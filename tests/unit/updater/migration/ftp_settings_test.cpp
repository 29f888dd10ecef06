/*
 * UpdateFTPPassivePortRange trims the ftplowport and ftphighport values in the settings file so
 * the range spans at most 128 ports and never passes 65535, leaving unusable ranges alone. The
 * fixture gives each test an emptied /etc and a /tmp holding only a placeholder. logged() finds
 * the function's error lines whatever source line number they carry. One test walks valid and
 * invalid ranges through the success path, and the other makes reading or writing fail in turn and
 * expects a negative result with the file untouched.
 */
#include "updater/migration/ftp_settings.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <optional>
#include <string>

#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

class FtpPortRangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(rooted("/etc"));
        remove_tree(rooted("/tmp"));
        write_file(rooted("/tmp/.keep"), "");
        clear_syslog();
    }

    static std::string info() { return read_file(rooted("/etc/tavoinfo.conf")); }
    static void set_info(const std::string &text) { write_file(rooted("/etc/tavoinfo.conf"), text); }

    // An error line "ftp_settings.cpp:LINE(UpdateFTPPassivePortRange) text".
    static bool logged(const std::string &text)
    {
        // A match needs the head, then one or more digits only, then the tail. find_first_not_of
        // must land exactly where the tail begins, and the size check guarantees at least one
        // digit. For example, "ftp_settings.cpp:57(UpdateFTPPassivePortRange) X fail" matches, but
        // "ftp_settings.cpp:5a7(...)" does not.
        const std::string head = "ftp_settings.cpp:", tail = "(UpdateFTPPassivePortRange) " + text;
        for (const LogLine &l : captured_syslog()) {
            const std::string &t = l.text;
            if (l.priority == LOG_ERR && t.size() > head.size() + tail.size() &&
                t.compare(0, head.size(), head) == 0 &&
                t.compare(t.size() - tail.size(), tail.size(), tail) == 0 &&
                t.find_first_not_of("0123456789", head.size()) == t.size() - tail.size())
                return true;
        }
        return false;
    }
};

// The range is narrowed to 128 ports from the low one and never passes 65535; a range
// that is missing, not numeric or upside down is left alone and the step succeeds.
TEST_F(FtpPortRangeTest, HighPortFollowsTheLowOne)
{
    struct Case {
        std::optional<std::string> low, high;
        std::optional<std::string> new_high;  // nullopt: the file is not changed
    };
    // The new high port is the smaller of low+127 and 65535. So 1000-1299 becomes 1127, 0-65535
    // becomes 127, 65500-65600 becomes 65535, and the twenty-digit high becomes 65535 because
    // 65450+127 passes it. Ranges already within 128 ports (1000-1127, 65408-65535) and reversed
    // or out-of-range ones stay.
    const Case cases[] = {
        {"1000", "1127", std::nullopt},
        {"1000", "1128", "1127"},
        {"1000", "1299", "1127"},
        {"1000", "1000", std::nullopt},
        {"0", "65535", "127"},
        {"65408", "65535", std::nullopt},
        {"65500", "65600", "65535"},
        {"65450", "99999999999999999999", "65535"},
        {"65535", "65535", std::nullopt},
        {"5000", "4000", std::nullopt},
        {"70000", "80000", std::nullopt},
        {std::nullopt, "2000", std::nullopt},
        {"1000", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"abc", "2000", std::nullopt},
        {"1000", "20x0", std::nullopt},
        {"-5", "1000", std::nullopt},
        {"", "1000", std::nullopt},
        {"1000", "", std::nullopt},
    };
    for (const Case &c : cases) {
        const std::string what = c.low.value_or("(none)") + "-" + c.high.value_or("(none)");
        std::string before = "hostname=\"nas\"\n";
        if (c.low)
            before += "ftplowport=\"" + *c.low + "\"\n";
        if (c.high)
            before += "ftphighport=\"" + *c.high + "\"\n";
        before += "ftpipautodeny=\"no\"\n";
        set_info(before);
        std::string after = before;
        // The replaced length is the text ftphighport="" plus the old value, that is, the whole
        // key line without its newline.
        if (c.new_high)
            after.replace(after.find("ftphighport=\"" + *c.high + "\""),
                          std::string("ftphighport=\"\"").size() + c.high->size(),
                          "ftphighport=\"" + *c.new_high + "\"");
        clear_syslog();
        EXPECT_EQ(UpdateFTPPassivePortRange(), 0) << what;
        EXPECT_EQ(info(), after) << what;
        EXPECT_FALSE(syslog_has(LOG_ERR, "fail")) << what;
    }
}

TEST_F(FtpPortRangeTest, UnreadableOrUnwritableSettingsFailTheStep)
{
    // No settings file: the first lookup fails.
    EXPECT_LT(UpdateFTPPassivePortRange(), 0);
    EXPECT_TRUE(logged("TLIBFileGetKeyValue(SZF_TAVO_INFO, SZK_FTP_LOW_PORT) fail"));

    // A high port too long for its buffer.
    const std::string too_long = "ftplowport=\"1000\"\nftphighport=\"" + std::string(128, '9') + "\"\n";
    set_info(too_long);
    clear_syslog();
    EXPECT_LT(UpdateFTPPassivePortRange(), 0);
    // A high port that cannot be read fails the step before anything is written, so the file keeps
    // its overlong value.
    EXPECT_TRUE(logged("TLIBFileGetKeyValue(SZF_TAVO_INFO, SZK_FTP_HIGH_PORT) fail"));
    EXPECT_EQ(info(), too_long);

    // The settings lock cannot be taken: nothing is written.
    set_info("ftplowport=\"1000\"\nftphighport=\"2000\"\n");
    write_file(rooted("/tmp/lock"), "not a directory");
    clear_syslog();
    EXPECT_LT(UpdateFTPPassivePortRange(), 0);
    // The write is still attempted with 1127, computed from the low port 1000, and only then does
    // the lock failure stop it.
    EXPECT_TRUE(logged("TAVOINFOSetKeyValue(SZK_FTP_HIGH_PORT, szBuf=[1127]) fail"));
    EXPECT_EQ(info(), "ftplowport=\"1000\"\nftphighport=\"2000\"\n");
}

}  // namespace
