// The links from user changes into the FTP chroot list and into group, share,
// backup-secret and download modules. Those other modules are not part of this library
// yet: each of their links says so in the log and fails, so that no caller takes the
// effect for done.
#include "sdk/accounts/user_links.hpp"

#include <memory>

#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/ftp.h"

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

int download_service_notify() { return absent("download service settings"); }

}  // namespace tavo::user

extern "C" {

int TAVOUserModifyGroup(const SZHASH *table)
{
    if (!table) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return absent("group database");
}

int TAVOUserModifySmbConf(const SZHASH *table)
{
    if (!table) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return absent("share database");
}

}  // extern "C"
