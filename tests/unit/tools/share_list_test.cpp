// The share-listing tool, run as an engineer runs it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

// Runs the tool with stderr merged into stdout, returning the combined text and the exit status.
std::pair<std::string, int> share_list(const std::string &args)
{
    return run_command(std::string(TAVO_BIN_DIR) + "/tools/share_list " + args + " 2>&1");
}

TEST(ShareList, PrintsEachShareWithTheListsAsTheLibraryKeepsThem)
{
    // Adds a hidden [box] share with both FTP switches on and a read list of a user and a group
    // that do not exist, after the sample shares.
    write_groups_and_shares(std::string(kSampleSmbConf) + "[box]\npath=/b\nbrowseable=no\nftp disable list=yes\n"
                                                          "ftp disable download=yes\nread list=ghost,@nosuch\n");
    auto [out, rc] = share_list("");
    EXPECT_EQ(rc, 0);
    // Shares print in name order, so [box] comes first though it was written last; its read list
    // of unknown names prints as (none), and the switches that are on print as "list download ".
    EXPECT_EQ(out,
              "[box]\n"
              "  path:          /b\n"
              "  comment:       \n"
              "  public access: no guests (4)\n"
              "  browseable:    no\n"
              "  invalid users: (none)\n"
              "  read list:     (none)\n"
              "  write list:    (none)\n"
              "  ftp disabled:  list download \n"
              "\n"
              "[docs]\n"
              "  path:          /volume1/docs\n"
              "  comment:       Documents\n"
              "  public access: no guests (4)\n"
              "  browseable:    yes\n"
              "  invalid users: (none)\n"
              "  read list:     alice,@staff\n"
              "  write list:    admin,@Sales\n"
              "  ftp disabled:  nothing\n"
              "\n"
              "[public]\n"
              "  path:          /volume1/public\n"
              "  comment:       \n"
              "  public access: guests read and write (2)\n"
              "  browseable:    yes\n"
              "  invalid users: guest\n"
              "  read list:     (none)\n"
              "  write list:    @users\n"
              "  ftp disabled:  nothing\n");

    // Names match without regard to case. An unknown name is reported while the others still
    // print, and it makes the status 1.
    auto [one, rc1] = share_list("DOCS nosuch");
    EXPECT_EQ(rc1, 1);
    EXPECT_NE(one.find("[docs]\n  path:          /volume1/docs\n"), std::string::npos);
    EXPECT_EQ(one.find("[public]"), std::string::npos);
    EXPECT_NE(one.find("share_list: nosuch: no such share\n"), std::string::npos);
}

}  // namespace
