/*
 * Writes into a system root the settings, accounts, backup sets and leftover files in the forms
 * builds up to a given number left them, so upgrades from those builds can be tried. Each constant
 * below is the last build that wrote a form: a build at or below it gets the old form, a later one
 * the new form or nothing. write_old_build_forms runs six writers through one Writer in a fixed
 * order and stops at the first failure, with the path and the error text in error. Files that
 * already exist are kept, except the two settings files, which are edited in place, and folders,
 * whose mode is always set.
 */
#include "sim/common/old_build_forms.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/appliance_files.hpp"
#include "sim/common/sim_files.hpp"

namespace tavo::sim {

namespace {

// The last builds that wrote each old form.
constexpr int kPapdConf = 210, kFtpAccounts = 229, kProfile = 250, kJumboFrame = 251, kRsyncChroot = 483,
              kMtuValue = 547, kPlainSecrets = 552, kSmmspAdmin = 555, kWidePassiveRange = 659,
              kUsbBackup = 681, kPhotoEaMode = 702, kNetBackup = 770, kMailAccounts = 775, kCodepageNumbers = 807,
              kFtpWriteOnly = 867, kFtpDenyList = 886, kMessageFiles = 887, kEventtestKey = 902;

// The smmsp group's id, as the group file written by write_accounts gives it; the new-form rsync
// secrets file is owned by this group.
constexpr gid_t kSmmspGroup = 25;

// Holds references, so it must not outlive the root and error strings; every method that fails has
// set error through fail.
struct Writer {
    const std::string &root;
    std::string &error;

    // Writes ROOT/abs whole, with mode and owner, unless it exists.
    bool put(std::string_view abs, std::string_view text, mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0)
    {
        const std::string path = root + std::string(abs);
        // An existing file keeps its content, mode and owner, which makes repeated runs harmless.
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::error_code ec;
        // Parent folders get the default mode; dir sets a mode explicitly where it matters.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        // lchown changes the path itself even if it is a symbolic link.
        if (ec || !write_file_atomic(path, text, mode) || lchown(path.c_str(), uid, gid) != 0)
            return fail(path);
        return true;
    }

    // Unlike put, the mode is applied even to a folder that already exists, and chmod is not
    // reduced by the umask.
    bool dir(std::string_view abs, mode_t mode)
    {
        const std::string path = root + std::string(abs);
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec || chmod(path.c_str(), mode) != 0)
            return fail(path);
        return true;
    }

    // The target is stored as given; write_leftovers passes an absolute path that includes the
    // root.
    bool link(std::string_view abs, const std::string &target)
    {
        const std::string path = root + std::string(abs);
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec || symlink(target.c_str(), path.c_str()) != 0)
            return fail(path);
        return true;
    }

    // Appends key="value" lines for the keys the file does not have; with a rename,
    // the first key's line is replaced by the second key's, keeping the value.
    bool settings(std::string_view abs, const std::vector<std::pair<std::string, std::string>> &keys,
                  const std::pair<std::string, std::string> *rename = nullptr)
    {
        const std::string path = root + std::string(abs);
        std::string text;
        // The file must already exist; a missing one fails instead of being created.
        if (!read_whole_file(path, text))
            return fail(path);
        // Ensures appended lines start on a line of their own.
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        // Only the first line starting with the old key is renamed, and only the key's characters
        // are replaced: eth0_mtu="1500" becomes MTUValue="1500". Renaming first means the new key
        // already counts as present below.
        if (rename && text.compare(0, rename->first.size() + 1, rename->first + "=") == 0)
            text.replace(0, rename->first.size(), rename->second);
        else if (size_t at; rename && (at = text.find("\n" + rename->first + "=")) != std::string::npos)
            text.replace(at + 1, rename->first.size(), rename->second);
        // A key counts as present only at a line start followed by '='; present keys keep their
        // values, missing ones are appended with the value in double quotes.
        for (const auto &[key, value] : keys)
            if (text.compare(0, key.size() + 1, key + "=") != 0 && text.find("\n" + key + "=") == std::string::npos)
                text += key + "=\"" + value + "\"\n";
        // Turns a failed write into false with error set.
        return write_file_atomic(path, text, 0644) || fail(path);
    }

    bool fail(const std::string &path)
    {
        // EIO is reported when the failing call left errno at 0, which write_old_build_forms
        // clears first.
        error = path + ": " + strerror(errno ? errno : EIO);
        return false;
    }
};

// Each line gets a leading tab and a trailing newline; no lines give an empty string.
std::string tab_lines(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "\t" + l + "\n";
    return out;
}

// A share section: the fixed keys, the FTP flag in the form of the build, then the fixed lists.
std::string share_section(const char *name, const char *comment, bool write_only, int build)
{
    std::string text = std::string("[") + name + "]\n" +
                       tab_lines({"invalid users=nobody,nobody", "valid users=nobody,nobody",
                                  std::string("comment=\"") + comment + "\"", std::string("path=/volume1/") + name,
                                  "guest ok=yes", "browseable=yes"});
    // Later builds write the three flags that replaced it only when they are set.
    if (build <= kFtpWriteOnly)
        text += tab_lines({std::string("ftp write only=") + (write_only ? "yes" : "no")});
    else if (write_only)
        text += tab_lines({"ftp disable list=yes", "ftp disable modify=yes", "ftp disable download=yes"});
    // Shared tail of both forms of the section.
    return text + tab_lines({"read list=nobody,nobody", "write list=nobody,nobody", "writeable=yes"});
}

bool write_settings_keys(Writer &w, int build)
{
    // The passive range shrinks after kWidePassiveRange: 55536 to 56559 is 1024 ports, 55536 to
    // 55663 is 128.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"ftplowport", "55536"},
        {"ftphighport", build <= kWidePassiveRange ? "56559" : "55663"},
    };
    // Numeric code pages up to kCodepageNumbers, names after; the named form has no codepage_apple
    // key.
    if (build <= kCodepageNumbers)
        keys.insert(keys.end(), {{"codepage", "950"}, {"codepage_mediaservice", "932"}, {"codepage_apple", "10002"}});
    else
        keys.insert(keys.end(), {{"codepage", "cht"}, {"codepage_mediaservice", "jpn"}});
    if (build <= kFtpDenyList)
        keys.push_back({"ftpipautodeny", "yes"});
    else
        // Settings equal to the defaults (no expiry, no mail) are not written.
        keys.insert(keys.end(), {{"autoblock_attempts", "5"}, {"autoblock_attempt_min", "10"}});
    // Later builds keep this backup set in the local backup file that write_backups writes
    // instead.
    if (build <= kUsbBackup)
        keys.insert(keys.end(), {{"usbbkpshares", "public,photo"},
                                 {"usbbkpid", "20080315142501-0011322A"},
                                 {"usbbkpresult", "Backup succeeded"}});
    if (build <= kEventtestKey)
        keys.push_back({"eventtest", "yes"});
    // For builds up to kMtuValue an existing eth0_mtu line is renamed MTUValue, keeping its value.
    const std::pair<std::string, std::string> mtu_value{"eth0_mtu", "MTUValue"};
    // Both files must exist already; the defaults file only gains maxshares.
    return w.settings(tavo::files::kInfo, keys, build <= kMtuValue ? &mtu_value : nullptr) &&
           w.settings(tavo::files::kInfoDefaults, {{"maxshares", "256"}});
}

bool write_rsync(Writer &w, int build)
{
    // The chroot line is only written after kRsyncChroot.
    const std::string chroot = build <= kRsyncChroot ? "" : "use chroot = no\n";
    const std::string conf = "uid = root\ngid = root\npid file = /var/run/rsyncd.pid\n" + chroot +
                             "lock file = /var/run/rsyncd.lock\nauth users = root,rsync\n"
                             "secrets file = /etc/rsyncd.secrets\n";
    // The second hash plain, and as the new build writes it (Base64, terminator included).
    const bool plain = build <= kPlainSecrets;
    const std::string secrets =
        std::string("root:vkQ1Zr8mWx2Pc|") +
        (plain ? "$1$g7Kp2Lm9$Yq3RdT8vNx1Wc5Ze0Hb7u." : "JDEkZzdLcDJMbTkkWXEzUmRUOHZOeDFXYzVaZTBIYjd1LgA=") +
        "\nrsync:vkT9bN4cLp0Qe|" +
        (plain ? "$1$Hs8Jd3Kq$Mv6Xc1Bn7Zt4Wr9Pl2Qy5/" : "JDEkSHM4SmQzS3EkTXY2WGMxQm43WnQ0V3I5UGwyUXk1LwA=") + "\n";
    // Modes and owners only take effect for files put creates: old secrets 0600 root-owned, new
    // ones 0640 with group kSmmspGroup.
    return w.put(tavo::files::kRsyncdConf, conf, build <= kRsyncChroot ? 0600 : 0644) &&
           w.put(tavo::files::kRsyncdSecrets, secrets, plain ? 0600 : 0640, 0, plain ? 0 : kSmmspGroup);
}

bool write_backups(Writer &w, int build)
{
    // Crontab fields are tab-separated; this first line is common to all builds.
    std::string crontab = "0\t0\t*\t*\t*\troot\t/usr/tavo/bin/tavologset1\n";
    // These two jobs are only in crontabs up to kFtpWriteOnly.
    if (build <= kFtpWriteOnly)
        crontab += "0\t3\t*\t*\t*\troot\t/usr/tavo/pgsql/bin/vacuumdb -a -z\n"
                   "*/10\t*\t*\t*\t*\troot\t/bin/rm -f /var/log/*.html\n";
    crontab += build <= kUsbBackup ? "30\t2\t*\t*\t1,3,5\troot\t/usr/tavo/bin/tavousbbkp\n"
                                   : "30\t2\t*\t*\t1,3,5\troot\t/usr/tavo/bin/tavolocalbkp -a \"MyBackupSet\"\n";
    if (!w.put(tavo::files::kCrontab, crontab))
        return false;
    // The local backup file's section name matches the set named on the tavolocalbkp crontab line
    // above, and its destination id and shares match the old USB keys in the settings.
    if (build > kUsbBackup &&
        !w.put(tavo::files::kLocalBackupConf,
               "[MyBackupSet]\n" + tab_lines({"last_bkp_time=\"2008/03/15 14:25\"", "dest_id=\"20080315142501-0011322A\"",
                                              "dest_share=\"usbbackup\"", "last_bkp_result=\"Backup succeeded\"",
                                              "bkp_apps=\"\"", "bkp_shares=\"public,photo\"", "dest_type=\"usbbkp\"",
                                              "incrbkp=\"0\""}),
               0600))
        return false;

    // Network sets: old builds wrote only the keys they knew, and "Daily" without
    // shares; later builds write every key, in the backup-set module's order.
    const bool old = build <= kNetBackup;
    // Both forms carry the same values; the new one adds keys and changes the order, and only the
    // new Photos set records a last time and status.
    const std::vector<std::string> daily =
        old ? std::vector<std::string>{"bkp_server=\"nas2\"", "bkp_ip=\"192.168.1.20\"", "bkp_auth_user=\"root\"",
                                       "server_pass=\"dailypass\"", "bkp_module=\"NetBackup\"",
                                       "last_bkp_time=\"2008/03/15 14:25\"", "last_bkp_status=\"1\""}
            : std::vector<std::string>{"last_bkp_time=\"2008/03/15 14:25\"", "blockbkp=\"0\"", "server_pass2=\"\"",
                                       "bkp_apps=\"\"", "server_type=\"1\"", "last_bkp_status=\"1\"",
                                       "bkp_auth_user=\"root\"", "bkp_module=\"NetBackup\"", "ssh=\"0\"",
                                       "bkp_shares=\"Daily\"", "server_pass=\"dailypass\"", "bkp_ip=\"192.168.1.20\"",
                                       "bkp_server=\"nas2\"", "incrbkp=\"0\""};
    const std::vector<std::string> photos =
        old ? std::vector<std::string>{"bkp_server=\"nas3\"", "bkp_ip=\"192.168.1.30\"", "bkp_auth_user=\"rsync\"",
                                       "server_pass=\"photopass\"", "bkp_module=\"NetBackup\"", "bkp_shares=\"photo\""}
            : std::vector<std::string>{"last_bkp_time=\"\"", "blockbkp=\"0\"", "server_pass2=\"\"", "bkp_apps=\"\"",
                                       "server_type=\"1\"", "last_bkp_status=\"-1\"", "bkp_auth_user=\"rsync\"",
                                       "bkp_module=\"NetBackup\"", "bkp_shares=\"photo\"", "ssh=\"0\"",
                                       "server_pass=\"photopass\"", "bkp_ip=\"192.168.1.30\"", "bkp_server=\"nas3\"",
                                       "incrbkp=\"0\""};
    const std::string net = "/var/services/NetBackup";
    // Short-circuit order matters: in the new form putting Daily's configbackup.dss creates
    // Daily/@app first, then dir opens it to 0777. Old builds keep configbackup.dss directly in
    // each set's folder; Unused is a folder no set in the file names.
    return w.put(tavo::files::kNetBackupConf, "[Daily]\n" + tab_lines(daily) + "[Photos]\n" + tab_lines(photos),
                 0600) &&
           w.put(net + "/Daily/data/report.txt", "daily data\n") &&
           w.put(net + (old ? "/Daily" : "/Daily/@app") + "/configbackup.dss", "Daily configuration\n") &&
           (old || w.dir(net + "/Daily/@app", 0777)) && w.dir(net + "/Photos/@app", 0755) &&
           w.put(net + (old ? "/Photos" : "/Photos/@app") + "/configbackup.dss", "Photos configuration\n") &&
           w.dir(net + "/Unused", 0755);
}

bool write_ftp_and_shares(Writer &w, int build)
{
    // The two FTP daemon lines only appear up to kFtpDenyList; later builds use the autoblock
    // settings keys instead.
    const std::string deny = "# hosts denied by the services\nALL: 10.0.0.255\n";
    // The public share is the write-only one, photo not.
    return w.put(tavo::files::kHostsDeny,
                 build <= kFtpDenyList ? deny + "in.ftpd: 10.0.0.5\nftpd: 192.168.1.77\n" : deny) &&
           w.put(tavo::files::kSmbConf, "[global]\n" + tab_lines({"security=user", "workgroup=WORKGROUP"}) +
                                               share_section("public", "Public folder", true, build) +
                                               share_section("photo", "Photos", false, build));
}

bool write_accounts(Writer &w, int build, bool user_ftp_accounts)
{
    // Home folders move after kNetBackup; every home path below uses this prefix.
    const std::string homes = build <= kNetBackup ? "/volume1/homes/" : "/var/services/homes/";
    // Fills the third field of every smbpasswd line.
    const std::string no_lm = std::string(32, 'X');
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    // Every account of /etc/passwd has its /etc/shadow line, the service accounts a
    // locked one.
    std::string shadow = "root:*:10933:0:99999:7:::\nnobody:*:10933:0:99999:7:::\n";
    std::string group = "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n";
    // Service accounts stand in the order an upgrade leaves them: each added at the top,
    // unless the name was taken by an account a user had made.
    if (build > kFtpAccounts) {
        passwd = "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n" +
                 (user_ftp_accounts ? "" : std::string("anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n")) +
                 passwd;
        shadow = "ftp:*:10933:0:99999:7:::\n" +
                 (user_ftp_accounts ? "" : std::string("anonymous:*:10933:0:99999:7:::\n")) + shadow;
        if (!user_ftp_accounts)
            group = "ftp:x:21:nobody,ftp,nobody\n" + group;
    }
    // Added after the FTP accounts, so they end on top: dovecot, postfix, ftp, anonymous, root.
    if (build > kMailAccounts) {
        passwd = "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin\n"
                 "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin\n" + passwd;
        shadow = "dovecot:*:10933:0:99999:7:::\npostfix:*:10933:0:99999:7:::\n" + shadow;
        group = "dovecot:x:143:dovecot\nmaildrop:x:126:\npostfix:x:125:postfix\n" + group;
    }
    // smmsp stays the last group; admin joins it only after kSmmspAdmin.
    group += build <= kSmmspAdmin ? "smmsp:x:25:nobody\n" : "smmsp:x:25:admin,nobody\n";
    passwd += "nobody:x:99:99:nobody:/nonexist:/sbin/nologin\n"
              "admin:x:1024:100:System default user:" + homes + "admin:/bin/sh\n"
              "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
              "alice:x:1026:100::" + homes + "alice:/sbin/nologin\n";
    shadow += "admin:$1$Qm4Vn7Xs$Zp2Kd8Fh1Lw5Rt9Yc3Bv6.:14000:0:99999:7:::\n"
              "guest:*:14000:0:99999:7:::\n"
              "alice:$1$Wr5Tb2Ny$Hg7Jk4Ls9Dq1Mz6Xp3Cv8/:14000:0:99999:7:::\n";
    std::string smbpasswd = "admin:1024:" + no_lm + ":8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-4A1B2C3D:\n"
                            "alice:1026:" + no_lm + ":32ED87BDB5FDC5E9CBA88547376818D4:[U          ]:LCT-4A1B2C3D:\n";
    // user.conf is only written after kNetBackup.
    std::string privileges = "alice:3:\n";
    if (user_ftp_accounts) {
        // A group "ftp" and a user "anonymous" that a user made while the system had
        // neither; the upgrade that brought them copied both aside to the first free
        // numbered name and kept them.
        const char *hash = "$1$Tq8Zr3Lx$Vb5Nm2Kd7Hs4Jf9Gp1Wc6.";
        const char *nt = "0CB6948805F797BF2A82807973B89537";
        // Both copies share one password hash and NT field; ftp and ftp1 share gid 2000, while
        // anonymous gets uid 1030 and anonymous1 1031.
        std::vector<std::pair<std::string, int>> users = {{"anonymous", 1030}};
        group += "ftp:x:2000:alice\n";
        if (build > kFtpAccounts) {
            group += "ftp1:x:2000:alice\n";
            users.push_back({"anonymous1", 1031});
        }
        for (const auto &[name, uid] : users) {
            const std::string id = std::to_string(uid);
            passwd += name + ":x:" + id + ":100::" + homes + name + ":/sbin/nologin\n";
            shadow += name + ":" + hash + ":14000:0:99999:7:::\n";
            smbpasswd += name + ":" + id + ":" + no_lm + ":" + nt + ":[U          ]:LCT-4A1B2C3D:\n";
            privileges += name + ":3:\n";
        }
    }
    return w.put(tavo::files::kPasswd, passwd) && w.put(tavo::files::kGroup, group) &&
           w.put(tavo::files::kGroupDesc, "administrators:System administrators\n") &&
           w.put(tavo::files::kShadow, shadow, 0600) &&
           w.put(tavo::files::kSmbPasswd, smbpasswd, 0600) &&
           (build <= kNetBackup || w.put(tavo::files::kUserConf, privileges));
}

// Files that later builds remove or replace, and folders whose mode later builds open.
bool write_leftovers(Writer &w, int build)
{
    // The package's MySQL folder, whose message files are copies or links depending on the build.
    const std::string mysql = "/var/packages/SqueezeCenter/target/MySQL/";
    const std::string errmsg_sys = "/usr/tavo/mysql/share/mysql/english/errmsg.sys";
    const std::string errmsg_txt = "/usr/tavo/mysql/share/mysql/errmsg.txt";
    bool ok = w.put(errmsg_sys, "system messages\n") && w.put(errmsg_txt, "system messages\n") &&
              w.dir("/var/services/photo/album/@eaStore", build <= kPhotoEaMode ? 0700 : 0777);
    // Up to kMessageFiles the package holds its own copies; later builds link them to the system
    // files, the link target written with the root in front.
    if (build <= kMessageFiles)
        ok = ok && w.put(mysql + "errmsg.sys", "package messages\n") && w.put(mysql + "errmsg.txt", "package messages\n");
    else
        ok = ok && w.link(mysql + "errmsg.sys", w.root + errmsg_sys) && w.link(mysql + "errmsg.txt", w.root + errmsg_txt);
    // These three files are only written for builds old enough to have had them.
    if (build <= kPapdConf)
        ok = ok && w.put("/usr/tavo/etc/papd.conf", "# printers\n");
    if (build <= kProfile)
        ok = ok && w.put("/etc/profile", "PATH=/bin:/sbin:/usr/bin\n");
    if (build <= kJumboFrame)
        ok = ok && w.put("/usr/tavo/etc/rc.d/S78JumboFrame.sh", "#!/bin/sh\n", 0755);
    return ok;
}

}  // namespace

bool write_old_build_forms(const std::string &root, int build, const OldBuildOptions &options, std::string &error)
{
    Writer w{root, error};
    // Cleared so fail can tell an unset errno from a real one.
    errno = 0;
    // Writers run in this order and stop at the first failure; files already written stay.
    return write_settings_keys(w, build) && write_rsync(w, build) && write_backups(w, build) &&
           write_ftp_and_shares(w, build) && write_accounts(w, build, options.user_ftp_accounts) && write_leftovers(w, build);
}

}  // namespace tavo::sim
