/*
 * Tests the line-level editors on edit.conf in a per-test directory. TLIBFileLineMatch decides
 * whether one line matches a pattern under the OP_FIND_* flags, TLIBFileGetLine copies out a
 * matching line, and TLIBFileAddLine, TLIBFileSetLine, TLIBFileRemoveKey and TLIBFileReplaceSubStr
 * rewrite the file. SetUp clears the directory and leaves a .keep file in it, so the directory
 * exists even when the target does not. The fixture's inode, content and leftovers helpers let
 * each test check that a rewrite replaced the file, that a no-op left the very same file, and that
 * no temporary file remains.
 */
#include "sdk/core/line_edit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// The target's name, which is also the prefix of its temporary files.
constexpr char kName[] = "edit.conf";

class LineEditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = rooted("/etc");
        remove_tree(dir_);
        path_ = dir_ + "/" + kName;
        write_file(dir_ + "/.keep", "");
    }

    const char *path() const { return path_.c_str(); }
    std::string content() const { return read_file(path_); }
    // Temporary files of the rewrite ("edit.conf.XXXXXX") left in the directory.
    std::vector<std::string> leftovers() const
    {
        return files_with_prefix(dir_, std::string(kName) + ".");
    }
    // Returns 0 when stat fails, so a missing file has inode 0.
    ino_t inode() const
    {
        struct stat st;
        return stat(path(), &st) == 0 ? st.st_ino : 0;
    }

    std::string dir_;
    std::string path_;
};

// "strasse" with a sharp s, and an e acute.
#define SHARP_S "\xc3\x9f"
#define E_ACUTE "\xc3\xa9"
#define E_ACUTE_UPPER "\xc3\x89"

TEST(LineMatch, FlagsChooseTheTest)
{
    struct Case {
        const char *line;
        const char *pattern;
        int flags;
        int result;
    } cases[] = {
        {"root:x:0:0\n", "x:0", 0, 1},
        {"root:x:0:0\n", "root", OP_FIND_PREFIX, 1},
        {"root:x:0:0\n", "x:0", OP_FIND_PREFIX, 0},
        {"abc\n", "bc", OP_FIND_SUFFIX, 1},
        {"abc", "bc", OP_FIND_SUFFIX, 1},
        {"abc\n", "bc\n", OP_FIND_SUFFIX, 0},  // the suffix test stops at the newline
        {"bc\n", "abc", OP_FIND_SUFFIX, 0},
        {"abc\n", "c\n", 0, 1},                // the other tests see the newline
        {"abc\n", "abc\n", OP_FIND_PREFIX, 1},
        {"abc\n", "ab", OP_FIND_PREFIX | OP_FIND_SUFFIX, 1},  // prefix decides
        {"abc\n", "bc", OP_FIND_PREFIX | OP_FIND_SUFFIX, 0},
        {"abc\n", "a", OP_FIND_PREFIX | OP_ADD_AFTER | OP_ADD_TAIL, 1},
        {"#root\n", "root", 0, 0},
        {";root\n", ";", OP_FIND_PREFIX, 0},
        {" #root\n", "root", 0, 1},            // only the first byte makes a comment
        {"Admin\n", "ADMIN", 0, 0},
        {"Admin\n", "aDMIN", OP_FIND_NOCASE, 1},
        {"stra" SHARP_S "e\n", "STRASSE", OP_FIND_NOCASE | OP_FIND_SUFFIX, 1},
        {E_ACUTE "lan\n", E_ACUTE_UPPER "L", OP_FIND_NOCASE | OP_FIND_PREFIX, 1},
        {E_ACUTE "lan\n", E_ACUTE_UPPER "L", OP_FIND_PREFIX, 0},
    };
    // With no find flag the pattern may appear anywhere, newline included. OP_FIND_PREFIX anchors
    // it at the first byte and OP_FIND_SUFFIX at the end before the newline. A line whose first
    // byte is # or ; never matches, even a pattern that begins with that byte, and the OP_ADD_*
    // flags leave matching alone. Under OP_FIND_NOCASE the sharp-s line matches STRASSE as a
    // suffix, and E_ACUTE matches E_ACUTE_UPPER.
    for (const Case &c : cases)
        EXPECT_EQ(TLIBFileLineMatch(c.line, c.pattern, c.flags), c.result)
            << c.line << " / " << c.pattern << " / " << c.flags;
}

TEST(LineMatch, BadArgumentsAndBadText)
{
    struct Case {
        const char *line;
        const char *pattern;
        int flags;
        int code;
    } cases[] = {
        {nullptr, "a", 0, ERR_BAD_PARAMETERS},
        {"a", nullptr, 0, ERR_BAD_PARAMETERS},
        {"a", "a", -1, ERR_BAD_PARAMETERS},
        {"a\xff\n", "A", OP_FIND_NOCASE, ERR_UNKNOWN},
        {"a\n", "\xc3", OP_FIND_NOCASE, ERR_UNKNOWN},
    };
    // 0 is both the no-match result and the failure result, so only the error code tells them
    // apart. Bad arguments give ERR_BAD_PARAMETERS, and the bad text under OP_FIND_NOCASE gives
    // ERR_UNKNOWN.
    for (const Case &c : cases) {
        TLIBErrSet(0);
        EXPECT_EQ(TLIBFileLineMatch(c.line, c.pattern, c.flags), 0);
        EXPECT_EQ(TLIBErrGet(), c.code);
    }
}

TEST_F(LineEditTest, GetLineReturnsTheWholeLineWithoutItsNewline)
{
    write_file(path_, "a=1\nkey=\"v\"\n#key=c\nkey=last");
    char buf[32];
    // The result is the line's length plus one for the terminating NUL: 8 for the seven bytes of
    // key="v". The commented #key=c is skipped, and OP_FIND_LAST reaches key=last, the final line
    // without a newline.
    EXPECT_EQ(TLIBFileGetLine(path(), "key", buf, sizeof buf, OP_FIND_PREFIX), 8);
    EXPECT_STREQ(buf, "key=\"v\"");
    EXPECT_EQ(TLIBFileGetLine(path(), "key", buf, sizeof buf, OP_FIND_PREFIX | OP_FIND_LAST), 9);
    EXPECT_STREQ(buf, "key=last");
    EXPECT_EQ(TLIBFileGetLine(path(), "=1", buf, sizeof buf, OP_FIND_SUFFIX), 4);
    EXPECT_STREQ(buf, "a=1");

    // Exactly length + 1 bytes fit; one fewer is too small and leaves the buffer zeroed.
    EXPECT_EQ(TLIBFileGetLine(path(), "key", buf, 9, OP_FIND_LAST), 9);
    EXPECT_STREQ(buf, "key=last");
    TLIBErrSet(0);
    EXPECT_EQ(TLIBFileGetLine(path(), "key", buf, 8, OP_FIND_LAST), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));

    TLIBErrSet(0);
    EXPECT_EQ(TLIBFileGetLine(path(), "c", buf, sizeof buf, OP_FIND_SUFFIX), 0);  // only in a comment
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);
}

TEST_F(LineEditTest, GetLineFindsLettersOfAnyCaseAndSkipsBadText)
{
    write_file(path_, "\xff\xfe broken\nuser=Stra" SHARP_S "e\n");
    char buf[32];
    // The unreadable first line is skipped rather than failing the search. 13 is the 12 bytes of
    // the found line, whose SHARP_S takes two bytes, plus one.
    EXPECT_EQ(TLIBFileGetLine(path(), "=STRASSE", buf, sizeof buf, OP_FIND_NOCASE), 13);
    EXPECT_STREQ(buf, "user=Stra" SHARP_S "e");
}

TEST_F(LineEditTest, LinesOfAnyLength)
{
    const std::string big(1 << 20, 'x');
    write_file(path_, "head\n" + big + "tail\nend\n");
    std::string buf(big.size() + 8, '?');
    // The 1 MiB run has no newline before tail, so the matched line is big plus tail, and the
    // result is its length plus 4 for tail and 1 for the NUL. TLIBFileReplaceSubStr counts
    // replacements, not lines: 2^20 x bytes hold 2^19 non-overlapping xx pairs.
    EXPECT_EQ(TLIBFileGetLine(path(), "tail", buf.data(), static_cast<int>(buf.size()),
                              OP_FIND_SUFFIX | OP_FIND_NOCASE),
              static_cast<int>(big.size() + 5));
    EXPECT_EQ(std::string(buf.c_str()), big + "tail");
    EXPECT_EQ(TLIBFileReplaceSubStr(path(), "xx", "y"), 1 << 19);
    EXPECT_EQ(content(), "head\n" + std::string(1 << 19, 'y') + "tail\nend\n");
}

TEST_F(LineEditTest, AddLinePlacesTheNewLine)
{
    struct Case {
        const char *before;
        const char *pattern;
        int flags;
        const char *after;
    } cases[] = {
        {"a\nb\nc\n", nullptr, 0, "new\na\nb\nc\n"},
        {"a\nb\nc\n", nullptr, OP_ADD_TAIL, "a\nb\nc\nnew\n"},
        {"a\nb\nc", nullptr, OP_ADD_TAIL, "a\nb\nc\nnew\n"},
        {"", nullptr, 0, "new\n"},
        {"", nullptr, OP_ADD_TAIL, "new\n"},
        {"a\nb\nc\n", "b", 0, "a\nnew\nb\nc\n"},
        {"a\nb\nc\n", "b", OP_ADD_AFTER, "a\nb\nnew\nc\n"},
        {"x1\nx2\nx3\n", "x", OP_FIND_LAST, "x1\nx2\nnew\nx3\n"},
        {"x1\nx2\nx3\n", "x", OP_FIND_LAST | OP_ADD_AFTER, "x1\nx2\nx3\nnew\n"},
        {"a\nb\nc", "c", OP_ADD_AFTER, "a\nb\nc\nnew\n"},
        {"#b\nB\n", "b", OP_FIND_NOCASE, "#b\nnew\nB\n"},
        {"a\n", "a", OP_ADD_TAIL, "new\na\n"},  // the tail flag applies without a pattern only
    };
    // Without a pattern the new line goes to the head, or with OP_ADD_TAIL to the end, after a
    // missing final newline is added. With a pattern it goes before the first match, or after it
    // with OP_ADD_AFTER, and OP_FIND_LAST picks the last match. #b is skipped as a comment even
    // under OP_FIND_NOCASE.
    for (const Case &c : cases) {
        write_file(path_, c.before);
        EXPECT_EQ(TLIBFileAddLine(path(), c.pattern, "new", c.flags), 1) << c.before;
        EXPECT_EQ(content(), c.after) << c.before << " / " << (c.pattern ? c.pattern : "(null)");
    }
}

TEST_F(LineEditTest, SetLineReplacesOrDeletesExactlyOneLine)
{
    struct Case {
        const char *before;
        const char *line;
        int flags;
        const char *after;
    } cases[] = {
        {"u1\nu2\nu1\n", "x", 0, "x\nu2\nu1\n"},
        {"u1\nu2\nu1\n", "x", OP_FIND_LAST, "u1\nu2\nx\n"},
        {"u1\nu2\nu1\n", nullptr, 0, "u2\nu1\n"},
        {"u1\nu2\nu1\n", nullptr, OP_FIND_LAST, "u1\nu2\n"},
        {"#u1\nu1\n", "x", 0, "#u1\nx\n"},
        {"a\nlast u1", "x", OP_FIND_SUFFIX, "a\nx\n"},
    };
    for (const Case &c : cases) {
        write_file(path_, c.before);
        // Exactly one line changes: the first match, or the last with OP_FIND_LAST, is replaced,
        // or deleted when the new line is null. A replaced last line without a newline gets one.
        EXPECT_EQ(TLIBFileSetLine(path(), "u1", c.line, c.flags), 1) << c.before;
        EXPECT_EQ(content(), c.after) << c.before << " / " << (c.line ? c.line : "(null)");
    }
}

TEST_F(LineEditTest, RemoveKeyDeletesEveryKeyLineButNoComment)
{
    write_file(path_, "# user=bob\nuser=1\n user = 2\nusers=3\nuser\n;user=4\nUSER=5\nuser=");
    // 4 counts the lines whose key, once blanks are stripped, is exactly user: user=1, " user =
    // 2", the bare user and the final user=. Comment lines, users and the upper-case USER stay.
    EXPECT_EQ(TLIBFileRemoveKey(path(), "user"), 4);
    EXPECT_EQ(content(), "# user=bob\nusers=3\n;user=4\nUSER=5\n");
}

TEST_F(LineEditTest, ReplaceSubStrNeverOverlapsOrLoops)
{
    struct Case {
        const char *before;
        const char *from;
        const char *to;
        int count;
        const char *after;
    } cases[] = {
        {"aaa\n", "aa", "b", 1, "ba\n"},
        {"ab ab\n#ab\nno", "ab", "abab", 3, "abab abab\n#abab\nno"},
        {"path=/old/x\nother=/old\n", "/old", "", 2, "path=/x\nother=\n"},
        {"a\nb\n", "a\nb", "X", 0, "a\nb\n"},  // one line at a time
    };
    for (const Case &c : cases) {
        write_file(path_, c.before);
        // The scan resumes after each inserted text, so aaa holds only one aa, and abab is never
        // searched again. Comment lines are edited too, an empty replacement deletes the match,
        // and a pattern spanning a newline never matches.
        EXPECT_EQ(TLIBFileReplaceSubStr(path(), c.from, c.to), c.count) << c.before;
        EXPECT_EQ(content(), c.after) << c.before;
    }
}

// Every way of finding nothing: result 0, ERR_NOT_FOUND, the same file (no rename
// happened) and no temporary file.
TEST_F(LineEditTest, NothingFoundLeavesTheFileAlone)
{
    const std::string before = "a=1\n#zz\nb=2";
    // Each operation finds nothing in before. Find and remove skip the #zz comment line, RemoveKey
    // does not take #zz as a key, and xyz occurs nowhere.
    const std::function<int()> ops[] = {
        [&] { return TLIBFileAddLine(path(), "zz", "new", 0); },
        [&] { return TLIBFileAddLine(path(), "zz", "new", OP_ADD_AFTER | OP_FIND_LAST); },
        [&] { return TLIBFileSetLine(path(), "zz", "new", 0); },
        [&] { return TLIBFileSetLine(path(), "zz", nullptr, 0); },
        [&] { return TLIBFileRemoveKey(path(), "zz"); },
        [&] { return TLIBFileRemoveKey(path(), "#zz"); },
        [&] { return TLIBFileReplaceSubStr(path(), "xyz", "q"); },
    };
    int i = 0;
    for (const auto &op : ops) {
        write_file(path_, before);
        const ino_t ino = inode();
        TLIBErrSet(0);
        EXPECT_EQ(op(), 0) << i;
        EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND) << i;
        EXPECT_EQ(content(), before) << i;
        EXPECT_EQ(inode(), ino) << i;
        EXPECT_TRUE(leftovers().empty()) << i;
        ++i;
    }
}

TEST_F(LineEditTest, MissingFileIsCreatedOnlyByAddAndSet)
{
    struct Case {
        std::function<int()> op;
        int result;
        const char *created;  // nullptr: no file afterwards
    } cases[] = {
        {[&] { return TLIBFileAddLine(path(), nullptr, "new", 0); }, 1, "new\n"},
        {[&] { return TLIBFileAddLine(path(), "pattern", "new", OP_ADD_AFTER); }, 1, "new\n"},
        {[&] { return TLIBFileSetLine(path(), "pattern", "new", 0); }, 1, "new\n"},
        {[&] { return TLIBFileSetLine(path(), "pattern", nullptr, 0); }, 1, ""},
        {[&] { return TLIBFileRemoveKey(path(), "key"); }, -1, nullptr},
        {[&] { return TLIBFileReplaceSubStr(path(), "a", "b"); }, -1, nullptr},
    };
    // Add and Set write a missing file from scratch whatever the pattern or flags; deleting with
    // SetLine still creates an empty file and returns 1. RemoveKey and ReplaceSubStr fail with
    // ERR_OPEN_FAILED and create nothing.
    for (const Case &c : cases) {
        // Deletes only the target, leaving .keep and the directory in place.
        remove_tree(path_);
        TLIBErrSet(0);
        EXPECT_EQ(c.op(), c.result);
        if (c.created) {
            EXPECT_EQ(content(), c.created);
        } else {
            EXPECT_FALSE(file_exists(path_));
            EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
        }
    }
}

TEST_F(LineEditTest, RewriteKeepsOwnerAndMode)
{
    const std::function<int()> ops[] = {
        [&] { return TLIBFileAddLine(path(), nullptr, "new", 0); },
        [&] { return TLIBFileAddLine(path(), nullptr, "new", OP_ADD_TAIL); },
        [&] { return TLIBFileAddLine(path(), "b", "new", OP_ADD_AFTER); },
        [&] { return TLIBFileSetLine(path(), "a", "x", 0); },
        [&] { return TLIBFileRemoveKey(path(), "a"); },
        [&] { return TLIBFileReplaceSubStr(path(), "b", "c"); },
    };
    int i = 0;
    // Each rewrite must carry uid 1234, gid 5678 and mode 0600 over to the file that replaces the
    // target, and leave no temporary file behind.
    for (const auto &op : ops) {
        write_file(path_, "a=1\nb=2\n", 0600);
        ASSERT_EQ(chown(path(), 1234, 5678), 0);
        EXPECT_GT(op(), 0) << i;
        struct stat st;
        ASSERT_EQ(stat(path(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u) << i;
        EXPECT_EQ(st.st_gid, 5678u) << i;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << i;
        EXPECT_TRUE(leftovers().empty()) << i;
        ++i;
    }
}

// A file-size limit makes every write of the rewrite fail: the target stays as it was
// and no temporary file is left.
TEST_F(LineEditTest, FailedWriteLeavesTargetAndNoTemporaryFile)
{
    // 305 bytes, so every operation's copy must go past the 100-byte limit set below.
    const std::string before = "a=1\n" + std::string(300, 'b') + "\n";
    const std::function<int()> ops[] = {
        [&] { return TLIBFileAddLine(path(), nullptr, "new", 0); },
        [&] { return TLIBFileAddLine(path(), nullptr, "new", OP_ADD_TAIL); },
        [&] { return TLIBFileAddLine(path(), "a", "new", 0); },
        [&] { return TLIBFileSetLine(path(), "a", "x", 0); },
        [&] { return TLIBFileRemoveKey(path(), "a"); },
        [&] { return TLIBFileReplaceSubStr(path(), "b", "c"); },
    };
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process; the default action is restored at the end of the test.
    signal(SIGXFSZ, SIG_IGN);
    int i = 0;
    for (const auto &op : ops) {
        write_file(path_, before);
        struct rlimit small = saved;
        small.rlim_cur = 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        TLIBErrSet(0);
        const int rc = op();
        // The limit is lifted right after the call, before write_file prepares the next case under
        // the same process.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(rc, -1) << i;
        EXPECT_EQ(TLIBErrGet(), ERR_WRITE_FAILED) << i;
        EXPECT_EQ(content(), before) << i;
        EXPECT_TRUE(leftovers().empty()) << i;
        ++i;
    }

    // A new file that cannot be written completely is not left behind either.
    remove_tree(path_);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = TLIBFileAddLine(path(), nullptr, std::string(300, 'n').c_str(), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TLIBErrGet(), ERR_WRITE_FAILED);
    EXPECT_FALSE(file_exists(path_));
    signal(SIGXFSZ, SIG_DFL);
}

TEST_F(LineEditTest, BadArgumentsAndPaths)
{
    write_file(path_, "a=1\n");
    char buf[8];
    const std::string longpath = dir_ + "/" + std::string(5000, 'n');
    const char *ld = dir_.c_str();
    const char *lp = longpath.c_str();
    // Buffer sizes of 0 or below, negative flags and an empty search string are all refused with
    // ERR_BAD_PARAMETERS.
    struct Case {
        std::function<int()> op;
        int code;
    } cases[] = {
        {[&] { return TLIBFileGetLine(nullptr, "a", buf, 8, 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileGetLine(path(), nullptr, buf, 8, 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileGetLine(path(), "a", nullptr, 8, 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileGetLine(path(), "a", buf, 0, 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileGetLine(path(), "a", buf, -8, 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileGetLine(path(), "a", buf, 8, -1); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileAddLine(nullptr, "a", "x", 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileAddLine(path(), "a", nullptr, 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileAddLine(path(), "a", "x", -1); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileSetLine(nullptr, "a", "x", 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileSetLine(path(), nullptr, "x", 0); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileSetLine(path(), "a", "x", INT32_MIN); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileRemoveKey(nullptr, "a"); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileRemoveKey(path(), nullptr); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileReplaceSubStr(nullptr, "a", "b"); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileReplaceSubStr(path(), nullptr, "b"); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileReplaceSubStr(path(), "a", nullptr); }, ERR_BAD_PARAMETERS},
        {[&] { return TLIBFileReplaceSubStr(path(), "", "b"); }, ERR_BAD_PARAMETERS},
        // A pattern with no upper-case form.
        {[&] { return TLIBFileGetLine(path(), "\xff", buf, 8, OP_FIND_NOCASE); }, ERR_UNKNOWN},
        {[&] { return TLIBFileSetLine(path(), "\xff", "x", OP_FIND_NOCASE); }, ERR_UNKNOWN},
        // A directory, or a name too long for the system.
        {[&] { return TLIBFileGetLine(ld, "a", buf, 8, 0); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileAddLine(ld, nullptr, "x", 0); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileAddLine(ld, nullptr, "x", OP_ADD_TAIL); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileSetLine(ld, "a", "x", 0); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileRemoveKey(ld, "a"); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileReplaceSubStr(ld, "a", "b"); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileGetLine(lp, "a", buf, 8, 0); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileAddLine(lp, nullptr, "x", 0); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileSetLine(lp, "a", "x", 0); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileRemoveKey(lp, "a"); }, ERR_OPEN_FAILED},
        {[&] { return TLIBFileReplaceSubStr(lp, "a", "b"); }, ERR_OPEN_FAILED},
    };
    // Every case must fail with -1 and its own code. None may write: the file still reads a=1 and
    // no temporary file remains after all of them.
    int i = 0;
    for (const Case &c : cases) {
        TLIBErrSet(0);
        EXPECT_EQ(c.op(), -1) << i;
        EXPECT_EQ(TLIBErrGet(), c.code) << i;
        ++i;
    }
    EXPECT_EQ(content(), "a=1\n");
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
