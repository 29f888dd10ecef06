// Service users (root, admin, rsync): a user that becomes one joins the mail relay group
// and the network-backup accounts, one that stops being one leaves both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/accounts/passwd_hash.h"
#include "sdk/accounts/user.h"
#include "sdk/core/base64.h"
#include "sdk/core/tlib_err.h"
#include "sdk/system/backup.h"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

class ServiceUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_groups_and_shares();
        write_file(rooted("/etc/rsyncd.conf"), "uid = root\n");
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {1000, 0}));
    }
};

std::string line_starting(const std::string &text, const std::string &start)
{
    for (const std::string &line : split("\n" + text, '\n'))
        if (line.rfind(start, 0) == 0)
            return line;
    return "<none>";
}

TEST_F(ServiceUsers, JoinAndLeaveTheMailRelayGroupAndTheBackupAccounts)
{
    std::string name = "rsync", password = "pw", empty;
    // A null old name makes TAVOUserSet add the user. The -1 uid, gid and expireDay, and the empty
    // description and mail, leave those values to the call.
    TAVOUSER rec{};
    rec.szName = name.data();
    rec.szPasswd = password.data();
    rec.szDescription = rec.szMail = empty.data();
    rec.uid = rec.gid = rec.expireDay = -1;
    // On failure the TLIB error code is printed in hex.
    ASSERT_EQ(TAVOUserSet(nullptr, &rec), 0) << std::hex << TLIBErrGet();
    EXPECT_EQ(line_starting(read_file(rooted("/etc/group")), "smmsp:"), "smmsp:x:25:rsync");
    EXPECT_EQ(line_starting(read_file(rooted("/etc/rsyncd.conf")), "auth users"), "auth users = rsync");
    // The secret: the password's crypt value, then its scrambled form in base64, which
    // unscrambles to the password.
    const std::string secret = line_starting(read_file(rooted("/etc/rsyncd.secrets")), "rsync:").substr(6);
    // substr(6) drops the "rsync:" prefix, and the remaining secret must hold a '|' between the
    // crypt value and the base64 part.
    const size_t bar = secret.find('|');
    ASSERT_NE(bar, std::string::npos) << secret;
    char crypt_value[64];
    ASSERT_GT(TAVONetBkpCryptPass("pw", crypt_value, sizeof crypt_value), 0);
    EXPECT_EQ(secret.substr(0, bar), crypt_value);
    // size passes 15 as the capacity, so the last of the 16 zero-filled bytes stays a terminator
    // for TAVOStrCrypt.
    char scrambled[16] = {}, plain[16];
    int size = sizeof scrambled - 1;
    const std::string encoded = secret.substr(bar + 1);
    ASSERT_EQ(TLIBBase64Decode(encoded.c_str(), static_cast<int>(encoded.size()), scrambled, &size), 1);
    ASSERT_EQ(TAVOStrCrypt(scrambled, plain, sizeof plain), 0);
    EXPECT_STREQ(plain, "pw");

    // Renaming rsync to carol through its stored record makes it no longer a service user.
    // TAVOUserGet allocated the record, so it is freed after the set.
    PTAVOUSER stored = nullptr;
    ASSERT_EQ(TAVOUserGet("rsync", &stored), 0);
    std::string carol = "carol";
    stored->szName = carol.data();
    ASSERT_EQ(TAVOUserSet("rsync", stored), 0) << std::hex << TLIBErrGet();
    free(stored);
    EXPECT_EQ(line_starting(read_file(rooted("/etc/group")), "smmsp:"), "smmsp:x:25:");
    EXPECT_EQ(read_file(rooted("/etc/rsyncd.secrets")).find("rsync:"), std::string::npos);
    EXPECT_EQ(line_starting(read_file(rooted("/etc/rsyncd.conf")), "auth users").find("rsync"), std::string::npos);
}

}  // namespace
