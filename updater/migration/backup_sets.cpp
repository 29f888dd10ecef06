// Backup settings brought into the form of the new build: the USB backup of old builds
// becomes a local backup set, network sets are stored again in the current form, and
// their configuration backups move into the sets' "@app" directories.
#include "updater/migration/backup_sets.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/accounts/share.h"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/kv_keys.h"
#include "sdk/core/kv_section.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/str_util.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_hash.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_err.h"
#include "sdk/system/backup.h"
#include "sdk/system/schedule.h"

namespace {

constexpr const char *kUsbBackupKeys[] = {"usbbkpshares", "usbbkpid", "usbbkpresult"};
constexpr char kUsbBackupTool[] = "/usr/tavo/bin/tavousbbkp";
constexpr char kLocalBackupTool[] = "/usr/tavo/bin/tavolocalbkp";
constexpr char kSetName[] = "MyBackupSet";
constexpr char kNetBackupDir[] = "/var/services/NetBackup";
constexpr int kShareNameRoom = 493;  // bytes of the share list per share the model allows
constexpr int kDestUsbBackup = 3;

struct Free {
    void operator()(void *p) const { free(p); }
};

// A settings value into a buffer of the given size: the lookup's result, logged when negative.
int get_value(const char *abs_path, const char *key, char *buf, int size)
{
    const int got = TLIBFileGetKeyValue(tavo::sys_path(abs_path).c_str(), key, buf, size, 0);
    if (got < 0)
        syslog(LOG_ERR, "%s:%d TLIBFileGetKeyValue() failed!! szFile=[%s], szKey=[%s], tavoerr=[0x%04X]",
               __FILE_NAME__, __LINE__, abs_path, key, TLIBErrGet());
    return got;
}

// The last backup time from the id's leading time stamp, "yyyymmddhhmmss-":
// "yyyy/mm/dd hh:mm". False for an id that does not begin with one.
bool last_backup_time(const char *id, std::string &out)
{
    const size_t widths[] = {4, 2, 2, 2, 2, 2};
    const int lows[] = {0, 1, 1, 0, 0, 0}, highs[] = {9999, 12, 31, 23, 59, 59};
    int fields[6];
    const char *p = id;
    for (int i = 0; i < 6; ++i) {
        int value = 0;
        for (size_t n = 0; n < widths[i]; ++n, ++p) {
            if (*p < '0' || *p > '9')
                return false;
            value = value * 10 + (*p - '0');
        }
        if (value < lows[i] || value > highs[i])
            return false;
        fields[i] = value;
    }
    if (*p != '-')
        return false;
    char text[17];
    snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d", fields[0], fields[1], fields[2], fields[3], fields[4]);
    out = text;
    return true;
}

// The old job's schedule passes to the set's job; the old job goes only once the new
// one is in the crontab, so the backup never stops running.
void move_usb_backup_schedule()
{
    TAVOSCHEDULE job;
    memset(&job, 0, sizeof job);
    const int found = TAVOScheduleGet(kUsbBackupTool, &job);
    if (found < 0)
        syslog(LOG_ERR, "%s:%d Failed to get backup schedule. szCmd=[%s] errno=[0x%04X]", __FILE_NAME__, __LINE__,
               kUsbBackupTool, TLIBErrGet());
    if (found != 1)
        return;
    snprintf(job.command, sizeof job.command, "%s -a \"%s\"", kLocalBackupTool, kSetName);
    if (TAVOScheduleSet(&job) != 0) {
        syslog(LOG_ERR, "%s:%d TAVOScheduleSet() failed!! szCmd=[%s], errno=[0x%04X]", __FILE_NAME__, __LINE__,
               job.command, TLIBErrGet());
        return;
    }
    if (TAVOScheduleRemove(kUsbBackupTool) != 0)
        syslog(LOG_ERR, "%s:%d TAVOScheduleRemove() failed!! szCmd=[%s], tavoerr=[0x%04X]", __FILE_NAME__,
               __LINE__, kUsbBackupTool, TLIBErrGet());
}

// Moves one set directory's configuration backup into its "@app" directory.
void move_config_backup(const std::string &set_dir)
{
    struct stat st;
    // A set is a real directory: a link planted by a peer could aim the move, and a
    // directory open to everyone, anywhere.
    if (lstat(set_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const std::string file = set_dir + "/configbackup.dss";
    if (stat(file.c_str(), &st) != 0)
        return;
    const std::string app = set_dir + "/@app";
    if (lstat(app.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            syslog(LOG_ERR, "%s:%d [%s] is not a directory, nothing moved", __FILE_NAME__, __LINE__, app.c_str());
            return;
        }
    } else if (errno == ENOENT) {
        // Open to all from the start, whatever the umask: a run killed before the chmod
        // would leave a narrower folder, which the next run keeps as it finds it.
        const mode_t umask_was = umask(0);
        const int made = mkdir(app.c_str(), 0777);
        umask(umask_was);
        if (made != 0) {
            syslog(LOG_ERR, "%s:%d Failed to mkdir!! szPath=[%s], errno=[%d/%m]", __FILE_NAME__, __LINE__,
                   app.c_str(), errno);
            return;
        }
        if (chmod(app.c_str(), 0777) != 0)
            syslog(LOG_ERR, "%s:%d Failed to chmod!! szPath=[%s], errno=[%d/%m]", __FILE_NAME__, __LINE__,
                   app.c_str(), errno);
    } else {
        syslog(LOG_ERR, "%s:%d Failed to stat [%s], errno=[%d/%m]", __FILE_NAME__, __LINE__, app.c_str(), errno);
        return;
    }
    const std::string moved = app + "/configbackup.dss";
    if (rename(file.c_str(), moved.c_str()) != 0)
        syslog(LOG_ERR, "%s:%d Failed to move [%s] to [%s], errno=[%d/%m]", __FILE_NAME__, __LINE__, file.c_str(),
               moved.c_str(), errno);
}

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// The ordinary shares joined with "," into *buf (grown as needed, size in *size); a
// failure is logged and leaves what the list held.
void join_ordinary_shares(char **buf, int *size)
{
    std::unique_ptr<SZLIST, tavo::SzListFree> shares(PslTLIBSzListAlloc(512));
    if (!shares) {
        syslog(LOG_ERR, "%s:%d Out of memory!! size=[512]", __FILE_NAME__, __LINE__);
        return;
    }
    PSZLIST raw = shares.release();
    const int listed = share_enum(&raw, TAVO_SHARE_KIND_ORDINARY);
    shares.reset(raw);
    if (listed < 0)
        syslog(LOG_ERR, "%s:%d Fail to enum local shares!! tavoerr=[0x%04X]", __FILE_NAME__, __LINE__, TLIBErrGet());
    std::vector<const char *> names;
    for (uint32_t i = 0; i < shares->nItem; ++i)
        names.push_back(TLIBSzListGet(shares.get(), static_cast<int>(i)));
    if (TLIBStrJoin(names.data(), static_cast<int>(names.size()), ",", buf, size) != 0)
        syslog(LOG_ERR, "%s:%d TLIBStrJoin() failed!! tavoerr=[0x%04X]", __FILE_NAME__, __LINE__, TLIBErrGet());
}

// The old settings as the local backup set "MyBackupSet"; false (logged) when the set
// was not stored.
bool store_usb_backup_set()
{
    char max_shares[32] = "";
    if (get_value(tavo::files::kInfoDefaults, "maxshares", max_shares, sizeof max_shares) < 0)
        return false;
    const long long wanted = atoll(max_shares) * kShareNameRoom;
    std::unique_ptr<char, Free> shares(wanted > 0 && wanted <= INT_MAX
                                           ? static_cast<char *>(calloc(static_cast<size_t>(wanted), 1))
                                           : nullptr);
    if (!shares) {
        syslog(LOG_ERR, "%s:%d out of memory!! size=[%lld]", __FILE_NAME__, __LINE__, wanted);
        return false;
    }
    int size = static_cast<int>(wanted);
    const int got = get_value(tavo::files::kInfo, "usbbkpshares", shares.get(), size);
    if (got < 0)
        return false;
    if (got <= 1) {
        char *joined = shares.release();
        join_ordinary_shares(&joined, &size);
        shares.reset(joined);
    }
    char id[28] = "", result[64] = "";
    if (get_value(tavo::files::kInfo, "usbbkpid", id, sizeof id) < 0 ||
        get_value(tavo::files::kInfo, "usbbkpresult", result, sizeof result) < 0)
        return false;
    // A set without its last backup time still backs up; left behind, the old backup
    // would never run again.
    std::string last_time;
    if (*id && !last_backup_time(id, last_time))
        syslog(LOG_ERR, "%s:%d Malformed usbbkpid [%s]: the backup set gets no last backup time", __FILE_NAME__,
               __LINE__, id);

    std::string name = kSetName, dest_share = "usbbackup", apps;
    LocalBkpConf set = {};
    set.iDestType = kDestUsbBackup;
    set.iIncrBkp = 0;
    set.szName = name.data();
    set.szDestId = id;
    set.szDestShare = dest_share.data();
    set.szShares = shares.get();
    set.szApps = apps.data();
    set.szLastTime = last_time.data();
    set.szLastResult = result;
    if (TAVOLocalBkpConfSetOne(nullptr, &set) != 0) {
        syslog(LOG_ERR, "%s:%d TAVOLocalBkpConfSetOne() failed!! tavoerr=[0x%04X]", __FILE_NAME__, __LINE__,
               TLIBErrGet());
        return false;
    }
    return true;
}

// Whether the set of the conversion is stored: 1, 0, or -1 (logged).
int usb_backup_set_stored()
{
    struct stat st;
    if (stat(tavo::sys_path(tavo::files::kLocalBackupConf).c_str(), &st) != 0 && errno == ENOENT)
        return 0;
    std::unique_ptr<SZHASH, tavo::SzHashFree> keys(TLIBSzHashAlloc(1024));
    if (!keys) {
        syslog(LOG_ERR, "%s:%d out of memory!!", __FILE_NAME__, __LINE__);
        return -1;
    }
    PSZHASH raw = keys.release();
    const int got = TLIBFileGetSection(tavo::sys_path(tavo::files::kLocalBackupConf).c_str(), kSetName, &raw);
    keys.reset(raw);
    if (got < 0)
        syslog(LOG_ERR, "%s:%d TLIBFileGetSection() failed!! szFile=[%s], section=[%s], tavoerr=[0x%04X]",
               __FILE_NAME__, __LINE__, tavo::files::kLocalBackupConf, kSetName, TLIBErrGet());
    return got < 0 ? -1 : got > 0;
}

}  // namespace

extern "C" int UsbBackupUnconverted(void)
{
    struct stat st;
    if (stat(tavo::sys_path(tavo::files::kLocalBackupConf).c_str(), &st) != 0)
        return 1;
    std::unique_ptr<SZLIST, tavo::SzListFree> wanted(PslTLIBSzListAlloc(512));
    std::unique_ptr<SZHASH, tavo::SzHashFree> found(TLIBSzHashAlloc(1024));
    if (!wanted || !found)
        return 1;
    for (const char *key : kUsbBackupKeys) {
        PSZLIST raw = wanted.release();
        const int pushed = TLIBSzListPush(&raw, key);
        wanted.reset(raw);
        if (pushed < 0)
            return 1;
    }
    PSZHASH raw = found.release();
    const int keys = TLIBFileGetKeys(tavo::sys_path(tavo::files::kInfo).c_str(), wanted.get(), &raw, "=");
    found.reset(raw);
    TAVOSCHEDULE job;
    // Whatever cannot be read counts as left: the conversion then says what failed.
    return keys != 0 || TAVOScheduleGet(kUsbBackupTool, &job) != 0;
}

extern "C" void ConvertUSBBackup(void)
{
    // A run killed part-way leaves the set stored and the old keys or job behind: the set
    // stands (its shares came from keys that may be gone now), the rest is finished.
    const int stored = usb_backup_set_stored();
    if (stored < 0 || (stored == 0 && !store_usb_backup_set()))
        return;
    // Exactly the old keys: a key that merely contains one of these names stays.
    const std::string info = tavo::sys_path(tavo::files::kInfo);
    for (const char *key : kUsbBackupKeys)
        if (TLIBFileRemoveKey(info.c_str(), key) < 0)
            syslog(LOG_ERR, "%s:%d File to remove the line [%s]!! szFile=[%s],  tavoerr=[0x%04X]", __FILE_NAME__,
                   __LINE__, key, tavo::files::kInfo, TLIBErrGet());
    move_usb_backup_schedule();
}

extern "C" void ResaveNetBackupSets(void)
{
    void **sets = nullptr;
    const int count = TAVOBackupConfGetAll(&sets, BACKUP_TYPE_NETBKP);
    if (count < 0)
        syslog(LOG_ERR, "%s:%d TAVOBackupConfGetAll() failed!! bkptype=[BACKUP_TYPE_NETBKP], tavoerr=[0x%04X]",
               __FILE_NAME__, __LINE__, TLIBErrGet());
    for (int i = 0; i < count; ++i) {
        auto *set = static_cast<NetBkpConf *>(sets[i]);
        // A set without a share list backs up the share of its own name; a list the
        // user chose stays.
        if (!set->szShares || !*set->szShares) {
            char *own = strdup(set->szName);
            if (!own) {
                syslog(LOG_ERR, "%s:%d out of memory!! szOldBkpset=[%s]", __FILE_NAME__, __LINE__, set->szName);
                continue;
            }
            free(set->szShares);
            set->szShares = own;
        }
        if (TAVONetBkpConfSetOne(set->szName, set) != 0)
            syslog(LOG_ERR, "%s:%d TAVONetBkpConfSetOne() failed!! szOldBkpset=[%s], tavoerr=[0x%04X]", __FILE_NAME__,
                   __LINE__, set->szName, TLIBErrGet());
    }
    TAVOBackupConfFreeAll(sets, count, BACKUP_TYPE_NETBKP);
    MoveNetBackupConfig();
}

extern "C" void MoveNetBackupConfig(void)
{
    const std::string base = tavo::sys_path(kNetBackupDir);
    std::unique_ptr<DIR, DirCloser> dir(opendir(base.c_str()));
    if (!dir)
        return;
    // The 64-bit reader: on a 32-bit process the plain one gives up on directory
    // offsets that do not fit 32 bits, which would look like the end of the sets.
    errno = 0;
    while (const dirent64 *entry = readdir64(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            move_config_backup(base + "/" + std::string(name));
        errno = 0;
    }
    if (errno != 0)
        syslog(LOG_ERR, "%s:%d Failed to read [%s], errno=[%d/%m]", __FILE_NAME__, __LINE__, kNetBackupDir, errno);
}
