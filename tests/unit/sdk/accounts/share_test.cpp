// Shares: smb.conf read into the mirror and written back, records and their packed
// form, the guest keys, kinds, and the sections that must never be lost.
#include "sdk/accounts/share.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/accounts/group.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

// smb.conf path inside the system root; rooted() maps it to the test tree.
const char kConf[] = "/usr/tavo/etc/smb.conf";

// Deleter for records and images the library hands back from malloc.
struct Free {
    void operator()(void *p) const { free(p); }
};
using ShareDb = std::unique_ptr<TAVOSHAREDB, int (*)(TAVOSHAREDB *)>;

// share_db_close runs when the ShareDb is reset or leaves scope, so a test can close the mirror by
// resetting it.
ShareDb open_db() { return ShareDb(TAVOShareDBOpen(), share_db_close); }

// Every share of the mirror, one line each.
std::vector<std::string> shares(TAVOSHAREDB *db)
{
    std::vector<std::string> out;
    PShareRecord rec = nullptr;
    // The loop ends on any nonzero return, so the error must be ERR_DB_END to prove it reached the
    // end rather than failed. The last record is freed once after the loop.
    while (TAVOShareDBCursorGet(db, &rec) == 0)
        out.push_back(std::string(rec->szName) + "|" + rec->szComment + "|" + rec->szPath + "|" +
                      rec->szInvalidUsers + "|" + rec->szWriteList + "|" + rec->szReadList + "|" +
                      std::to_string(rec->fType) + std::to_string(rec->fBrowseable) + std::to_string(rec->fFtp));
    EXPECT_EQ(TLIBErrGet(), ERR_DB_END);
    free(rec);
    return out;
}

// Builds an unpacked record that points at the caller's strings, with empty lists, access
// TAVO_SHARE_PUBLIC_DENY and browseable set. The strings must outlive the record.
ShareRecord record(const char *name, const char *path, const char *comment = "")
{
    ShareRecord r{};
    r.szName = const_cast<char *>(name);
    r.szPath = const_cast<char *>(path);
    r.szComment = const_cast<char *>(comment);
    r.szInvalidUsers = r.szWriteList = r.szReadList = const_cast<char *>("");
    r.fType = TAVO_SHARE_PUBLIC_DENY;
    r.fBrowseable = 1;
    return r;
}

// testparm's view of each share: path and access lists as sets of names without
// "nobody" (the dump brackets every list with it). testparm separates names by blanks.
std::map<std::string, std::string> testparm_view(const std::string &path)
{
    // run's output ends with a status line, and "status=0" means testparm accepted the file.
    const std::string out = run("testparm -s " + path);
    EXPECT_NE(out.find("\nstatus=0"), std::string::npos) << out;
    std::map<std::string, std::string> view;
    std::string section;
    // Lines before any section and lines of [global] are skipped; only keys inside share sections
    // count.
    for (const std::string &raw : split(out, '\n')) {
        const std::string line = trim(raw);
        if (!line.empty() && line[0] == '[') {
            section = line;
            continue;
        }
        const size_t eq = line.find(" = ");
        if (section.empty() || section == "[global]" || eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        // Only the path and the four access lists are compared, so keys that testparm adds or
        // reorders don't matter.
        if (key != "path" && key != "invalid users" && key != "valid users" && key != "read list" &&
            key != "write list")
            continue;
        std::set<std::string> names;
        std::string list = line.substr(eq + 3);
        // Commas become blanks so both separators split alike. The set then sorts the names and
        // drops repeats, so "nobody,@users,nobody" becomes "@users ".
        std::replace(list.begin(), list.end(), ',', ' ');
        for (const std::string &n : split(list, ' '))
            if (!n.empty() && n != "nobody")
                names.insert(n);
        std::string joined;
        for (const std::string &n : names)
            joined += n + " ";
        if (!joined.empty())  // an empty list and no list mean the same
            view[section + " " + key] = joined;
    }
    return view;
}

// Each test starts from the sample groups and smb.conf.
class Shares : public ::testing::Test {
protected:
    void SetUp() override { write_groups_and_shares(); }
};

TEST_F(Shares, BuildReadsEverySectionAndDumpWritesReservedSectionsFirst)
{
    ShareDb db = open_db();
    ASSERT_TRUE(db) << std::hex << TLIBErrGet();
    EXPECT_EQ(shares(db.get()),
              (std::vector<std::string>{"docs|Documents|/volume1/docs||admin,@Sales|alice,@staff|410",
                                        "public||/volume1/public|guest|@users||210"}));
    // The mode is set away from the default before the dump, so the check below proves the dump
    // keeps the existing mode.
    ASSERT_EQ(chmod(rooted(kConf).c_str(), 0640), 0);
    ASSERT_EQ(TAVOShareDBDump(db.get()), 0) << std::hex << TLIBErrGet();
    struct stat st {};
    ASSERT_EQ(stat(rooted(kConf).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the file keeps its mode
    const std::string conf = read_file(rooted(kConf));
    // Everything before the first share is the reserved [global] and [printers] text, written
    // ahead of the shares.
    EXPECT_EQ(conf.substr(0, conf.find("[docs]")),
              "[global]\n\tworkgroup = WORK\n\tsecurity = user\n\t\n[printers]\n\tpath = /var/spool\n\tprintable = yes\n");
    // Each share gets the same fixed key order, and every list is bracketed by nobody, so an empty
    // list is written as "nobody,nobody".
    EXPECT_EQ(conf.substr(conf.find("[public]")),
              "[public]\n"
              "\tinvalid users=nobody,guest,nobody\n"
              "\tvalid users=nobody,@users,nobody\n"
              "\tcomment=\"\"\n"
              "\tpath=/volume1/public\n"
              "\tguest ok=yes\n"
              "\tbrowseable=yes\n"
              "\tftp disable list=no\n"
              "\tftp disable modify=no\n"
              "\tftp disable download=no\n"
              "\tread list=nobody,nobody\n"
              "\twrite list=nobody,@users,nobody\n"
              "\twriteable=yes\n");
}

TEST_F(Shares, EveryKeyOfAShareHasItsPlaceInTheLayout)
{
    // The input lacks invalid users, comment, valid users and ftp disable modify; the dump still
    // writes all of them.
    write_file(rooted(kConf), "[box]\n"
                              "path=/volume1/box\n"
                              "read list=alice\n"
                              "write list=admin,alice\n"
                              "guest ok=no\n"
                              "writeable=no\n"
                              "browseable=no\n"
                              "ftp disable list=yes\n"
                              "ftp disable download=yes\n");
    ShareDb db = open_db();
    ASSERT_TRUE(db);
    ASSERT_EQ(TAVOShareDBDump(db.get()), 0);
    const auto lines = split(read_file(rooted(kConf)), '\n');
    // Thirteen lines: the header and twelve keys.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "[box]");
    EXPECT_EQ(lines[1], "\tinvalid users=nobody,nobody");
    // Each reader or writer once, between the two nobody entries.
    const auto valid = split(lines[2].substr(lines[2].find('=') + 1), ',');
    EXPECT_EQ(lines[2].substr(0, lines[2].find('=')), "\tvalid users");
    EXPECT_EQ(std::multiset<std::string>(valid.begin(), valid.end()),
              (std::multiset<std::string>{"nobody", "alice", "admin", "nobody"}));
    EXPECT_EQ(valid.front(), "nobody");
    EXPECT_EQ(valid.back(), "nobody");
    const std::vector<std::string> rest(lines.begin() + 3, lines.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"\tcomment=\"\"", "\tpath=/volume1/box", "\tguest ok=no",
                                              "\tbrowseable=no", "\tftp disable list=yes", "\tftp disable modify=no",
                                              "\tftp disable download=yes", "\tread list=nobody,alice,nobody",
                                              "\twrite list=nobody,admin,alice,nobody", "\twriteable=no"}));
}

TEST_F(Shares, ReadDumpReadIsAFixedPointThatTestparmReadsAsBefore)
{
    // testparm's view of the original file is the reference for the regenerated one.
    const auto before = testparm_view(rooted(kConf));
    ShareDb db = open_db();
    ASSERT_TRUE(db);
    const std::vector<std::string> first = shares(db.get());
    ASSERT_EQ(TAVOShareDBDump(db.get()), 0);
    const std::string text = read_file(rooted(kConf));
    // Closes the first mirror before its stored file is removed.
    db.reset();
    // A new mirror read from the regenerated file holds the same and writes the same.
    ASSERT_EQ(unlink(rooted("/tmp/.db.tavoshare.0959").c_str()), 0);
    db = open_db();
    ASSERT_TRUE(db);
    EXPECT_EQ(shares(db.get()), first);
    ASSERT_EQ(TAVOShareDBDump(db.get()), 0);
    EXPECT_EQ(read_file(rooted(kConf)), text);
    EXPECT_EQ(testparm_view(rooted(kConf)), before);
}

TEST_F(Shares, SectionsThatCannotBeMirroredKeepSmbConfAsItIs)
{
    // Each section is appended to the sample file in turn. Any one of them makes the dump return
    // -1 and makes a group rename fail as a whole.
    const std::string bad_sections[] = {
        "[print$]\n\tpath = /var/spool\n",     // not a share name
        "[scratch]\n\tcomment = Scratch\n",     // no path
        "[docs]\n\tpath = /volume1/other\n",   // a second docs
        "[GLOBAL]\n\tworkgroup = OTHER\n",      // a second global
    };
    for (const std::string &bad : bad_sections) {
        const std::string conf = std::string(kSampleSmbConf) + bad;
        // Every case starts from fresh group and smb.conf text.
        write_groups_and_shares(conf);
        ShareDb db = open_db();
        ASSERT_TRUE(db) << bad;
        EXPECT_EQ(TAVOShareDBDump(db.get()), -1) << bad;
        db.reset();
        // A group rename would rewrite smb.conf: it is refused as a whole.
        PGroupRecord g = nullptr;
        const char *members[] = {"alice", nullptr};
        // Builds group Crew with gid 65536 and the null-terminated member list.
        ASSERT_EQ(TAVOGroupAlloc2(&g, "Crew", 65536, members), 0);
        EXPECT_EQ(TAVOGroupSet("staff", g), -1) << bad;
        free(g);
        EXPECT_EQ(read_file(rooted(kConf)), conf) << bad;
        EXPECT_EQ(read_file(rooted("/etc/group")), kSampleGroup) << bad;
        // An error line containing "is not mirrored" is expected. The log is then cleared and /tmp
        // removed so the next case builds a fresh mirror.
        EXPECT_TRUE(syslog_has(LOG_ERR, "is not mirrored")) << bad;
        clear_syslog();
        remove_tree(rooted("/tmp"));
    }
}

TEST_F(Shares, CommentLinesAreSkippedWithALogLine)
{
    // A '#' line and a ';' line inside a share section are not key lines.
    write_file(rooted(kConf), std::string(kSampleSmbConf) + "[notes]\n\t# kept by hand\n\t; too\n\tpath = /volume1/notes\n");
    ShareDb db = open_db();
    ASSERT_TRUE(db);
    ASSERT_EQ(TAVOShareDBDump(db.get()), 0);
    EXPECT_NE(read_file(rooted(kConf)).find("[notes]\n\tinvalid users=nobody,nobody\n"), std::string::npos);
    // The logged numbers count lines of the whole file, so they shift if kSampleSmbConf gains or
    // loses lines.
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "smb.conf line 22 in section [notes] is not a key line: skipped"));
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "smb.conf line 23 in section [notes] is not a key line: skipped"));
}

TEST_F(Shares, EveryoneInAListGivesThePublicAccess)
{
    write_file(rooted(kConf), "[d]\npath=/d\ninvalid users=@users\nwrite list=@users\n"
                              "[w]\npath=/w\nwrite list=@USERS\nread list=@users\n"
                              "[r]\npath=/r\nread list=alice,@users\nguest ok=no\nwriteable=no\n"
                              "[n]\npath=/n\nread list=alice\n");
    ShareDb db = open_db();
    ASSERT_TRUE(db);
    std::map<std::string, int> access;
    for (const std::string &s : shares(db.get()))
        access[s.substr(0, s.find('|'))] = s[s.size() - 3] - '0';
    // Without "guest ok" nobody comes in as a guest.
    EXPECT_EQ(access, (std::map<std::string, int>{{"d", 4}, {"w", 2}, {"r", 1}, {"n", 4}}));
}

TEST(ShareGuestKeys, BothDirections)
{
    // From the conf keys, a null means the key is absent. Only guest "yes" gives 1 or 2, with
    // writeable "yes" raising 1 to 2; any other guest value, including "maybe", gives 4.
    struct Case {
        const char *guest, *writeable;
        int access;
    } from_conf[] = {
        {"yes", "yes", 2}, {"yes", "no", 1}, {"no", "no", 4}, {"no", "yes", 4},
        {nullptr, nullptr, 4}, {nullptr, "yes", 4}, {"yes", nullptr, 1}, {"maybe", "no", 4},
    };
    for (const Case &c : from_conf)
        EXPECT_EQ(share_fType_get_from_conf(c.guest, c.writeable), c.access)
            << (c.guest ? c.guest : "NULL") << "/" << (c.writeable ? c.writeable : "NULL");

    // To the conf keys, 1 maps to yes/no, 2 and 3 to yes/yes, and 4 and 7 to no/no. 8 fails with
    // ERR_BAD_SHARE_TYPE and 0 with ERR_BAD_PARAMETERS, leaving both outputs empty.
    struct Out {
        int access;
        const char *guest, *writeable;
        int err;
    } to_conf[] = {
        {1, "yes", "no", 0}, {2, "yes", "yes", 0}, {3, "yes", "yes", 0}, {4, "no", "no", 0},
        {7, "no", "no", 0},  {8, "", "", ERR_BAD_SHARE_TYPE}, {0, "", "", ERR_BAD_PARAMETERS},
    };
    for (const Out &c : to_conf) {
        // Four bytes hold "yes" and its terminator.
        char g[4] = "", w[4] = "";
        EXPECT_EQ(ShareFTypeSetToConf(c.access, g, sizeof g, w, sizeof w), c.err ? -1 : 0) << c.access;
        if (c.err) {
            EXPECT_EQ(TLIBErrGet(), c.err) << c.access;
        }
        EXPECT_STREQ(g, c.guest) << c.access;
        EXPECT_STREQ(w, c.writeable) << c.access;
    }
    // Three bytes cannot hold "yes" and its terminator, so access 1 fails.
    char small[3], w[4];
    EXPECT_EQ(ShareFTypeSetToConf(1, small, sizeof small, w, sizeof w), -1);
}

TEST(ShareRecords, MadeOnlyWithGoodNamesPathsAndSingleLineText)
{
    // A 32-character name is accepted and a 33-character one refused.
    const std::string n32(32, 's'), n33(33, 's');
    struct Case {
        const char *name, *path, *comment;
        int err;
    } cases[] = {
        {n32.c_str(), "/v", "", 0},
        {"Ünïcödé", "/v", "A comment; with = signs", 0},
        {n33.c_str(), "/v", "", ERR_BAD_SHARE_NAME},
        {"print$", "/v", "", ERR_BAD_SHARE_NAME},
        {"-x", "/v", "", ERR_BAD_SHARE_NAME},
        {"x", "v", "", ERR_BAD_PATH},
        {"x", "/v\n[global]", "", ERR_BAD_PATH},
        {"x", "/v", "one\n\tguest ok=yes", ERR_BAD_PARAMETERS},
        {"x", "/v", "tab\tinside", ERR_BAD_PARAMETERS},
        {"x", nullptr, "", ERR_BAD_PARAMETERS},
    };
    for (const Case &c : cases) {
        ShareRecord r = record(c.name, c.path, c.comment);
        // share_alloc copies the record into one malloc block; null means it was refused and
        // TLIBErrGet holds the reason.
        std::unique_ptr<ShareRecord, Free> made(share_alloc(&r));
        EXPECT_EQ(made != nullptr, c.err == 0) << c.name << " " << (c.path ? c.path : "NULL");
        if (c.err) {
            EXPECT_EQ(TLIBErrGet(), c.err) << c.name;
        } else {
            EXPECT_STREQ(made->szName, c.name);
            EXPECT_STREQ(made->szComment, c.comment);
            // The name is the last string packed: its terminator ends exactly at cbBuilt bytes
            // past the start of the block.
            EXPECT_EQ(made->szName + strlen(made->szName) + 1, reinterpret_cast<char *>(made.get()) + made->cbBuilt);
        }
    }
    write_groups_and_shares();
    ShareDb db = open_db();
    ASSERT_TRUE(db);
    // TAVOShareDBSet runs the same checks, so a comment with a newline is refused and no X share
    // is stored.
    ShareRecord bad = record("x", "/v", "line\nbreak");
    EXPECT_EQ(TAVOShareDBSet(db.get(), nullptr, &bad), -1);
    // Keys are upper-case names, and the length counts the terminator ("X" is 2).
    EXPECT_EQ(share_db_check_exists(db.get(), "X", 2), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_SHARE_NOT_FOUND);
}

TEST(ShareRecords, PackedFormIsTheSameBytesOnEveryHost)
{
    ShareRecord r = record("ab", "/p");
    r.szWriteList = const_cast<char *>("w");
    r.fType = 2;
    r.fFtp = 5;
    // The image is compared byte for byte with a fixed array, so any change to the packed layout
    // must change expected too.
    std::unique_ptr<void, Free> packed(share_db_pack(&r));
    ASSERT_TRUE(packed);
    const unsigned char expected[] = {
        0, 0, 0, 0,  0, 0, 0, 49, 0, 0, 0, 51, 0, 0, 0, 46, 0, 0, 0, 51,  // name, comment, path, invalid
        0, 0, 0, 44, 0, 0, 0, 51,                                          // write list, read list
        0, 0, 0, 2,  0, 0, 0, 1,  0, 0, 0, 5,  0, 0, 0, 56, 0, 0, 0, 52,  // access, browse, ftp, sizes
        'w', 0, '/', 'p', 0, 'a', 'b', 0,
    };
    ASSERT_EQ(memcmp(packed.get(), expected, sizeof expected), 0);

    PShareRecord out = nullptr;
    ASSERT_EQ(TAVOShareDBUnPack(packed.get(), sizeof expected, &out), 0);
    EXPECT_STREQ(out->szName, "ab");
    EXPECT_STREQ(out->szPath, "/p");
    EXPECT_STREQ(out->szWriteList, "w");
    // An empty list unpacks as "", not null.
    EXPECT_STREQ(out->szReadList, "");
    EXPECT_EQ(out->fFtp, 5);
    // A damaged image is refused, not followed.
    unsigned char bad[sizeof expected];
    memcpy(bad, expected, sizeof bad);
    bad[7] = 200;  // the name's offset points past the record
    EXPECT_EQ(TAVOShareDBUnPack(bad, sizeof bad, &out), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_FORMAT);
    // An image one byte short is refused the same way.
    EXPECT_EQ(TAVOShareDBUnPack(expected, sizeof expected - 1, &out), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_FORMAT);
    free(out);
}

TEST_F(Shares, AChangeStoresTheNewRecordBeforeTheOldOneGoes)
{
    ShareDb db = open_db();
    ASSERT_TRUE(db);
    // A relative path makes the change fail, and docs is still stored afterward.
    ShareRecord renamed = record("docs2", "relative");
    EXPECT_EQ(TAVOShareDBSet(db.get(), "docs", &renamed), -1);
    EXPECT_EQ(share_db_check_exists(db.get(), "DOCS", 5), 1);
    renamed.szPath = const_cast<char *>("/volume1/docs2");
    // Renaming onto an existing share is refused with ERR_SHARE_EXISTS.
    ShareRecord onto = record("public", "/x");
    EXPECT_EQ(TAVOShareDBSet(db.get(), "docs", &onto), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_SHARE_EXISTS);
    // The old name is matched case-insensitively; afterward only DOCS2 exists.
    ASSERT_EQ(TAVOShareDBSet(db.get(), "DOCS", &renamed), 0);
    EXPECT_EQ(share_db_check_exists(db.get(), "DOCS", 5), 0);
    EXPECT_EQ(share_db_check_exists(db.get(), "DOCS2", 6), 1);
    // Deletion also ignores case; a second delete fails with ERR_NOT_FOUND.
    EXPECT_EQ(share_db_delete(db.get(), "Docs2"), 0);
    EXPECT_EQ(share_db_delete(db.get(), "Docs2"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);
}

TEST_F(Shares, AnAccessThatCannotBeWrittenFailsTheDumpAndKeepsTheFile)
{
    ShareDb db = open_db();
    ASSERT_TRUE(db);
    ShareRecord odd = record("odd", "/odd");
    // Access 8 is stored by TAVOShareDBSet but cannot be written as conf keys, so the dump fails
    // with ERR_BAD_SHARE_TYPE.
    odd.fType = 8;
    ASSERT_EQ(TAVOShareDBSet(db.get(), nullptr, &odd), 0);
    EXPECT_EQ(TAVOShareDBDump(db.get()), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_SHARE_TYPE);
    EXPECT_EQ(read_file(rooted(kConf)), kSampleSmbConf);
    // No "smb.conf." temporary file is left beside the kept file.
    EXPECT_TRUE(files_with_prefix(rooted("/usr/tavo/etc"), "smb.conf.").empty());
}

TEST_F(Shares, EnumerationByKind)
{
    std::string conf;
    for (const char *name : {"usbshare1", "USBShare", "usbshareX", "usbbackup", "satashare", "satabackup", "docs"})
        conf += std::string("[") + name + "]\npath=/v\n";
    write_file(rooted(kConf), conf);
    struct Case {
        int mask;
        std::vector<std::string> names;
    } cases[] = {
        {1, {"docs", "usbshareX"}},
        {2, {"usbbackup", "USBShare", "usbshare1"}},
        {4, {"satabackup", "satashare"}},
        {5, {"docs", "satabackup", "satashare", "usbshareX"}},
        {0, {}},
        {8, {}},
    };
    for (const Case &c : cases) {
        std::unique_ptr<SZLIST, tavo::SzListFree> list(PslTLIBSzListAlloc(512));
        // share_enum takes a PSZLIST* and may replace the list, so ownership is released for the
        // call and taken back afterward; the unique_ptr then frees whichever list is current.
        PSZLIST l = list.release();
        const int n = share_enum(&l, c.mask);
        list.reset(l);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < list->nItem; ++i)
            got.push_back(TLIBSzListGet(list.get(), static_cast<int>(i)));
        EXPECT_EQ(got, c.names) << c.mask;
        EXPECT_EQ(n, static_cast<int>(c.names.size())) << c.mask;
        if (c.mask < 1 || c.mask > 7) {
            EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
        }
    }
}

TEST(ShareLists, RemoveSameUsersKeepsEachNameOnce)
{
    // Empty items are dropped and names compared with case, so "Bob" stays beside "bob". The
    // result is compared as a multiset because the order is not fixed.
    char list[] = "alice,bob,,alice,Bob,bob";
    EXPECT_EQ(RemoveSameUsers(list), 1);
    const auto names = split(list, ',');
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
              (std::multiset<std::string>{"alice", "bob", "Bob"}));
    char empty[] = "";
    EXPECT_EQ(RemoveSameUsers(empty), 0);
    // An empty list returns 0 and a null list -1.
    EXPECT_EQ(RemoveSameUsers(nullptr), -1);
}

}  // namespace
