// The user tool, run as an engineer runs it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/accounts_fixture.hpp"

using namespace tavo::test;

namespace {

// Runs the tool with stderr merged into stdout, returning the combined text and the exit status.
std::pair<std::string, int> user_show(const std::string &args)
{
    return run_command(std::string(TAVO_BIN_DIR) + "/tools/user_show " + args + " 2>&1");
}

TEST(UserShow, PrintsTheRecordWithoutItsHashes)
{
    write_accounts();
    // The name is matched without regard to case.
    auto [out, rc] = user_show("ALICE");
    EXPECT_EQ(rc, 0);
    // The password and samba lines say which hashes are stored rather than printing them, and the
    // salt from the sample data must not appear anywhere.
    EXPECT_EQ(out,
              "name:        alice\n"
              "kind:        local\n"
              "uid:         1026\n"
              "gid:         100\n"
              "description: Alice:A\n"
              "home:        /var/services/homes/alice\n"
              "shell:       /bin/sh\n"
              "password:    MD5-crypt\n"
              "samba:       LM and NT hashes stored\n"
              "expires:     day 20000\n"
              "may change:  no\n"
              "privilege:   2\n"
              "mail:        alice@example.com\n");
    EXPECT_EQ(out.find("saltsalt"), std::string::npos);

    auto [missing, rc2] = user_show("nobody");
    EXPECT_EQ(rc2, 1);
    EXPECT_EQ(missing, "user_show: nobody: no such user (tavoerr=0x1D00)\n");

    auto [list, rc3] = user_show("-l");
    EXPECT_EQ(rc3, 0);
    // -l prints uid, gid and name, ordered by name rather than uid.
    EXPECT_EQ(list, "  1024    100 admin\n  1026    100 alice\n  1025    100 guest\n");
}

}  // namespace
