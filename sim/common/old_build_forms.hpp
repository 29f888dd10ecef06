// The files of an appliance in the form its installed build wrote them: every file the
// migration converts looks as it did up to the last build that still wrote it that way,
// and in the current form after it. Upgrading an appliance of any build therefore ends
// with the current forms, and each gate of the migration plan has something to convert.
//
//   build <= 210   papd.conf                      build <= 681   USB backup keys and job
//   build <= 229   no FTP accounts                build <= 702   photo metadata folder 0700
//   build <= 250   /etc/profile                   build <= 770   network sets, old homes
//   build <= 251   the jumbo-frame script         build <= 775   no mail-service accounts
//   build <= 483   rsyncd.conf without chroot     build <= 807   code-page numbers
//   build <= 547   MTUValue instead of eth0_mtu   build <= 867   "ftp write only" flags,
//   build <= 552   rsyncd.secrets hashes plain                   old crontab clean-ups
//   build <= 555   admin not in smmsp             build <= 886   FTP deny entries
//   build <= 659   a wide FTP passive range       build <= 887   package message files
//                                                 build <= 902   the eventtest key
#pragma once

#include <string>

namespace tavo::sim {

// What the users of the appliance did beyond the common files.
struct OldBuildOptions {
    // They made a group "ftp" and a user "anonymous" while the installed build had no
    // FTP accounts (build 229 and older); a later build holds what the upgrade past 229
    // left: those accounts, their copies "ftp1" and "anonymous1", and the system user
    // "ftp" only.
    bool user_ftp_accounts = false;
};

// Writes the forms of build under root, after the base settings files exist (it edits
// /etc/tavoinfo.conf and /etc.defaults/tavoinfo.conf). Files that already exist are
// left alone, except the two settings files. False with a message in error on failure.
bool write_old_build_forms(const std::string &root, int build, const OldBuildOptions &options, std::string &error);

}  // namespace tavo::sim
