// The configuration migration of an upgrade, killed at each file rename in turn and then
// run again, as the appliance's update procedure retries a failed update: every retry
// ends with the settings, account and backup-set files of an uninterrupted migration,
// content, mode and owner alike.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "sim/common/appliance_programs.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"
#include "updater/analysis.h"
#include "updater/migration/migration.h"
#include "updater/migration/service_accounts.h"
#include "updater/updater.h"

using namespace tavo::test;

namespace {

const std::string &root() { return tavo::sys_root(); }

// What the migration may write: path -> mode, owner and content (or link target).
using Tree = std::map<std::string, std::string>;

// Binary files (the auto-block list) in hexadecimal, so that a difference shows.
std::string printable(const std::string &bytes)
{
    bool text = true;
    for (unsigned char c : bytes)
        text = text && (c >= 0x20 || c == '\n' || c == '\t') && c < 0x7F;
    if (text)
        return bytes;
    std::string hex;
    for (unsigned char c : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

void walk(const std::string &dir, Tree &out)
{
    DIR *d = opendir((root() + dir).c_str());
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat((root() + path).c_str(), &st) != 0)
            continue;
        char head[64];
        snprintf(head, sizeof head, "%o %u:%u ", st.st_mode, st.st_uid, st.st_gid);
        if (S_ISDIR(st.st_mode)) {
            out[path] = head;
            walk(path, out);
        } else if (S_ISREG(st.st_mode)) {
            out[path] = head + printable(read_file(root() + path));
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink((root() + path).c_str(), target, sizeof target);
            out[path] = head + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
    }
    closedir(d);
}

Tree tree()
{
    Tree out;
    for (const char *dir : {"/etc", "/usr/tavo/etc", "/var/services", "/var/packages", "/volume1"})
        walk(dir, out);
    return out;
}

// The target whose temporary file "TARGET.XXXXXX" path names, or "".
std::string temporary_of(const std::string &path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot != 7 || path.find('/', dot) != std::string::npos)
        return "";
    for (size_t i = dot + 1; i < path.size(); ++i)
        if (!isalnum(static_cast<unsigned char>(path[i])))
            return "";
    return path.substr(0, dot);
}

// Whether a tree entry's file is open to no one the other's is closed to: private to
// root, or owned alike with no more permission bits.
bool no_more_open(const std::string &entry, const std::string &other)
{
    unsigned mode, other_mode;
    char owner[32], other_owner[32];
    if (sscanf(entry.c_str(), "%o %31s", &mode, owner) != 2 ||
        sscanf(other.c_str(), "%o %31s", &other_mode, other_owner) != 2)
        return false;
    return ((mode & 077) == 0 && strncmp(owner, "0:", 2) == 0) ||
           (strcmp(owner, other_owner) == 0 && (mode & 07777 & ~other_mode) == 0);
}

// The migration as the run sequence calls it around the flash: the steps before it, the
// steps right after it and the configuration update. The run's result code.
int migrate()
{
    if (int rc = UPDTRunPreFlashSteps())
        return rc;
    if (gblFixPhotoEaDirMode == 1)
        UPDTFixPhotoEaDirMode();
    if (gPgsqlMigrateMask > 0 || gblMigratePgsqlData == 1 || gblMigratePgsqlIndex == 1)
        MigrateAppDatabases();
    return UPDTUpdateConfig() == -1 ? UPDT_ERR_UPDATE_CONFIG : 0;
}

constexpr tavo::sim::ClockTime kStart = {1700000000, 0};

// The calls a run is killed at: each rename, and with TAVO_KILL_SWEEP=wide (by hand: it
// takes minutes) each removal, link, folder, mode, owner and size change too.
unsigned kill_calls()
{
    const char *sweep = getenv("TAVO_KILL_SWEEP");
    return sweep && strcmp(sweep, "wide") == 0
               ? kCallRename | kCallUnlink | kCallLink | kCallMkdir | kCallChmod | kCallChown | kCallTruncate
               : kCallRename;
}

class MigrationRerun : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        const char *path = getenv("PATH");
        saved_path_ = path ? path : "";
        // The simulator's stand-ins (su among them) come first, as inside the appliance.
        setenv("PATH", (root() + "/.sim/bin:" + saved_path_).c_str(), 1);
        snprintf(gszVolume, sizeof gszVolume, "%s", "/volume1");
        UPDTSetBuildFlags(GetParam());
    }
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    // A board of the build as tavosim makes it, in this test's own root, at a fixed time
    // (files that record times then hold the same ones on every run).
    void fresh_board() const
    {
        DIR *d = opendir(root().c_str());
        ASSERT_NE(d, nullptr);
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                remove_tree(root() + "/" + name);
        }
        closedir(d);
        const auto [out, status] = run_command(SimAppliance::tool() + " create '" + root() + "' --build " +
                                               std::to_string(GetParam()) + " 2>&1");
        ASSERT_EQ(status, 0) << out;
        ASSERT_TRUE(tavo::sim::set_virtual_clock(root(), kStart));
    }

private:
    std::string saved_path_;
};

TEST_P(MigrationRerun, RetryAfterAKillAtAnyRenameEndsAsAnUninterruptedMigration)
{
    const FaultPlan plan{.dir = root(), .fault = Fault::Kill, .calls = kill_calls()};
    fresh_board();
    const FaultRun whole = run_with_fault(plan, 0, migrate);
    ASSERT_TRUE(whole.trouble.empty()) << whole.describe();
    ASSERT_EQ(whole.result, 0) << whole.describe();
    const Tree want = tree();

    const long renames = sweep_faults(
        plan, [&] { fresh_board(); }, migrate,
        [&](const FaultRun &killed) {
            ASSERT_TRUE(tavo::sim::set_virtual_clock(root(), kStart));
            const FaultRun retry = run_with_fault(plan, 0, migrate);
            const std::string when = killed.describe() + ", then run again";
            ASSERT_TRUE(retry.trouble.empty()) << when << ": " << retry.describe();
            EXPECT_EQ(retry.result, 0) << when;
            const Tree got = tree();
            for (const auto &[path, content] : want) {
                const auto it = got.find(path);
                EXPECT_TRUE(it != got.end() && it->second == content)
                    << when << ": " << path << "\nwant: " << content
                    << "\ngot:  " << (it == got.end() ? "(missing)" : it->second);
            }
            // A kill before a rename leaves that rename's temporary file, complete and
            // closed to anyone the target is closed to; nothing else may be new.
            for (const auto &[path, content] : got) {
                if (want.count(path))
                    continue;
                const std::string target = temporary_of(path);
                if (!want.count(target)) {
                    ADD_FAILURE() << when << ": " << path << " left behind";
                } else {
                    EXPECT_TRUE(no_more_open(content, want.at(target))) << when << ": " << path << " is "
                                                                        << content.substr(0, 16);
                }
            }
        });
    EXPECT_EQ(renames, whole.counted);
}

// Accounts that users made under the names of the FTP accounts are copied aside once,
// with their password hashes, whichever rename of the copy a run was killed at.
TEST(ConflictCopyRerun, RetryAfterAKillAtAnyRenameEndsWithOneCompleteCopy)
{
    const auto board = [] {
        for (const char *dir : {"/etc", "/usr", "/var", "/tmp"})
            remove_tree(root() + dir);
        AccountFiles files = sample_accounts();
        files.passwd += "anonymous:x:1030:100:Visitor:/var/services/homes/anonymous:/bin/sh\n";
        files.shadow += std::string("anonymous:") + kSampleHash + ":17000:0:99999:7:::\n";
        files.smb += "anonymous:1030:" + std::string(kSampleLm) + ":" + kSampleNt + ":[U          ]:LCT-5F000000:\n";
        write_groups_and_shares();
        write_accounts(files);
        write_file(rooted("/etc/group"), std::string(kSampleGroup) + "ftp:x:65540:alice,admin\n");
        ASSERT_TRUE(tavo::sim::install_service_programs(root()));
        ASSERT_TRUE(tavo::sim::set_virtual_clock(root(), kStart));
    };
    const auto accounts = [] {
        Tree out;
        for (const char *file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/group_desc", "/etc/tavouser.conf",
                                 "/usr/tavo/etc/private/smbpasswd"})
            out[file] = file_exists(rooted(file)) ? read_file(rooted(file)) : "(missing)";
        return out;
    };
    const FaultPlan plan{.dir = root(), .fault = Fault::Kill, .calls = kill_calls()};
    board();
    const FaultRun whole = run_with_fault(plan, 0, AddFTPAccounts);
    ASSERT_EQ(whole.result, 0) << whole.describe();
    const Tree want = accounts();
    ASSERT_NE(want.at("/etc/passwd").find("\nanonymous1:"), std::string::npos) << want.at("/etc/passwd");
    ASSERT_NE(want.at("/etc/group").find("\nftp1:"), std::string::npos) << want.at("/etc/group");

    const long renames = sweep_faults(plan, board, AddFTPAccounts, [&](const FaultRun &killed) {
        ASSERT_TRUE(tavo::sim::set_virtual_clock(root(), kStart));
        const FaultRun retry = run_with_fault(plan, 0, AddFTPAccounts);
        EXPECT_EQ(retry.result, 0) << killed.describe() << ", then run again";
        EXPECT_EQ(accounts(), want) << killed.describe() << ", then run again";
    });
    EXPECT_EQ(renames, whole.counted);
}

INSTANTIATE_TEST_SUITE_P(Builds, MigrationRerun, ::testing::Values(650, 200),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

}  // namespace
