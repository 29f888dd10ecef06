// The links from user changes into group, share, FTP-list, backup-secret and download
// modules. None of those modules is part of this library yet: each link says so in the
// log and fails, so that no caller takes the effect for done.
#include "sdk/accounts/user_links.hpp"

#include "sdk/core/tlib_internal.hpp"

namespace {

int absent(const char *what)
{
    TLIB_LOG(LOG_ERR, "%s: not available in this library", what);
    TLIB_ERR(ERR_OPEN_FAILED);
    return -1;
}

}  // namespace

namespace tavo::user {

int service_user_links(const Change &change)
{
    (void)change;
    return absent("mail relay group and network-backup secrets");
}

int ftp_chroot_rename(const std::vector<Change> &changes)
{
    (void)changes;
    return absent("FTP chroot list");
}

int download_service_notify() { return absent("download service settings"); }

}  // namespace tavo::user
