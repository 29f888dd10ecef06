// The appliance's fixed settings and account files, each named once. These are appliance
// paths: a program resolves them with tavo::sys_path before it opens one.
#pragma once

namespace tavo::files {

// Settings of the installed system, and its factory settings and version.
inline constexpr char kInfo[] = "/etc/tavoinfo.conf";
inline constexpr char kInfoDefaults[] = "/etc.defaults/tavoinfo.conf";
inline constexpr char kVersionDefaults[] = "/etc.defaults/VERSION";

// Accounts.
inline constexpr char kPasswd[] = "/etc/passwd";
inline constexpr char kShadow[] = "/etc/shadow";
inline constexpr char kGroup[] = "/etc/group";
inline constexpr char kGroupDesc[] = "/etc/group_desc";
inline constexpr char kUserConf[] = "/etc/tavouser.conf";
inline constexpr char kSmbPasswd[] = "/usr/tavo/etc/private/smbpasswd";
inline constexpr char kSmbConf[] = "/usr/tavo/etc/smb.conf";

// Services.
inline constexpr char kCrontab[] = "/etc/crontab";
inline constexpr char kLocalBackupConf[] = "/etc/tavolocalbkp.conf";
inline constexpr char kNetBackupConf[] = "/etc/tavonetbkp.conf";
inline constexpr char kRsyncdConf[] = "/etc/rsyncd.conf";
inline constexpr char kRsyncdSecrets[] = "/etc/rsyncd.secrets";
inline constexpr char kAutoBlockList[] = "/etc/tavoIPs.deny";
inline constexpr char kHostsDeny[] = "/etc/hosts.deny";

}  // namespace tavo::files
