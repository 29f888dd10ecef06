// Every file operation of the rewrites of the crontab, the FTP lists, the auto-block
// settings and list, the backup sets and the rsync accounts, failed or cut short by a
// crash in turn: each file ends as it was or as a complete call leaves it, never torn
// or empty, with its owner and mode; no temporary file stays after an error; a call
// that did not complete says so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "sdk/system/backup.h"
#include "sdk/system/ftp.h"
#include "sdk/system/ftp_internal.hpp"
#include "sdk/system/schedule.h"
#include "sim/common/appliance_programs.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/sz_fixture.hpp"

using namespace tavo::test;

namespace {

constexpr int64_t kNow = 1700000000;

struct Owner {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Owner &o)
{
    return os << std::oct << o.mode << std::dec << " " << o.uid << ":" << o.gid;
}

// An existing file's owner and mode, which every rewrite must keep.
const Owner kKept = {0640, 1234, 5678};
// What a created file gets.
Owner created(mode_t mode, uid_t uid = geteuid(), gid_t gid = getegid()) { return {mode, uid, gid}; }

struct Target {
    std::string path;                   // appliance path
    std::optional<std::string> before;  // none: missing, the call creates it
    Owner owner = kKept;                // while the file exists, before and after
};

// The calls whose failure on a target (or its temporary file) leaves the change undone
// or not durable: the call must fail.
const std::vector<std::string> kMustFail = {"open",  "openat", "creat",    "read",  "readv",     "pread64",
                                            "write", "writev", "pwrite64", "fsync", "fdatasync", "fchmod",
                                            "fchown", "rename", "renameat", "renameat2"};

struct Scenario {
    std::string name;
    std::string dir;  // appliance directory whose file operations are faulted
    std::vector<Target> targets;
    std::function<int()> op;
    int success = 0;  // the result of a complete call
    std::vector<std::string> must_fail = kMustFail;
    bool empty_is_missing = false;  // a binary list: an empty file lists nothing, as no file
};
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

Owner owner_of(const std::string &path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// ---- the crontab

TAVOSCHEDULE job(int minute, int hour, const char *command)
{
    TAVOSCHEDULE s = {};
    s.weekdays = 127;
    s.hourFirst = s.hourLast = hour;
    s.minute = minute;
    snprintf(s.command, sizeof s.command, "%s", command);
    return s;
}

const char kCrontab[] = "SHELL=/bin/sh\n"
                        "0\t1\t*\t*\t*\troot\t/usr/bin/job2\n"
                        "30\t2\t*\t*\t1\troot\t/usr/bin/job\n";

std::vector<Scenario> schedule_scenarios()
{
    return {
        {"SetReplacesTheJobsLine", "/etc", {{"/etc/crontab", kCrontab}},
         [] {
             const TAVOSCHEDULE s = job(15, 3, "/usr/bin/job");
             return TAVOScheduleSet(&s);
         }},
        {"SetAppendsANewJob", "/etc", {{"/etc/crontab", "SHELL=/bin/sh"}},
         [] {
             const TAVOSCHEDULE s = job(15, 3, "/usr/bin/job");
             return TAVOScheduleSet(&s);
         }},
        {"SetCreatesTheCrontab", "/etc", {{"/etc/crontab", std::nullopt, created(0644)}},
         [] {
             const TAVOSCHEDULE s = job(15, 3, "/usr/bin/job");
             return TAVOScheduleSet(&s);
         }},
        {"RemoveDeletesTheJobsLine", "/etc", {{"/etc/crontab", kCrontab}},
         [] { return TAVOScheduleRemove("/usr/bin/job"); }},
    };
}

// ---- the FTP chroot list and deny entries

const char kChroot[] = "/usr/tavo/etc/ftpchroot.conf";
const char kHostsDeny[] = "/etc/hosts.deny";
const char kDenyLines[] = "# deny\n"
                          "in.ftpd: 10.0.0.5\n"
                          "sshd: 10.0.0.5\n"
                          "ftpd: 10.0.0.6\n"
                          "ftpd: 10.0.0.5 : deny\n";

std::vector<Scenario> ftp_scenarios()
{
    return {
        {"ChrootAdd", "/usr/tavo/etc", {{kChroot, "# users\nalice\nBob\n"}},
         [] {
             List names = make_list({"bob", "carol"});
             return ftputil_chroot_user_add(names.get());
         }},
        {"ChrootAddCreatesTheList", "/usr/tavo/etc", {{kChroot, std::nullopt, created(0644)}},
         [] {
             List names = make_list({"alice"});
             return ftputil_chroot_user_add(names.get());
         }},
        {"ChrootDelete", "/usr/tavo/etc", {{kChroot, "alice\nBob\ncarol"}},
         [] {
             List names = make_list({"ALICE", "carol"});
             return TAVOFTPDeleteChrootUser(names.get());
         }},
        {"DenyDelete", "/etc", {{kHostsDeny, kDenyLines}},
         [] {
             List addresses = make_list({"10.0.0.5"});
             return ftputil_conn_security_deny_ip_delete(addresses.get());
         },
         2},
        // Nothing to drop: the file stays as it is, and no temporary file either; only
        // the reading decides.
        {"DenyDeleteOfNoEntry", "/etc", {{kHostsDeny, kDenyLines}},
         [] {
             List addresses = make_list({"10.0.0.7"});
             return ftputil_conn_security_deny_ip_delete(addresses.get());
         },
         0, {"open", "openat", "read"}},
    };
}

// ---- the auto-block settings and list

const char kInfo[] = "/etc/tavoinfo.conf";
const char kSettings[] = "hostname=\"nas\"\n"
                         "autoblock_attempts=\"5\"\n"
                         "autoblock_attempt_min=\"10\"\n"
                         "autoblock_expriedday=\"1\"\n"
                         "autoblock_notify=\"no\"\n";
const char kList[] = "/etc/tavoIPs.deny";

std::string block_record(uint32_t time, const char *address)
{
    in_addr a;
    inet_aton(address, &a);
    return tavo::ftp::encode_block_record(time, reinterpret_cast<const uint8_t *>(&a.s_addr));
}

// A record that has expired, two live ones, and half a record at the end.
const std::string kBlocked = block_record(kNow - 2 * 86400, "10.0.0.1") + block_record(kNow - 60, "10.0.0.2") +
                             block_record(kNow - 30, "10.0.0.3") + std::string("\0\0\0", 3);

// The list is its own lock: open attempts and locks are retried, so only the temporary
// file's operations and the rename must fail the call.
const std::vector<std::string> kListMustFail = {"write", "writev", "pwrite64", "fsync", "fdatasync",
                                                "fchmod", "fchown", "rename", "renameat", "renameat2"};

std::vector<Scenario> autoblock_scenarios()
{
    return {
        {"SettingsSet", "/etc", {{kInfo, kSettings}},
         [] {
             const AUTOBLOCK_CONF conf = {3, 10, 7, 1};
             return autoblock_conf_set(&conf);
         }},
        {"ListAddsAnAddress", "/etc", {{kList, kBlocked}, {kInfo, kSettings}},
         [] { return TAVOAutoBlockIPAdd("10.0.0.9"); }, 0, kListMustFail},
        {"ListRefreshesAnAddress", "/etc", {{kList, kBlocked}, {kInfo, kSettings}},
         [] { return TAVOAutoBlockIPAdd("10.0.0.2"); }, 0, kListMustFail},
        {"ListIsCreated", "/etc", {{kList, std::nullopt, created(0644)}, {kInfo, kSettings}},
         [] { return TAVOAutoBlockIPAdd("10.0.0.9"); }, 0, kListMustFail, true},
    };
}

// ---- the backup sets and the rsync accounts

const char kNetSets[] = "/etc/tavonetbkp.conf";
const char kLocalSets[] = "/etc/tavolocalbkp.conf";
const char kNetText[] = "[First]\n\tbkp_server=\"a\"\n[Daily]\n\tfuture_key=\"kept\"\n\tssh=\"0\"\n[Last]\n";
const char kLocalText[] = "[Usb]\n\tdest_type=\"usb\"\n\tincrbkp=\"0\"\n";

int store_net(const char *old, const char *name)
{
    NetBkpConf c = {};
    c.iLastStatus = -1;
    c.iSsh = 1;
    c.iIncrBkp = 10;
    c.iServerType = 2;
    c.szName = const_cast<char *>(name);
    c.szServer = const_cast<char *>("nas2");
    c.szPassword = const_cast<char *>("s3cret");
    return TAVONetBkpConfSetOne(old, &c);
}

int store_local(const char *old, const char *name)
{
    LocalBkpConf c = {};
    c.iDestType = 2;
    c.iIncrBkp = 1;
    c.szName = const_cast<char *>(name);
    c.szShares = const_cast<char *>("public");
    return TAVOLocalBkpConfSetOne(old, &c);
}

const char kRsyncConf[] = "/etc/rsyncd.conf";
const char kSecrets[] = "/etc/rsyncd.secrets";
const char kConfText[] = "uid = root\nauth users = root,rsync\nsecrets file = /etc/rsyncd.secrets\n";
const char kSecretsText[] = "root:h1|b1\nrsync:h2|b2\n";
// The secrets file belongs to root and the rsync daemon's group.
const Owner kSecretsOwner = {0640, 0, 25};

std::vector<Scenario> backup_scenarios()
{
    return {
        {"NetSetReplaced", "/etc", {{kNetSets, kNetText, {0600, 1234, 5678}}},
         [] { return store_net("Daily", "Nightly"); }},
        {"NetSetAdded", "/etc", {{kNetSets, kNetText, {0600, 1234, 5678}}},
         [] { return store_net(nullptr, "Weekly"); }},
        {"NetSetFileCreated", "/etc", {{kNetSets, std::nullopt, created(0600)}},
         [] { return store_net(nullptr, "Weekly"); }},
        {"LocalSetReplaced", "/etc", {{kLocalSets, kLocalText, {0600, 1234, 5678}}},
         [] { return store_local("Usb", "Esata"); }},
        {"LocalSetFileCreated", "/etc", {{kLocalSets, std::nullopt, created(0600)}},
         [] { return store_local(nullptr, "Esata"); }},
        {"RsyncAccountAdded", "/etc", {{kRsyncConf, kConfText}, {kSecrets, kSecretsText, kSecretsOwner}},
         [] { return TAVONetBackupSetServerPasswd(nullptr, "bob", "h3|b3", 1); }},
        {"RsyncAccountRenamed", "/etc", {{kRsyncConf, kConfText}, {kSecrets, kSecretsText, kSecretsOwner}},
         [] { return TAVONetBackupSetServerPasswd("rsync", "ops", "h4|b4", 2); }},
        {"RsyncAccountDeleted", "/etc", {{kRsyncConf, kConfText}, {kSecrets, kSecretsText, kSecretsOwner}},
         [] { return TAVONetBackupSetServerPasswd("rsync", nullptr, nullptr, 3); }},
        {"RsyncSecretsCreated", "/etc", {{kRsyncConf, kConfText}, {kSecrets, std::nullopt, kSecretsOwner}},
         [] { return TAVONetBackupSetServerPasswd(nullptr, "admin", "h5|b5", 1); }},
    };
}

class RewriteFaults : public ::testing::TestWithParam<std::tuple<Scenario, Fault>> {
protected:
    void SetUp() override
    {
        s_ = std::get<0>(GetParam());
        fault_ = std::get<1>(GetParam());
        for (const char *dir : {"/etc", "/usr", "/var/log", "/tmp"})
            remove_tree(rooted(dir));
        for (const char *keep : {"/etc/.keep", "/usr/tavo/etc/.keep", "/var/log/.keep", "/tmp/.keep"})
            write_file(rooted(keep), "");
        ASSERT_TRUE(tavo::sim::install_service_programs(tavo::sys_root()));
        setenv("USERNAME", "u", 1);  // the event log's user, not read from /etc/passwd
    }
    void TearDown() override { unsetenv("USERNAME"); }

    // The files as the scenario starts, without what earlier runs left.
    void prepare() const
    {
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {kNow, 0}));
        for (const Target &t : s_.targets) {
            const std::string path = rooted(t.path), dir = rooted(s_.dir);
            remove_tree(path);
            for (const std::string &name : files_with_prefix(dir, base_name(path) + "."))
                remove_tree(dir + "/" + name);
            if (t.before) {
                write_file(path, *t.before, t.owner.mode);
                ASSERT_EQ(chown(path.c_str(), t.owner.uid, t.owner.gid), 0);
            }
        }
    }

    // The files a complete call leaves (none: missing).
    std::vector<std::optional<std::string>> snapshot() const
    {
        std::vector<std::optional<std::string>> out;
        for (const Target &t : s_.targets) {
            const std::string path = rooted(t.path);
            out.push_back(file_exists(path) ? std::optional(read_file(path)) : std::nullopt);
        }
        return out;
    }

    bool on_target(const FaultRun &run) const
    {
        const std::string name = base_name(run.path);
        for (const Target &t : s_.targets)
            if (name.starts_with(base_name(t.path)))
                return true;
        return false;
    }

    bool must_fail(const FaultRun &run) const
    {
        if (!run.hit || !on_target(run))
            return false;
        for (const std::string &call : s_.must_fail)
            if (run.call == call)
                return true;
        return false;
    }

    Scenario s_;
    Fault fault_ = Fault::Error;
};

TEST_P(RewriteFaults, EndWithTheOldOrTheNewFiles)
{
    prepare();
    ASSERT_EQ(s_.op(), s_.success) << "the call fails without a fault";
    const std::vector<std::optional<std::string>> after = snapshot();
    const FaultPlan plan{.dir = rooted(s_.dir), .fault = fault_};
    const long calls = sweep_faults(
        plan, [&] { prepare(); },
        [&] {
            ::umask(0);     // a created file's mode must not follow it
            TLIBErrSet(0);  // a failure must set its own code
            return s_.op();
        },
        [&](const FaultRun &run) {
            bool all_new = true;
            for (size_t i = 0; i < s_.targets.size(); ++i) {
                const Target &t = s_.targets[i];
                const std::string path = rooted(t.path);
                const bool exists = file_exists(path);
                const std::string now = exists ? read_file(path) : "";
                const bool is_old = t.before ? exists && now == *t.before
                                             : !exists || (s_.empty_is_missing && now.empty());
                const bool is_new = after[i] ? exists && now == *after[i] : !exists;
                EXPECT_TRUE(is_old || is_new) << run.describe() << "\n" << t.path << ":\n"
                                              << (exists ? now : "(missing)");
                if (exists) {
                    EXPECT_EQ(owner_of(path), t.owner) << run.describe() << ": " << t.path;
                }
                all_new = all_new && is_new;
            }
            if (run.killed)
                return;
            if (!run.hit) {
                EXPECT_EQ(run.result, s_.success) << run.describe();
            }
            if (run.result == s_.success) {
                EXPECT_TRUE(all_new) << run.describe() << ": success reported for an incomplete change";
            } else {
                EXPECT_EQ(run.result, -1) << run.describe();
                EXPECT_NE(run.error_code, 0) << run.describe();
            }
            if (must_fail(run)) {
                EXPECT_EQ(run.result, -1) << run.describe() << ": the failed call was ignored";
            }
            // A failed removal of the temporary file itself is the one way it may stay.
            if (run.call == "unlink" || run.call == "unlinkat")
                return;
            for (const Target &t : s_.targets) {
                EXPECT_TRUE(files_with_prefix(rooted(s_.dir), base_name(t.path) + ".").empty())
                    << run.describe() << ": temporary file of " << t.path << " left behind";
            }
        });
    EXPECT_GT(calls, 0);
}

std::string case_name(const ::testing::TestParamInfo<RewriteFaults::ParamType> &info)
{
    return std::get<0>(info.param).name + (std::get<1>(info.param) == Fault::Error ? "_Error" : "_Kill");
}

const auto kFaults = ::testing::Values(Fault::Error, Fault::Kill);

INSTANTIATE_TEST_SUITE_P(Schedule, RewriteFaults,
                         ::testing::Combine(::testing::ValuesIn(schedule_scenarios()), kFaults), case_name);
INSTANTIATE_TEST_SUITE_P(Ftp, RewriteFaults, ::testing::Combine(::testing::ValuesIn(ftp_scenarios()), kFaults),
                         case_name);
INSTANTIATE_TEST_SUITE_P(AutoBlock, RewriteFaults,
                         ::testing::Combine(::testing::ValuesIn(autoblock_scenarios()), kFaults), case_name);
INSTANTIATE_TEST_SUITE_P(Backup, RewriteFaults,
                         ::testing::Combine(::testing::ValuesIn(backup_scenarios()), kFaults), case_name);

}  // namespace
