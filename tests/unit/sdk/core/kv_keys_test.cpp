/*
 * Checks TLIBFileGetKeys, which fills a hash from key=value lines, and TLIBFileSetKeys, which
 * rewrites a file from a set hash and a remove hash, against real files under a per-test root.
 * SetUp deletes the whole /etc tree, so each test starts without the file. TearDown fails the test
 * if any test.conf.* file remains, which is how an abandoned temporary file of a rewrite shows up.
 * The write tests pin down which line is touched, what is appended, how the caller's hashes change
 * and how owner and mode survive. They also check that refused or failed writes leave the target
 * byte for byte.
 */
#include "sdk/core/kv_keys.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/support/sz_fixture.hpp"

using namespace tavo::test;

namespace {

// Passes the hash to TLIBFileGetKeys by address and takes back whatever pointer the call leaves
// there, so h owns the result even if the call puts a different hash in its place. The call's
// result is returned unchanged, with "=" as the separator.
int get_keys(const std::string &path, const SZLIST *wanted, Hash &h)
{
    PSZHASH p = h.release();
    int rc = TLIBFileGetKeys(path.c_str(), wanted, &p, "=");
    h.reset(p);
    return rc;
}

class KvKeysTest : public ::testing::Test {
protected:
    std::string path = rooted("/etc/test.conf");
    void SetUp() override { remove_tree(rooted("/etc")); }
    void TearDown() override
    {
        EXPECT_TRUE(files_with_prefix(rooted("/etc"), "test.conf.").empty()) << "temporary file left behind";
    }
};

// Traced with no wanted list: lines whose first byte is # or ; are skipped, but " #indented=3"
// starts with a blank and yields key "#indented". Blanks around key and value and one pair of
// enclosing quotes are stripped, so the spaced line gives " quoted ". Leading "=" signs are
// dropped before "lead". "noequals" and the empty key add nothing, "empty=" gives an empty value,
// and the last line counts without its newline.
const char kFile[] =
    "# comment=1\n"
    "; other=2\n"
    "plain=value\n"
    "  spaced  =  \" quoted \"  \n"
    "dup=first\n"
    "dup=second\n"
    "==lead=x\n"
    "noequals\n"
    "  =novalue\n"
    "empty=\n"
    " #indented=3\n"
    "last=end";

TEST_F(KvKeysTest, GetKeysReadsEveryKeyAndTheLastLineOfEachWins)
{
    write_file(path, kFile);
    Hash h = make_hash({{"before", "1"}});
    // The result is the hash's size afterwards: seven distinct keys from the file (dup counted
    // once) plus the entry "before" it already held. That is why the empty-list call below, on an
    // empty hash, gets 7.
    EXPECT_EQ(get_keys(path, nullptr, h), 8);
    EXPECT_EQ(pairs_of(h.get()), (Pairs{{"before", "1"},
                                        {"plain", "value"},
                                        {"spaced", " quoted "},
                                        {"dup", "second"},
                                        {"lead", "x"},
                                        {"empty", ""},
                                        {"#indented", "3"},
                                        {"last", "end"}}));
    // An empty wanted list means every key too.
    Hash all = make_hash({});
    List none = make_list({});
    EXPECT_EQ(get_keys(path, none.get(), all), 7);
}

TEST_F(KvKeysTest, GetKeysWithWantedKeysTakesTheFirstLine)
{
    write_file(path, kFile);
    // Each ordering of the wanted list must find the same keys. "comment" appears only on a
    // commented line and "missing" nowhere, so only dup, with its first value, and last are
    // counted.
    for (int mode : {SZLIST_UNSORTED, SZLIST_SORT_STRCMP, SZLIST_SORT_NOCASE}) {
        List wanted = make_list({"dup", "last", "missing", "comment"}, mode);
        Hash h = make_hash({});
        EXPECT_EQ(get_keys(path, wanted.get(), h), 2) << mode;
        EXPECT_EQ(pairs_of(h.get()), (Pairs{{"dup", "first"}, {"last", "end"}})) << mode;
        EXPECT_EQ(wanted->nItem, 4u);  // the caller's list is not touched
    }
}

TEST_F(KvKeysTest, GetKeysReportsReadErrors)
{
    // A directory opens but cannot be read.
    write_file(path, "a=1\n");
    for (bool with_wanted : {false, true}) {
        List wanted = make_list({"a"});
        Hash h = make_hash({});
        TLIBErrSet(0);
        EXPECT_EQ(get_keys(rooted("/etc"), with_wanted ? wanted.get() : nullptr, h), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_READ_FAILED);
    }
}

TEST_F(KvKeysTest, GetKeysFailures)
{
    Hash h = make_hash({});
    PSZHASH none = nullptr;
    TLIBErrSet(0);
    EXPECT_EQ(get_keys(path, nullptr, h), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    write_file(path, "a=1\n");
    // A valid address that holds a null hash is refused rather than given a new hash.
    EXPECT_EQ(TLIBFileGetKeys(path.c_str(), nullptr, &none, "="), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    PSZHASH p = h.get();
    EXPECT_EQ(TLIBFileGetKeys(path.c_str(), nullptr, &p, nullptr), -1);
    EXPECT_EQ(TLIBFileGetKeys(path.c_str(), nullptr, &p, ""), -1);
    EXPECT_EQ(TLIBFileGetKeys(nullptr, nullptr, &p, "="), -1);
}

TEST_F(KvKeysTest, GetKeysHandlesVeryLongLinesAndGrowsTheHash)
{
    // Three hundred keys, one of them 200000 bytes long: a line of any length is read whole, and
    // all 300 keys land in one hash.
    std::string text, big(200000, 'v');
    for (int i = 0; i < 300; ++i)
        text += "key" + std::to_string(i) + "=" + (i == 150 ? big : "x") + "\n";
    write_file(path, text);
    Hash h = make_hash({});
    EXPECT_EQ(get_keys(path, nullptr, h), 300);
    EXPECT_EQ(SzTLIBSzHashGetValue(h.get(), "key150"), big);
}

TEST_F(KvKeysTest, SetKeysReplacesRemovesAndAppends)
{
    write_file(path,
               "# keep=me\n"
               "a=1\n"
               "  b = \"2\"\n"
               "a=again\n"
               "gone=x\n"
               "\"q=3\"\n"
               "other=4");
    // The 6 counts every key acted on: a, b and q replaced in place, new and key appended, and
    // gone removed. absent matches no line and is not counted.
    Hash set = make_hash({{"a", "10"}, {"b", "20"}, {"q", "30"}, {"new", "n"}, {"key", "k"}});
    Hash remove = make_hash({{"gone", ""}, {"absent", ""}});
    EXPECT_EQ(TLIBFileSetKeys(path.c_str(), set.get(), remove.get(), "%s=\"%s\"\n"), 6);
    EXPECT_EQ(read_file(path),
              "# keep=me\n"
              "a=\"10\"\n"
              "b=\"20\"\n"
              "a=again\n"    // only the first line of a key is replaced
              "q=\"30\"\n"   // the line is stripped of its enclosing quotes first
              "other=4\n"    // the file lacked a final newline
              "new=\"n\"\n"  // appended in bucket order: "new" 0, "key" 30
              "key=\"k\"\n");
    // The call edits the caller's hashes. Keys replaced in place leave set, so only the appended
    // ones remain, and remove keeps only the keys that matched no line.
    EXPECT_EQ(pairs_of(set.get()), (Pairs{{"new", "n"}, {"key", "k"}}));
    EXPECT_EQ(pairs_of(remove.get()), (Pairs{{"absent", ""}}));
}

TEST_F(KvKeysTest, SetKeysCreatesAMissingFile)
{
    // Leaves the cleared /etc holding another file, so only test.conf itself is missing.
    write_file(rooted("/etc/other"), "");
    Hash set = make_hash({{"a", "1"}});
    ::umask(077);
    // Even under a 077 umask the created file gets mode 0644, so the mode does not come from the
    // umask. The umask is reset right after the call.
    EXPECT_EQ(TLIBFileSetKeys(path.c_str(), set.get(), nullptr, nullptr), 1);
    ::umask(022);
    EXPECT_EQ(read_file(path), "a=1\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Nothing to set still writes the file, unchanged.
    Hash empty = make_hash({});
    EXPECT_EQ(TLIBFileSetKeys(path.c_str(), empty.get(), nullptr, nullptr), 0);
    EXPECT_EQ(read_file(path), "a=1\n");
}

TEST_F(KvKeysTest, SetKeysKeepsOwnerAndMode)
{
    write_file(path, "a=1\n", 0600);
    // Changing the owner needs root, so the owner and group checks run only as root, while the
    // mode check always runs.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 1234, 4321), 0);
    }
    Hash set = make_hash({{"a", "2"}});
    EXPECT_EQ(TLIBFileSetKeys(path.c_str(), set.get(), nullptr, nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
}

TEST_F(KvKeysTest, SetKeysRefusesWhatWouldNotReadBack)
{
    write_file(path, "a=1\n");
    struct Case {
        const char *what;
        Hash set;
        const char *format;
    } cases[] = {
        {"key with =", make_hash({{"a=b", "1"}}), nullptr},
        {"key with newline", make_hash({{"a\nb", "1"}}), nullptr},
        {"value with newline", make_hash({{"a", "1\nevil=1"}}), nullptr},
        {"format with %d", make_hash({{"a", "1"}}), "%s=%d\n"},
        {"format with one %s", make_hash({{"a", "1"}}), "%s\n"},
    };
    // Every refusal must come before anything is written: the same "a=1\n" is read back after each
    // case.
    for (auto &c : cases) {
        TLIBErrSet(0);
        EXPECT_EQ(TLIBFileSetKeys(path.c_str(), c.set.get(), nullptr, c.format), -1) << c.what;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS) << c.what;
        EXPECT_EQ(read_file(path), "a=1\n") << c.what;
    }
    EXPECT_EQ(TLIBFileSetKeys(path.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(TLIBFileSetKeys(rooted("/etc").c_str(), make_hash({}).get(), nullptr, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
}

TEST_F(KvKeysTest, SetKeysWriteFailureLeavesTheTargetAndNoTemporaryFile)
{
    write_file(path, "a=1\n");
    Hash set = make_hash({{"big", std::string(10000, 'x')}});
    // Files may not grow past 4 KiB: the temporary file's flush fails.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = {4096, old.rlim_max};
    // Ignoring SIGXFSZ makes a write past the limit return an error instead of ending the test
    // process. The limit and the handler are restored before any expectation runs.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    TLIBErrSet(0);
    int rc = TLIBFileSetKeys(path.c_str(), set.get(), nullptr, nullptr);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TLIBErrGet(), ERR_WRITE_FAILED);
    EXPECT_EQ(read_file(path), "a=1\n");
}

TEST_F(KvKeysTest, SetKeysLogsTheFailedLine)
{
    // Short lines, so that the system-log capture stays below the file size limit.
    std::string text = "a=1\n";
    // 4 + 2500 * 3 = 7504 bytes, well over the 2048-byte limit, so the copy fails at one of the yy
    // lines, which the log entry quotes.
    for (int i = 0; i < 2500; ++i)
        text += "yy\n";
    write_file(path, text);
    clear_syslog();
    Hash set = make_hash({{"a", "2"}});
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = {2048, old.rlim_max};
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    int rc = TLIBFileSetKeys(path.c_str(), set.get(), nullptr, nullptr);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    // With a null format the logged format is %s=%s\n, the same default that writes a=1 when the
    // file is created.
    EXPECT_TRUE(syslog_has(LOG_ERR, "TLIBILineKeyMoveHash2File() failed! szBuf=yy\n, szFormat=%s=%s\n"));
    EXPECT_EQ(read_file(path), text);
}

}  // namespace
