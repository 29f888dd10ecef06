// The links from user changes into modules outside the user files: the mail relay group
// and the network-backup accounts of service users, the FTP chroot list, and the
// download service's scheduler.
#include "sdk/accounts/user_links.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/accounts/group.h"
#include "sdk/accounts/passwd_hash.h"
#include "sdk/core/base64.h"
#include "sdk/core/proc_exec.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/backup.h"
#include "sdk/system/ftp.h"

namespace {

// The download service's scheduler: its pid file, and the signal that makes it read the
// users again.
constexpr char kSchedulerPidFile[] = "/var/run/scheduled.pid";
constexpr int kSchedulerSignal = 10;

constexpr int kSecretSize = 512;

// The network-backup secret of a password: its crypt value, "|", and the base64 of its
// scrambled form.
bool new_secret(const char *password, std::string &secret)
{
    char crypt_value[128], scrambled[kSecretSize];
    if (TAVONetBkpCryptPass(password, crypt_value, sizeof crypt_value) < 0 ||
        TAVOStrCrypt(password, scrambled, sizeof scrambled) != 0)
        return false;
    const char *encoded = SzBase64EncodeOneLine(scrambled, static_cast<int>(strlen(password)));
    if (!encoded)
        return false;
    secret = std::string(crypt_value) + "|" + encoded;
    return true;
}

}  // namespace

namespace tavo::user {

int service_user_links(const Change &c)
{
    const bool was = !c.created() && NetBackupIsRsyncUser(c.old_name.c_str());
    const bool is = NetBackupIsRsyncUser(c.new_name.c_str());
    const char *password = c.user->szPasswd;
    std::string secret;
    if (is) {
        if (!was || !TAVOUserIsPasswdMD5Encrypt(password)) {
            if (!new_secret(password, secret))
                return -1;
        } else {
            char old_secret[kSecretSize];
            if (TAVONetBackupGetServerPasswd(c.old_name.c_str(), old_secret, sizeof old_secret) != 0)
                return -1;
            secret = old_secret;
        }
    }
    if (is && !was) {
        if (TAVOSmmspGroupSet(nullptr, c.new_name.c_str(), TAVO_SMMSP_ADD) != 0)
            return -1;
        return TAVONetBackupSetServerPasswd(nullptr, c.new_name.c_str(), secret.c_str(), 1);
    }
    if (!is) {
        // The member lists already carry a rename: the account may be there under
        // either name.
        if (TAVOSmmspGroupSet(c.old_name.c_str(), nullptr, TAVO_SMMSP_REMOVE) != 0 ||
            (c.renamed() && TAVOSmmspGroupSet(c.new_name.c_str(), nullptr, TAVO_SMMSP_REMOVE) != 0))
            return -1;
        return TAVONetBackupSetServerPasswd(c.old_name.c_str(), nullptr, nullptr, 3);
    }
    if (c.renamed() && TAVOSmmspGroupSet(c.old_name.c_str(), c.new_name.c_str(), TAVO_SMMSP_RENAME) != 0)
        return -1;
    return TAVONetBackupSetServerPasswd(c.old_name.c_str(), c.new_name.c_str(), secret.c_str(), 2);
}

int ftp_chroot_rename(const std::vector<Change> &changes)
{
    using ListPtr = std::unique_ptr<SZLIST, tavo::SzListFree>;
    ListPtr listed(PslTLIBSzListAlloc(0)), old_names(PslTLIBSzListAlloc(0)), new_names(PslTLIBSzListAlloc(0));
    if (!listed || !old_names || !new_names) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    PSZLIST raw = listed.release();
    const int count = ftputil_chroot_user_enum(&raw);
    listed.reset(raw);
    if (count < 0)
        return -1;
    for (const Change &c : changes) {
        if (!c.renamed() || TLIBSzListCaseFind(listed.get(), c.old_name.c_str()) < 0)
            continue;
        PSZLIST olds = old_names.release(), news = new_names.release();
        const bool pushed = TLIBSzListPush(&olds, c.old_name.c_str()) >= 0 && TLIBSzListPush(&news, c.new_name.c_str()) >= 0;
        old_names.reset(olds);
        new_names.reset(news);
        if (!pushed)
            return -1;
    }
    if (old_names->nItem == 0)
        return 0;
    // Old names go first: a rename that only changes the case must not find its new
    // name already listed and then lose it with the old one.
    if (TAVOFTPDeleteChrootUser(old_names.get()) != 0)
        return -1;
    return ftputil_chroot_user_add(new_names.get());
}

int download_service_notify()
{
    const std::string pid_file = tavo::sys_path(kSchedulerPidFile);
    const int pid = TLIBPidFileRead(pid_file.c_str());
    // No pid file, or a pid of no process: the scheduler is not running, and reads the
    // users when it starts.
    if (pid == 0 || (pid < 0 && access(pid_file.c_str(), F_OK) != 0 && errno == ENOENT))
        return 0;
    if (pid > 0 && (kill(pid, kSchedulerSignal) == 0 || errno == ESRCH))
        return 0;
    TLIB_LOG(LOG_ERR, "scheduler (%s, pid %d) not signalled. errno=%d/%m", pid_file.c_str(), pid, errno);
    TLIB_ERR(ERR_COMMAND_FAILED);
    return -1;
}

}  // namespace tavo::user
