// The migration's rewrites of smb.conf, the rsync secrets and the USB backup settings,
// with each of their file calls failed or cut short by a crash in turn: every file ends
// as it was or as a complete step leaves it (or between the step's own stages, in
// order), keeps its owner and mode, and a secret never sits in a file others can read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "sim/common/appliance_programs.hpp"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"
#include "updater/migration/backup_sets.h"
#include "updater/migration/ftp_settings.h"
#include "updater/migration/migration.h"
#include "updater/migration/rsync_settings.h"
#include "updater/migration/service_accounts.h"
#include "updater/analysis.h"

using namespace tavo::test;

namespace {

// The calls whose failure on the file or its temporary file leaves the change undone.
bool must_fail(const FaultRun &run, const std::string &name)
{
    // These calls read, write, sync, change the permissions of, or rename the file or its
    // temporary. A fault in any of them must leave the change undone and reported. Unlink is left
    // out, since a failed cleanup comes after the change.
    static const std::vector<std::string> calls = {"open",  "openat", "read",  "readv",     "pread64",
                                                   "write", "writev", "fsync", "fdatasync", "fchmod",
                                                   "fchown", "rename", "renameat", "renameat2"};
    // The basename is taken after the last "/", or the whole path if there is none (npos+1 is 0).
    // rfind(name, 0) == 0 tests that it starts with name, which also catches temporaries such as
    // "smb.conf.x".
    if (!run.hit || run.path.substr(run.path.rfind('/') + 1).rfind(name, 0) != 0)
        return false;
    for (const std::string &c : calls)
        if (run.call == c)
            return true;
    return false;
}

// Every parameterised test runs once with injected errors and once with the process killed, as
// instantiated at the end of the file.
class MigrationFaults : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override
    {
        for (const char *dir : {"/etc", "/etc.defaults", "/usr", "/tmp"})
            remove_tree(rooted(dir));
        write_file(rooted("/tmp/.keep"), "");
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
    }

    // chmod runs after chown and the write, so the file ends with exactly o.mode whatever the
    // write and the umask produced.
    static void put(const std::string &path, const std::string &text, const ModeOwner &o)
    {
        write_file(path, text, o.mode);
        ASSERT_EQ(chown(path.c_str(), o.uid, o.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), o.mode), 0);
    }
    // Temporary files the step left beside path.
    static std::vector<std::string> leftovers(const std::string &dir, const std::string &name)
    {
        return files_with_prefix(dir, name + ".");
    }
};

TEST_P(MigrationFaults, SmbConfIsTheOldOrTheConvertedFile)
{
    const std::string path = rooted("/usr/tavo/etc/smb.conf");
    const std::string before = "[global]\n\tsecurity=user\n[public]\n\tftp write only=yes\n[photo]\n"
                               "\tftp write only=no\n\twriteable=yes\n";
    const std::string after = "[global]\n\tsecurity=user\n[public]\n\tftp disable list=yes\n"
                              "\tftp disable modify=yes\n\tftp disable download=yes\n[photo]\n\twriteable=yes\n";
    const ModeOwner kept = {0640, 1234, 5678};
    const FaultPlan plan{.dir = rooted("/usr/tavo/etc"), .fault = GetParam()};
    // sweep_faults takes the plan, a set-up run before each attempt, the step, and a check run
    // after it. The positive count asserted at the end shows that at least one call was reached.
    const long calls = sweep_faults(
        plan,
        [&] {
            put(path, before, kept);
            for (const std::string &name : leftovers(rooted("/usr/tavo/etc"), "smb.conf"))
                remove_tree(rooted("/usr/tavo/etc/" + name));
        },
        [] {
            // The error state is reset before each attempt, so a code left by an earlier attempt
            // cannot carry over.
            TLIBErrSet(0);
            return ConvertFTPWriteOnly();
        },
        [&](const FaultRun &run) {
            const std::string now = read_file(path);
            // At every fault the file is either wholly old or wholly converted, and its owner and
            // mode are unchanged.
            EXPECT_TRUE(now == before || now == after) << run.describe() << "\n" << now;
            EXPECT_EQ(mode_and_owner(path), kept) << run.describe();
            // A killed run has no meaningful result, so only the file state is checked.
            if (run.killed)
                return;
            if (run.result == 0) {
                EXPECT_EQ(now, after) << run.describe() << ": success reported for an incomplete change";
            } else {
                EXPECT_EQ(run.result, -1) << run.describe();
            }
            if (must_fail(run, "smb.conf")) {
                EXPECT_EQ(run.result, -1) << run.describe() << ": the failed call was ignored";
            }
            // A temporary file may remain only when the failed call was the unlink that removes
            // it.
            if (run.call != "unlink" && run.call != "unlinkat") {
                EXPECT_EQ(leftovers(rooted("/usr/tavo/etc"), "smb.conf"), std::vector<std::string>{})
                    << run.describe();
            }
        });
    EXPECT_GT(calls, 0);
}

TEST_P(MigrationFaults, RsyncSecretsAreTheOldOrTheConvertedFileAndNeverReadableByOthers)
{
    const std::string path = rooted("/etc/rsyncd.secrets");
    const std::string before = "root:Ab1|$1$g7Kp2Lm9$Yq3RdT8vNx1Wc5Ze0Hb7u.\nrsync:Cd2|aGFzaA==\n";
    // Only root's field after "|" differs between the two texts, while rsync's line stays
    // identical.
    const std::string after = "root:Ab1|JDEkZzdLcDJMbTkkWXEzUmRUOHZOeDFXYzVaZTBIYjd1LgA=\nrsync:Cd2|aGFzaA==\n";
    const ModeOwner kept = {0640, 0, 25};
    const FaultPlan plan{.dir = rooted("/etc"), .fault = GetParam()};
    const long calls = sweep_faults(
        plan,
        [&] {
            put(path, before, kept);
            for (const std::string &name : leftovers(rooted("/etc"), "rsyncd.secrets"))
                remove_tree(rooted("/etc/" + name));
            clear_syslog();
        },
        [] {
            // The step's own outcome is not returned, so failures are judged from the file and the
            // log alone.
            CheckAndUpdateRsyncdSecrets();
            return 0;
        },
        [&](const FaultRun &run) {
            // "(missing)" makes a vanished secrets file fail the old-or-new check.
            const std::string now = file_exists(path) ? read_file(path) : "(missing)";
            EXPECT_TRUE(now == before || now == after) << run.describe() << "\n" << now;
            EXPECT_EQ(mode_and_owner(path), kept) << run.describe();
            // A crash may leave the temporary file: it must be as private as the secrets.
            for (const std::string &name : leftovers(rooted("/etc"), "rsyncd.secrets")) {
                // A leftover temporary is allowed only after a kill or a failed unlink.
                EXPECT_TRUE(run.killed || run.call == "unlink" || run.call == "unlinkat")
                    << run.describe() << ": " << name << " left behind";
                // The mask 077 & ~040 is 037: group read is allowed, as in the 0640 file, but
                // group write or execute and any bit for others fails. For example, 0640 gives 0
                // and passes, while 0644 gives 004 and fails.
                EXPECT_EQ(mode_and_owner(rooted("/etc/" + name)).mode & 077 & ~040, 0u) << run.describe() << ": " << name;
            }
            std::vector<LogLine> lines = captured_syslog();
            // No log line may contain any fragment of the old or the converted secrets.
            for (const LogLine &l : lines)
                for (const char *secret : {"Ab1", "Cd2", "g7Kp2Lm9", "aGFzaA", "JDEk"})
                    EXPECT_EQ(l.text.find(secret), std::string::npos) << run.describe() << ": " << l.text;
            // When a call that must fail left the old file in place, some line of warning priority
            // or worse must name the file. Lower syslog numbers are more severe, hence the <=
            // comparison.
            if (!run.killed && must_fail(run, "rsyncd.secrets") && now == before) {
                bool told = false;
                for (const LogLine &l : lines)
                    told |= l.priority <= LOG_WARNING && l.text.find("rsyncd.secrets") != std::string::npos;
                EXPECT_TRUE(told) << run.describe() << ": a failed rewrite went unreported";
            }
        });
    EXPECT_GT(calls, 0);
}

// The old keys go only after the set is stored, and so does the job; the old job only
// after the set's job is in the crontab.
TEST_P(MigrationFaults, UsbBackupNeverLosesTheOldSettingsBeforeTheNewOnesAreStored)
{
    const std::string info = rooted("/etc/tavoinfo.conf"), local = rooted("/etc/tavolocalbkp.conf"),
                      crontab = rooted("/etc/crontab");
    const std::string head = "hostname=\"nas\"\n", shares = "usbbkpshares=\"public\"\n",
                      id = "usbbkpid=\"20080315142501-X\"\n", result = "usbbkpresult=\"ok\"\n";
    // Each key's removal stands alone: any of them may stay after a failed one.
    std::vector<std::string> info_stages;
    // Bit 1 of gone drops the share list, bit 2 the id and bit 4 the result. So stage 0 holds
    // every key, stage 7 none, and stage 5, for example, keeps only the id.
    for (int gone = 0; gone < 8; ++gone)
        info_stages.push_back(head + (gone & 1 ? "" : shares) + (gone & 2 ? "" : id) + (gone & 4 ? "" : result));
    const std::string other = "0\t0\t*\t*\t*\troot\t/usr/tavo/bin/tavologset1\n",
                      usb = "30\t2\t*\t*\t1\troot\t/usr/tavo/bin/tavousbbkp\n",
                      set = "30\t2\t*\t*\t1\troot\t/usr/tavo/bin/tavolocalbkp -a \"MyBackupSet\"\n";
    // The stages are ordered: the set's job is added before the old one is removed, so at no stage
    // is there no job at all.
    const std::vector<std::string> crontab_stages = {other + usb, other + usb + set, other + set};
    const ModeOwner kept = {0644, 1234, 5678};

    std::string stored;  // the set a complete step stores
    // A fault-free run first captures the set a complete conversion stores, with maxshares 16, to
    // compare each faulted attempt against.
    put(info, info_stages[0], kept);
    put(crontab, crontab_stages[0], kept);
    write_file(rooted("/etc.defaults/tavoinfo.conf"), "maxshares=\"16\"\n");
    ConvertUSBBackup();
    ASSERT_EQ(read_file(info), info_stages.back());
    ASSERT_EQ(read_file(crontab), crontab_stages.back());
    stored = read_file(local);

    const FaultPlan plan{.dir = rooted("/etc"), .fault = GetParam()};
    // stage returns the index of the stage the text matches, or -1 if it matches none.
    const auto stage = [](const std::vector<std::string> &stages, const std::string &now) {
        for (size_t i = 0; i < stages.size(); ++i)
            if (stages[i] == now)
                return static_cast<int>(i);
        return -1;
    };
    const long calls = sweep_faults(
        plan,
        [&] {
            remove_tree(local);
            put(info, info_stages[0], kept);
            put(crontab, crontab_stages[0], kept);
            for (const char *name : {"tavoinfo.conf", "tavolocalbkp.conf", "crontab"})
                for (const std::string &tmp : leftovers(rooted("/etc"), name))
                    remove_tree(rooted("/etc/" + tmp));
        },
        [] {
            ConvertUSBBackup();
            return 0;
        },
        [&](const FaultRun &run) {
            const int info_at = stage(info_stages, read_file(info));
            const int cron_at = stage(crontab_stages, read_file(crontab));
            // The checks below require that a set file, if present, is the complete one, and that
            // any loss of keys or move of the job happened only once that set was stored.
            const bool set_stored = file_exists(local) && read_file(local) == stored;
            EXPECT_NE(info_at, -1) << run.describe() << "\n" << read_file(info);
            EXPECT_NE(cron_at, -1) << run.describe() << "\n" << read_file(crontab);
            EXPECT_TRUE(!file_exists(local) || set_stored) << run.describe() << "\n" << read_file(local);
            EXPECT_TRUE(info_at == 0 || set_stored) << run.describe() << ": old keys gone, no set";
            EXPECT_TRUE(cron_at == 0 || set_stored) << run.describe() << ": job moved before the set was stored";
            EXPECT_EQ(mode_and_owner(info), kept) << run.describe();
            EXPECT_EQ(mode_and_owner(crontab), kept) << run.describe();
        });
    EXPECT_GT(calls, 0);
}

// The media server's message file is its copy or the link to the system's file at every
// instant, and the next run makes the link whatever the fault left.
TEST_P(MigrationFaults, MessageFileIsTheCopyOrTheLink)
{
    const std::string dir = rooted("/var/packages/SqueezeCenter/target/MySQL"), path = dir + "/errmsg.sys";
    const std::string system = rooted("/usr/tavo/mysql/share/mysql/english/errmsg.sys");
    // readlink does not add a terminating NUL, so exactly n bytes are taken. A failure, including
    // a path that is not a link, gives an empty string.
    const auto link_target = [&] {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
    };
    const auto link_files = [] {
        // The flag is set before every call, so the faulted attempt and the later retry both run
        // with it on.
        gblFixMysqlErrmsgLink = 1;
        return UPDTUpdateConfig();
    };
    const FaultPlan plan{.dir = rooted("/var/packages"), .fault = GetParam()};
    const long calls = sweep_faults(
        plan,
        [&] {
            remove_tree(rooted("/var/packages"));
            write_file(path, "package messages\n");
        },
        link_files,
        [&](const FaultRun &run) {
            // At any instant the path must be either the link to the system file or the package's
            // copy with its original text.
            const bool linked = link_target() == system;
            EXPECT_TRUE(linked || (file_exists(path) && read_file(path) == "package messages\n")) << run.describe();
            const FaultRun again = run_with_fault(plan, 0, link_files);
            EXPECT_EQ(link_target(), system) << run.describe() << ", then run again";
            EXPECT_EQ(files_with_prefix(dir, "errmsg.sys."), std::vector<std::string>{}) << run.describe();
        });
    EXPECT_GT(calls, 0);
}

// A network set's configuration backup moves into its "@app" folder, which is open to
// everyone; after any fault or kill the next run ends the same.
TEST_P(MigrationFaults, ConfigBackupEndsInAnAppFolderOpenToAll)
{
    const std::string set = rooted("/var/services/NetBackup/Daily");
    const FaultPlan plan{.dir = rooted("/var/services"), .fault = GetParam()};
    // The sweep runs under umask 022, restored afterwards, so the expected 0777 on @app cannot
    // come from a permissive umask.
    const mode_t umask_was = umask(022);
    const long calls = sweep_faults(
        plan,
        [&] {
            remove_tree(rooted("/var/services"));
            write_file(set + "/configbackup.dss", "configuration\n");
        },
        [] {
            MoveNetBackupConfig();
            return 0;
        },
        [&](const FaultRun &run) {
            // After each faulted attempt a further run must finish the move, whatever state the
            // fault left.
            const FaultRun again = run_with_fault(plan, 0, [] {
                MoveNetBackupConfig();
                return 0;
            });
            EXPECT_EQ(read_file(set + "/@app/configbackup.dss"), "configuration\n") << run.describe();
            EXPECT_FALSE(file_exists(set + "/configbackup.dss")) << run.describe();
            EXPECT_EQ(mode_and_owner(set + "/@app").mode, 0777u) << run.describe();
        });
    umask(umask_was);
    EXPECT_GT(calls, 0);
}

// Accounts that users made under the FTP accounts' names, with each rename of their
// copies failed in turn: a failed step keeps them as they were and adds no system
// account in their place; a step that reports success made both copies whole.
TEST(ConflictCopyFaults, UserAccountsAreKeptUnlessTheirCopiesAreComplete)
{
    // These lines are the user's own "ftp" group and "anonymous" account, with ids 65540 and 1030,
    // which the step must keep or copy.
    const std::string group_line = "ftp:x:65540:alice,admin", user_line =
                                       "anonymous:x:1030:100:Visitor:/var/services/homes/anonymous:/bin/sh",
                      shadow_line = std::string("anonymous:") + kSampleHash + ":17000:0:99999:7:::";
    // Prefixing "\n" lets searches for "\n" + line + "\n" match whole lines, including the file's
    // first line.
    const auto lines = [](const char *abs) { return "\n" + read_file(rooted(abs)); };
    // Only rename calls are faulted, anywhere under the simulated root.
    const FaultPlan plan{.dir = tavo::sys_root(), .calls = kCallRename};
    const long calls = sweep_faults(
        plan,
        [&] {
            write_groups_and_shares();
            AccountFiles files = sample_accounts();
            files.passwd += user_line + "\n";
            files.shadow += shadow_line + "\n";
            // The account also gets a password-database line in smb.conf's format, so that file
            // takes part in the copy too.
            files.smb += "anonymous:1030:" + std::string(kSampleLm) + ":" + kSampleNt + ":[U          ]:LCT-5F000000:\n";
            write_accounts(files);
            write_file(rooted("/etc/group"), std::string(kSampleGroup) + group_line + "\n");
            clear_syslog();
        },
        AddFTPAccounts,
        [&](const FaultRun &run) {
            const std::string group = lines("/etc/group"), passwd = lines("/etc/passwd"),
                              shadow = lines("/etc/shadow");
            // Whatever the outcome, the user's entries remain. No group with gid 21 named ftp, and
            // no anonymous account with uid 21, may take their place.
            EXPECT_NE(group.find("\n" + group_line + "\n"), std::string::npos) << run.describe();
            EXPECT_NE(passwd.find("\n" + user_line + "\n"), std::string::npos) << run.describe();
            EXPECT_NE(shadow.find("\n" + shadow_line + "\n"), std::string::npos) << run.describe();
            EXPECT_EQ(group.find("\nftp:x:21:"), std::string::npos) << run.describe();
            EXPECT_EQ(passwd.find("\nanonymous:x:21:"), std::string::npos) << run.describe();
            // Success requires both copies: ftp1 with the same gid and members, and anonymous1
            // with the same password hash.
            if (run.result == 0) {
                EXPECT_NE(group.find("\nftp1:x:65540:alice,admin\n"), std::string::npos) << run.describe();
                EXPECT_NE(shadow.find(std::string("\nanonymous1:") + kSampleHash + ":"), std::string::npos)
                    << run.describe();
            } else {
                EXPECT_EQ(run.result, -1) << run.describe();
            }
        });
    EXPECT_GT(calls, 0);
}

// The generator names the two instances "Error" and "Kill", which appear in test names after the
// "/".
INSTANTIATE_TEST_SUITE_P(Faults, MigrationFaults, ::testing::Values(Fault::Error, Fault::Kill),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                             return std::string(info.param == Fault::Error ? "Error" : "Kill");
                         });

}  // namespace
