/*
 * Tests the key=value file functions: reading a key's value, comparing a value ignoring case,
 * rewriting a file through a replacement file, matching a single line, and setting the settings
 * file under its lock. Every test starts from an emptied /kvtest directory under the test root
 * with the library error cleared, and reads failures back through TLIBErrGet. Cases that need
 * another user, a file-size or address-space limit, or a second lock holder run in a forked child
 * through in_child. That child's exit status is 0 for the expected outcome, 2 when it could not
 * set itself up, and 3 for a failed first check.
 */
#include "sdk/core/kv_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/file_lock.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// Runs fn in a forked child and returns its result (the child's exit status).
int in_child(const std::function<int()> &fn)
{
    pid_t pid = fork();
    // Only the child runs fn; _exit skips the exit handlers and stream flushes it inherited, and
    // its status keeps only the low 8 bits of fn's result.
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, shell style, so for example
    // SIGKILL gives 137 and a crash can never pass as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's answer to "did this call fail with that code?": 0 yes, 1 no.
int failed_with(int rc, int code) { return rc == -1 && TLIBErrGet() == code ? 0 : 1; }

class KvFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the creation mask, so a file the library creates gets the 0644 that
        // SetCreatesOnlyAMissingFile expects, whatever the runner's umask.
        umask(022);
        // Children that drop to an unprivileged user must reach the files under the root.
        chmod(tavo::sys_root().c_str(), 0755);
        remove_tree(dir_);
        write_file(dir_ + "/.keep", "");
        // Clears any code left over from an earlier test, so an expected error code can only come
        // from this test's calls.
        TLIBErrSet(0);
    }
    // Drops any lock still held, so TavoInfoTest cases cannot pass a held settings lock on to the
    // next test.
    void TearDown() override { TLIBFileLockReleaseAll(); }

    // The names left in the directory beside the test file, other than .keep and the file.
    std::vector<std::string> strays() const
    {
        std::vector<std::string> out;
        // Any temporary a rewrite makes beside test.conf shares its prefix, so every such name
        // besides the file itself counts as left behind.
        for (const auto &name : files_with_prefix(dir_, "test.conf"))
            if (name != "test.conf")
                out.push_back(name);
        return out;
    }

    const std::string dir_ = rooted("/kvtest");
    const std::string path_ = dir_ + "/test.conf";
};

struct GetCase {
    const char *content;
    const char *key;
    int result;          // value length + 1, or 0 for absent
    const char *value;   // when found
};

TEST_F(KvFileTest, GetReadsTheGrammar)
{
    // Grammar these rows pin down: blanks around the key and '=' are skipped. A value is either
    // one pair of outer quotes with its inner text kept exactly, or plain text with outer blanks
    // trimmed. Quotes or blanks alone give an empty value found with result 1, while nothing after
    // '=' means absent. Column-0 '#' and ';' lines are comments, the key is case-sensitive, and \v
    // is not a blank. By default the first line of the key decides, even when it has no value.
    // Example: "quoted value" is 12 characters, so the result is 13.
    const GetCase cases[] = {
        {"key=\"quoted value\"\n", "key", 13, "quoted value"},
        {"  key \t=  \" inner blanks \"  \r\n", "key", 15, " inner blanks "},
        {"key=  plain text  \n", "key", 11, "plain text"},
        {"key=\"\"\n", "key", 1, ""},
        {"key=   \t\n", "key", 1, ""},
        {"key=\n", "key", 0, nullptr},
        {"key=", "key", 0, nullptr},
        {"key\n", "key", 0, nullptr},
        {"key=\"say \"hi\"\"\n", "key", 9, "say \"hi\""},
        {"key=\"\n", "key", 2, "\""},
        {"key==x==\n", "key", 5, "=x=="},
        {"#key=1\n;key=2\n", "key", 0, nullptr},
        {" #key=1\n", "#key", 2, "1"},
        {"Key=1\n", "key", 0, nullptr},
        {"keyx=1\nkey\v=2\n", "key", 0, nullptr},
        {"other=1\nkey=last line without newline", "key", 26, "last line without newline"},
        {"key=first\nkey=second\n", "key", 6, "first"},
        {"key=\nkey=second\n", "key", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        write_file(path_, c.content);
        char buf[64] = "untouched";
        TLIBErrSet(0);
        // Flags 0 select the first matching line.
        EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), c.key, buf, sizeof buf, 0), c.result);
        // Absent gives 0 rather than -1, and the error was cleared just before, so ERR_NOT_FOUND
        // can only come from this call.
        if (c.result > 0)
            EXPECT_STREQ(buf, c.value);
        else
            EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);
    }
}

TEST_F(KvFileTest, GetLastMatchTakesTheLastLine)
{
    char buf[8] = {};
    write_file(path_, "key=x\nkey=yy\n");
    // With OP_FIND_LAST the last key line decides: "yy" is 2 characters, so 3.
    EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), "key", buf, sizeof buf, OP_FIND_LAST), 3);
    EXPECT_STREQ(buf, "yy");

    // A valueless last line leaves the key absent.
    write_file(path_, "key=x\nkey=\n");
    EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), "key", buf, sizeof buf, OP_FIND_LAST), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);

    // An earlier value that fitted does not hide a later one that does not.
    write_file(path_, "key=x\nkey=much too long\n");
    // "much too long" needs 14 bytes against 8, and the call fails rather than falling back to the
    // earlier "x" that fitted.
    EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), "key", buf, sizeof buf, OP_FIND_LAST), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
}

TEST_F(KvFileTest, GetFitsTheBufferExactly)
{
    write_file(path_, "key=\"abcd\"\n");
    char buf[5];
    // "abcd" needs 4 characters plus the terminator, so a size of 5 fits exactly and returns 5.
    EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), "key", buf, 5, 0), 5);
    EXPECT_STREQ(buf, "abcd");

    char small[4] = {'z', 'z', 'z', 'z'};
    // One byte short fails, and the check on the next lines shows no byte of the buffer was
    // written.
    EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), "key", small, 4, 0), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(small, 4), "zzzz");

    // No buffer asks for the length alone.
    EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), "key", nullptr, 0, 0), 5);
}

TEST_F(KvFileTest, GetRejectsBadArgumentsAndUnreadableFiles)
{
    write_file(path_, "key=1\n");
    char buf[8];
    struct Case {
        const char *path;
        const char *key;
        char *buf;
        int size;
        int flags;
        int code;
    };
    const std::string missing = dir_ + "/missing.conf";
    // A null buffer is refused only with a non-zero size; with size 0 it asks for the length, as
    // GetFitsTheBufferExactly shows.
    const Case cases[] = {
        {nullptr, "key", buf, 8, 0, ERR_BAD_PARAMETERS},
        {path_.c_str(), nullptr, buf, 8, 0, ERR_BAD_PARAMETERS},
        {path_.c_str(), "key", nullptr, 8, 0, ERR_BAD_PARAMETERS},
        {path_.c_str(), "key", buf, 8, -1, ERR_BAD_PARAMETERS},
        {missing.c_str(), "key", buf, 8, 0, ERR_OPEN_FAILED},
        // A directory opens but cannot be read: a failure, not an absent key.
        {dir_.c_str(), "key", buf, 8, 0, ERR_READ_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(TLIBFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(TLIBErrGet(), c.code);
    }
}

TEST_F(KvFileTest, CheckComparesIgnoringCase)
{
    write_file(path_, "mode=\"Junior\"\nlong=" + std::string(511, 'v') + "\ntoolong=" +
                          std::string(512, 'v') + "\n");
    const std::string missing = dir_ + "/missing.conf";
    // Returns 1 on a case-insensitive match and 0 on a mismatch; an absent key returns the
    // caller's default, here 7.
    EXPECT_EQ(TLIBFileCheckKeyValue(path_.c_str(), "mode", "JUNIOR", 7), 1);
    EXPECT_EQ(TLIBFileCheckKeyValue(path_.c_str(), "mode", "Juniors", 7), 0);
    EXPECT_EQ(TLIBFileCheckKeyValue(path_.c_str(), "absent", "x", 7), 7);
    // 511 characters still compare, but the 512-character value in the next check returns 0 even
    // though the text is identical.
    EXPECT_EQ(TLIBFileCheckKeyValue(path_.c_str(), "long", std::string(511, 'V').c_str(), 7), 1);
    EXPECT_EQ(TLIBFileCheckKeyValue(path_.c_str(), "toolong", std::string(512, 'v').c_str(), 7), 0);
    // A missing or unreadable file gives 0, not the default that an absent key gets.
    EXPECT_EQ(TLIBFileCheckKeyValue(missing.c_str(), "mode", "junior", 7), 0);
    EXPECT_EQ(TLIBFileCheckKeyValue(dir_.c_str(), "mode", "junior", 7), 0);

    TLIBErrSet(0);
    EXPECT_EQ(TLIBFileCheckKeyValue(nullptr, "mode", "junior", 7), 0);
    EXPECT_EQ(TLIBFileCheckKeyValue(path_.c_str(), nullptr, "junior", 7), 0);
    EXPECT_EQ(TLIBFileCheckKeyValue(path_.c_str(), "mode", nullptr, 7), 0);
    // Null arguments return 0 without setting any error code.
    EXPECT_EQ(TLIBErrGet(), 0);
}

struct SetCase {
    const char *before;
    const char *key;
    const char *value;
    const char *format;
    const char *after;
};

TEST_F(KvFileTest, SetRewritesTheKeyLines)
{
    // Rules shown below: the first key line keeps everything up to and including its '=' and gets
    // the new value, and later lines of the key are dropped. A bare "key" gains "=value", a
    // trailing \r goes, and an absent key is appended, after a newline is added to an unterminated
    // last line. A null format writes key=value; a given format is printf-like with two %s, where
    // %% prints a literal '%'.
    const SetCase cases[] = {
        // the first line of the key is replaced, later ones go
        {"a=1\nkey=old\nb=2\nkey=dup\n", "key", "new", nullptr, "a=1\nkey=new\nb=2\n"},
        // the text before '=' stays as it was
        {"  key\t = old\n", "key", "new", nullptr, "  key\t =new\n"},
        {"key=\"old\"\n", "key", "new", "%s=\"%s\"\n", "key=\"new\"\n"},
        // comments are copied, never matched; an indented '#' is a key line
        {"#key=1\n;key=2\n #key=3\n", "key", "new", nullptr, "#key=1\n;key=2\n #key=3\nkey=new\n"},
        {" #key=3\n", "#key", "new", nullptr, " #key=new\n"},
        {"key\nb=2\n", "key", "new", nullptr, "key=new\nb=2\n"},
        {"key=\r\n", "key", "new", nullptr, "key=new\n"},
        {"Key=1\n", "key", "new", nullptr, "Key=1\nkey=new\n"},
        {"a=1\n", "key", "new", nullptr, "a=1\nkey=new\n"},
        {"a=1", "key", "new", nullptr, "a=1\nkey=new\n"},
        {"", "key", "new", nullptr, "key=new\n"},
        {"key=1\n", "key", "x==", nullptr, "key=x==\n"},
        {"key=1\n", "key", "", "%s=\"%s\"\n", "key=\"\"\n"},
        {"a=1\n", "key", "5", "%s: %s%%\n", "a=1\nkey: 5%\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        write_file(path_, c.before);
        // Success returns 1 here; TAVOINFOSetKeyValue reports success as 0.
        EXPECT_EQ(TLIBFileSetKeyValue(path_.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(read_file(path_), c.after);
    }
    // Checked once after all rows: no rewrite left a temporary beside the file.
    EXPECT_TRUE(strays().empty());
}

TEST_F(KvFileTest, SetValueReadsBackUnchanged)
{
    write_file(path_, "a=1\n");
    // The quoted format is used because the plain form trims outer blanks on read, so " padded "
    // would not come back unchanged. It reads back with length 8 + 1 = 9.
    const char *values[] = {"x==", "", " padded ", "say \"hi\"", "=lead"};
    char buf[32];
    for (const char *v : values) {
        SCOPED_TRACE(v);
        ASSERT_EQ(TLIBFileSetKeyValue(path_.c_str(), "key", v, "%s=\"%s\"\n"), 1);
        EXPECT_EQ(TLIBFileGetKeyValue(path_.c_str(), "key", buf, sizeof buf, 0),
                  static_cast<int>(strlen(v)) + 1);
        EXPECT_STREQ(buf, v);
    }
}

TEST_F(KvFileTest, SetRejectsBadArgumentsFormatsAndLineBreaks)
{
    write_file(path_, "key=1\n");
    // Each of these is refused: a conversion other than %s, one or three %s, a lone trailing '%',
    // %n, and a width on %s.
    const char *formats[] = {"%s=%d\n", "%s\n", "%s=%s=%s\n", "%s=%s%", "%n%s=%s\n", "%5s=%s\n"};
    for (const char *f : formats) {
        SCOPED_TRACE(f);
        TLIBErrSet(0);
        EXPECT_EQ(TLIBFileSetKeyValue(path_.c_str(), "key", "v", f), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    // Keys and values that would write other key lines than their own, or a line that
    // never reads back (another set would append one more): a key with blanks around it,
    // or one that starts a comment where no indented line of it exists.
    const std::pair<const char *, const char *> pairs[] = {
        {"key", "1\"\nadmin=\"yes"}, {"key\nadmin", "yes"}, {"admin=yes", "x"},
        {" key", "x"}, {"key\r", "x"}, {"#key", "x"}, {";key", "x"}};
    for (const auto &[k, v] : pairs) {
        SCOPED_TRACE(k);
        TLIBErrSet(0);
        EXPECT_EQ(TLIBFileSetKeyValue(path_.c_str(), k, v, "%s=\"%s\"\n"), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(TLIBFileSetKeyValue(nullptr, "key", "v", nullptr), -1);
    EXPECT_EQ(TLIBFileSetKeyValue(path_.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(TLIBFileSetKeyValue(path_.c_str(), "key", nullptr, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    // Every refused call left the file exactly as it was.
    EXPECT_EQ(read_file(path_), "key=1\n");
    const std::string missing = dir_ + "/missing.conf";
    // A missing file has no indented "#key" line, so "#key" is refused there and the file is not
    // created.
    EXPECT_EQ(TLIBFileSetKeyValue(missing.c_str(), "#key", "x", nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_FALSE(file_exists(missing));
}

TEST_F(KvFileTest, SetCreatesOnlyAMissingFile)
{
    EXPECT_EQ(TLIBFileSetKeyValue(path_.c_str(), "key", "v", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(read_file(path_), "key=\"v\"\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mode follows from the 022 umask set in SetUp.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const std::string nodir = dir_ + "/no/such/dir.conf";
    // Missing parent directories are not created; the call fails at opening.
    EXPECT_EQ(TLIBFileSetKeyValue(nodir.c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);

    // A file that exists but cannot be read is left alone, not emptied, even when the
    // caller could write it.
    write_file(path_, "secret=1\n", 0200);
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(in_child([&] {
                  struct stat seen;
                  // The stat check confirms the unprivileged child can reach the file, so only the
                  // 0200 mode keeps it from reading; 2 marks a failed setup.
                  if (setgid(65534) != 0 || setuid(65534) != 0 || stat(path_.c_str(), &seen) != 0)
                      return 2;
                  return failed_with(TLIBFileSetKeyValue(path_.c_str(), "key", "v", nullptr),
                                     ERR_OPEN_FAILED);
              }),
              0);
    EXPECT_EQ(read_file(path_), "secret=1\n");
}

TEST_F(KvFileTest, SetKeepsOwnerAndMode)
{
    // Set-id bits included: changing the owner clears them, so the mode must follow it.
    for (mode_t mode : {0600, 06750, 0444}) {
        SCOPED_TRACE(mode);
        write_file(path_, "a=1\nkey=old\n");
        ASSERT_EQ(chown(path_.c_str(), 1234, 4321), 0);
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
        struct stat before;
        ASSERT_EQ(stat(path_.c_str(), &before), 0);

        ASSERT_EQ(TLIBFileSetKeyValue(path_.c_str(), "key", "new", nullptr), 1);
        struct stat after;
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        // A different inode shows the file was renamed over rather than rewritten in place, which
        // is why owner and mode must be copied onto the new file.
        EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 4321u);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(read_file(path_), "a=1\nkey=new\n");
        // Removed so that each mode starts from a newly written file.
        remove(path_.c_str());
    }
}

TEST_F(KvFileTest, FailedRewriteLeavesTargetAndNoTemporaryFile)
{
    // 4 + 200 + 1 + 8 = 213 bytes, well over the 64-byte file-size limit below, so the copy cannot
    // be completed.
    const std::string content = "a=1\n" + std::string(200, '#') + "\nkey=old\n";
    write_file(path_, content, 0644);

    // The file system refuses the data: the temporary file cannot be written.
    EXPECT_EQ(in_child([&] {
                  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of
                  // killing the child, so the library sees and reports the failure.
                  signal(SIGXFSZ, SIG_IGN);
                  rlimit lim{64, 64};
                  if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                      return 2;
                  return failed_with(TLIBFileSetKeyValue(path_.c_str(), "key", "new", nullptr),
                                     ERR_WRITE_FAILED);
              }),
              0);
    EXPECT_EQ(read_file(path_), content);
    EXPECT_TRUE(strays().empty());

    // Nor is a partly written new file left behind.
    const std::string fresh = dir_ + "/fresh.conf";
    EXPECT_EQ(in_child([&] {
                  signal(SIGXFSZ, SIG_IGN);
                  // "key=new\n" is 8 bytes against a 4-byte limit.
                  rlimit lim{4, 4};
                  if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                      return 2;
                  return failed_with(TLIBFileSetKeyValue(fresh.c_str(), "key", "new", nullptr),
                                     ERR_WRITE_FAILED);
              }),
              0);
    EXPECT_FALSE(file_exists(fresh));

    // The directory refuses a temporary file to a caller that may read the target.
    EXPECT_EQ(in_child([&] {
                  // The unprivileged user may read the 0644 target but cannot create a file in the
                  // directory; 2 marks a failed setup.
                  if (setgid(65534) != 0 || setuid(65534) != 0 || access(path_.c_str(), R_OK) != 0)
                      return 2;
                  return failed_with(TLIBFileSetKeyValue(path_.c_str(), "key", "new", nullptr),
                                     ERR_OPEN_FAILED);
              }),
              0);
    EXPECT_EQ(read_file(path_), content);
    EXPECT_TRUE(strays().empty());

    // A directory in place of the file.
    const std::string sub = dir_ + "/test.conf.d";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(TLIBFileSetKeyValue(sub.c_str(), "key", "new", nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    // Exactly one name with this prefix, the directory itself, so no temporary was made beside it.
    EXPECT_EQ(files_with_prefix(dir_, "test.conf.d").size(), 1u);
}

#if !defined(__SANITIZE_ADDRESS__)
// A line that does not fit in memory must stop the call, not pass for the end of the file.
TEST_F(KvFileTest, LineBeyondMemoryFailsInsteadOfTruncating)
{
    // The 48 MiB line sits before "b". This test is compiled out under AddressSanitizer, whose
    // large address-space reservations would not fit the limit set below.
    const std::string content = "a=1\n" + std::string(48 << 20, 'x') + "\nb=2\n";
    write_file(path_, content);
    EXPECT_EQ(in_child([&] {
                  long pages = 0;
                  FILE *statm = fopen("/proc/self/statm", "r");
                  if (!statm || fscanf(statm, "%ld", &pages) != 1)
                      return 2;
                  fclose(statm);
                  // The first statm field is the current program size in pages. Allowing only 16
                  // MiB beyond it leaves no room for a buffer holding the 48 MiB line.
                  const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16 << 20);
                  rlimit lim{room, RLIM_INFINITY};
                  if (setrlimit(RLIMIT_AS, &lim) != 0)
                      return 2;
                  char buf[8];
                  // Reaching "b" means reading past the oversized line, so this must fail with
                  // ERR_READ_FAILED rather than report "b" absent.
                  if (failed_with(TLIBFileGetKeyValue(path_.c_str(), "b", buf, sizeof buf, 0),
                                  ERR_READ_FAILED) != 0)
                      return 3;
                  return failed_with(TLIBFileSetKeyValue(path_.c_str(), "c", "3", nullptr),
                                     ERR_WRITE_FAILED);
              }),
              0);
    // EXPECT_TRUE keeps a failure from printing both 48 MiB strings.
    EXPECT_TRUE(read_file(path_) == content);
    EXPECT_TRUE(strays().empty());
}
#endif

TEST_F(KvFileTest, LineKeyMatch)
{
    struct Case {
        const char *line;
        const char *key;
        int match;
    };
    // A line matches when, after leading blanks, it holds exactly the key followed by blanks, '=',
    // a newline or its end. Column-0 '#' and ';' lines, longer keys, other case, and a key after
    // another '=' do not match.
    const Case cases[] = {
        {"key=1\n", "key", 1},   {" key\t=1", "key", 1}, {"key\n", "key", 1},
        {"key", "key", 1},       {"#key=1\n", "key", 0}, {";key=1\n", "key", 0},
        {"keyx=1\n", "key", 0},  {"Key=1\n", "key", 0},  {" #key=1\n", "#key", 1},
        {"a=key=1\n", "key", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TLIBFileLineKeyMatch(c.line, c.key), c.match);
    }
    EXPECT_EQ(TLIBFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

class TavoInfoTest : public KvFileTest {
protected:
    // Starts without a lock directory or settings file; the .keep files keep /tmp and /etc present
    // under the root.
    void SetUp() override
    {
        KvFileTest::SetUp();
        remove_tree(rooted("/tmp/lock"));
        remove_tree(conf_);
        write_file(rooted("/tmp/.keep"), "");
        write_file(rooted("/etc/.keep"), "");
    }

    // Whether another process can take the settings lock right now.
    bool lock_is_free()
    {
        // The lock is tried without blocking in a forked child, so the answer comes from a process
        // other than the caller.
        return in_child([] {
                   TLIBFileLockReleaseAll();
                   return ErrTLIBFileLock(TLIB_LOCK_TAVOINFO | LOCK_EX | LOCK_NB, 0) == 0 ? 0 : 1;
               }) == 0;
    }

    const std::string conf_ = rooted("/etc/tavoinfo.conf");
};

TEST_F(TavoInfoTest, SetsAQuotedKeyAndReleasesTheLock)
{
    write_file(conf_, "a=\"1\"\nkey=\"old\"\n");
    // The settings file gets the quoted form, and success here is 0.
    EXPECT_EQ(TAVOINFOSetKeyValue("key", "new value"), 0);
    EXPECT_EQ(read_file(conf_), "a=\"1\"\nkey=\"new value\"\n");
    EXPECT_TRUE(lock_is_free());

    EXPECT_EQ(TAVOINFOSetKeyValue(nullptr, "v"), -1);
    EXPECT_EQ(TAVOINFOSetKeyValue("key", nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(TavoInfoTest, WaitsForAnotherWriterHoldingTheLock)
{
    write_file(conf_, "key=\"old\"\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        TLIBFileLockReleaseAll();
        char ok = ErrTLIBFileLock(TLIB_LOCK_TAVOINFO | LOCK_EX | LOCK_NB, 0) == 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        // The child holds the lock through this pause and its own write, and it has already
        // signalled through the pipe.
        usleep(300 * 1000);
        TLIBFileSetKeyValue(conf_.c_str(), "key", "child", "%s=\"%s\"\n");
        _exit(0);  // the lock goes with the process
    }
    close(ready[1]);
    char ok = 0;
    // Blocks until the child reports that it holds the lock, so the parent's set starts only while
    // the lock is taken.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    // Only after the child's write may ours land.
    EXPECT_EQ(TAVOINFOSetKeyValue("key", "parent"), 0);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    // Had the parent not waited for the lock, the child's later write would have left "child".
    EXPECT_EQ(read_file(conf_), "key=\"parent\"\n");
}

TEST_F(TavoInfoTest, FailuresLeaveNoLockBehind)
{
    // The set fails: the lock is still released.
    ASSERT_EQ(mkdir(conf_.c_str(), 0755), 0);
    // With a directory in the file's place the set fails at opening, and the lock taken for it
    // must still be released.
    EXPECT_EQ(TAVOINFOSetKeyValue("key", "v"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_TRUE(lock_is_free());
    remove_tree(conf_);

    // The lock cannot be taken: nothing is written.
    write_file(conf_, "key=\"old\"\n");
    remove_tree(rooted("/tmp/lock"));
    // A regular file where the lock directory belongs makes taking the lock fail with
    // ERR_MKDIR_FAILED before anything is written.
    write_file(rooted("/tmp/lock"), "not a directory");
    EXPECT_EQ(TAVOINFOSetKeyValue("key", "v"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_MKDIR_FAILED);
    EXPECT_EQ(read_file(conf_), "key=\"old\"\n");
}

}  // namespace
