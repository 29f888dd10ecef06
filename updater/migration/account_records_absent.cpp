// Where this build carries no account modules, the steps that need them are absent:
// each reports failure, and a USB backup without its share list stays unconverted.
#include <syslog.h>

#include "updater/migration/account_access.hpp"
#include "updater/migration/service_accounts.h"

namespace {

int absent(const char *name)
{
    syslog(LOG_ERR, "%s: migration step %s is not available in this build", __FILE_NAME__, name);
    return -1;
}

}  // namespace

extern "C" int AddFTPAccounts(void) { return absent("AddFTPAccounts"); }
extern "C" int CopyConflictUser(const char *) { return absent("CopyConflictUser"); }
extern "C" int CreateUserConf(void) { return absent("CreateUserConf"); }

namespace tavo::migration {

bool join_ordinary_shares(char **, int *)
{
    syslog(LOG_ERR, "%s:%d No usbbkpshares and no share list in this build: the USB backup is not converted",
           __FILE_NAME__, __LINE__);
    return false;
}

}  // namespace tavo::migration
