// The migration plan: which step runs when, and what its failure means.
#include <regex.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_err.h"
#include "sdk/system/net.h"
#include "updater/analysis.h"
#include "updater/flash/fis_repair.h"
#include "updater/migration/backup_sets.h"
#include "updater/migration/ftp_settings.h"
#include "updater/migration/migration.h"
#include "updater/migration/rsync_settings.h"
#include "updater/migration/service_accounts.h"
#include "updater/shell_command.hpp"
#include "updater/updater.h"
#include "updater/updt_log.hpp"

namespace {

using tavo::plain_word;
using tavo::shell_command;
using tavo::sys_path;

constexpr const char *kOp = "UPDTUpdateConfig";
constexpr const char *kLineFormat = "%s=\"%s\"\n";
// The buffers each step's commands ran from on the appliance.
constexpr size_t kCmdSmall = 512;
constexpr size_t kCmdLarge = 1024;
constexpr size_t kLinkBuffer = 2048;  // a link target read back

// The shell's status, or -1 when the command cannot be run.
int shell(const std::string &cmd) { return cmd.empty() ? -1 : system(cmd.c_str()); }

// Unlinks an appliance file: 0 when it is gone (a missing file is what the step wants),
// else the errno of the failure.
int remove_file(const char *abs_path)
{
    const std::string path = sys_path(abs_path);
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// U1, U2, U6: removals reported with the path.
bool remove_reported(const char *path)
{
    if (int err = remove_file(path)) {
        UPDT_TRACE_IN(kOp, "Failed to update [%s], errno=(%d)[%s]", path, err, strerror(err));
        return false;
    }
    return true;
}

// U4, U5, U7, U8: removals whose message names what was being removed.
bool remove_named(const char *path, const char *named)
{
    if (int err = remove_file(path)) {
        UPDT_TRACE_IN(kOp, "Failed to remove %s, errno=(%d)[%s]", named, err, strerror(err));
        return false;
    }
    return true;
}

std::string info_path() { return sys_path(tavo::files::kInfo); }

// U7: the settings of the old /writeable layout move to the volume.
bool move_writeable_config()
{
    bool ok = remove_named("/etc/rc", "/etc/rc");
    ok = remove_named("/etc/fstab", "/etc/fstab") && ok;
    const std::string vol = sys_path(gszVolume);
    const std::string writeable = sys_path("/writeable");
    // The copy runs even when the directory could not be made.
    for (const std::string &cmd :
         {shell_command(kOp, kCmdLarge, "/bin/mkdir -p %s/s@vedconfig", {vol}),
          shell_command(kOp, kCmdLarge, "/bin/cp -a %s/configs/* %s/logs/* %s/s@vedconfig",
                        {writeable, writeable, vol})}) {
        if (shell(cmd) != 0) {
            const int err = errno;
            UPDT_TRACE_IN(kOp, "Failed to execute szCmd=[%s], errno=(%d)[%s]", cmd.c_str(), err,
                          strerror(err));
            ok = false;
        }
    }
    return ok;
}

// A compiled basic regular expression, freed on every path.
class Pattern {
public:
    explicit Pattern(const char *basic) : ok_(regcomp(&re_, basic, REG_NOSUB) == 0) {}
    ~Pattern()
    {
        if (ok_)
            regfree(&re_);
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    bool ok() const { return ok_; }
    // Whether the line (without its newline) holds a match, as grep sees it.
    bool found_in(std::string_view line) const
    {
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        regmatch_t span[1] = {};
        span[0].rm_eo = static_cast<regoff_t>(line.size());
        return regexec(&re_, line.data(), 1, span, REG_STARTEND) == 0;
    }

private:
    regex_t re_;
    bool ok_;
};

// U9, U10: drop the crontab lines that match a grep pattern. The crontab is rewritten
// beside itself and keeps its owner and mode: a copy in the shared /tmp could be taken
// over by any user, and moved back it would hand them root's schedule. A crontab that
// cannot be read in full is kept as it is.
void drop_crontab_lines(const char *pattern, const char *filter_failed, const char *move_failed)
{
    const std::string crontab = sys_path(tavo::files::kCrontab);
    const Pattern re(pattern);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(crontab.c_str(), "re"));
    if (!re.ok() || !in) {
        syslog(LOG_ERR, "%s(%d) %s", kOp, __LINE__, filter_failed);
        return;
    }
    const auto keep_unmatched = [&re](std::string_view line, FILE *out) {
        if (re.found_in(line) || tavo::write_all(out, line))
            return true;
        TLIBErrSet(ERR_WRITE_FAILED);
        return false;
    };
    const auto nothing_to_add = [](FILE *, bool) { return true; };
    if (tavo::rewrite_file(crontab.c_str(), in.get(), keep_unmatched, nothing_to_add,
                           ERR_READ_FAILED) != 0)
        syslog(LOG_ERR, "%s(%d) %s", kOp, __LINE__,
               TLIBErrGet() == ERR_RENAME_FAILED ? move_failed : filter_failed);
}

// U11: MTU values of old builds that the new network driver refuses.
void migrate_mtu_value()
{
    char value[32] = "";
    if (TLIBFileGetKeyValue(info_path().c_str(), "MTUValue", value, sizeof value, 0) < 1)
        return;
    const char *replacement = strcmp(value, "4074") == 0   ? "4000"
                              : strcmp(value, "9000") == 0 ? "8000"
                                                           : nullptr;
    if (replacement &&
        TLIBFileSetKeyValue(info_path().c_str(), "MTUValue", replacement, kLineFormat) < 0)
        syslog(LOG_ERR, "%s(%d) Failed to update MTUValue in /etc/tavoinfo.conf.", kOp, __LINE__);
}

// U12: the MTU moves to eth0's own key.
void migrate_eth0_mtu()
{
    char value[32] = "";
    if (TLIBFileGetKeyValue(info_path().c_str(), "MTUValue", value, sizeof value, 0) > 0 &&
        TLIBFileSetKeyValue(info_path().c_str(), "eth0_mtu", value, kLineFormat) < 0)
        syslog(LOG_ERR, "%s(%d) Failed to update MTUValue in /etc/tavoinfo.conf.", kOp, __LINE__);
    TLIBFileRemoveKey(info_path().c_str(), "MTUValue");
}

// U16: the bond inherits eth0's MTU.
void migrate_bond0_mtu()
{
    char value[32] = "";
    if (TLIBFileGetKeyValue(info_path().c_str(), "eth0_mtu", value, sizeof value, 0) > 0 &&
        TLIBFileSetKeyValue(info_path().c_str(), "bond0_mtu", value, kLineFormat) < 0)
        syslog(LOG_ERR, "%s:%d Failed to update [%s] in /etc/tavoinfo.conf.", __FILE_NAME__,
               __LINE__, "bond0_mtu");
}

// U18: adaptive load balancing gives way to the mode that replaces it.
void remove_alb()
{
    LinkAggrInfo info;
    memset(&info, 0, sizeof info);
    if (net_link_aggr_get("bond0", &info) != 0 || info.mode != NET_BOND_ALB)
        return;
    info.mode = NET_BOND_ACTIVE_BACKUP;
    if (net_link_aggr_set(&info) != 0)
        syslog(LOG_ERR, "%s (%d) Failed to remove ALB", kOp, __LINE__);
}

// U20: the media server's message files become links to the system's. The link is
// made beside the package's copy and renamed over it: a run killed here leaves the copy
// or the link, never neither (the next run leaves a missing file alone).
void link_squeeze_errmsg()
{
    static const struct {
        const char *package;
        const char *system;
        const char *remove_failed;
        const char *link_failed;
    } files[] = {
        {"/var/packages/SqueezeCenter/target/MySQL/errmsg.sys",
         "/usr/tavo/mysql/share/mysql/english/errmsg.sys",
         "Failed to remove errmsg.sys in Squeeze Center.",
         "Failed to link errmsg.sys in Squeeze Center from system."},
        {"/var/packages/SqueezeCenter/target/MySQL/errmsg.txt",
         "/usr/tavo/mysql/share/mysql/errmsg.txt",
         "Failed to remove errmsg.txt in Squeeze Center.",
         "Failed to link errmsg.txt in Squeeze Center from system."},
    };
    for (const auto &f : files) {
        const std::string package = sys_path(f.package);
        char target[kLinkBuffer];
        if (readlink(package.c_str(), target, sizeof target) >= 0 || errno != EINVAL)
            continue;  // already a link, or missing
        // A link left by a run killed before its rename is made again.
        const std::string link = package + ".link";
        if ((unlink(link.c_str()) != 0 && errno != ENOENT) || symlink(sys_path(f.system).c_str(), link.c_str()) != 0) {
            syslog(LOG_ERR, "%s(%d) %s", kOp, __LINE__, f.link_failed);
            continue;
        }
        if (rename(link.c_str(), package.c_str()) != 0) {
            syslog(LOG_ERR, "%s(%d) %s", kOp, __LINE__, f.remove_failed);
            unlink(link.c_str());
        }
    }
}

// U21: a missing key is reported too.
void remove_eventtest_key()
{
    if (TLIBFileRemoveKey(info_path().c_str(), "eventtest") < 1)
        syslog(LOG_ERR, "%s:%d Fail to remove key [eventtest] from %s, tavoerr=[0x%04X]",
               __FILE_NAME__, __LINE__, tavo::files::kInfo, TLIBErrGet());
}

}  // namespace

extern "C" {

int UPDTRunPreFlashSteps(void)
{
    if (gblRecoverFisDirTable == 1 && RecoverFISDirTable_X4K2Plus_V284() < 0)
        return UPDT_ERR_PATCH_WRITE;
    if (gblUpdateFtpPassivePortRange == 1 && UpdateFTPPassivePortRange() < 0)
        return UPDT_ERR_FTP_PORT_RANGE;
    if (gblUpdateRsyncdConf == 1)
        UpdateRsyncdConf();
    if (gblUpdateRsyncdSecrets == 1)
        CheckAndUpdateRsyncdSecrets();
    if (gblUpdateSmmspGroup == 1)
        CheckAndUpdateSmmspGroup();
    // The local backup-set file alone is what an interrupted conversion writes first:
    // the step runs until nothing of the old USB backup is left.
    if (gblConvertUsbBackup == 1 && UsbBackupUnconverted())
        ConvertUSBBackup();
    // The resave moves the sets' configuration backups too.
    if (gblConvertNetBackup == 1)
        ResaveNetBackupSets();
    if (gblResetCodepage == 1) {
        ResetCodepage("codepage");
        ResetCodepage("codepage_mediaservice");
        TLIBFileRemoveKey(info_path().c_str(), "codepage_apple");
    }
    return 0;
}

void UPDTFixPhotoEaDirMode(void)
{
    // The braces are quoted for the shell only: find must see them bare to put the
    // folder's name in their place.
    shell(shell_command(__func__, kCmdSmall,
                        "/usr/bin/find %s/ -type d -name @eaStore -exec /bin/chmod -R 777 \"{}\" \\;",
                        {sys_path("/var/services/photo")}));
}

int MigrateAppDatabases(void)
{
    const std::string psql = sys_path("/usr/tavo/pgsql/bin/psql");
    if (gPgsqlMigrateMask & UPDT_PGSQL_MIGRATE_424) {
        shell(shell_command(__func__, kCmdSmall,
                            "su -l admin -c \"%s photo -c 'ALTER TABLE photo_image ALTER timetaken TYPE "
                            "varchar(64)'\"",
                            {plain_word(psql)}));
        shell(shell_command(__func__, kCmdSmall,
                            "su -l admin -c \"%s photo -c 'ALTER TABLE photo_user ADD COLUMN admin bool "
                            "DEFAULT false'\"",
                            {plain_word(psql)}));
    }
    if (gPgsqlMigrateMask & UPDT_PGSQL_MIGRATE_481) {
        syslog(LOG_ERR, "%s", "Update photo db to add video tables");
        shell(shell_command(__func__, kCmdSmall,
                            "su -l admin -c \"%s photo -c 'CREATE TABLE video_comment(id serial NOT "
                            "NULL,path text NOT NULL,name varchar(100),email varchar(128),\"comment\" "
                            "text,date timestamp,updated char(1),CONSTRAINT video_comment_pkey PRIMARY "
                            "KEY (id)) WITH OIDS;ALTER TABLE video_comment OWNER TO admin;'\"",
                            {plain_word(psql)}));
        shell(shell_command(__func__, kCmdSmall,
                            "su -l admin -c \"%s photo -c 'CREATE TABLE video_desc(id serial NOT "
                            "NULL,path text NOT NULL, title text, description text,updated "
                            "char(1),CONSTRAINT video_pkey PRIMARY KEY (id),CONSTRAINT video_path_key "
                            "UNIQUE (path)) WITH OIDS;ALTER TABLE video_desc OWNER TO admin;'\"",
                            {plain_word(psql)}));
    }
    if (gblMigratePgsqlData == 1)
        shell(shell_command(__func__, kCmdSmall, "su -l admin -c \"%s mediaserver\"",
                            {plain_word(sys_path("/usr/tavo/pgsql/bin/dropdb"))}));
    if (gblMigratePgsqlIndex == 1) {
        const std::string vol = sys_path(gszVolume);
        const std::string dump = sys_path("/usr/tavo/pgsql/bin/pg_dump");
        shell(shell_command(__func__, kCmdSmall, "mkdir %s/.@pgsql_upgrade", {vol}));
        for (const char *db : {"photo", "download", "surveillance", "roundcubemail"})
            shell(shell_command(__func__, kCmdSmall, "%s -C -o -U admin %s > %s/.@pgsql_upgrade/%s.sql",
                                {dump, db, vol, db}));
    }
    shell(shell_command(__func__, kCmdSmall, "%s -R all", {sys_path("/usr/tavo/bin/tavoindex")}));
    return 0;
}

int UPDTUpdateConfig(void)
{
    int result = 0;
    auto step = [&result](bool ok) {
        if (!ok)
            result = -1;
    };
    if (gblMigrateAtalkRc == 1)
        step(remove_reported("/usr/tavo/etc/rc.atalk"));
    if (gblMigratePapdConf == 1)
        step(remove_reported("/usr/tavo/etc/papd.conf"));
    if (gblMigrateFtpUsers == 1 && AddFTPAccounts() < 0) {
        syslog(LOG_ERR, "%s (%d) Failed to add ftp user/group.", kOp, __LINE__);
        result = -1;
    }
    if (gblRemoveProfile == 1)
        step(remove_named("/etc/profile", "/etc/profile"));
    if (gblRemoveJumboFrameScript == 1)
        step(remove_named("/usr/tavo/etc/rc.d/S78JumboFrame.sh", "/usr/tavo/etc/rc.d"));
    step(remove_reported("/usr/tavo/etc/manutil.conf"));
    if (gblWriteableVolume == 1)
        step(move_writeable_config());

    // From here on a failure is only logged.
    remove_named("/usr/tavo/etc/php.ini", "/usr/tavo/etc/php.ini");
    drop_crontab_lines("vacuumdb", "Failed to remove vacuumdb from crontab.",
                       "Failed to remove vacuumdb from crontab.");
    drop_crontab_lines("/bin/rm -f /var/log/\\*.html",
                       "Failed to remove \"rm -f /var/log/\\*.html\" from crontab.",
                       "Failed to remove \"rm -f /var/log/*.html\" from crontab.");
    if (gblMigrateMtuValue == 1)
        migrate_mtu_value();
    if (gblMigrateEth0Mtu == 1)
        migrate_eth0_mtu();
    if (gblMigratePasswd == 1 && RewritePasswdHomes() < 0)
        syslog(LOG_ERR, "%s(%d) Rewrite /etc/passwd user home failed.", kOp, __LINE__);
    if (gblMigrateDownloadUsers == 1 && CreateUserConf() < 0)
        syslog(LOG_ERR, "%s(%d) Create /etc/tavouser failed.", kOp, __LINE__);
    if (gblAddMailGroups == 1 && AddMailAccounts() < 0)
        syslog(LOG_ERR, "%s(%d) Create mailvane users failed.", kOp, __LINE__);
    if (gblMigrateBond0Mtu == 1)
        migrate_bond0_mtu();
    if (gblConvertFtpWriteOnly != 0 && ConvertFTPWriteOnly() < 0)
        syslog(LOG_ERR, "%s (%d) Failed to convert FTP write only flag", kOp, __LINE__);
    if (gblRemoveAlb != 0)
        remove_alb();
    if (gblConvertFtpBlockIp != 0 && AutoBlockConvertFTPBlockIP() < 0)
        syslog(LOG_ERR, "%s:%d AutoBlockConvertFTPBlockIP() failed!!", __FILE_NAME__, __LINE__);
    if (gblFixMysqlErrmsgLink != 0)
        link_squeeze_errmsg();
    if (gblRemoveEventtestKey != 0)
        remove_eventtest_key();
    return result;
}

}  // extern "C"
