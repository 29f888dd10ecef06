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
    bool same_bytes;       // the old name was given exactly as the new one
    bool created() const { return old_name.empty(); }
    bool renamed() const { return !old_name.empty() && old_name != new_name; }
};

// The guest's sign-in methods for Apple file sharing follow whether it has a password.
void set_guest_afpd(const TAVOUSER &guest);
// With home folders enabled: renamed users' folders move, new users get one.
void update_home_folders(const std::vector<Change> &changes);

// Renamed users that the FTP chroot list holds (ignoring case) are listed under their
// new names instead. 0 or -1.
int ftp_chroot_rename(const std::vector<Change> &changes);

// Links into modules that this library does not hold yet (groups, shares, network-backup
// secrets, the download service). Each reports -1 with the error state set: the effect
// did not happen.
int service_user_links(const Change &change);
int download_service_notify();

}  // namespace tavo::user
