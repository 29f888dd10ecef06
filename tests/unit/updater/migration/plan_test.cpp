#include "updater/migration/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/net_state.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/updater/flash/flash_fixture.hpp"
#include "updater/analysis.h"
#include "updater/updater.h"

using namespace tavo::test;

namespace {

using Call = std::vector<std::string>;

// Every global gate the migration reads, held as pointers so one loop can clear them all; a flag
// left set by one case or test would otherwise switch a step on in the next.
int *const kGateFlags[] = {
    &gblMigrateAtalkRc,      &gblMigratePapdConf,       &gblMigrateFtpUsers,
    &gblRemoveProfile,       &gblRemoveJumboFrameScript, &gblWriteableVolume,
    &gblMigrateMtuValue,     &gblRecoverFisDirTable,    &gblUpdateFtpPassivePortRange,
    &gPgsqlMigrateMask,      &gblMigratePgsqlData,      &gblMigratePgsqlIndex,
    &gblUpdateRsyncdConf,    &gblMigrateEth0Mtu,        &gblUpdateRsyncdSecrets,
    &gblUpdateSmmspGroup,    &gblConvertUsbBackup,      &gblFixPhotoEaDirMode,
    &gblMigratePasswd,       &gblMigrateDownloadUsers,  &gblConvertNetBackup,
    &gblAddMailGroups,       &gblResetCodepage,         &gblMigrateBond0Mtu,
    &gblConvertFtpWriteOnly, &gblRemoveAlb,             &gblConvertFtpBlockIp,
    &gblFixMysqlErrmsgLink,  &gblRemoveEventtestKey,
};

// Puts every gate at 0, the state in which only ungated steps run; UPDTSetBuildFlags, used by some
// tests, sets them from a build number instead.
void reset_gate_flags()
{
    for (int *f : kGateFlags)
        *f = 0;
}

const std::string &root() { return tavo::sys_root(); }
std::string standin_dir() { return root() + "/.standins"; }
std::string calls_log() { return root() + "/.standins.log"; }

// Stand-ins record their arguments, separated by \x1f, one call a line; some then pass
// the call on to the machine's own tool, which is harmless on files under the root.
enum class Then { Stop, PassOn, PrintDump };
void install_standin(const std::string &path, const std::string &label, Then then)
{
    std::string script = "#!/bin/sh\n{ printf '%s' '" + label +
                         "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } >> '" +
                         calls_log() + "'\n";
    if (then == Then::PassOn)
        script += "PATH=${PATH#'" + standin_dir() + ":'}\nexec " + label + " \"$@\"\n";
    else if (then == Then::PrintDump)
        script += "printf -- '-- dump of %s\\n' \"$5\"\n";
    // Mode 0755 so the shell and exec can run the script.
    write_file(path, script, 0755);
}

std::vector<Call> calls()
{
    std::vector<Call> out;
    const std::string text = file_exists(calls_log()) ? read_file(calls_log()) : "";
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        Call call;
        size_t from = 0;
        // Each separator closes one field; the text after the last one is pushed below, so a call
        // without arguments is just its label.
        for (size_t sep; (sep = line.find('\x1f', from)) != std::string::npos; from = sep + 1)
            call.push_back(line.substr(from, sep - from));
        call.push_back(line.substr(from));
        out.push_back(call);
    }
    return out;
}
// Removing the log resets the record; when the log is absent the failed unlink is ignored.
void clear_calls() { unlink(calls_log().c_str()); }

// The calls the stand-ins see when the shell runs these command lines.
std::vector<Call> shell_calls(const std::vector<std::string> &cmds)
{
    // Cleared before, so only these commands' records are returned, and after, so the test's own
    // later calls() starts empty again.
    clear_calls();
    // Runs each line through /bin/sh, so the result shows the arguments after the shell's quoting,
    // globbing and redirection rather than the raw strings; system returns -1 only if no shell
    // could be started.
    for (const std::string &cmd : cmds)
        EXPECT_NE(system(cmd.c_str()), -1) << cmd;
    std::vector<Call> out = calls();
    clear_calls();
    return out;
}

// Escapes every regex metacharacter so the text matches itself: "[/etc/rc]" becomes "\[/etc/rc\]".
// In the replacement, $& is the matched character, preceded by a backslash.
std::string lit(std::string_view text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(text), special, R"(\$&)");
}
// Message heads: "%s:%d(%s) ", "%s(%d) ", "%s (%d) " and "%s:%d " of the migration.
const std::string kAt = R"(plan\.cpp:\d+\(UPDTUpdateConfig\) )";
const std::string kOp = R"(UPDTUpdateConfig\(\d+\) )";
const std::string kOpSp = R"(UPDTUpdateConfig \(\d+\) )";
const std::string kFile = R"(plan\.cpp:\d+ )";

// Only LOG_ERR lines, in the order they were captured; tests compare the result with an empty
// vector to show that nothing was reported.
std::vector<std::string> err_lines()
{
    std::vector<std::string> out;
    for (const LogLine &l : captured_syslog())
        if (l.priority == LOG_ERR)
            out.push_back(l.text);
    return out;
}
// True when one error line matches the whole pattern.
bool logged(const std::string &pattern)
{
    // regex_match requires the whole line to match, so a pattern built from a head and a literal
    // message fails on any extra or missing text.
    const std::regex re(pattern);
    for (const std::string &line : err_lines())
        if (std::regex_match(line, re))
            return true;
    return false;
}
// Three lines: the first two carry the two patterns the clean-up removes, and only the third
// survives, giving kCrontabAfter. fresh() writes this so every run of UPDTUpdateConfig has a
// crontab to clean.
const char kCrontab[] = "0 3 * * * /usr/tavo/pgsql/bin/vacuumdb -a -z\n"
                        "*/10 * * * * /bin/rm -f /var/log/*.html\n"
                        "0 0 * * * /usr/tavo/bin/tavologset1\n";
const char kCrontabAfter[] = "0 0 * * * /usr/tavo/bin/tavologset1\n";
// The package's MySQL message files, which U20 replaces with links to the system's copies below.
const char kErrmsgSys[] = "/var/packages/SqueezeCenter/target/MySQL/errmsg.sys";
const char kErrmsgTxt[] = "/var/packages/SqueezeCenter/target/MySQL/errmsg.txt";
const char kSysErrmsgSys[] = "/usr/tavo/mysql/share/mysql/english/errmsg.sys";
const char kSysErrmsgTxt[] = "/usr/tavo/mysql/share/mysql/errmsg.txt";

// lstat examines the link itself, so a dangling link still counts as a link.
bool is_symlink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// Returns "" on any failure, including a path that is not a link; readlink does not add a
// terminating NUL, so the returned length bounds the string.
std::string link_target(const std::string &path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}
// An entry that unlink refuses for a reason other than its absence (EISDIR).
void make_unremovable(const std::string &path) { write_file(path + "/keep", ""); }

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *path = getenv("PATH");
        saved_path_ = path ? path : "";
        setenv("PATH", (standin_dir() + ":" + saved_path_).c_str(), 1);
        // In a sanitized build the machine's tools inherit the leak checker, and /bin/cp
        // keeps memory to its exit on purpose: their leaks are not ours to report.
        const char *asan = getenv("ASAN_OPTIONS");
        // An optional keeps "unset" apart from "set but empty", so TearDown can unset the variable
        // instead of leaving it empty.
        saved_asan_ = asan ? std::optional<std::string>(asan) : std::nullopt;
        // Appends to any existing options with a colon: "halt_on_error=1" becomes
        // "halt_on_error=1:detect_leaks=0", and an unset variable becomes just "detect_leaks=0".
        setenv("ASAN_OPTIONS", (saved_asan_ ? *saved_asan_ + ":" : std::string()).append("detect_leaks=0").c_str(), 1);
        fresh();
    }
    // No gate flag, an appliance with only a crontab and a volume, no calls, no log lines.
    static void fresh()
    {
        reset_gate_flags();
        // The volume the migration writes to; WriteableSettingsMoveToTheVolume expects its copies
        // under /volume1/s@vedconfig.
        snprintf(gszVolume, sizeof gszVolume, "%s", "/volume1");
        // /sys and /proc here are directories under the test root, so leftovers from earlier cases
        // cannot change a step's outcome.
        for (const char *dir : {"/etc", "/usr", "/var", "/tmp", "/volume1", "/writeable", "/sys", "/proc"})
            remove_tree(rooted(dir));
        // Empty files keep /tmp and /volume1 in existence after the trees are removed.
        write_file(rooted("/tmp/.keep"), "");
        write_file(rooted("/volume1/.keep"), "");
        write_file(rooted("/etc/crontab"), kCrontab);
        // These three are recorded and also do their real work, so steps that use them still
        // change files.
        for (const char *tool : {"mkdir", "grep", "mv"})
            install_standin(standin_dir() + "/" + tool, tool, Then::PassOn);
        // su is recorded only, so no psql command wrapped in it ever runs.
        install_standin(standin_dir() + "/su", "su", Then::Stop);
        // Installed at its absolute path under the root, where the migration calls it; its printed
        // line becomes the content of the dump file the shell redirects into.
        install_standin(rooted("/usr/tavo/pgsql/bin/pg_dump"), "/usr/tavo/pgsql/bin/pg_dump", Then::PrintDump);
        install_standin(rooted("/usr/tavo/bin/tavoindex"), "/usr/tavo/bin/tavoindex", Then::Stop);
        // Clears records and log lines left by the previous test or loop case.
        clear_calls();
        clear_syslog();
    }
    void TearDown() override
    {
        setenv("PATH", saved_path_.c_str(), 1);
        if (saved_asan_)
            setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        // The gates are globals shared with other suites in the same binary, so they are cleared
        // on the way out as well.
        reset_gate_flags();
    }

    static std::string info() { return read_file(rooted("/etc/tavoinfo.conf")); }
    static void set_info(const std::string &text) { write_file(rooted("/etc/tavoinfo.conf"), text); }

private:
    std::string saved_path_;
    std::optional<std::string> saved_asan_;
};

TEST_F(MigrationTest, UpgradeFromBuild900RunsOnlyTheUngatedStepsAndTheEventtestKey)
{
    // Build 900's flags leave every gated step off except the eventtest key removal, as the file
    // and key checks below show.
    UPDTSetBuildFlags(900);
    const char *kept[] = {"/usr/tavo/etc/rc.atalk", "/usr/tavo/etc/papd.conf", "/etc/profile",
                          "/usr/tavo/etc/rc.d/S78JumboFrame.sh", "/etc/rc", "/etc/fstab", kErrmsgSys};
    for (const char *f : kept)
        write_file(rooted(f), "old");
    write_file(rooted("/usr/tavo/etc/manutil.conf"), "old");
    write_file(rooted("/usr/tavo/etc/php.ini"), "old");
    // The MTU keys stay as they are, showing the MTU steps do not run for this build, while the
    // eventtest key below is removed.
    set_info("MTUValue=\"9000\"\neth0_mtu=\"9000\"\neventtest=\"yes\"\n");

    // Pre-flash steps first, the order in which the run sequence calls them.
    EXPECT_EQ(UPDTRunPreFlashSteps(), 0);
    EXPECT_EQ(UPDTUpdateConfig(), 0);

    for (const char *f : kept)
        EXPECT_EQ(read_file(rooted(f)), "old") << f;
    EXPECT_FALSE(file_exists(rooted("/usr/tavo/etc/manutil.conf")));
    EXPECT_FALSE(file_exists(rooted("/usr/tavo/etc/php.ini")));
    EXPECT_EQ(read_file(rooted("/etc/crontab")), kCrontabAfter);
    EXPECT_EQ(info(), "MTUValue=\"9000\"\neth0_mtu=\"9000\"\n");
    EXPECT_EQ(calls(), std::vector<Call>{});
    EXPECT_EQ(err_lines(), std::vector<std::string>{});
}

// U1, U2, U4, U5, U6, U8: an absent file is success; another failure is reported with
// errno, and only U8 leaves the result alone.
TEST_F(MigrationTest, RemovalsTreatAbsenceAsSuccessAndReportOtherFailures)
{
    // One row per removal step, with the result UPDTUpdateConfig returns when that removal fails.
    struct Case {
        int *flag;  // null: the step always runs
        const char *path;
        const char *message;  // after the head, up to the errno text
        int result_on_failure;
    };
    const Case cases[] = {
        {&gblMigrateAtalkRc, "/usr/tavo/etc/rc.atalk", "Failed to update [/usr/tavo/etc/rc.atalk]", -1},
        {&gblMigratePapdConf, "/usr/tavo/etc/papd.conf", "Failed to update [/usr/tavo/etc/papd.conf]", -1},
        {&gblRemoveProfile, "/etc/profile", "Failed to remove /etc/profile", -1},
        {&gblRemoveJumboFrameScript, "/usr/tavo/etc/rc.d/S78JumboFrame.sh", "Failed to remove /usr/tavo/etc/rc.d", -1},
        {nullptr, "/usr/tavo/etc/manutil.conf", "Failed to update [/usr/tavo/etc/manutil.conf]", -1},
        {nullptr, "/usr/tavo/etc/php.ini", "Failed to remove /usr/tavo/etc/php.ini", 0},
    };
    // Each case runs three phases: file absent, file present, and an undeletable directory in its
    // place.
    for (const Case &c : cases) {
        // Only this case's gate is set, so no other step's removal affects the result or the log.
        reset_gate_flags();
        if (c.flag)
            *c.flag = 1;
        const std::string path = rooted(c.path);

        // Absent: the run succeeds and logs nothing.
        remove_tree(path);
        clear_syslog();
        EXPECT_EQ(UPDTUpdateConfig(), 0) << c.path << " absent";
        EXPECT_EQ(err_lines(), std::vector<std::string>{}) << c.path << " absent";

        write_file(path, "old");
        EXPECT_EQ(UPDTUpdateConfig(), 0) << c.path;
        EXPECT_FALSE(file_exists(path)) << c.path;

        // A directory with a file inside makes unlink fail with EISDIR (errno 21), which appears
        // in the single error line.
        make_unremovable(path);
        clear_syslog();
        EXPECT_EQ(UPDTUpdateConfig(), c.result_on_failure) << c.path;
        EXPECT_EQ(err_lines().size(), 1u) << c.path;
        EXPECT_TRUE(logged(kAt + lit(std::string(c.message) + ", errno=(21)[Is a directory]"))) << c.path;
        // The directory is removed so the next case starts without it.
        remove_tree(path);
    }
    // The steps gated by a flag leave their file alone without it.
    reset_gate_flags();
    write_file(rooted("/etc/profile"), "old");
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_TRUE(file_exists(rooted("/etc/profile")));
}

// The removal of manutil.conf decides the result, yet every later step still runs; the
// failures after U7 (account files and FTP settings that are not there) are only logged.
TEST_F(MigrationTest, ManutilFailureSetsTheResultAfterEveryLaterStepRan)
{
    // The same run with manutil.conf removable and then not; only the result and its one error
    // line should differ.
    for (bool fail : {false, true}) {
        fresh();
        // Build 300's flags switch on the MTU, passwd, mail-group, FTP and auto-block steps whose
        // effects and messages are checked below.
        UPDTSetBuildFlags(300);
        gblMigrateBond0Mtu = 1;
        if (fail)
            make_unremovable(rooted("/usr/tavo/etc/manutil.conf"));
        write_file(rooted("/usr/tavo/etc/php.ini"), "old");
        write_file(rooted(kErrmsgSys), "old");
        set_info("hostname=\"nas\"\nMTUValue=\"9000\"\neth0_mtu=\"1500\"\neventtest=\"1\"\n");

        // -1 only in the failing pass, although the later steps below ran and some failed in both
        // passes.
        EXPECT_EQ(UPDTUpdateConfig(), fail ? -1 : 0);

        EXPECT_EQ(logged(kAt + lit("Failed to update [/usr/tavo/etc/manutil.conf], errno=(21)[Is a directory]")), fail);
        EXPECT_FALSE(file_exists(rooted("/usr/tavo/etc/php.ini")));
        EXPECT_EQ(read_file(rooted("/etc/crontab")), kCrontabAfter);
        // U11 turns 9000 into 8000, U12 moves it to eth0, U16 copies eth0's to the bond.
        EXPECT_EQ(info(), "hostname=\"nas\"\neth0_mtu=\"8000\"\nbond0_mtu=\"8000\"\n");
        // U20 ran: the package's errmsg.sys is now a link to the system's file.
        EXPECT_EQ(link_target(rooted(kErrmsgSys)), rooted(kSysErrmsgSys));
        // There is no /etc/passwd to rewrite; the mail groups are still added after it.
        EXPECT_TRUE(logged(kOp + lit("Rewrite /etc/passwd user home failed.")));
        EXPECT_NE(read_file(rooted("/etc/group")).find("postfix:x:125:postfix\n"), std::string::npos);
        EXPECT_TRUE(logged(kOpSp + lit("Failed to convert FTP write only flag")));
        EXPECT_TRUE(logged(kFile + lit("AutoBlockConvertFTPBlockIP() failed!!")));
    }
}

TEST_F(MigrationTest, FtpAccountFailureFailsTheMigration)
{
    gblMigrateFtpUsers = 1;
    // A group file that cannot be read: whether ftp exists is unknown.
    ASSERT_EQ(mkdir(rooted("/etc/group").c_str(), 0755), 0);
    // The FTP account step's failure becomes the migration's result, not just a log line.
    EXPECT_EQ(UPDTUpdateConfig(), -1);
    EXPECT_TRUE(logged(kOpSp + lit("Failed to add ftp user/group.")));
}

TEST_F(MigrationTest, WriteableSettingsMoveToTheVolume)
{
    gblWriteableVolume = 1;
    write_file(rooted("/etc/rc"), "rc");
    write_file(rooted("/etc/fstab"), "fstab");
    write_file(rooted("/writeable/configs/smb.conf"), "smb");
    write_file(rooted("/writeable/logs/messages"), "log");
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_FALSE(file_exists(rooted("/etc/rc")));
    EXPECT_FALSE(file_exists(rooted("/etc/fstab")));
    // Files from both configs and logs land flat in one folder on the volume.
    EXPECT_EQ(read_file(rooted("/volume1/s@vedconfig/smb.conf")), "smb");
    EXPECT_EQ(read_file(rooted("/volume1/s@vedconfig/messages")), "log");
    EXPECT_EQ(err_lines(), std::vector<std::string>{});
}

// Each failure of U7 fails the migration on its own, and the copy runs after a failed mkdir.
TEST_F(MigrationTest, WriteableFailuresEachFailTheMigration)
{
    const std::string vol = rooted("/volume1"), w = rooted("/writeable");
    // The errno of a failed command is not fixed, so any number and text are accepted after the
    // message.
    const std::string err = R"(, errno=\(\d+\)\[[^\]]*\])";
    const std::string rc = kAt + lit("Failed to remove /etc/rc, errno=(21)[Is a directory]");
    const std::string fstab = kAt + lit("Failed to remove /etc/fstab, errno=(21)[Is a directory]");
    const std::string mkdir = kAt + lit("Failed to execute szCmd=[/bin/mkdir -p " + vol + "/s@vedconfig]") + err;
    // lit escapes the glob stars, so the logged command must show them unexpanded, exactly as it
    // was passed.
    const std::string cp = kAt +
                           lit("Failed to execute szCmd=[/bin/cp -a " + w + "/configs/* " + w + "/logs/* " + vol +
                               "/s@vedconfig]") +
                           err;
    struct Case {
        const char *blocked;  // made unremovable, or a file where the copy's directory goes
        bool no_logs;         // nothing in /writeable/logs for the copy
        std::vector<std::string> lines;
    };
    // A file at s@vedconfig makes mkdir -p fail and the copy then fails too, giving two lines in
    // that order; with no logs, the unmatched glob reaches cp as it stands and the copy fails.
    const Case cases[] = {
        {"/etc/rc", false, {rc}},
        {"/etc/fstab", false, {fstab}},
        {"/volume1/s@vedconfig", false, {mkdir, cp}},
        {nullptr, true, {cp}},
    };
    for (const Case &c : cases) {
        fresh();
        gblWriteableVolume = 1;
        write_file(rooted("/writeable/configs/smb.conf"), "smb");
        if (!c.no_logs)
            write_file(rooted("/writeable/logs/messages"), "log");
        // The copy's target is blocked by a plain file; any other blocked path is made
        // undeletable.
        if (c.blocked && std::string(c.blocked) == "/volume1/s@vedconfig")
            write_file(rooted(c.blocked), "in the way");
        else if (c.blocked)
            make_unremovable(rooted(c.blocked));

        EXPECT_EQ(UPDTUpdateConfig(), -1) << (c.blocked ? c.blocked : "no logs");
        const std::vector<std::string> lines = err_lines();
        // The count must match exactly, and the order is checked line by line below.
        ASSERT_EQ(lines.size(), c.lines.size()) << (c.blocked ? c.blocked : "no logs");
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
    }
}

// U11, U12 and U16, alone and together: the keys of /etc/tavoinfo.conf before and after.
TEST_F(MigrationTest, MtuKeysMoveToTheirNewForm)
{
    struct Case {
        std::vector<int *> flags;
        const char *before;
        const char *after;
    };
    // Worked values: 4074 becomes 4000 and 9000 becomes 8000, while 1500 stays. U12 replaces any
    // existing eth0_mtu with MTUValue's value; with both gates set, 4074 ends as eth0_mtu="4000",
    // so U11 runs before U12. U16 copies eth0's value over bond0's, and does nothing without
    // eth0_mtu.
    const Case cases[] = {
        {{&gblMigrateMtuValue}, "MTUValue=\"1500\"\n", "MTUValue=\"1500\"\n"},
        {{&gblMigrateMtuValue}, "MTUValue=\"4074\"\n", "MTUValue=\"4000\"\n"},
        {{&gblMigrateMtuValue}, "MTUValue=\"9000\"\n", "MTUValue=\"8000\"\n"},
        {{&gblMigrateMtuValue}, "eth0_mtu=\"9000\"\n", "eth0_mtu=\"9000\"\n"},
        {{&gblMigrateEth0Mtu}, "MTUValue=\"1500\"\neth0_mtu=\"9000\"\n", "eth0_mtu=\"1500\"\n"},
        {{&gblMigrateEth0Mtu}, "hostname=\"nas\"\nMTUValue=\"4000\"\n", "hostname=\"nas\"\neth0_mtu=\"4000\"\n"},
        {{&gblMigrateEth0Mtu}, "eth0_mtu=\"9000\"\n", "eth0_mtu=\"9000\"\n"},
        {{&gblMigrateMtuValue, &gblMigrateEth0Mtu}, "MTUValue=\"4074\"\n", "eth0_mtu=\"4000\"\n"},
        {{&gblMigrateBond0Mtu}, "eth0_mtu=\"9000\"\n", "eth0_mtu=\"9000\"\nbond0_mtu=\"9000\"\n"},
        {{&gblMigrateBond0Mtu}, "eth0_mtu=\"9000\"\nbond0_mtu=\"1500\"\n", "eth0_mtu=\"9000\"\nbond0_mtu=\"9000\"\n"},
        {{&gblMigrateBond0Mtu}, "hostname=\"nas\"\n", "hostname=\"nas\"\n"},
        // Other values than 1 leave the keys of U11, U12 and U16 alone.
        {{}, "MTUValue=\"9000\"\n", "MTUValue=\"9000\"\n"},
    };
    for (const Case &c : cases) {
        reset_gate_flags();
        for (int *f : c.flags)
            *f = 1;
        // No flag listed: the three gates are set to 2 to show that only the value 1 runs them.
        if (c.flags.empty())
            gblMigrateMtuValue = gblMigrateEth0Mtu = gblMigrateBond0Mtu = 2;
        set_info(c.before);
        clear_syslog();
        EXPECT_EQ(UPDTUpdateConfig(), 0) << c.before;
        EXPECT_EQ(info(), c.after) << c.before;
        EXPECT_EQ(err_lines(), std::vector<std::string>{}) << c.before;
    }
}

TEST_F(MigrationTest, AdaptiveLoadBalancingGivesWayToActiveBackup)
{
    struct Case {
        const char *mode;
        std::vector<std::string> slaves;
        bool rebuilt;
        bool fails;
    };
    // Only balance-alb with two slaves is rebuilt; 802.3ad is left as it is.
    const Case cases[] = {
        {"balance-alb 6", {"eth0", "eth1"}, true, false},
        {"802.3ad 4", {"eth0", "eth1"}, false, false},
        {"balance-alb 6", {"eth0"}, false, true},  // one slave cannot make a bond
    };
    const std::string scripts = rooted("/etc/sysconfig/network-scripts/ifcfg-");
    for (const Case &c : cases) {
        fresh();
        gblRemoveAlb = 1;
        // The simulated network programs record their own calls; they are cleared so only the
        // migration's calls remain.
        ASSERT_TRUE(tavo::sim::install_network_programs(root()));
        tavo::sim::clear_program_calls(root());
        write_file(scripts + "eth0", "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nONBOOT=yes\n");
        write_file(scripts + "eth1", "DEVICE=eth1\nBOOTPROTO=dhcp\nONBOOT=yes\n");
        ASSERT_TRUE(tavo::sim::write_bond(root(), {"bond0", c.mode, c.slaves, std::nullopt}));

        // The result is 0 even when the rebuild fails: that failure is only logged.
        EXPECT_EQ(UPDTUpdateConfig(), 0) << c.mode;
        const bool bond_file = file_exists(scripts + "bond0");
        EXPECT_EQ(bond_file, c.rebuilt) << c.mode;
        if (bond_file) {
            EXPECT_NE(read_file(scripts + "bond0").find("BONDING_OPTS=\"mode=active-backup "), std::string::npos);
        }
        // The programs run whenever a rebuild is attempted, whether it succeeds or fails, and
        // never for a bond that is not balance-alb.
        EXPECT_EQ(tavo::sim::read_program_calls(root()).empty(), !c.rebuilt && !c.fails) << c.mode;
        EXPECT_EQ(logged(kOpSp + lit("Failed to remove ALB")), c.fails) << c.mode;
    }
}

// U20 for each kind of entry at the package path: only a file that is not a link is
// replaced, by a link to the system's file, without a command.
TEST_F(MigrationTest, SqueezeCenterMessageFilesBecomeLinks)
{
    enum class Entry { Absent, Regular, Symlink, Directory };
    // Builds the given kind of entry at a package path; the Symlink branch writes and removes a
    // file first so its parent directories exist, then links to a missing "/elsewhere".
    const auto make = [](const char *path, Entry e) {
        if (e == Entry::Regular)
            write_file(rooted(path), "package copy");
        else if (e == Entry::Directory)
            make_unremovable(rooted(path));
        else if (e == Entry::Symlink) {
            write_file(rooted(path), "");
            unlink(rooted(path).c_str());
            ASSERT_EQ(symlink("/elsewhere", rooted(path).c_str()), 0);
        }
    };
    struct Case {
        Entry sys, txt;
    };
    // Across the cases each kind of entry appears at errmsg.sys, and each kind but Directory at
    // errmsg.txt.
    const Case cases[] = {
        {Entry::Regular, Entry::Absent},
        {Entry::Symlink, Entry::Regular},
        {Entry::Absent, Entry::Symlink},
        {Entry::Directory, Entry::Absent},
    };
    const struct {
        const char *package, *system, *remove_failed;
    } files[] = {{kErrmsgSys, kSysErrmsgSys, "Failed to remove errmsg.sys in Squeeze Center."},
                 {kErrmsgTxt, kSysErrmsgTxt, "Failed to remove errmsg.txt in Squeeze Center."}};
    for (const Case &c : cases) {
        fresh();
        gblFixMysqlErrmsgLink = 1;
        const Entry entries[] = {c.sys, c.txt};
        for (int i = 0; i < 2; ++i)
            make(files[i].package, entries[i]);

        // A directory that cannot be removed is only logged; the run still succeeds.
        EXPECT_EQ(UPDTUpdateConfig(), 0);

        for (int i = 0; i < 2; ++i) {
            const std::string pkg = rooted(files[i].package), sys = rooted(files[i].system);
            SCOPED_TRACE(pkg);
            switch (entries[i]) {
            case Entry::Absent:
                EXPECT_FALSE(file_exists(pkg) || is_symlink(pkg));
                break;
            case Entry::Symlink:
                EXPECT_EQ(link_target(pkg), "/elsewhere");
                break;
            case Entry::Regular:
                EXPECT_EQ(link_target(pkg), sys);
                break;
            case Entry::Directory:
                EXPECT_TRUE(logged(kOp + lit(files[i].remove_failed)));
                EXPECT_FALSE(is_symlink(pkg));
                break;
            }
            // The link is made beside the copy and renamed over it: nothing else stays.
            EXPECT_EQ(files_with_prefix(rooted("/var/packages/SqueezeCenter/target/MySQL"),
                                        pkg.substr(pkg.rfind('/') + 1) + "."),
                      std::vector<std::string>{});
        }
        EXPECT_EQ(calls(), std::vector<Call>{});
    }
}

TEST_F(MigrationTest, EventtestKeyRemovalReportsAnAbsentKey)
{
    struct Case {
        const char *before;
        const char *after;
        bool reported;
    };
    // Key present: removed silently. Key absent: one error line, yet the run still returns 0.
    for (const Case &c : {Case{"eventtest=\"1\"\nhostname=\"nas\"\n", "hostname=\"nas\"\n", false},
                          Case{"hostname=\"nas\"\n", "hostname=\"nas\"\n", true}}) {
        reset_gate_flags();
        gblRemoveEventtestKey = 1;
        set_info(c.before);
        clear_syslog();
        EXPECT_EQ(UPDTUpdateConfig(), 0) << c.before;
        EXPECT_EQ(info(), c.after);
        char code[16];
        // The code is formatted in upper-case hex with four digits, as in the logged message; a
        // code of 0x12 would show as "0x0012".
        snprintf(code, sizeof code, "0x%04X", ERR_NOT_FOUND);
        EXPECT_EQ(err_lines().size(), c.reported ? 1u : 0u) << c.before;
        EXPECT_EQ(logged(kFile + lit(std::string("Fail to remove key [eventtest] from /etc/tavoinfo.conf, tavoerr=[") +
                                     code + "]")),
                  c.reported)
            << c.before;
    }
}

// U9 and U10 drop the lines that grep -v drops with their patterns, and keep every other
// line byte for byte.
TEST_F(MigrationTest, CrontabLosesExactlyTheLinesOfBothPatterns)
{
    struct Case {
        const char *line;
        bool kept;
    };
    const Case cases[] = {
        {"0 3 * * * /usr/tavo/pgsql/bin/vacuumdb -a -z\n", false},
        {"# vacuumdb once ran here\n", false},
        {"*/10 * * * * /bin/rm -f /var/log/*.html\n", false},
        {"1 1 * * * /bin/rm -f /var/log/*Xhtml.old\n", false},  // '.' is any character
        {"1 1 * * * /bin/rm -f /var/log/x.html\n", true},      // '\\*' is a star only
        {"1 1 * * * /bin/rm -f /var/log/*.htm\n", true},
        {"1 1 * * * VACUUMDB\n", true},
        {"\n", true},
        {"0 0 * * * /usr/tavo/bin/tavologset1", true},  // no newline at the end, none added
    };
    // before is every line in order, and after is the same text with the dropped lines taken out,
    // so any change to the kept bytes shows.
    std::string before, after;
    for (const Case &c : cases) {
        before += c.line;
        if (c.kept)
            after += c.line;
    }
    write_file(rooted("/etc/crontab"), before);
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_EQ(read_file(rooted("/etc/crontab")), after);
    EXPECT_EQ(err_lines(), std::vector<std::string>{});
}

// The clean-up never goes through a fixed name in the shared /tmp, runs no shell, and the
// crontab keeps its owner and mode; nothing is left beside it.
TEST_F(MigrationTest, CrontabIsRewrittenBesideItselfWithItsOwnerAndMode)
{
    const std::string cron = rooted("/etc/crontab");
    // A link at the fixed name /tmp/crontab_tmp pointing to another file: writing through that
    // name would change the victim file.
    const std::string planted = rooted("/tmp/crontab_tmp"), victim = rooted("/etc/victim");
    write_file(victim, "kept\n");
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    // A distinct owner and a mode of 0600, so a rewrite that does not carry them over shows.
    ASSERT_EQ(chown(cron.c_str(), 1234, 4321), 0);
    ASSERT_EQ(chmod(cron.c_str(), 0600), 0);

    EXPECT_EQ(UPDTUpdateConfig(), 0);

    EXPECT_EQ(read_file(cron), kCrontabAfter);
    struct stat st;
    ASSERT_EQ(stat(cron.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(victim), "kept\n");
    EXPECT_TRUE(is_symlink(planted));
    // The only entry in /etc starting with "crontab" is the crontab itself, so no temporary file
    // is left.
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "crontab"), std::vector<std::string>{"crontab"});
    EXPECT_EQ(calls(), std::vector<Call>{});
}

// A crontab that cannot be read is kept as it is, and each clean-up says so.
TEST_F(MigrationTest, UnreadableCrontabIsKept)
{
    const std::string cron = rooted("/etc/crontab");
    for (bool directory : {false, true}) {
        // A missing crontab and one that is a directory are both unreadable.
        SCOPED_TRACE(directory ? "directory" : "missing");
        remove_tree(cron);
        if (directory)
            write_file(cron + "/inside", "0 3 * * * vacuumdb\n");
        clear_syslog();
        EXPECT_EQ(UPDTUpdateConfig(), 0);
        // A missing crontab is not created, and a directory stays a directory with its contents.
        EXPECT_EQ(file_exists(cron), directory);
        if (directory) {
            EXPECT_EQ(read_file(cron + "/inside"), "0 3 * * * vacuumdb\n");
        }
        // Exactly one line for each of the two clean-ups, and the run still returns 0.
        EXPECT_EQ(err_lines().size(), 2u);
        EXPECT_TRUE(logged(kOp + lit("Failed to remove vacuumdb from crontab.")));
        EXPECT_TRUE(logged(kOp + lit("Failed to remove \"rm -f /var/log/\\*.html\" from crontab.")));
        // No temporary "crontab." file is left in either case.
        EXPECT_EQ(files_with_prefix(rooted("/etc"), "crontab."), std::vector<std::string>{});
    }
}

TEST_F(MigrationTest, PhotoMetadataFoldersOpenToEveryone)
{
    const std::string photo = rooted("/var/services/photo");
    // Writing a file inside each folder creates the folders, including the nested ones.
    for (const char *dir : {"/album/@eaStore/thumbs", "/album/sub/@eaStore", "/album/private"})
        write_file(photo + dir + "/f", "");
    for (const char *dir : {"/album/@eaStore", "/album/@eaStore/thumbs", "/album/sub/@eaStore", "/album/private"})
        chmod((photo + dir).c_str(), 0700);

    // Called directly, without its gate, since the gate is checked by the run sequence.
    UPDTFixPhotoEaDirMode();

    // 0 when stat fails, so a missing folder also fails the check.
    const auto mode = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // Each @eaStore folder and the folders under one become 0777; a folder outside any @eaStore
    // keeps 0700.
    for (const char *dir : {"/album/@eaStore", "/album/@eaStore/thumbs", "/album/sub/@eaStore"})
        EXPECT_EQ(mode(photo + dir), 0777u) << dir;
    EXPECT_EQ(mode(photo + "/album/private"), 0700u);
}

// Q2's commands as the shell reads them, against the command lines of the plan.
TEST_F(MigrationTest, AppDatabaseCommandsFollowTheGates)
{
    const std::string r = root();
    const std::string psql = "su -l admin -c \"" + r + "/usr/tavo/pgsql/bin/psql photo -c ";
    const std::string alter_image = psql + "'ALTER TABLE photo_image ALTER timetaken TYPE varchar(64)'\"";
    const std::string alter_user = psql + "'ALTER TABLE photo_user ADD COLUMN admin bool DEFAULT false'\"";
    const std::string video_comment =
        psql + "'CREATE TABLE video_comment(id serial NOT NULL,path text NOT NULL,name varchar(100),email "
               "varchar(128),\"comment\" text,date timestamp,updated char(1),CONSTRAINT video_comment_pkey "
               "PRIMARY KEY (id)) WITH OIDS;ALTER TABLE video_comment OWNER TO admin;'\"";
    const std::string video_desc =
        psql + "'CREATE TABLE video_desc(id serial NOT NULL,path text NOT NULL, title text, description "
               "text,updated char(1),CONSTRAINT video_pkey PRIMARY KEY (id),CONSTRAINT video_path_key UNIQUE "
               "(path)) WITH OIDS;ALTER TABLE video_desc OWNER TO admin;'\"";
    const std::string dropdb = "su -l admin -c \"" + r + "/usr/tavo/pgsql/bin/dropdb mediaserver\"";
    const std::string upgrade = r + "/volume1/.@pgsql_upgrade";
    const auto dump = [&](const char *db) {
        return r + "/usr/tavo/pgsql/bin/pg_dump -C -o -U admin " + db + " > " + upgrade + "/" + db + ".sql";
    };
    // The index rebuild runs in every case, even with every gate at 0.
    const std::string index = r + "/usr/tavo/bin/tavoindex -R all";
    const char *const dbs[] = {"photo", "download", "surveillance", "roundcubemail"};

    struct Case {
        int mask, data, pg_index;
        std::vector<std::string> commands;
    };
    // Mask bit 0x1 alters the photo tables and bit 0x2 adds the video tables, 0x1's first when
    // both are set; data=1 drops mediaserver; index=1 makes the upgrade folder and dumps four
    // databases; the index rebuild always comes last.
    const Case cases[] = {
        {0, 0, 0, {index}},
        {0x2, 0, 0, {video_comment, video_desc, index}},
        {0x1, 0, 0, {alter_image, alter_user, index}},
        {0, 0, 1, {"mkdir " + upgrade, dump("photo"), dump("download"), dump("surveillance"), dump("roundcubemail"), index}},
        {0x3, 1, 1,
         {alter_image, alter_user, video_comment, video_desc, dropdb, "mkdir " + upgrade, dump("photo"),
          dump("download"), dump("surveillance"), dump("roundcubemail"), index}},
        {0, 2, 2, {index}},  // these two run only when exactly 1
    };
    for (const Case &c : cases) {
        fresh();
        gPgsqlMigrateMask = c.mask;
        gblMigratePgsqlData = c.data;
        gblMigratePgsqlIndex = c.pg_index;
        const std::string name = "mask " + std::to_string(c.mask) + " data " + std::to_string(c.data) +
                                 " index " + std::to_string(c.pg_index);

        EXPECT_EQ(MigrateAppDatabases(), 0) << name;
        const std::vector<Call> ran = calls();
        // Replays the planned command lines through the shell and compares the recorded arguments
        // call for call and in order.
        EXPECT_EQ(ran, shell_calls(c.commands)) << name;
        // The message is written as it stands.
        EXPECT_EQ(logged(lit("Update photo db to add video tables")), (c.mask & 0x2) != 0) << name;
        if (c.pg_index == 1) {
            for (const char *db : dbs)
                EXPECT_EQ(read_file(upgrade + "/" + db + ".sql"), std::string("-- dump of ") + db + "\n") << db;
        }
    }
}

TEST_F(MigrationTest, SmmspStepRunsOnlyWhenItsGateIsOne)
{
    for (int value : {1, 2}) {
        reset_gate_flags();
        gblUpdateSmmspGroup = value;
        write_file(rooted("/etc/group"), "smmsp:x:25:nobody\n");
        EXPECT_EQ(UPDTRunPreFlashSteps(), 0) << value;
        // With gate 1, admin is added to smmsp ahead of nobody; with 2 the file is left as it was.
        EXPECT_EQ(read_file(rooted("/etc/group")), value == 1 ? "smmsp:x:25:admin,nobody\n" : "smmsp:x:25:nobody\n")
            << value;
    }
}

// Gates are cleared on both ends; each case builds its own appliance with make_appliance.
class PreFlashTest : public FlashTest {
protected:
    void SetUp() override { reset_gate_flags(); }
    void TearDown() override { reset_gate_flags(); }
};

// P1 and P2 are the only pre-flash steps that end the run, P1 before P2.
TEST_F(PreFlashTest, DirectoryRepairAndPortRangeDecideTheRun)
{
    namespace nor = tavo::sim::nor;
    struct Case {
        const char *fault;  // on the repair's erase, or null
        int port_range;
        const char *settings;  // /etc/tavoinfo.conf, or null for none
        int result;
        bool port_range_tried;
    };
    const char kWide[] = "ftplowport=\"2000\"\nftphighport=\"3000\"\n";
    // Erase fault: the repair fails first, ending the run before the port range is tried. No
    // settings file: the port range step fails the run. With settings: 0. Gate at 0: the settings
    // stay as written.
    const Case cases[] = {
        {"fail erase mtd5 1", 1, kWide, UPDT_ERR_PATCH_WRITE, false},
        {nullptr, 1, nullptr, UPDT_ERR_FTP_PORT_RANGE, true},
        {nullptr, 1, kWide, 0, true},
        {nullptr, 0, kWide, 0, false},
    };
    const std::string info = rooted("/etc/tavoinfo.conf");
    for (const Case &c : cases) {
        make_appliance(true);
        reset_gate_flags();
        remove_tree(info);
        write_file(rooted("/tmp/.keep"), "");
        if (c.settings)
            write_file(info, c.settings);
        // A later pre-flash step shows whether the steps went on.
        const std::string rsyncd = rooted("/etc/rsyncd.conf");
        // The rsyncd step runs after the two deciding steps, so its edit shows whether the run
        // went on.
        write_file(rsyncd, "lock file = /var/run/rsyncd.lock\n");
        // The directory repair is on in every case, so each case erases the same flash once.
        gblRecoverFisDirTable = 1;
        gblUpdateFtpPassivePortRange = c.port_range;
        gblUpdateRsyncdConf = 1;
        if (c.fault) {
            ASSERT_EQ(flash.set_faults(c.fault), 0);
        }

        EXPECT_EQ(UPDTRunPreFlashSteps(), c.result) << c.result;
        // One erase in every case, including the one where the erase was made to fail.
        EXPECT_EQ(flash.counts().of(nor::Op::Erase, 5), 1u) << c.result;
        // The port range error is logged only when that step was tried without a settings file.
        EXPECT_EQ(syslog_has(LOG_ERR, "SZK_FTP_LOW_PORT) fail"), c.port_range_tried && !c.settings) << c.result;
        if (c.settings) {
            // When the step runs, low port 2000 stays and the high port 3000 is replaced by 2127.
            EXPECT_EQ(read_file(info), c.port_range_tried ? "ftplowport=\"2000\"\nftphighport=\"2127\"\n" : kWide);
        }
        // "use chroot = no" is added ahead of the lock line only when the run went on to the later
        // steps, that is when the result is 0.
        EXPECT_EQ(read_file(rsyncd), c.result == 0 ? "use chroot = no\nlock file = /var/run/rsyncd.lock\n"
                                                   : "lock file = /var/run/rsyncd.lock\n")
            << c.result;
    }
}

}  // namespace
