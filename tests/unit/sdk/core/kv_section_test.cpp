/*
 * Checks the section-aware file functions: recognising and matching a header on a single line,
 * then reading, adding, rewriting and dropping [name] sections in a file under a per-test root.
 * The fixture clears /etc before each test and fails it if any smb.conf.* file is left, the trace
 * of an abandoned rewrite. The tests fix which section is read and what a rewrite keeps inside a
 * section. They also check that refused calls leave the file exactly as written.
 */
#include "sdk/core/kv_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/kv_file.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/support/sz_fixture.hpp"

using namespace tavo::test;

namespace {

TEST(SectionLine, HeaderTests)
{
    // names is what TLIBFileMatchSection returns for section, so one line can be listed twice with
    // two different names.
    struct Case {
        const char *line;
        int is_header;
        const char *section;
        int names;
    } cases[] = {
        {"[global]\n", 1, "global", 1},
        {"[global]  \t\r\n", 1, "global", 1},
        {"[global]\v\f", 1, "global", 1},
        {"[ global ]\n", 1, "global", 0},
        {"[Global]\n", 1, "global", 0},
        {"[]\n", 1, "", 1},
        {" [global]\n", 0, "global", 0},
        {"[global] x\n", 0, "global", 0},
        {"[\n", 0, "", 0},
        {"[a]b]\n", 1, "a]b", 1},
        {"[a]b]\n", 1, "a", 0},
        {"global\n", 0, "global", 0},
        {"", 0, "", 0},
    };
    // A header starts with [ in its first byte and ends at the last ] on the line, with only
    // blanks, tabs, CR, LF, VT or FF after it, so "[a]b]" names "a]b", not "a". The text between
    // the brackets is compared as is, so "[ global ]" and "[Global]" do not name "global". A line
    // that is not a header never matches.
    for (auto c : cases) {
        const int len = static_cast<int>(strlen(c.line));
        EXPECT_EQ(TLIBFileIsSectionLine(c.line, len), c.is_header) << c.line;
        EXPECT_EQ(TLIBFileMatchSection(c.line, len, c.section), c.names) << c.line << "/" << c.section;
    }
    // Only length bytes are looked at.
    EXPECT_EQ(TLIBFileIsSectionLine("[a]xyz", 3), 1);
    EXPECT_EQ(TLIBFileMatchSection("[a]xyz", 3, "a"), 1);
    EXPECT_EQ(TLIBFileIsSectionLine("[a]", 0), 0);
    // A null line gives 0 here, but -1 with ERR_BAD_PARAMETERS from TLIBFileMatchSection.
    EXPECT_EQ(TLIBFileIsSectionLine(nullptr, 3), 0);
    TLIBErrSet(0);
    EXPECT_EQ(TLIBFileMatchSection(nullptr, 3, "a"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBFileMatchSection("[a]", 3, nullptr), -1);
}

class KvSectionTest : public ::testing::Test {
protected:
    std::string path = rooted("/etc/smb.conf");
    void SetUp() override { remove_tree(rooted("/etc")); }
    void TearDown() override
    {
        EXPECT_TRUE(files_with_prefix(rooted("/etc"), "smb.conf.").empty()) << "temporary file left behind";
    }
};

// Only the first [global] is read. The later workgroup wins, and "# note = kept" becomes key "#
// note" because comments are not skipped inside a section. Blanks and quotes around path are
// stripped, the empty line and "plain line" add nothing, and second sits in the repeated [global].
const char kConf[] =
    "[global]\n"
    "workgroup = HOME\n"
    "# note = kept\n"
    "\n"
    "plain line\n"
    "  path = \"/volume1/a\" \n"
    "workgroup = LATER\n"
    "[share]\n"
    "path = /x\n"
    "; hidden=1\n"
    "[global]\n"
    "second = ignored\n";

TEST_F(KvSectionTest, GetSectionReadsTheFirstSectionOfTheName)
{
    write_file(path, kConf);
    Hash h = make_hash({{"before", "1"}});
    PSZHASH p = h.release();
    // 4 is the hash's size afterwards, counting the entry "before". share gives 2 to an empty
    // hash, and a missing section gives 0.
    EXPECT_EQ(TLIBFileGetSection(path.c_str(), "global", &p), 4);
    h.reset(p);
    EXPECT_EQ(pairs_of(h.get()),
              (Pairs{{"before", "1"}, {"workgroup", "LATER"}, {"# note", "kept"}, {"path", "/volume1/a"}}));

    Hash s = make_hash({});
    p = s.release();
    EXPECT_EQ(TLIBFileGetSection(path.c_str(), "share", &p), 2);
    s.reset(p);
    EXPECT_EQ(pairs_of(s.get()), (Pairs{{"path", "/x"}, {"; hidden", "1"}}));

    Hash none = make_hash({});
    p = none.get();
    EXPECT_EQ(TLIBFileGetSection(path.c_str(), "missing", &p), 0);
}

TEST_F(KvSectionTest, GetSectionFailures)
{
    Hash h = make_hash({});
    PSZHASH p = h.get();
    TLIBErrSet(0);
    EXPECT_EQ(TLIBFileGetSection(path.c_str(), "global", &p), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    write_file(path, kConf);
    // A directory opens but cannot be read, so the result is ERR_READ_FAILED rather than
    // ERR_OPEN_FAILED.
    EXPECT_EQ(TLIBFileGetSection(rooted("/etc").c_str(), "global", &p), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_READ_FAILED);
    for (const char *bad : {"a]b", "a\nb"}) {
        TLIBErrSet(0);
        EXPECT_EQ(TLIBFileGetSection(path.c_str(), bad, &p), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(TLIBFileGetSection(path.c_str(), nullptr, &p), -1);
    EXPECT_EQ(TLIBFileGetSection(path.c_str(), "global", nullptr), -1);
}

TEST_F(KvSectionTest, AddSectionAppendsOnce)
{
    struct Case {
        const char *before;
        const char *after;
    } cases[] = {
        {"[a]\nk=1\n", "[a]\nk=1\n[new]\nk=1\nb=2\n"},
        {"[a]\nk=1", "[a]\nk=1\n[new]\nk=1\nb=2\n"},
        {"", "\n[new]\nk=1\nb=2\n"},
    };
    Hash h = make_hash({{"b", "2"}, {"k", "1"}});  // bucket order: "k" 7, "b" 18
    // Each prior content gets the header on a line of its own: a missing final newline is added
    // first, and an empty file gets a leading newline before [new].
    for (auto c : cases) {
        write_file(path, c.before);
        EXPECT_EQ(ErrTLIBFileAddSection(path.c_str(), "new", h.get(), nullptr), 1) << c.before;
        EXPECT_EQ(read_file(path), c.after) << c.before;
    }
    // An existing section leaves the file byte for byte, and the same file.
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The section now exists, so the call returns 0 and the different format has no effect. The
    // unchanged inode shows that no replacement file was renamed into place.
    EXPECT_EQ(ErrTLIBFileAddSection(path.c_str(), "new", h.get(), "%s = %s\n"), 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), "\n[new]\nk=1\nb=2\n");
}

TEST_F(KvSectionTest, AddSectionRefusals)
{
    Hash h = make_hash({{"k", "1"}});
    TLIBErrSet(0);
    // Unlike TLIBFileSetKeys, adding a section does not create a missing file.
    EXPECT_EQ(ErrTLIBFileAddSection(path.c_str(), "new", h.get(), nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_FALSE(file_exists(path));

    write_file(path, "[a]\n");
    Hash eq = make_hash({{"k=v", "1"}});
    struct Case {
        const char *what;
        const char *section;
        const SZHASH *hash;
        const char *format;
    } cases[] = {
        {"] in the name", "x]", h.get(), nullptr},
        {"newline in the name", "x\n[a", h.get(), nullptr},
        {"= in a key", "x", eq.get(), nullptr},
        {"format without =", "x", h.get(), "%s %s\n"},
        {"format without newline", "x", h.get(), "%s=%s"},
        {"null hash", "x", nullptr, nullptr},
    };
    // A format needs an = and a trailing newline. Each refusal must leave "[a]\n" untouched.
    for (auto &c : cases) {
        TLIBErrSet(0);
        EXPECT_EQ(ErrTLIBFileAddSection(path.c_str(), c.section, c.hash, c.format), -1) << c.what;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS) << c.what;
        EXPECT_EQ(read_file(path), "[a]\n") << c.what;
    }
}

TEST_F(KvSectionTest, SetSectionReplacesKeysAndKeepsComments)
{
    write_file(path, kConf, 0640);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 1234, 4321), 0);
    }
    Hash h = make_hash({{"k", "v"}, {"workgroup", "NEW"}});
    // Every [global] section's body is replaced. The hash entries come first after the header and
    // the lines starting with # follow them. The old key lines, the blank line and "plain line"
    // are dropped, including path, which the hash does not name. The result is 1 even though two
    // sections change.
    EXPECT_EQ(ErrTLIBFileSetSection(path.c_str(), "global", nullptr, h.get(), "%s = %s\n"), 1);
    EXPECT_EQ(read_file(path),
              "[global]\n"
              "workgroup = NEW\n"  // bucket order: "workgroup" 2, "k" 7
              "k = v\n"
              "# note = kept\n"
              "[share]\n"
              "path = /x\n"
              "; hidden=1\n"
              "[global]\n"  // every section of the name
              "workgroup = NEW\n"
              "k = v\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }

    Hash r = make_hash({{"path", "/y"}});
    // A non-null third argument renames the header. The null format writes path=/y without blanks,
    // and "; hidden=1" is kept as a comment.
    EXPECT_EQ(ErrTLIBFileSetSection(path.c_str(), "share", "renamed", r.get(), nullptr), 1);
    EXPECT_NE(read_file(path).find("[renamed]\npath=/y\n; hidden=1\n[global]\n"), std::string::npos);
}

TEST_F(KvSectionTest, SetSectionOfAMissingSectionRewritesTheSameContent)
{
    write_file(path, kConf);
    Hash h = make_hash({{"k", "v"}});
    TLIBErrSet(0);
    // A name that no header matches returns 0 with ERR_NOT_FOUND, and the content is written back
    // unchanged.
    EXPECT_EQ(ErrTLIBFileSetSection(path.c_str(), "missing", nullptr, h.get(), nullptr), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);
    EXPECT_EQ(read_file(path), kConf);
    // A header with blanks inside the brackets does not name the section.
    write_file(path, "[ a ]\nk=1\n");
    EXPECT_EQ(ErrTLIBFileSetSection(path.c_str(), "a", nullptr, h.get(), nullptr), 0);
    EXPECT_EQ(read_file(path), "[ a ]\nk=1\n");
}

TEST_F(KvSectionTest, SetSectionRefusals)
{
    write_file(path, kConf);
    Hash h = make_hash({{"k", "v"}});
    Hash nl = make_hash({{"k", "v\n[evil]"}});
    // Each call runs while the array is built, in order and before the loop. The loop checks only
    // that every call returned -1 and that the file still equals kConf.
    struct Case {
        const char *what;
        int rc;
        int code;
    } cases[] = {
        {"null hash", ErrTLIBFileSetSection(path.c_str(), "global", nullptr, nullptr, nullptr), ERR_BAD_PARAMETERS},
        {"] in the new name", ErrTLIBFileSetSection(path.c_str(), "global", "x]", h.get(), nullptr),
         ERR_BAD_PARAMETERS},
        {"newline in a value", ErrTLIBFileSetSection(path.c_str(), "global", nullptr, nl.get(), nullptr),
         ERR_BAD_PARAMETERS},
        {"bad format", ErrTLIBFileSetSection(path.c_str(), "global", nullptr, h.get(), "%s=%s=%s\n"),
         ERR_BAD_PARAMETERS},
        {"missing file", ErrTLIBFileSetSection(rooted("/etc/none").c_str(), "global", nullptr, h.get(), nullptr),
         ERR_OPEN_FAILED},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.rc, -1) << c.what;
        EXPECT_EQ(read_file(path), kConf) << c.what;
    }
    TLIBErrSet(0);
    // One refusal is repeated on its own so that its error code can be read right after it.
    EXPECT_EQ(ErrTLIBFileSetSection(path.c_str(), "global", "x]", h.get(), nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(KvSectionTest, ModifySectionWithoutReplaceDropsTheSection)
{
    write_file(path, "[a]\nk=1\n# c\n[b]\nj=2\n[a]\nz=3\n");
    // With null or 0 in every argument after the name, both [a] sections lose their header and key
    // lines, while "# c" from the first stays ahead of [b]. The call returns 1.
    EXPECT_EQ(TLIBFileModifySection(path.c_str(), "a", nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(read_file(path), "# c\n[b]\nj=2\n");
}

}  // namespace
