#include "sdk/core/kv_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/support/sz_fixture.hpp"

using namespace tavo::test;

namespace {

class KvKeysReadBackTest : public ::testing::Test {
protected:
    void SetUp() override { TLIBErrSet(0); }
    const std::string path_ = rooted("/etc/keys.conf");
};

// A last line without its newline that is replaced or deleted: the appended keys follow
// the last line written, with no blank line between.
TEST_F(KvKeysReadBackTest, AppendedKeysFollowAReplacedOrDeletedLastLine)
{
    struct Case {
        const char *what;
        const char *remove;
        const char *want;
    } cases[] = {
        {"replaced", nullptr, "a=1\nb=3\nc=4\n"},
        {"deleted", "b", "a=1\nc=4\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path_, "a=1\nb=2");
        Hash set = c.remove ? make_hash({{"c", "4"}}) : make_hash({{"b", "3"}, {"c", "4"}});
        Hash remove = c.remove ? make_hash({{c.remove, ""}}) : nullptr;
        EXPECT_EQ(TLIBFileSetKeys(path_.c_str(), set.get(), remove.get(), nullptr), 2);
        EXPECT_EQ(read_file(path_), c.want);
    }
}

// A key its own line would not give back is refused, not appended again at every call:
// lines are stripped of blanks and enclosing quotes before their key is taken.
TEST_F(KvKeysReadBackTest, RefusesKeysThatWouldNotReadBack)
{
    write_file(path_, "a=1\n");
    for (const char *key : {" k", "k\t", "#k", ";k", "\"k\"", "\"k"}) {
        SCOPED_TRACE(key);
        Hash set = make_hash({{key, "v"}});
        EXPECT_EQ(TLIBFileSetKeys(path_.c_str(), set.get(), nullptr, "%s=\"%s\"\n"), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(read_file(path_), "a=1\n");

    // Outside sections a key may start with "[".
    Hash set = make_hash({{"[k", "v"}});
    EXPECT_EQ(TLIBFileSetKeys(path_.c_str(), set.get(), nullptr, "%s=\"%s\"\n"), 1);
    Hash again = make_hash({{"[k", "w"}});
    EXPECT_EQ(TLIBFileSetKeys(path_.c_str(), again.get(), nullptr, "%s=\"%s\"\n"), 1);
    EXPECT_EQ(read_file(path_), "a=1\n[k=\"w\"\n");
}

}  // namespace
