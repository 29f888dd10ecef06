// Side effects of user changes on the appliance's own files: home folders and the
// guest's Apple sign-in methods.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sdk/accounts/user_db.hpp"
#include "sdk/accounts/user_links.hpp"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::user {

namespace {

constexpr char kAfpdConf[] = "/usr/tavo/etc/afpd.conf";

std::string home_of(const std::string &name) { return tavo::sys_path(std::string(kHomesPath) + "/" + name); }

// A new folder goes to its user; one that was there already keeps its owner (it may
// be anything, up to the parent of the homes).
bool make_home(const Change &c)
{
    const std::string path = home_of(c.new_name);
    if (mkdir(path.c_str(), 0755) != 0) {
        if (errno == EEXIST)
            return true;
        TLIB_LOG(LOG_ERR, "mkdir user home folder failed. errno:%d, message:%m", errno);
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0755) != 0 || fchown(fd, static_cast<uid_t>(c.uid), static_cast<gid_t>(c.gid)) != 0)
        TLIB_LOG(LOG_ERR, "chown user home folder failed.");
    if (fd >= 0)
        close(fd);
    return true;
}

}  // namespace

void set_guest_afpd(const TAVOUSER &guest)
{
    const std::string conf = tavo::sys_path(kAfpdConf);
    if (access(conf.c_str(), F_OK) != 0) {
        TLIB_LOG(LOG_ERR, "%s not found!", conf.c_str());
        TLIB_ERR(ERR_FILE_NOT_FOUND);
        TLIB_LOG(LOG_ERR, "SDKISetGuestAfpd failed. tavoerr=0x%04X", TLIBErrGet());
        return;
    }
    char line[1024];
    const int found = TLIBFileGetLine(conf.c_str(), "-uamlist", line, sizeof line, 0);
    if (found == 0)
        return;
    const bool open_guest = !guest.szPasswd || !*guest.szPasswd;
    // The rewrite goes through a temporary file and keeps the file's owner and mode.
    if (found < 0 || TLIBFileReplaceSubStr(conf.c_str(), open_guest ? "uams_noguest.so" : "uams_guest.so",
                                           open_guest ? "uams_guest.so" : "uams_noguest.so") < 0)
        TLIB_LOG(LOG_ERR, "SDKISetGuestAfpd failed. tavoerr=0x%04X", TLIBErrGet());
}

void update_home_folders(const std::vector<Change> &changes)
{
    if (TLIBFileCheckKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), "userHomeEnable", "yes", 0) != 1)
        return;
    for (const Change &c : changes) {
        if (c.renamed()) {
            // Names are checked, and no shell sees them.
            const std::string from = home_of(c.old_name), to = home_of(c.new_name);
            if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
                TLIB_LOG(LOG_ERR, "rename(%s, %s) failed: %m", from.c_str(), to.c_str());
        } else if (c.created() && !make_home(c)) {
            return;
        }
    }
}

}  // namespace tavo::user
