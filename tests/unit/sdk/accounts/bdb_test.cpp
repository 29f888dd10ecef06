/*
 * Tests the TAVOBDb C interface on database files under the test's system root: exact byte
 * records, refused arguments, reserved bookkeeping keys in a duplicate-kind file, cursor walks and
 * positioning, a host-independent byte image, domain expiry, the checks made at open, file modes
 * and a failing close. DbFile ties a handle to a scope, get and walk read records back as strings
 * and free what the library allocated, and put stores key and data each with its '\0'. A failing
 * call leaves its code for TLIBErrGet, so each check of it follows the call it judges.
 */
#include "sdk/accounts/bdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/accounts/bdb.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/sz_list.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// Opens read-write, creating the file if missing; db stays null on failure, so tests assert it
// before use, and the destructor closes only a non-null handle.
struct DbFile {
    TAVOBDB *db = nullptr;
    explicit DbFile(const std::string &path, int kind = TAVOBDB_KIND_PLAIN)
        : db(TAVOBDbOpen(path.c_str(), O_RDWR | O_CREAT, kind))
    {
    }
    ~DbFile()
    {
        if (db)
            TAVOBDbClose(db);
    }
};

// A negative key_len means the string's size without terminator; a test that passes
// std::string("001025", 7) includes the '\0' that put stored. Returns "<absent>" on any failure,
// otherwise the record's bytes.
std::string get(TAVOBDB *db, const std::string &key, int key_len = -1)
{
    // Starts null so the library allocates the record buffer; it is freed below once copied.
    void *buf = nullptr;
    int size = 0;
    if (TAVOBDbGet(db, key.data(), key_len < 0 ? static_cast<int>(key.size()) : key_len, &buf, &size) != 0)
        return "<absent>";
    std::string out(static_cast<char *>(buf), static_cast<size_t>(size));
    free(buf);
    return out;
}

// Every record in cursor order as "key=data" (keys without their terminator).
std::vector<std::string> walk(TAVOBDB *db, int skip_reserved, int type = TAVOBDB_CURSOR_FIRST,
                              int then = TAVOBDB_CURSOR_NEXT)
{
    std::vector<std::string> out;
    void *k = nullptr, *d = nullptr;
    int ks = 0, ds = 0;
    // The first step uses type, every later step uses then; the loop stops at the first failing
    // get.
    TAVOBDbCursorSetType(db, type);
    while (TAVOBDbCursorGet(db, skip_reserved, &k, &ks, &d, &ds) == 0) {
        // strnlen cuts each side at its first '\0' inside the returned size, dropping the stored
        // terminator.
        out.push_back(std::string(static_cast<char *>(k), strnlen(static_cast<char *>(k), ks)) + "=" +
                      std::string(static_cast<char *>(d), strnlen(static_cast<char *>(d), ds)));
        TAVOBDbCursorSetType(db, then);
    }
    // A walk must end because the records ran out; any other error fails the test.
    EXPECT_EQ(TLIBErrGet(), ERR_DB_END);
    // k and d are reused across steps, so the library may have grown them; they are freed once
    // here.
    free(k);
    free(d);
    return out;
}

class BDb : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(rooted("/tmp")); }
};

// Both sizes include the terminator, so reads must ask for size + 1 bytes; the ASSERT returns only
// from this helper.
void put(TAVOBDB *db, const std::string &key, const std::string &data)
{
    ASSERT_EQ(TAVOBDbSet(db, key.c_str(), static_cast<int>(key.size()) + 1, data.c_str(),
                         static_cast<int>(data.size()) + 1),
              0);
}

TEST_F(BDb, RecordsAreTheExactBytesStored)
{
    DbFile f(rooted("/tmp/t.db"));
    ASSERT_NE(f.db, nullptr);
    // Three bytes with a '\0' inside: keys and data are byte strings, not C strings.
    const char key[] = {'k', '\0', 'x'};
    const char data[] = {'\0', 'a', '\0', 'b'};
    ASSERT_EQ(TAVOBDbSet(f.db, key, 3, data, 4), 0);
    EXPECT_EQ(get(f.db, std::string(key, 3)), std::string(data, 4));
    // Length 1 asks for "k" alone, a different key from the 3-byte one.
    EXPECT_EQ(get(f.db, "k", 1), "<absent>");  // a prefix of the key is another key
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);

    // Overwritten in a file without duplicates; a second record grows the caller's buffer.
    ASSERT_EQ(TAVOBDbSet(f.db, key, 3, "longer data", 11), 0);
    // The buffer must come from malloc: with size 2, Get replaces it with one large enough for 11
    // bytes and sets size to 11.
    void *buf = malloc(2);
    int size = 2;
    ASSERT_EQ(TAVOBDbGet(f.db, key, 3, &buf, &size), 0);
    EXPECT_EQ(std::string(static_cast<char *>(buf), size), "longer data");
    free(buf);

    ASSERT_EQ(TAVOBDbDelete(f.db, key, 3), 0);
    // A key already deleted is not found, so the second delete fails.
    EXPECT_EQ(TAVOBDbDelete(f.db, key, 3), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_FOUND);
}

TEST_F(BDb, BadArgumentsAreRefused)
{
    DbFile f(rooted("/tmp/t.db"));
    void *buf = nullptr;
    int size = 0;
    struct Case {
        const char *what;
        int rc;
    } cases[] = {
        {"null path", TAVOBDbOpen(nullptr, O_RDWR, 0) ? 0 : -1},
        {"empty path", TAVOBDbOpen("", O_RDWR, 0) ? 0 : -1},
        {"close null", TAVOBDbClose(nullptr)},
        {"get zero key", TAVOBDbGet(f.db, "k", 0, &buf, &size)},
        {"get null handle", TAVOBDbGet(nullptr, "k", 1, &buf, &size)},
        {"set zero data", TAVOBDbSet(f.db, "k", 1, "d", 0)},
        {"set null data", TAVOBDbSet(f.db, "k", 1, nullptr, 1)},
        {"delete zero key", TAVOBDbDelete(f.db, "k", 0)},
        {"cursor type 0", TAVOBDbCursorSetType(f.db, 0)},
        {"cursor type 6", TAVOBDbCursorSetType(f.db, 6)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, -1) << c.what;
    }
    // Initializers run in order, so this reads the code left by the last case, cursor type 6.
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(BDb, ReservedKeysStayUniqueWhereDuplicatesAreAllowed)
{
    DbFile f(rooted("/tmp/dup.db"), TAVOBDB_KIND_DUP);
    ASSERT_NE(f.db, nullptr);
    put(f.db, "001025", "ALICE");
    put(f.db, "001025", "BOB");  // ordinary keys keep every record
    // Setting a reserved key twice leaves one record holding the later value: a check against 200
    // needs no rebuild, one against 100 does.
    ASSERT_EQ(TAVOBDbConfSyncTimeSet(f.db, 100), 0);
    ASSERT_EQ(TAVOBDbConfSyncTimeSet(f.db, 200), 0);
    ASSERT_EQ(TAVOBDbDeprecatedSet(f.db, 0), 0);
    ASSERT_EQ(TAVOBDbDeprecatedSet(f.db, 1), 0);
    const std::vector<std::string> all = walk(f.db, 0);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto &r) { return r.rfind("#TAVO@SYNC@TIME", 0) == 0; }), 1);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto &r) { return r.rfind("#TAVO@DEPRECATED", 0) == 0; }), 1);
    // The prefix has no '\0' because walk cut it off.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto &r) { return r.rfind("001025=", 0) == 0; }), 2);
    EXPECT_EQ(TAVOBDbIsNeedToRebuild(f.db, 200), 0);
    EXPECT_EQ(TAVOBDbIsNeedToRebuild(f.db, 100), 1);
    EXPECT_EQ(TAVOBDbDeprecatedGet(f.db), 1);
    // Deleting a duplicated key removes all of its records.
    ASSERT_EQ(TAVOBDbDelete(f.db, "001025", 7), 0);
    EXPECT_EQ(get(f.db, std::string("001025", 7)), "<absent>");
}

TEST_F(BDb, CursorWalksInBothDirectionsAndSkipsBookkeeping)
{
    DbFile f(rooted("/tmp/t.db"));
    for (const char *k : {"b", "d", "f"})
        put(f.db, k, std::string(k) + k);
    ASSERT_EQ(TAVOBDbDeprecatedSet(f.db, 0), 0);
    ASSERT_EQ(TAVOBDbConfSyncTimeSet(f.db, 7), 0);

    // A fresh handle starts at the first record without any setting.
    EXPECT_EQ(walk(f.db, 1, TAVOBDB_CURSOR_NEXT), (std::vector<std::string>{"b=bb", "d=dd", "f=ff"}));
    EXPECT_EQ(walk(f.db, 1, TAVOBDB_CURSOR_FIRST), (std::vector<std::string>{"b=bb", "d=dd", "f=ff"}));
    EXPECT_EQ(walk(f.db, 1, TAVOBDB_CURSOR_LAST, TAVOBDB_CURSOR_PREV),
              (std::vector<std::string>{"f=ff", "d=dd", "b=bb"}));
    // Without skipping, the bookkeeping keys ('#' sorts first) come along.
    EXPECT_EQ(walk(f.db, 0).size(), 5u);

    // Positioning: the first key not less than the one given.
    void *k = malloc(2), *d = nullptr;
    memcpy(k, "c", 2);
    int ks = 2, ds = 0;
    // SET finds the first key not less than "c\0", here "d\0".
    ASSERT_EQ(TAVOBDbCursorSetType(f.db, TAVOBDB_CURSOR_SET), 0);
    ASSERT_EQ(TAVOBDbCursorGet(f.db, 1, &k, &ks, &d, &ds), 0);
    EXPECT_STREQ(static_cast<char *>(k), "d");
    free(k);
    free(d);
}

TEST_F(BDb, SkippingFromTheFirstRecordTurnsIntoNext)
{
    DbFile f(rooted("/tmp/t.db"));
    put(f.db, "a", "1");
    ASSERT_EQ(TAVOBDbDeprecatedSet(f.db, 0), 0);  // "#..." sorts before "a"
    void *k = nullptr, *d = nullptr;
    int ks = 0, ds = 0;
    ASSERT_EQ(TAVOBDbCursorSetType(f.db, TAVOBDB_CURSOR_FIRST), 0);
    ASSERT_EQ(TAVOBDbCursorGet(f.db, 1, &k, &ks, &d, &ds), 0);
    EXPECT_STREQ(static_cast<char *>(k), "a");
    // The skip moved the cursor on as "next": the following step ends the walk.
    EXPECT_EQ(TAVOBDbCursorGet(f.db, 1, &k, &ks, &d, &ds), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_DB_END);
    free(k);
    free(d);
}

// The stored bytes of the bookkeeping records are the same on every host: big-endian,
// with the key lengths of the format.
TEST_F(BDb, BookkeepingRecordsHaveAFixedByteImage)
{
    DbFile f(rooted("/tmp/t.db"));
    // 0x01020304 is stored as the bytes 01 02 03 04 on any host.
    ASSERT_EQ(TAVOBDbConfSyncTimeSet(f.db, 0x01020304), 0);
    ASSERT_EQ(TAVOBDbDeprecatedSet(f.db, 1), 0);
    // "#TAVO@SYNC@TIME" is 15 characters, so its key has no terminator; "#TAVO@DEPRECATED" is 16,
    // and 17 includes the '\0'.
    EXPECT_EQ(get(f.db, "#TAVO@SYNC@TIME", 15), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(get(f.db, std::string("#TAVO@DEPRECATED", 17)), std::string("\0\0\0\x01", 4));
    // A tv_sec of -2 is stored as 32-bit two's complement, FF FF FF FE; the nanoseconds 0x0A0B0C
    // as 00 0A 0B 0C under their own key.
    ASSERT_EQ(tavo::bdb::stamp_set(f.db, timespec{-2, 0x0A0B0C}), 0);
    EXPECT_EQ(get(f.db, "#TAVO@SYNC@TIME", 15), std::string("\xFF\xFF\xFF\xFE", 4));
    EXPECT_EQ(get(f.db, "#TAVO@SYNC@NSEC", 15), std::string("\x00\x0A\x0B\x0C", 4));

    void *raw = nullptr;
    // The library allocates raw and returns the four stored bytes as they are.
    ASSERT_EQ(TAVOBDbConfSyncTimeGet(f.db, &raw), 0);
    EXPECT_EQ(memcmp(raw, "\xFF\xFF\xFF\xFE", 4), 0);
    free(raw);

    // A packed list under its lower-cased key, terminator included.
    PSZLIST list = PslTLIBSzListAlloc(0);
    ASSERT_EQ(TLIBSzListPush(&list, "x"), 0);
    // The list name is stored lower-cased as "#users" with its terminator, 7 bytes.
    ASSERT_EQ(TAVOListDBSet(f.db, "Users", list), 0);
    void *image = TAVOListDBPack(list, static_cast<int>(list->cbSize));
    EXPECT_EQ(get(f.db, std::string("#users", 7)), std::string(static_cast<char *>(image), list->cbSize));
    EXPECT_EQ(get(f.db, std::string("#users", 7)).substr(0, 8), std::string("\0\0\x02\0\0\0\0\x01", 8));
    free(image);
    TLIBSzListFree(list);

    // The same records, byte for byte, on the appliance's processor.
    keep_image("bdb_bookkeeping.bin", get(f.db, "#TAVO@SYNC@TIME", 15) + get(f.db, "#TAVO@SYNC@NSEC", 15) +
                                          get(f.db, std::string("#TAVO@DEPRECATED", 17)) +
                                          get(f.db, std::string("#users", 7)));
}

TEST_F(BDb, DomainDataExpireAfterThreeHundredSeconds)
{
    DbFile f(rooted("/tmp/t.db"));
    // A file without an expire record needs rebuilding, while a null handle answers 0.
    EXPECT_EQ(TAVOBDbDomainIsNeedToRebuild(f.db), 1);  // never built
    ASSERT_EQ(TAVOBDbDomainExpireTimeSet(f.db), 0);
    EXPECT_EQ(TAVOBDbDomainIsNeedToRebuild(f.db), 0);
    EXPECT_EQ(TAVOBDbDomainIsNeedToRebuild(nullptr), 0);
    for (int age : {300, 301}) {
        // The clock may tick between storing and judging: judge only a try within one second.
        for (int tries = 0; tries < 100; ++tries) {
            const time_t before = time(nullptr);
            // "#TAVO@EXPIRE@TIME" is 17 characters, stored without terminator; an age of 300 is
            // still fresh, 301 needs a rebuild.
            ASSERT_EQ(tavo::bdb::set_int(f.db, "#TAVO@EXPIRE@TIME", 17, static_cast<int32_t>(before - age)), 0);
            const int r = TAVOBDbDomainIsNeedToRebuild(f.db);
            // The second changed during the try, so the age judged may be off by one; up to 100
            // tries are made.
            if (time(nullptr) != before)
                continue;
            EXPECT_EQ(r, age > 300 ? 1 : 0) << age;
            break;
        }
    }
}

TEST_F(BDb, DuplicateKindOnAPlainFileFailsQuietly)
{
    const std::string path = rooted("/tmp/plain.db");
    { DbFile made(path); ASSERT_NE(made.db, nullptr); }
    // Standard error goes to a file for the call.
    const std::string err_path = rooted("/tmp/stderr.txt");
    // Standard error is redirected so the test can show the failing open prints nothing.
    const int saved = dup(STDERR_FILENO);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err_fd, STDERR_FILENO);
    TAVOBDB *db = TAVOBDbOpen(path.c_str(), O_RDWR, TAVOBDB_KIND_DUP);
    // The code is read right after the open, before the descriptors are restored.
    const int code = TLIBErrGet();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(err_fd);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(code, ERR_DB_INVALID);
    EXPECT_EQ(read_file(err_path), "");
    EXPECT_EQ(TAVOBDbOpen(rooted("/tmp/missing.db").c_str(), O_RDWR, 0), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_FILE_NOT_FOUND);
}

TEST_F(BDb, OnlyARegularFileOfRootOrTheCallerIsOpened)
{
    const std::string target = rooted("/etc/target");
    write_file(target, "keep");
    const std::string link = rooted("/tmp/link.db");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A symbolic link is refused even with O_CREAT, and its target keeps its content.
    EXPECT_EQ(TAVOBDbOpen(link.c_str(), O_RDWR | O_CREAT, 0), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_ACCESS_DENIED);
    EXPECT_EQ(read_file(target), "keep");

    const std::string dir = rooted("/tmp/dir.db");
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(TAVOBDbOpen(dir.c_str(), O_RDWR, 0), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_ACCESS_DENIED);

    // Only root can give a file to an owner that is neither root nor the caller.
    if (geteuid() == 0) {
        const std::string planted = rooted("/tmp/planted.db");
        { DbFile made(planted); }
        ASSERT_EQ(chown(planted.c_str(), 4321, 4321), 0);
        EXPECT_EQ(TAVOBDbOpen(planted.c_str(), O_RDWR, 0), nullptr);
        EXPECT_EQ(TLIBErrGet(), ERR_ACCESS_DENIED);
    }
}

TEST_F(BDb, ModesAreSetThroughTheDescriptor)
{
    // With no umask, the modes seen are the library's own: 0644 for a plain open, 0600 when asked.
    const mode_t old_mask = umask(0);
    const std::string plain = rooted("/tmp/plain.db"), secret = rooted("/tmp/secret.db");
    { DbFile made(plain); }
    TAVOBDB *db = tavo::bdb::open(secret.c_str(), O_RDWR | O_CREAT, 0, 0600);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(TAVOBDbClose(db), 0);
    // An existing file with a wider mode is narrowed.
    ASSERT_EQ(chmod(secret.c_str(), 0666), 0);
    db = tavo::bdb::open(secret.c_str(), O_RDWR, 0, 0600);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(TAVOBDbClose(db), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(BDb, AFailedCloseIsReported)
{
    const std::string path = rooted("/tmp/t.db");
    TAVOBDB *db = TAVOBDbOpen(path.c_str(), O_RDWR | O_CREAT, 0);
    ASSERT_NE(db, nullptr);
    put(db, "k", "v");
    // The file goes away under the handle: the records cannot be written back.
    const int fd = tavo::bdb::descriptor(db);
    const int null_fd = open("/dev/null", O_RDONLY);
    // The handle's descriptor now refers to a read-only /dev/null, so writing the records back at
    // close fails and close returns -1.
    ASSERT_GE(dup2(null_fd, fd), 0);
    close(null_fd);
    EXPECT_EQ(TAVOBDbClose(db), -1);
}

}  // namespace
