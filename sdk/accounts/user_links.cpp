// The links from user changes into modules outside the user files: the mail relay group
// and the network-backup accounts of service users. Links into modules that this
// library does not hold yet say so in the log and fail, so that no caller takes the
// effect for done.
#include "sdk/accounts/user_links.hpp"

#include <cstring>
#include <string>

#include "sdk/accounts/group.h"
#include "sdk/accounts/passwd_hash.h"
#include "sdk/core/base64.h"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/backup.h"

namespace {

int absent(const char *what)
{
    TLIB_LOG(LOG_ERR, "%s: not available in this library", what);
    TLIB_ERR(ERR_OPEN_FAILED);
    return -1;
}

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
    (void)changes;
    return absent("FTP chroot list");
}

int download_service_notify() { return absent("download service settings"); }

}  // namespace tavo::user
