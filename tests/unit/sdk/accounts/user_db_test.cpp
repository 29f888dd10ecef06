// The user mirrors as a database set: built on first use, kept while current, rebuilt
// beside the live files when a text file changed, and seen as replaced by a process
// that still holds the old files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/accounts/bdb.h"
#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/user.h"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/accounts_fixture.hpp"

using namespace tavo::test;
using tavo::user::kName;
using tavo::user::kUid;

namespace {

// Suffixes of the five mirror files; the modes checked below follow this order.
const char *const kSuffixes[] = {".name.0959", ".uid.0959", ".smb.0959", ".misc.0959", ".shadow.0959"};

std::string mirror_path(const char *suffix) { return rooted("/tmp/.db.user") + suffix; }

// Returns 0 when stat fails, so a missing file never matches a built inode.
ino_t inode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the open set holds a user of that name.
bool has_user(TAVOUSERDB *db, const char *upper)
{
    // The key length counts the terminator, as the mirrors store it.
    return TAVOUserDBCheckExists(db, upper, static_cast<int>(strlen(upper)) + 1, nullptr, 0) == 1;
}

// Opens the set, checks that it holds (or lacks) a user, closes it.
bool open_and_find(const char *upper)
{
    TAVOUSERDB *db = nullptr;
    if (TAVOUserDBOpen(&db) != 0)
        return false;
    const bool found = has_user(db, upper);
    EXPECT_EQ(TAVOUserDBClose(db), 0);
    return found;
}

void append_passwd(const std::string &line)
{
    write_file(rooted("/etc/passwd"), read_file(rooted("/etc/passwd")) + line);
}

TEST(UserDbSet, FirstOpenBuildsPrivateMirrorsBesideTheLiveNames)
{
    write_accounts();
    TAVOUSERDB *db = nullptr;
    ASSERT_EQ(TAVOUserDBOpen(&db), 0);
    EXPECT_TRUE(has_user(db, "ALICE"));
    EXPECT_TRUE(has_user(db, "ROOT"));
    EXPECT_FALSE(has_user(db, "alice"));  // keys are upper-cased names
    char name[16];
    EXPECT_EQ(TAVOUserDBCheckExists(db, "ALICE", 6, name, sizeof name), 1);
    EXPECT_STREQ(name, "alice");
    // Five bytes cannot hold "alice" and its terminator, so the call returns 0.
    EXPECT_EQ(TAVOUserDBCheckExists(db, "ALICE", 6, name, 5), 0);  // does not fit
    EXPECT_EQ(TAVOUserDBCheckExists(db, "NOBODY", 7, nullptr, 0), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_USER_NOT_FOUND);
    ASSERT_EQ(TAVOUserDBClose(db), 0);

    // The smb and shadow mirrors are 0600, the others 0644.
    const mode_t modes[] = {0644, 0644, 0600, 0644, 0600};
    for (int i = 0; i < 5; ++i) {
        struct stat st;
        ASSERT_EQ(stat(mirror_path(kSuffixes[i]).c_str(), &st), 0) << kSuffixes[i];
        EXPECT_EQ(st.st_mode & 07777, modes[i]) << kSuffixes[i];
    }
    // The build directory is gone.
    EXPECT_TRUE(files_with_prefix(rooted("/tmp"), ".db.user.tmp").empty());
}

TEST(UserDbSet, CurrentMirrorsAreKeptAndChangedTextRebuildsThem)
{
    write_accounts();
    ASSERT_TRUE(open_and_find("ALICE"));
    const ino_t built = inode(mirror_path(".name.0959"));
    ASSERT_TRUE(open_and_find("ALICE"));
    EXPECT_EQ(inode(mirror_path(".name.0959")), built);  // nothing changed: no rebuild

    // An edit in the same second as the build: only the finer time stamp tells.
    struct stat st;
    ASSERT_EQ(stat(rooted("/etc/passwd").c_str(), &st), 0);
    append_passwd("bob:x:1030:100::/var/services/homes/bob:/bin/sh\n");
    timespec same_second[2] = {st.st_atim, st.st_mtim};
    // Only the nanoseconds change, by one and wrapping at 1e9, so the seconds match the build
    // time.
    same_second[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, rooted("/etc/passwd").c_str(), same_second, 0), 0);
    EXPECT_TRUE(open_and_find("BOB"));
    // All five files are rebuilt, not only the one holding the new name.
    for (const char *s : kSuffixes)
        EXPECT_NE(inode(mirror_path(s)), built) << s;
}

TEST(UserDbSet, DamagedOrUnfinishedMirrorsAreRebuilt)
{
    write_accounts();
    ASSERT_TRUE(open_and_find("ALICE"));
    struct Case {
        const char *what;
        // Each case damages the current set. The next open must still find alice and must have
        // replaced the first file.
        void (*damage)();
    } cases[] = {
        {"cut short", [] { ASSERT_EQ(truncate(mirror_path(".misc.0959").c_str(), 4096), 0); }},
        {"first file cut short", [] { ASSERT_EQ(truncate(mirror_path(".name.0959").c_str(), 4096), 0); }},
        {"first file garbled",
         [] {
             const std::string path = mirror_path(".name.0959");
             write_file(path, std::string(16384, 'x'));
         }},
        {"missing", [] { ASSERT_EQ(unlink(mirror_path(".uid.0959").c_str()), 0); }},
        {"no sync time",
         [] {
             TAVOBDB *db = TAVOBDbOpen(mirror_path(".shadow.0959").c_str(), O_RDWR, 0);
             ASSERT_NE(db, nullptr);
             // Deletes the sync-time key from the shadow mirror; the length of 15 has no
             // terminator.
             ASSERT_EQ(TAVOBDbDelete(db, "#TAVO@SYNC@TIME", 15), 0);
             ASSERT_EQ(TAVOBDbClose(db), 0);
         }},
        {"no deprecated flag",
         [] {
             TAVOBDB *db = TAVOBDbOpen(mirror_path(".smb.0959").c_str(), O_RDWR, 0);
             ASSERT_NE(db, nullptr);
             // Deletes the deprecated key from the smb mirror, also without a terminator.
             ASSERT_EQ(TAVOBDbDelete(db, "#TAVO@DEPRECATED", 17), 0);
             ASSERT_EQ(TAVOBDbClose(db), 0);
         }},
    };
    for (const Case &c : cases) {
        const ino_t before = inode(mirror_path(".name.0959"));
        c.damage();
        EXPECT_TRUE(open_and_find("ALICE")) << c.what;
        EXPECT_NE(inode(mirror_path(".name.0959")), before) << c.what;
        EXPECT_TRUE(open_and_find("ALICE")) << c.what;  // and the rebuilt set is current
    }
}

TEST(UserDbSet, TextThatCannotBeMirroredFailsOrIsLogged)
{
    tavo::test::AccountFiles files = sample_accounts();
    // A comment line and a "+" line are dropped with notice lines but do not fail the open.
    files.passwd = "# the appliance's users\n+\n" + files.passwd;
    write_accounts(files);
    clear_syslog();
    ASSERT_TRUE(open_and_find("ALICE"));
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "/etc/passwd line 1 is not kept"));
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "/etc/passwd line 2 is not kept"));
    EXPECT_FALSE(syslog_has(LOG_NOTICE, "/etc/tavouser.conf line 1"));  // its own heading

    // A non-numeric uid fails the open with ERR_BAD_FORMAT, leaves db null and removes the build
    // directory.
    files.passwd += "eve:x:ten:100::/:/bin/sh\n";
    write_accounts(files);
    TAVOUSERDB *db = nullptr;
    EXPECT_EQ(TAVOUserDBOpen(&db), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(db, nullptr);
    EXPECT_TRUE(files_with_prefix(rooted("/tmp"), ".db.user.tmp").empty());

    write_accounts();
    // A missing /etc/shadow fails the open with ERR_NOT_PRESENT.
    ASSERT_EQ(unlink(rooted("/etc/shadow").c_str()), 0);
    EXPECT_EQ(TAVOUserDBOpen(&db), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_NOT_PRESENT);
}

TEST(UserDbSet, APlantedMirrorIsNeverRead)
{
    write_accounts();
    ASSERT_TRUE(open_and_find("ALICE"));
    const std::string shadow = mirror_path(".shadow.0959");
    ASSERT_EQ(unlink(shadow.c_str()), 0);
    // The shadow mirror is replaced by a symlink to /etc/shadow. The open refuses it with
    // ERR_ACCESS_DENIED, and /etc/shadow keeps its text.
    ASSERT_EQ(symlink(rooted("/etc/shadow").c_str(), shadow.c_str()), 0);
    TAVOUSERDB *db = nullptr;
    EXPECT_EQ(TAVOUserDBOpen(&db), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_ACCESS_DENIED);
    EXPECT_EQ(read_file(rooted("/etc/shadow")), sample_accounts().shadow);
}

// A process holding the set while another rebuilds it: the old files are marked
// deprecated and the holder's next check reopens the live ones.
TEST(UserDbSet, AHolderSeesTheRebuildOfAnotherProcess)
{
    write_accounts();
    tavo::bdb::Set held;
    // open_for_use fills the held set with open mirrors, as a long-lived process would hold them.
    ASSERT_EQ(tavo::bdb::open_for_use(tavo::user::kUserSet, held), 0);
    // A second name for the old first file, to read its flag after the rebuild.
    const std::string old_first = rooted("/tmp/old-name.db");
    // The hard link keeps the old first file reachable after the rebuild replaces its name.
    ASSERT_EQ(link(mirror_path(".name.0959").c_str(), old_first.c_str()), 0);
    EXPECT_EQ(TAVOBDbDeprecatedGet(held.at(kName)), 0);

    const pid_t child = fork();
    // The child edits passwd and moves its time a second later, which forces a rebuild. Its exit
    // status reports whether it found BOB.
    if (child == 0) {
        append_passwd("bob:x:1030:100::/var/services/homes/bob:/bin/sh\n");
        struct stat st;
        stat(rooted("/etc/passwd").c_str(), &st);
        timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, 0}};
        utimensat(AT_FDCWD, rooted("/etc/passwd").c_str(), later, 0);
        _exit(open_and_find("BOB") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    TAVOBDB *old = TAVOBDbOpen(old_first.c_str(), O_RDWR, 0);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(TAVOBDbDeprecatedGet(old), 1);
    EXPECT_EQ(TAVOBDbClose(old), 0);

    const std::string bob("BOB\0", 4);
    void *buf = nullptr;
    int size = 0;
    // The held descriptors still read the old files, which lack BOB.
    EXPECT_NE(TAVOBDbGet(held.at(kName), bob.data(), 4, &buf, &size), 0);  // still the old files
    // A second open_for_use sees the deprecated flag and reopens the live files.
    ASSERT_EQ(tavo::bdb::open_for_use(tavo::user::kUserSet, held), 0);
    EXPECT_EQ(TAVOBDbGet(held.at(kName), bob.data(), 4, &buf, &size), 0);
    free(buf);
    // The held uid descriptor now matches the live uid mirror, so the whole set was reopened, not
    // only the first file.
    EXPECT_EQ(inode(mirror_path(".uid.0959")), [&] {
        struct stat st;
        fstat(tavo::bdb::descriptor(held.at(kUid)), &st);
        return st.st_ino;
    }());
}

}  // namespace
