// Upgrades of appliances made with the files of old builds: each runs the conversions its
// installed build needs and no other, and ends with the files a current appliance has,
// owners and modes included; running the update again changes nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/system/ftp_internal.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// The built updater. Each package gets a symlink named "updater" that points to it, so every run
// uses this build.
const std::string kUpdater = TAVO_BIN_DIR "/updater/updater";

// The facts compared per file. ino and ctime tell whether the file was touched. mode, uid and gid
// are compared with the current appliance's copy.
struct Stat {
    ino_t ino = 0;
    timespec ctime = {};
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// lstat describes a symlink itself rather than its target. A missing path gives nullopt. Masking
// with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
std::optional<Stat> stat_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Stat{st.st_ino, st.st_ctim, st.st_mode & 07777, st.st_uid, st.st_gid};
}
// Same inode and the same ctime to the nanosecond. A write, chmod or chown changes the ctime, and
// a replacement by rename brings a new inode. Mode and owner are deliberately left out of this
// check.
bool untouched(const Stat &a, const Stat &b)
{
    return a.ino == b.ino && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// The files the conversions of an update write, with the last build that still needs
// each conversion.
struct Converted {
    const char *path;
    // Builds at or below this number must have the file rewritten by the update. Builds above it
    // must leave the file exactly as it was.
    int last_build;
};
const Converted kConverted[] = {
    {"/etc/rsyncd.conf", 483},
    {"/etc/rsyncd.secrets", 552},
    {"/etc/tavolocalbkp.conf", 681},
    {"/etc/tavonetbkp.conf", 770},
    {"/var/services/NetBackup/Daily/@app/configbackup.dss", 770},
    {"/var/services/NetBackup/Photos/@app/configbackup.dss", 770},
    {"/usr/tavo/etc/smb.conf", 867},
    {"/etc/hosts.deny", 886},
    {"/etc/passwd", 775},
    {"/etc/shadow", 775},
    {"/etc/group", 775},
    {"/etc/tavouser.conf", 770},
};
// Settings keys of those conversions.
const char *const kKeys[] = {"codepage",          "codepage_mediaservice", "codepage_apple",        "ftplowport",
                             "ftphighport",       "ftpipautodeny",         "autoblock_attempts",    "autoblock_attempt_min",
                             "autoblock_expriedday", "autoblock_notify",   "usbbkpshares",          "usbbkpid",
                             "usbbkpresult"};

// Returns the value of "key=" up to the end of its line, or nullopt when the key is absent, so a
// key present on only one side also fails the comparison. The leading "\n" lets the first line
// match. Requiring "\nkey=" keeps "codepage" from matching "codepage_apple". For example,
// "a=1\ncodepage=950\n" becomes "\na=1\ncodepage=950\n": at is 4 and start is 4+8+2=14, which
// yields "950". A last line with no newline runs to the end of the text.
std::optional<std::string> key_of(const std::string &conf, const std::string &key)
{
    const std::string text = "\n" + conf;
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos)
        return std::nullopt;
    const size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

// An appliance of the given build with an update package in its volume.
class Upgrade {
public:
    // extra is passed on to `tavosim create` after the build option.
    explicit Upgrade(int build, std::vector<std::string> extra = {})
    {
        ApplianceOptions options;
        options.build = build;
        options.extra = std::move(extra);
        app.create(options);
    }

    // Builds a fresh default package on every call and links the updater into it. The old link is
    // unlinked first because symlink fails on an existing name. The package is then run inside the
    // appliance. EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in
    // functions that return void.
    RunResult update()
    {
        const std::string pkg = app.path("/volume1/upd@te");
        EXPECT_EQ(system((SimAppliance::tool() + " package '" + pkg + "' >/dev/null").c_str()), 0);
        unlink((pkg + "/updater").c_str());
        EXPECT_EQ(symlink(kUpdater.c_str(), (pkg + "/updater").c_str()), 0);
        return app.run({pkg + "/updater"});
    }

    std::string file(const std::string &abs) const
    {
        const std::string path = app.path(abs);
        // "(missing)" makes an absent file compare unequal to an existing empty one.
        return file_exists(path) ? read_file(path) : "(missing)";
    }
    std::optional<Stat> stat(const std::string &abs) const { return stat_of(app.path(abs)); }

    // Decodes /etc/tavoIPs.deny into dotted addresses, built from address[0] to address[3] in that
    // order. The result is empty when the file is absent.
    std::vector<std::string> blocked() const
    {
        std::vector<std::string> out;
        const std::string list = app.path("/etc/tavoIPs.deny");
        if (!file_exists(list))
            return out;
        for (const auto &r : tavo::ftp::decode_block_list(read_file(list)))
            out.push_back(std::to_string(r.address[0]) + "." + std::to_string(r.address[1]) + "." +
                          std::to_string(r.address[2]) + "." + std::to_string(r.address[3]));
        return out;
    }

    // True when any syslog record contains the text as a substring.
    bool logged(const std::string &text) const
    {
        for (const auto &r : app.syslog())
            if (r.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    SimAppliance app;
};

// A current appliance, updated: what every upgrade must end with.
class OldBuildUpgradeTest : public ::testing::TestWithParam<int> {
protected:
    // One build-900 appliance is updated once and serves as the reference for every parameter. It
    // is allocated here and deleted in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        current_ = new Upgrade(900);
        const RunResult r = current_->update();
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete current_;
        current_ = nullptr;
    }
    static Upgrade *current_;
};
Upgrade *OldBuildUpgradeTest::current_ = nullptr;

// Records each converted file's stat, updates, then checks that every file matches the reference
// in content, mode and owner. The update must end with status 0 and a progress line beginning
// "R:0: ".
TEST_P(OldBuildUpgradeTest, RunsTheConversionsItsBuildNeedsAndEndsInTheCurrentForms)
{
    ASSERT_NE(current_, nullptr);
    const int build = GetParam();
    Upgrade old(build);
    std::map<std::string, std::optional<Stat>> before;
    for (const Converted &c : kConverted)
        before[c.path] = old.stat(c.path);

    const RunResult r = old.update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(old.app.progress().substr(0, 5), "R:0: ");

    for (const Converted &c : kConverted) {
        const std::optional<Stat> now = old.stat(c.path), want = current_->stat(c.path);
        EXPECT_EQ(old.file(c.path), current_->file(c.path)) << c.path;
        ASSERT_TRUE(now && want) << c.path;
        EXPECT_EQ(now->mode, want->mode) << std::oct << c.path << " " << now->mode;
        EXPECT_EQ(now->uid, want->uid) << c.path;
        EXPECT_EQ(now->gid, want->gid) << c.path;
        // For build 700, rsyncd.conf (last build 483) must keep its inode and ctime, while
        // tavonetbkp.conf (770) must have been touched. A file that did not exist before counts as
        // touched.
        const bool converted = build <= c.last_build;
        const bool same = before.at(c.path) && untouched(*before.at(c.path), *now);
        EXPECT_EQ(same, !converted) << c.path << (converted ? " not converted" : " changed");
    }
    const std::string conf = old.file("/etc/tavoinfo.conf"), current = current_->file("/etc/tavoinfo.conf");
    for (const char *key : kKeys)
        EXPECT_EQ(key_of(conf, key), key_of(current, key)) << key;
    EXPECT_EQ(old.file("/etc/crontab"), current_->file("/etc/crontab"));
    const std::vector<std::string> blocked = {"10.0.0.5", "192.168.1.77"};
    // For builds up to 886 the block list must hold exactly these two addresses. Above 886 it must
    // be empty or absent.
    EXPECT_EQ(old.blocked(), build <= 886 ? blocked : std::vector<std::string>{});
    // Old configuration backups left nothing behind where they were.
    for (const char *set : {"Daily", "Photos"})
        EXPECT_FALSE(file_exists(old.app.path(std::string("/var/services/NetBackup/") + set + "/configbackup.dss")))
            << set;
}

// Build 900 is above every last_build, so for it no converted file may change. 886 sits on the
// hosts.deny boundary.
INSTANTIATE_TEST_SUITE_P(Builds, OldBuildUpgradeTest, ::testing::Values(200, 480, 650, 700, 800, 886, 900),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

// Boards whose users made a group "ftp" and a user "anonymous" before the system had
// them (kept, with their copies, by the upgrade past build 229), and whose USB backup
// names no shares of its own: the upgrade ends well, the users' accounts keep their
// names, ids, members and password, each is copied aside once, and the backup set
// backs up every ordinary share.
class UserFtpAccountsUpgradeTest : public ::testing::TestWithParam<int> {};

// Splits on '\n' and keeps the lines that begin with prefix. A final line without a newline is
// included. A trailing newline adds no empty line, because the loop stops at text.size(). For
// example, "a\nb" with prefix "b" gives {"b"}.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST_P(UserFtpAccountsUpgradeTest, KeepsTheUsersAccountsAndBacksUpEveryShare)
{
    const int build = GetParam();
    Upgrade old(build, {"--user-ftp-accounts"});
    const std::string info = old.app.path("/etc/tavoinfo.conf");
    std::string conf = read_file(info);
    // Erases the usbbkpshares line through its newline. On a last line without one, npos+1 is 0,
    // the count wraps, and erase takes the rest of the text.
    if (const size_t at = conf.find("usbbkpshares="); at != std::string::npos)
        conf.erase(at, conf.find('\n', at) + 1 - at);
    write_file(info, conf);
    // The password hash the existing "anonymous" account carries. Both it and its copy
    // "anonymous1" must still have it after the update.
    const std::string hash = "$1$Tq8Zr3Lx$Vb5Nm2Kd7Hs4Jf9Gp1Wc6.";

    const RunResult r = old.update();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string group = old.file("/etc/group"), passwd = old.file("/etc/passwd"),
                      shadow = old.file("/etc/shadow");
    // The user's group and its single copy both keep gid 2000 and member alice. No "ftp2" means
    // the group was copied only once.
    EXPECT_EQ(lines_starting(group, "ftp:"), std::vector<std::string>{"ftp:x:2000:alice"}) << group;
    EXPECT_EQ(lines_starting(group, "ftp1:"), std::vector<std::string>{"ftp1:x:2000:alice"}) << group;
    EXPECT_EQ(lines_starting(group, "ftp2:"), std::vector<std::string>{}) << group;
    const std::vector<std::string> users = lines_starting(passwd, "anonymous:");
    ASSERT_EQ(users.size(), 1u) << passwd;
    // These 19 characters cover the name, uid 1030 and only the first two characters of the gid
    // field.
    EXPECT_EQ(users[0].substr(0, 19), "anonymous:x:1030:10") << passwd;
    EXPECT_EQ(lines_starting(shadow, "anonymous:" + hash + ":").size(), 1u) << shadow;
    EXPECT_EQ(lines_starting(shadow, "anonymous1:" + hash + ":").size(), 1u) << shadow;
    EXPECT_EQ(lines_starting(passwd, "anonymous2:"), std::vector<std::string>{}) << passwd;
    // The system's own ftp account, uid 21 and gid 21, exists alongside the user's accounts.
    EXPECT_EQ(lines_starting(passwd, "ftp:x:21:21:").size(), 1u) << passwd;
    // Every account has its shadow line, as the system's checker sees them (it enters
    // the root only with the privilege to).
    if (geteuid() == 0) {
        const auto [out, status] = run_command("pwck -r -q --badname -R '" + old.app.root() + "' 2>&1");
        EXPECT_EQ(status, 0) << out;
    }
    // For builds up to 681 the USB backup set must name both ordinary shares, in either order.
    if (build <= 681) {
        const std::string sets = old.file("/etc/tavolocalbkp.conf");
        EXPECT_TRUE(sets.find("\tbkp_shares=\"photo,public\"\n") != std::string::npos ||
                    sets.find("\tbkp_shares=\"public,photo\"\n") != std::string::npos)
            << sets;
    }
}

// Unlike the suite above, build 900 is not run here.
INSTANTIATE_TEST_SUITE_P(Builds, UserFtpAccountsUpgradeTest, ::testing::Values(200, 480, 650, 700, 800, 886),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

// Everything the migration may write, with owner and mode.
using Tree = std::map<std::string, std::string>;
// Records every entry under root+dir, keyed by its path relative to root. The value is the full
// st_mode in octal (type bits included) and uid:gid, followed by the contents for regular files.
// Directories are walked recursively. lstat keeps symlinks from being followed, so they and other
// non-regular entries get only the header. Unreadable directories and entries are skipped
// silently.
void walk(const std::string &root, const std::string &dir, Tree &out)
{
    DIR *d = opendir((root + dir).c_str());
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        char head[64];
        snprintf(head, sizeof head, "%o %u:%u ", st.st_mode, st.st_uid, st.st_gid);
        if (S_ISDIR(st.st_mode)) {
            out[path] = head;
            walk(root, path, out);
        } else if (S_ISREG(st.st_mode)) {
            out[path] = head + read_file(root + path);
        } else {
            out[path] = head;
        }
    }
    closedir(d);
}
// Covers only the three trees the migration writes to.
Tree tree(const Upgrade &u)
{
    Tree out;
    for (const char *dir : {"/etc", "/usr/tavo/etc", "/var/services"})
        walk(u.app.root(), dir, out);
    return out;
}

// Compares both ways: every path of the first run must remain with the same mode, owner and
// contents, and no new path may appear. ctime is not compared, so rewriting identical contents
// still passes.
TEST(OldBuildUpgradeAgainTest, SecondUpdateLeavesTheFilesOfTheFirst)
{
    // The oldest build: every gate of the plan is open on both runs.
    Upgrade old(200);
    RunResult r = old.update();
    ASSERT_EQ(r.status, 0) << r.err;
    const Tree once = tree(old);
    r = old.update();
    ASSERT_EQ(r.status, 0) << r.err;
    const Tree twice = tree(old);
    for (const auto &[path, content] : once) {
        const auto it = twice.find(path);
        EXPECT_TRUE(it != twice.end() && it->second == content) << path;
    }
    for (const auto &[path, content] : twice)
        EXPECT_TRUE(once.count(path)) << path << " appeared";
}

}  // namespace
