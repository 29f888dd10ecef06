// Simulated appliances of every installed build: their account files are consistent as
// the system's own checkers see them, and a user can be added on a fresh one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/accounts/user.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

struct Board {
    const char *name;
    std::vector<std::string> options;  // of tavosim create
};
void PrintTo(const Board &b, std::ostream *os) { *os << b.name; }

class FreshBoard : public ::testing::TestWithParam<Board> {
protected:
    // The board is made in this test's own root, so the library works on it directly.
    void SetUp() override
    {
        std::string cmd = SimAppliance::tool() + " create '" + tavo::sys_root() + "'";
        for (const std::string &o : GetParam().options)
            cmd += " " + o;
        const auto [out, status] = run_command(cmd + " 2>&1");
        ASSERT_EQ(status, 0) << out;
    }

    // pwck and grpck read the root's files as their own (they enter it with chroot).
    static void expect_checkers_accept(const std::string &when)
    {
        if (geteuid() != 0)
            return;
        const std::string root = tavo::sys_root();
        for (const std::string &check : {"pwck -r -q --badname -R '" + root + "'", "grpck -r -R '" + root + "'"}) {
            const auto [out, status] = run_command(check + " 2>&1");
            EXPECT_EQ(status, 0) << when << ": " << check << "\n" << out;
        }
    }
};

TEST_P(FreshBoard, AccountFilesAreConsistentAndAUserCanBeAdded)
{
    expect_checkers_accept("as made");

    std::string name = "bob", password = "Secret-1", empty;
    TAVOUSER bob = {};
    bob.szName = name.data();
    bob.szPasswd = password.data();
    bob.uid = -1;
    bob.gid = -1;
    bob.szDescription = bob.szHomeDir = bob.szShell = bob.szMail = empty.data();
    bob.expireDay = -1;
    bob.type = TAVO_USER_LOCAL;
    ASSERT_EQ(TAVOUserSet(nullptr, &bob), 0) << std::hex << TLIBErrGet();
    PTAVOUSER got = nullptr;
    ASSERT_EQ(TAVOUserGet("bob", &got), 0) << std::hex << TLIBErrGet();
    EXPECT_GT(got->uid, TAVO_UID_MIN);
    free(got);
    expect_checkers_accept("after the add");
}

INSTANTIATE_TEST_SUITE_P(
    Builds, FreshBoard,
    ::testing::Values(Board{"Default", {}}, Board{"B200", {"--build", "200"}}, Board{"B480", {"--build", "480"}},
                      Board{"B650", {"--build", "650"}}, Board{"B700", {"--build", "700"}},
                      Board{"B800", {"--build", "800"}}, Board{"B886", {"--build", "886"}},
                      Board{"B900", {"--build", "900"}},
                      Board{"B200UserFtp", {"--build", "200", "--user-ftp-accounts"}},
                      Board{"B886UserFtp", {"--build", "886", "--user-ftp-accounts"}}),
    [](const ::testing::TestParamInfo<Board> &info) { return std::string(info.param.name); });

}  // namespace
