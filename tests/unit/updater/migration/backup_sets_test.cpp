// The old USB backup turned into a local backup set, the network sets stored again in
// the current form, and their configuration backups moved into "@app".
#include "updater/migration/backup_sets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/common/appliance_programs.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// kInfo holds the flat key="value" settings that the USB backup keys are read from and removed
// from, kLocal receives the converted set as a section, and kCrontab is where the old job line is
// swapped for the set's job.
const char kInfo[] = "/etc/tavoinfo.conf";
const char kLocal[] = "/etc/tavolocalbkp.conf";
const char kCrontab[] = "/etc/crontab";

// The USB job and the set's job share one schedule: minute 30, hour 2, weekdays 1,3,5. That lets
// the cases check that only the command changes. kOtherJob is an unrelated line that must survive
// every conversion unchanged.
const char kUsbJob[] = "30\t2\t*\t*\t1,3,5\troot\t/usr/tavo/bin/tavousbbkp\n";
const char kSetJob[] = "30\t2\t*\t*\t1,3,5\troot\t/usr/tavo/bin/tavolocalbkp -a \"MyBackupSet\"\n";
const char kOtherJob[] = "0\t0\t*\t*\t*\troot\t/usr/tavo/bin/tavologset1\n";

// The set as the backup-set module writes a new section.
std::string local_set(const std::string &id, const std::string &shares, const std::string &time,
                      const std::string &result)
{
    // The expected section text is built in the exact key order the module writes, because the
    // tests compare whole files. Only the id, share list, last time and result vary, while
    // dest_share, dest_type, bkp_apps and incrbkp are fixed. For example, local_set("", "a", "",
    // "") yields last_bkp_time="" and dest_id="".
    return "[MyBackupSet]\n\tlast_bkp_time=\"" + time + "\"\n\tdest_id=\"" + id +
           "\"\n\tdest_share=\"usbbackup\"\n\tlast_bkp_result=\"" + result + "\"\n\tbkp_apps=\"\"\n\tbkp_shares=\"" +
           shares + "\"\n\tdest_type=\"usbbkp\"\n\tincrbkp=\"0\"\n";
}

// Every test starts from a freshly emptied simulated root, so files written by an earlier test or
// case cannot leak into the next one.
class BackupSetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The listed directories are removed whole, then /tmp is recreated with a placeholder file
        // so that it exists as a directory again.
        for (const char *dir : {"/etc", "/etc.defaults", "/var", "/tmp"})
            remove_tree(rooted(dir));
        write_file(rooted("/tmp/.keep"), "");
        // The conversion reads maxshares from the defaults file. The unconvertible cases show that
        // when this value is missing or zero, nothing changes.
        write_file(rooted("/etc.defaults/tavoinfo.conf"), "maxshares=\"256\"\n");
        // ASSERT_TRUE in SetUp ends the test before its body runs if the helper programs cannot be
        // installed under the simulated root.
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        clear_syslog();
    }
    static std::string info() { return read_file(rooted(kInfo)); }
};

// The old keys make the set; only then do exactly those keys go, and the old job's
// schedule passes to the set's job.
TEST_F(BackupSetsTest, UsbBackupBecomesALocalSet)
{
    // logged holds the exact lines the conversion must leave in the syslog capture, after their
    // source line numbers have been normalised.
    struct Case {
        const char *what;
        std::string id, result;
        std::string crontab_before, crontab_after;
        std::string last_time;
        std::vector<LogLine> logged;
    };
    // An id whose time stamp cannot be read still converts, without a last backup time.
    const auto malformed = [](const char *id) {
        return std::vector<LogLine>{
            {LOG_ERR, std::string("backup_sets.cpp:") + "LINE Malformed usbbkpid [" + id +
                          "]: the backup set gets no last backup time"}};
    };
    // The time comes from the 14 digits before the dash, read as YYYYMMDDhhmmss, with the seconds
    // dropped. So 20080315142501 gives "2008/03/15 14:25", and 20100101000059 gives "2010/01/01
    // 00:00", not rounded up. An empty id gives no time and no log line. "never run" shows that
    // the set's job is appended after the remaining lines rather than put in the old job's place.
    const Case cases[] = {
        {"with its job", "20080315142501-0011322A", "Backup succeeded", std::string(kOtherJob) + kUsbJob,
         std::string(kOtherJob) + kSetJob, "2008/03/15 14:25", {}},
        {"without a job", "20080315142501-0011322A", "Backup succeeded", kOtherJob, kOtherJob, "2008/03/15 14:25", {}},
        {"never run", "", "", std::string(kUsbJob) + kOtherJob, std::string(kOtherJob) + kSetJob, "", {}},
        {"midnight on new year", "20100101000059-X", "Failed", kOtherJob, kOtherJob, "2010/01/01 00:00", {}},
        {"id without its time stamp", "2008031514-X", "ok", kUsbJob, kSetJob, "", malformed("2008031514-X")},
        {"id with a month 13", "20081315142501-X", "ok", kUsbJob, kSetJob, "", malformed("20081315142501-X")},
        {"id without the dash", "20080315142501", "ok", kUsbJob, kSetJob, "", malformed("20080315142501")},
    };
    for (const Case &c : cases) {
        remove_tree(rooted(kLocal));
        // myusbbkpid and usbbkpid_note share text with real key names, and both must survive. This
        // proves that only exact key names are removed.
        write_file(rooted(kInfo), "hostname=\"nas\"\nusbbkpshares=\"public,photo\"\nusbbkpid=\"" + c.id +
                                      "\"\nmyusbbkpid=\"keep\"\nusbbkpresult=\"" + c.result +
                                      "\"\nusbbkpid_note=\"keep\"\n");
        write_file(rooted(kCrontab), c.crontab_before);
        ConvertUSBBackup();
        EXPECT_EQ(read_file(rooted(kLocal)), local_set(c.id, "public,photo", c.last_time, c.result)) << c.what;
        EXPECT_EQ(info(), "hostname=\"nas\"\nmyusbbkpid=\"keep\"\nusbbkpid_note=\"keep\"\n") << c.what;
        EXPECT_EQ(read_file(rooted(kCrontab)), c.crontab_after) << c.what;
        std::vector<LogLine> lines = captured_syslog();
        // Captured lines carry the real source line after "backup_sets.cpp:". The regex replaces
        // it with "LINE", so the expectations do not break when that file is edited.
        for (LogLine &l : lines)
            l.text = std::regex_replace(l.text, std::regex(R"(^backup_sets\.cpp:\d+ )"), "backup_sets.cpp:LINE ");
        EXPECT_EQ(lines, c.logged) << c.what;
        // After a complete conversion the check reports 0. The interrupted-conversion test shows
        // it reports 1 while any part remains.
        EXPECT_EQ(UsbBackupUnconverted(), 0) << c.what;
        clear_syslog();
    }
}

// What cannot be converted faithfully is left as it was, with a line saying why.
TEST_F(BackupSetsTest, UnconvertibleUsbBackupChangesNothing)
{
    struct Case {
        const char *what;
        std::string info, defaults;
        const char *logged;
    };
    const std::string keys = "usbbkpshares=\"public\"\nusbbkpresult=\"ok\"\n";
    // The overlong id has 31 characters. Both "zero shares" and "no maxshares" log an allocation
    // of size 0, so a missing maxshares ends up treated like a zero one.
    const Case cases[] = {
        {"no default settings", keys, "", "TLIBFileGetKeyValue() failed!! szFile=[/etc.defaults/tavoinfo.conf], "
                                   "szKey=[maxshares]"},
        {"id too long for its buffer", keys + "usbbkpid=\"20080315142501-0123456789012345\"\n", "maxshares=\"256\"\n",
         "szKey=[usbbkpid]"},
        {"zero shares", keys, "maxshares=\"0\"\n", "out of memory!! size=[0]"},
        {"no maxshares", keys, "other=\"1\"\n", "out of memory!! size=[0]"},
    };
    for (const Case &c : cases) {
        write_file(rooted(kInfo), c.info);
        // An empty defaults string stands for no defaults file at all, so the file is deleted
        // rather than written empty.
        if (c.defaults.empty())
            remove_tree(rooted("/etc.defaults/tavoinfo.conf"));
        else
            write_file(rooted("/etc.defaults/tavoinfo.conf"), c.defaults);
        write_file(rooted(kCrontab), kUsbJob);
        // The log is cleared after the files are prepared, so only lines from this conversion are
        // looked for.
        clear_syslog();
        ConvertUSBBackup();
        // Refusing to convert must leave all three files as they were: the old keys, no set file,
        // and the old job line.
        EXPECT_EQ(info(), c.info) << c.what;
        EXPECT_FALSE(file_exists(rooted(kLocal))) << c.what;
        EXPECT_EQ(read_file(rooted(kCrontab)), kUsbJob) << c.what;
        EXPECT_TRUE(syslog_has(LOG_ERR, c.logged)) << c.what;
    }
}

// A conversion that stopped after the set was stored is finished by the next run: the
// set stays as stored (the keys it was made of may be gone), the rest is completed.
TEST_F(BackupSetsTest, InterruptedUsbBackupConversionIsFinished)
{
    const std::string head = "hostname=\"nas\"\n", shares = "usbbkpshares=\"public,photo\"\n",
                      id = "usbbkpid=\"20080315142501-X\"\n", result = "usbbkpresult=\"ok\"\n";
    // This is exactly what a complete earlier run would have stored. It is written with mode 0600
    // before each case.
    const std::string stored = local_set("20080315142501-X", "public,photo", "2008/03/15 14:25", "ok");
    const std::string done = std::string(kOtherJob) + kSetJob;
    struct Case {
        const char *what;
        std::string info, crontab;
        bool unconverted;
    };
    // In "keys removed, both jobs" the crontab already holds the set's job, and the expected
    // result still has it only once. In "finished" nothing remains, so the check reports 0 before
    // the conversion runs.
    const Case cases[] = {
        {"set stored, nothing else", head + shares + id + result, std::string(kOtherJob) + kUsbJob, true},
        {"share list removed", head + id + result, std::string(kOtherJob) + kUsbJob, true},
        {"keys removed, both jobs", head, std::string(kOtherJob) + kUsbJob + kSetJob, true},
        {"finished", head, done, false},
    };
    for (const Case &c : cases) {
        write_file(rooted(kLocal), stored, 0600);
        write_file(rooted(kInfo), c.info);
        write_file(rooted(kCrontab), c.crontab);
        // The set file exists in every case, so a result of 1 here can only come from remaining
        // keys or the old job line.
        EXPECT_EQ(UsbBackupUnconverted(), c.unconverted ? 1 : 0) << c.what;
        ConvertUSBBackup();
        // The stored set is never rebuilt from whatever keys remain. In "share list removed",
        // rebuilding would lose "public,photo", yet the file must stay byte for byte as stored.
        EXPECT_EQ(read_file(rooted(kLocal)), stored) << c.what;
        EXPECT_EQ(info(), head) << c.what;
        // Every case must end with the unrelated job followed by exactly one set job, whatever mix
        // of jobs it started with.
        EXPECT_EQ(read_file(rooted(kCrontab)), done) << c.what;
        EXPECT_EQ(UsbBackupUnconverted(), 0) << c.what;
    }
    // Nothing stored yet: the conversion makes the set even without old keys.
    remove_tree(rooted(kLocal));
    // The info file and crontab are left as the "finished" case made them, with no old keys and
    // only the set's job. So this 1 comes from the missing set file alone.
    EXPECT_EQ(UsbBackupUnconverted(), 1);
}

const char kNet[] = "/etc/tavonetbkp.conf";
const char kNetDir[] = "/var/services/NetBackup";

// Every set is stored in the current form; an empty share list gets the set's name, a
// list the user chose stays.
TEST_F(BackupSetsTest, NetworkSetsAreStoredInTheCurrentForm)
{
    write_file(rooted(kNet), "[Daily]\n\tbkp_server=\"nas2\"\n\tbkp_ip=\"192.168.1.20\"\n\tbkp_auth_user=\"root\"\n"
                             "\tserver_pass=\"dailypass\"\n\tbkp_module=\"NetBackup\"\n"
                             "\tlast_bkp_time=\"2008/03/15 14:25\"\n\tlast_bkp_status=\"1\"\n"
                             "[Photos]\n\tbkp_server=\"nas3\"\n\tbkp_shares=\"photo,video\"\n\tcustom=\"x\"\n",
               0600);
    ResaveNetBackupSets();
    const std::string once = read_file(rooted(kNet));
    // Sections rewritten whole in the module's key order.
    EXPECT_EQ(once, "[Daily]\n\tlast_bkp_time=\"2008/03/15 14:25\"\n\tblockbkp=\"0\"\n\tserver_pass2=\"\"\n"
                    "\tbkp_apps=\"\"\n\tserver_type=\"1\"\n\tlast_bkp_status=\"1\"\n\tbkp_auth_user=\"root\"\n"
                    "\tbkp_module=\"NetBackup\"\n\tssh=\"0\"\n\tbkp_shares=\"Daily\"\n\tserver_pass=\"dailypass\"\n"
                    "\tbkp_ip=\"192.168.1.20\"\n\tbkp_server=\"nas2\"\n\tincrbkp=\"0\"\n"
                    "[Photos]\n\tlast_bkp_time=\"\"\n\tblockbkp=\"0\"\n\tserver_pass2=\"\"\n\tcustom=\"x\"\n"
                    "\tbkp_apps=\"\"\n\tserver_type=\"1\"\n\tlast_bkp_status=\"-1\"\n\tbkp_auth_user=\"\"\n\tssh=\"0\"\n"
                    "\tbkp_shares=\"photo,video\"\n\tbkp_module=\"\"\n\tserver_pass=\"\"\n\tbkp_ip=\"\"\n"
                    "\tbkp_server=\"nas3\"\n\tincrbkp=\"0\"\n");
    // Running the resave on its own output must give the same bytes back, and neither pass may log
    // anything.
    ResaveNetBackupSets();
    EXPECT_EQ(read_file(rooted(kNet)), once);
    EXPECT_EQ(captured_syslog(), std::vector<LogLine>{});
}

// mode keeps the permission bits including setuid, setgid and sticky (mask 07777), and is_dir
// tells a directory apart from a file of the same name.
struct Owner {
    mode_t mode;
    bool is_dir;
};
// lstat reports a symbolic link as itself, not as its target. If lstat fails, a test failure is
// recorded but zeroed fields are still returned.
Owner kind_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777, S_ISDIR(st.st_mode)};
}

// Each set directory's configuration backup moves into its "@app" directory, whatever
// the directory is called: the name is data, never part of a command.
TEST_F(BackupSetsTest, ConfigBackupsMoveIntoAppWhateverTheSetIsCalled)
{
    const std::string base = rooted(kNetDir);
    // These names contain quotes, a semicolon, both kinds of command substitution, a space and a
    // leading dash. If a name ever reached a shell, "touch HACKED" would leave a file, which the
    // checks below look for.
    const std::vector<std::string> names = {"Daily", "it's", "a;touch HACKED", "two words", "$(touch HACKED)",
                                            "`touch HACKED`", "-rf", "with\"quote"};
    for (const std::string &name : names)
        write_file(base + "/" + name + "/configbackup.dss", "config of " + name + "\n");
    write_file(base + "/HasApp/configbackup.dss", "config of HasApp\n");
    // chmod follows mkdir because mkdir's mode is reduced by the process umask, and this directory
    // must be exactly 0750.
    ASSERT_EQ(mkdir((base + "/HasApp/@app").c_str(), 0750), 0);
    ASSERT_EQ(chmod((base + "/HasApp/@app").c_str(), 0750), 0);
    // The remaining set-up covers edge cases. Empty has no configuration backup, so no @app may
    // appear. AppIsAFile already has a plain file named @app, so its backup must stay put. Linked
    // is a symbolic link to a directory outside the sets, and its backup must not move.
    write_file(base + "/Empty/data", "x");
    write_file(base + "/AppIsAFile/configbackup.dss", "stays\n");
    write_file(base + "/AppIsAFile/@app", "a file\n");
    write_file(rooted("/elsewhere/configbackup.dss"), "not a set\n");
    ASSERT_EQ(symlink(rooted("/elsewhere").c_str(), (base + "/Linked").c_str()), 0);

    MoveNetBackupConfig();

    for (const std::string &name : names) {
        EXPECT_FALSE(file_exists(base + "/" + name + "/configbackup.dss")) << name;
        EXPECT_EQ(read_file(base + "/" + name + "/@app/configbackup.dss"), "config of " + name + "\n") << name;
        const Owner app = kind_of(base + "/" + name + "/@app");
        EXPECT_TRUE(app.is_dir) << name;
        // A newly made @app must be open to all, while an existing one keeps its own mode, as
        // HasApp's 0750 shows below.
        EXPECT_EQ(app.mode, 0777u) << name;
    }
    EXPECT_EQ(read_file(base + "/HasApp/@app/configbackup.dss"), "config of HasApp\n");
    EXPECT_EQ(kind_of(base + "/HasApp/@app").mode, 0750u);
    EXPECT_FALSE(file_exists(base + "/Empty/@app"));
    EXPECT_EQ(read_file(base + "/AppIsAFile/configbackup.dss"), "stays\n");
    EXPECT_EQ(read_file(base + "/AppIsAFile/@app"), "a file\n");
    EXPECT_EQ(read_file(rooted("/elsewhere/configbackup.dss")), "not a set\n");
    EXPECT_FALSE(file_exists(rooted("/elsewhere/@app")));
    // Nothing ran: no file appeared outside the sets.
    EXPECT_EQ(files_with_prefix(base, "HACKED"), std::vector<std::string>{});
    // The working directory is searched too, because a command run with a relative "touch" would
    // create its file there.
    EXPECT_EQ(files_with_prefix(".", "HACKED"), std::vector<std::string>{});
    EXPECT_EQ(files_with_prefix(tavo::sys_root(), "HACKED"), std::vector<std::string>{});

    // Nothing left to move: a second run changes nothing.
    MoveNetBackupConfig();
    // The second run finds no configuration backup left in place and must not remove or overwrite
    // the one already moved.
    EXPECT_EQ(read_file(base + "/Daily/@app/configbackup.dss"), "config of Daily\n");
}

// With an empty sets file and no NetBackup folder, the resave succeeds silently and does not
// create the folder.
TEST_F(BackupSetsTest, MissingNetworkBackupFolderIsNoFailure)
{
    write_file(rooted(kNet), "");
    ResaveNetBackupSets();
    EXPECT_EQ(captured_syslog(), std::vector<LogLine>{});
    EXPECT_FALSE(file_exists(rooted(kNetDir)));
}

}  // namespace
