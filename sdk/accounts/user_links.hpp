// What a change of users does outside the user files: home folders, the guest's
// sign-in methods, and the links into other modules of the library.
#pragma once

#include <string>
#include <vector>

#include "sdk/accounts/user.h"

namespace tavo::user {

// One stored change of a user, as the side effects need it.
struct Change {
    std::string old_name;  // the stored name before a rename; empty for a new user
    std::string new_name;
    const TAVOUSER *user;  // the caller's record
    int uid;
    int gid;
    bool created() const { return old_name.empty(); }
    bool renamed() const { return !old_name.empty() && old_name != new_name; }
};

// The guest's sign-in methods for Apple file sharing follow whether it has a password.
void set_guest_afpd(const TAVOUSER &guest);
// With home folders enabled: renamed users' folders move, new users get one.
void update_home_folders(const std::vector<Change> &changes);

// A user that becomes, stays or stops being a service user (root, admin, rsync) joins,
// is renamed in or leaves the mail relay group and the network-backup accounts. 0, or
// -1 with the error state set.
int service_user_links(const Change &change);
// Renamed users that the FTP chroot list holds (ignoring case) are listed under their
// new names instead. 0 or -1.
int ftp_chroot_rename(const std::vector<Change> &changes);
// Tells the download service's scheduler that the users changed. A scheduler that is
// not running has nothing to be told. 0, or -1 when a running one could not be.
int download_service_notify();

}  // namespace tavo::user
