/*
 * Exercises the backup set configuration API and the rsync account helpers against files under the
 * simulated system root. Before each test the fixture empties /etc, installs the simulated service
 * programs, clears their recorded calls, sets the virtual clock to 1000 seconds and clears the
 * captured syslog, so call lists and clock readings start from a known point. Writers such as
 * TAVONetBkpConfSetOne, TAVOLocalBkpConfSetOne and TAVONetBackupSetServerPasswd are checked in two
 * ways: by reading their files back as text, and through the readers TAVOBackupConfGetAll and
 * TAVONetBackupGetServerPasswd. Sets handed back by TAVOBackupConfGetAll are released with
 * TAVOBackupConfFreeAll, given the count it returned and the same kind.
 */
#include "sdk/system/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// A file's permission bits and owner, compared as a whole so one assertion checks mode, uid and
// gid together.
struct Mode {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool operator==(const Mode &) const = default;
};

// The mode is masked to 07777, which drops the file type. The stat result is not checked, so a
// missing file yields the zeroed struct: mode 0, uid 0, gid 0.
Mode mode_of(const std::string &path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // /etc is wiped and a placeholder is written so that the directory exists but holds no
        // configuration left by an earlier test.
        remove_tree(rooted("/etc"));
        write_file(rooted("/etc/.keep"), "");
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        tavo::sim::clear_program_calls(tavo::sys_root());
        // Starting the clock at 1000 seconds lets the rsync test check that the service change
        // advanced it by exactly two.
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {1000, 0}));
        clear_syslog();
    }
    // Command lines the simulated programs recorded since the last clear, in call order.
    std::vector<std::string> calls() const { return tavo::sim::read_program_calls(tavo::sys_root()); }
    const std::string net_ = rooted("/etc/tavonetbkp.conf");
    const std::string local_ = rooted("/etc/tavolocalbkp.conf");
};

// Every numeric field is set away from its default (status -1, ssh on, incremental 10, server type
// 2) so the round trip shows each key is stored whole. The name pointer is only assigned, so the
// caller's string must outlive the struct, and const_cast is needed because the fields are plain
// char pointers.
NetBkpConf net_set(const char *name)
{
    NetBkpConf c = {};
    c.iLastStatus = -1;
    c.iSsh = 1;
    c.iIncrBkp = 10;
    c.iServerType = 2;
    c.szName = const_cast<char *>(name);
    c.szServer = const_cast<char *>("nas2");
    c.szPassword = const_cast<char *>("s3cret");
    c.szShares = const_cast<char *>("music,photo");
    return c;  // the other texts null: stored empty
}

TEST_F(BackupTest, NetworkSetRoundTripsEveryKeyWhole)
{
    NetBkpConf in = net_set("Daily");
    // A null old name asks for a new set; the error code is streamed so that a failure shows its
    // cause.
    ASSERT_EQ(TAVONetBkpConfSetOne(nullptr, &in), 0) << TLIBErrGet();
    // It holds the server password: readable by its owner only.
    EXPECT_EQ(mode_of(net_).mode, 0600u);
    void **sets = nullptr;
    // The file holds just the set written above; for the network kind each void pointer in sets
    // points at a NetBkpConf.
    ASSERT_EQ(TAVOBackupConfGetAll(&sets, BACKUP_TYPE_NETBKP), 1);
    auto *out = static_cast<NetBkpConf *>(sets[0]);
    EXPECT_STREQ(out->szName, "Daily");
    EXPECT_EQ(out->iLastStatus, -1);  // not "-", which read back as 0
    EXPECT_EQ(out->iIncrBkp, 10);     // not "1"
    EXPECT_EQ(out->iSsh, 1);
    EXPECT_EQ(out->iBlockBkp, 0);
    EXPECT_EQ(out->iServerType, 2);
    EXPECT_STREQ(out->szServer, "nas2");
    EXPECT_STREQ(out->szPassword, "s3cret");
    EXPECT_STREQ(out->szShares, "music,photo");
    // A text field left null in the input reads back as an empty string, not as null.
    EXPECT_STREQ(out->szModule, "");
    TAVOBackupConfFreeAll(sets, 1, BACKUP_TYPE_NETBKP);
}

TEST_F(BackupTest, ReStoringKeepsUnknownKeysAndThePlaceNewNamesMustBeFree)
{
    // Daily sits between two other sections and holds a key the writer has no field for; storing
    // under old name Daily must rename it in place.
    write_file(net_, "[First]\n\tbkp_server=\"a\"\n[Daily]\n\tfuture_key=\"kept\"\n\tssh=\"0\"\n[Last]\n", 0600);
    NetBkpConf in = net_set("Nightly");
    ASSERT_EQ(TAVONetBkpConfSetOne("Daily", &in), 0);
    // The rewrite keeps section order: First stays at the start, Nightly takes Daily's slot before
    // Last, the unknown key survives and ssh takes the new value 1.
    const std::string text = read_file(net_);
    EXPECT_EQ(text.find("[First]"), 0u);
    EXPECT_LT(text.find("[Nightly]"), text.find("[Last]"));
    EXPECT_EQ(text.find("[Daily]"), std::string::npos);
    EXPECT_NE(text.find("\tfuture_key=\"kept\"\n"), std::string::npos);
    EXPECT_NE(text.find("\tssh=\"1\"\n"), std::string::npos);

    // A new set under a name in use fails; an old name that is not there makes a new set.
    EXPECT_EQ(TAVONetBkpConfSetOne(nullptr, &in), -1);
    // The duplicate is refused at the section-adding step, which logs at LOG_ERR.
    EXPECT_TRUE(syslog_has(LOG_ERR, "ErrTLIBFileAddSection() failed!!"));
    NetBkpConf other = net_set("Weekly");
    // Gone is not in the file, so this call appends Weekly instead of failing.
    ASSERT_EQ(TAVONetBkpConfSetOne("Gone", &other), 0);
    void **sets = nullptr;
    ASSERT_EQ(TAVOBackupConfGetAll(&sets, BACKUP_TYPE_NETBKP), 4);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i)
        names.push_back(static_cast<NetBkpConf *>(sets[i])->szName);
    // The renamed set kept its slot and the new one went to the end.
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Nightly", "Last", "Weekly"}));
    // Defaults of missing keys.
    EXPECT_EQ(static_cast<NetBkpConf *>(sets[0])->iServerType, 1);
    EXPECT_EQ(static_cast<NetBkpConf *>(sets[0])->iLastStatus, -1);
    TAVOBackupConfFreeAll(sets, 4, BACKUP_TYPE_NETBKP);
}

// Every set the writers store, the reader gives back whole and once: a name it cannot
// take back, or one that another set has, is refused, and the file stays as it was.
TEST_F(BackupTest, SetNamesReadBackWholeAndOnce)
{
    // 194 bytes is the longest name expected to be accepted and 195 is expected to be refused, for
    // both set kinds.
    const std::string longest(194, 'n'), too_long(195, 'n');
    struct Case {
        const char *what;
        std::string old_name, name;
        bool stored;
        std::vector<std::string> names;  // read back, in file order
    };
    // An empty old_name stands for a null old name, that is, a new set; names lists the sections
    // expected afterwards whether the call succeeded or not.
    const Case cases[] = {
        {"new, longest name", "", longest, true, {"A", "B", longest}},
        {"new, one byte more", "", too_long, false, {"A", "B"}},
        {"new, empty name", "", "", false, {"A", "B"}},
        {"new, with a bracket", "", "x]y", false, {"A", "B"}},
        {"new, with a line end", "", "x\n[y", false, {"A", "B"}},
        {"new, a name in use", "", "A", false, {"A", "B"}},
        {"renamed onto another set", "B", "A", false, {"A", "B"}},
        {"renamed to a free name", "B", "C", true, {"A", "C"}},
        {"stored under its own name", "B", "B", true, {"A", "B"}},
        {"renamed, one byte too long", "B", too_long, false, {"A", "B"}},
    };
    // The same table is expected to hold for both writers, each working on its own file.
    for (const bool local : {false, true}) {
        const std::string &file = local ? local_ : net_;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(local ? "local: " : "network: ") + c.what);
            // Every case starts from the same two-section file so that a refused call can be
            // checked byte for byte against it.
            const std::string before = "[A]\n\tbkp_shares=\"a\"\n[B]\n\tbkp_shares=\"b\"\n";
            write_file(file, before, 0600);
            // The error code is cleared first so that ERR_BAD_PARAMETERS below can only come from
            // this call.
            TLIBErrSet(0);
            const char *old_name = c.old_name.empty() ? nullptr : c.old_name.c_str();
            int rc;
            if (local) {
                LocalBkpConf in = {};
                in.szName = const_cast<char *>(c.name.c_str());
                rc = TAVOLocalBkpConfSetOne(old_name, &in);
            } else {
                NetBkpConf in = net_set(c.name.c_str());
                rc = TAVONetBkpConfSetOne(old_name, &in);
            }
            EXPECT_EQ(rc, c.stored ? 0 : -1);
            if (!c.stored) {
                EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
                EXPECT_EQ(read_file(file), before);
            }
            const int kind = local ? BACKUP_TYPE_LOCALBKP : BACKUP_TYPE_NETBKP;
            // Both the raw section count and the reader's list must match the expected names, so a
            // stored name the reader splits or drops shows up as a mismatch.
            EXPECT_EQ(TAVOBackupConfSectionCount(file.c_str()), static_cast<int>(c.names.size()));
            void **sets = nullptr;
            const int count = TAVOBackupConfGetAll(&sets, kind);
            std::vector<std::string> names;
            for (int i = 0; i < count; ++i)
                names.push_back(local ? static_cast<LocalBkpConf *>(sets[i])->szName
                                      : static_cast<NetBkpConf *>(sets[i])->szName);
            EXPECT_EQ(names, c.names);
            TAVOBackupConfFreeAll(sets, count, kind);
        }
    }
}

TEST_F(BackupTest, LocalSetsAndDestinationTypes)
{
    // Indexes 0 to 4 are the destination types the writer stores by name; t runs from -1 to 7 so
    // that values on both sides of that range are tried.
    const char *types[] = {"internal", "usb", "esata", "usbbkp", "esatabkp"};
    for (int t = -1; t <= 7; ++t) {
        SCOPED_TRACE(t);
        // Each pass starts without a local file, so the reader finds exactly one set.
        remove_tree(local_);
        LocalBkpConf in = {};
        in.iDestType = t;
        in.iIncrBkp = 1;
        in.szName = const_cast<char *>("MyBackupSet");
        in.szShares = const_cast<char *>("public");
        ASSERT_EQ(TAVOLocalBkpConfSetOne(nullptr, &in), 0);
        // An index outside 0..4 is written as an empty dest_type and reads back as -1; for
        // example, t = 5 stores dest_type="" and iDestType comes back -1.
        const std::string stored = t >= 0 && t < 5 ? types[t] : "";
        EXPECT_NE(read_file(local_).find("\tdest_type=\"" + stored + "\"\n"), std::string::npos);
        void **sets = nullptr;
        // Any kind but the network one reads the local sets, and frees them alike.
        ASSERT_EQ(TAVOBackupConfGetAll(&sets, 7), 1);
        auto *out = static_cast<LocalBkpConf *>(sets[0]);
        EXPECT_EQ(out->iDestType, t >= 0 && t < 5 ? t : -1);
        EXPECT_EQ(out->iIncrBkp, 1);
        EXPECT_STREQ(out->szShares, "public");
        EXPECT_STREQ(out->szLastResult, "");
        TAVOBackupConfFreeAll(sets, 1, 7);
    }
}

TEST_F(BackupTest, SectionCountsAndUnreadableFiles)
{
    // sets starts non-null to show that a missing file resets it to nullptr along with the count
    // 0.
    void **sets = reinterpret_cast<void **>(1);
    EXPECT_EQ(TAVOBackupConfGetAll(&sets, BACKUP_TYPE_NETBKP), 0);
    EXPECT_EQ(sets, nullptr);
    // Four bracketed lines: one indented, one with a trailing space, and an empty "[]". The count
    // expected is 3, and the reader returns 2.
    write_file(net_, "# sets\n[a]\nx=1\n [b]\n[c] \n[]\n");
    EXPECT_EQ(TAVOBackupConfSectionCount(net_.c_str()), 3);
    // "[]" names no set: its lines are skipped.
    ASSERT_EQ(TAVOBackupConfGetAll(&sets, BACKUP_TYPE_NETBKP), 2);
    TAVOBackupConfFreeAll(sets, 2, BACKUP_TYPE_NETBKP);
    remove_tree(net_);
    // A directory in the file's place cannot be read, so the reader reports -1 rather than the 0
    // it gives for a missing file.
    ASSERT_EQ(mkdir(net_.c_str(), 0755), 0);
    EXPECT_EQ(TAVOBackupConfGetAll(&sets, BACKUP_TYPE_NETBKP), -1);
    EXPECT_EQ(TAVOBackupConfSectionCount(nullptr), -1);
}

TEST_F(BackupTest, RsyncAccountAddRenameDelete)
{
    // rsyncd.conf starts with neither an auth users line nor a secrets file line; the first
    // account adds both.
    write_file(rooted("/etc/rsyncd.conf"), "uid = root\n");
    // The last argument picks the operation: 1 adds, 2 renames from the first name and 3 deletes.
    // The next test shows 4 is refused.
    ASSERT_EQ(TAVONetBackupSetServerPasswd(nullptr, "admin", "h1|b1", 1), 0);
    // Adding admin records the account as root in both files.
    EXPECT_EQ(read_file(rooted("/etc/rsyncd.conf")),
              "uid = root\nauth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    const std::string secrets = rooted("/etc/rsyncd.secrets");
    EXPECT_EQ(read_file(secrets), "root:h1|b1\n");
    // After each write the secrets file is mode 0640, owned by uid 0 and gid 25.
    EXPECT_EQ(mode_of(secrets), (Mode{0640, 0, 25}));
    // The service is stopped for the change and started two seconds after it.
    EXPECT_EQ(calls(), (std::vector<std::string>{"/usr/tavo/etc/rc.d/S84rsyncd.sh stop",
                                                 "/usr/tavo/etc/rc.d/S84rsyncd.sh start"}));
    // The clock moved from 1000 to 1002, the two seconds between stop and start.
    EXPECT_EQ(tavo::sim::virtual_clock(tavo::sys_root()), (tavo::sim::ClockTime{1002, 0}));

    ASSERT_EQ(TAVONetBackupSetServerPasswd(nullptr, "rsync", "h2|b2", 1), 0);
    ASSERT_EQ(TAVONetBackupSetServerPasswd("guest", "bob", "h3|b3", 2), 0);  // old not listed: added
    EXPECT_EQ(read_file(rooted("/etc/rsyncd.conf")),
              "uid = root\nauth users = root,rsync,bob\nsecrets file = /etc/rsyncd.secrets\n");
    // Renaming rsync to ops keeps its place in the list, and deleting admin removes root, the name
    // admin was stored as.
    ASSERT_EQ(TAVONetBackupSetServerPasswd("rsync", "ops", "h4|b4", 2), 0);
    ASSERT_EQ(TAVONetBackupSetServerPasswd("admin", nullptr, nullptr, 3), 0);
    EXPECT_EQ(read_file(rooted("/etc/rsyncd.conf")),
              "uid = root\nauth users = ops,bob\nsecrets file = /etc/rsyncd.secrets\n");
    // The secrets lines follow the same order, with ops on the line rsync had.
    EXPECT_EQ(read_file(secrets), "ops:h4|b4\nbob:h3|b3\n");
    EXPECT_EQ(mode_of(secrets), (Mode{0640, 0, 25}));

    char out[64];
    // The reader returns the text after the account's name and colon, here h4|b4.
    ASSERT_EQ(TAVONetBackupGetServerPasswd("ops", out, sizeof out), 0);
    EXPECT_STREQ(out, "h4|b4");
    // Only a line that starts with the name is the account's.
    write_file(secrets, "xops:wrong\nops:right\n", 0640);
    ASSERT_EQ(TAVONetBackupGetServerPasswd("ops", out, sizeof out), 0);
    EXPECT_STREQ(out, "right");
    EXPECT_EQ(TAVONetBackupGetServerPasswd("ops", out, 5), -1);  // never a cut secret
    // An account with no line is a failure.
    EXPECT_EQ(TAVONetBackupGetServerPasswd("nobody", out, sizeof out), -1);
}

TEST_F(BackupTest, RsyncFailuresKeepTheOtherNamesAndRestartTheService)
{
    // An "auth users" line longer than the old 128-byte buffer keeps every name.
    std::string names = "root";
    // root plus ",user0" to ",user29" makes a value of 4 + 60 + 140 = 204 characters, and
    // appending rsync must keep all of them.
    for (int i = 0; i < 30; ++i)
        names += ",user" + std::to_string(i);
    write_file(rooted("/etc/rsyncd.conf"), "auth users = " + names + "\nsecrets file = /etc/rsyncd.secrets\n");
    ASSERT_EQ(TAVONetBackupSetServerPasswd(nullptr, "rsync", "h|b", 1), 0);
    EXPECT_EQ(read_file(rooted("/etc/rsyncd.conf")),
              "auth users = " + names + ",rsync\nsecrets file = /etc/rsyncd.secrets\n");

    // rsyncd.conf missing: the change fails, and the service runs again all the same.
    remove_tree(rooted("/etc/rsyncd.conf"));
    // Calls are cleared so the list below holds only this call's stop and start.
    tavo::sim::clear_program_calls(tavo::sys_root());
    EXPECT_EQ(TAVONetBackupSetServerPasswd(nullptr, "rsync", "h|b", 1), -1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"/usr/tavo/etc/rc.d/S84rsyncd.sh stop",
                                                 "/usr/tavo/etc/rc.d/S84rsyncd.sh start"}));

    // Bad arguments, and a line end that would add an account.
    tavo::sim::clear_program_calls(tavo::sys_root());
    // Add without a secret, rename without a new name, delete without an old name, a secret
    // holding a line end, and the unknown operation 4.
    EXPECT_EQ(TAVONetBackupSetServerPasswd(nullptr, "rsync", nullptr, 1), -1);
    EXPECT_EQ(TAVONetBackupSetServerPasswd("a", nullptr, "s", 2), -1);
    EXPECT_EQ(TAVONetBackupSetServerPasswd(nullptr, nullptr, nullptr, 3), -1);
    EXPECT_EQ(TAVONetBackupSetServerPasswd(nullptr, "rsync", "x\nroot:mine", 1), -1);
    EXPECT_EQ(TAVONetBackupSetServerPasswd(nullptr, "rsync", "x", 4), -1);
    // None of the refused calls stopped or started the service.
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST(RsyncUsers, OnlyTheServiceNames)
{
    // The check ignores case, so RSYNC and Admin count, while the empty name and a longer name
    // such as rsync2 do not.
    for (const char *name : {"root", "admin", "rsync", "RSYNC", "Admin"})
        EXPECT_EQ(NetBackupIsRsyncUser(name), 1) << name;
    for (const char *name : {"guest", "", "rsync2"})
        EXPECT_EQ(NetBackupIsRsyncUser(name), 0) << name;
}

}  // namespace
