// A small appliance for the account tests: the directories and text files the user
// database mirrors, under this test's system root.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "sim/common/owners.hpp"
#include "tests/support/fixture.hpp"

namespace tavo::test {

// The password of every user of the sample files, and its stored forms.
inline constexpr char kSamplePassword[] = "password";
inline constexpr char kSampleHash[] = "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/";
inline constexpr char kSampleLm[] = "E52CAC67419A9A224A3B108F3FA6CB6D";
inline constexpr char kSampleNt[] = "8846F7EAEE8FB117AD06BDD830B7586C";

struct AccountFiles {
    std::string passwd, shadow, misc, smb;
};

// root, admin (1024), guest (1025) and alice (1026); the uid index says 1026.
inline AccountFiles sample_accounts()
{
    const std::string smb_hashes = std::string(kSampleLm) + ":" + kSampleNt + ":[U          ]:LCT-5F000000:\n";
    return {
        "root:x:0:0:root:/root:/bin/sh\n"
        "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
        "guest:x:1025:100:Guest:/nonexist:/bin/sh\n"
        "alice:x:1026:100:Alice;,A:/var/services/homes/alice:/bin/sh\n",
        std::string("root:*:17000:0:99999:7:::\n") + "admin:" + kSampleHash + ":17000:0:99999:7:::\n" +
            "guest::17000:0:99999:7:::\n" + "alice:" + kSampleHash + ":17000:100000:99999:7::20000:\n",
        "#$_@UID__INDEX@_$1026$\n"
        "# record user misc, format \"user_name:user_privilege:user_mail\"\n"
        "guest:0:\n"
        "alice:2:alice@example.com\n",
        "admin:1024:" + smb_hashes + "alice:1026:" + smb_hashes,
    };
}

// Writes the four files (shadow and samba file 0600), the group file and smb.conf of a
// board without groups or shares of its own (a rename reaches their lists), the
// settings files the account modules read (code page "enu") and the directories they
// expect.
inline void write_accounts(const AccountFiles &files = sample_accounts())
{
    for (const char *dir : {"/tmp", "/var/services/homes", "/usr/tavo/etc/private", "/var/run"})
        std::filesystem::create_directories(rooted(dir));
    write_file(rooted("/etc/passwd"), files.passwd);
    write_file(rooted("/etc/shadow"), files.shadow, 0600);
    write_file(rooted("/etc/tavouser.conf"), files.misc);
    write_file(rooted("/usr/tavo/etc/private/smbpasswd"), files.smb, 0600);
    write_file(rooted("/etc/group"), "root:x:0:\nusers:x:100:\n");
    write_file(rooted("/usr/tavo/etc/smb.conf"), "[global]\n\tsecurity = user\n");
    write_file(rooted("/etc/tavoinfo.conf"), "codepage=\"enu\"\n");
    write_file(rooted("/etc.defaults/tavoinfo.conf"), "guestsupport=\"yes\"\n");
}

// Who owns a file under the root: as the file system says, or, for a change this
// process had no privilege to make, as the simulator recorded it.
inline std::pair<uid_t, gid_t> owner_of(const std::string &path)
{
    const std::string &root = tavo::sys_root();
    if (auto recorded = tavo::sim::recorded_owner(root, path.substr(root.size())))
        return *recorded;
    struct stat st {};
    stat(path.c_str(), &st);
    return {st.st_uid, st.st_gid};
}

// Runs a system tool as it is installed: without this test's preloaded libraries (a
// sanitizer runtime would follow it into the root it enters). The shell gets none
// either: under an emulator they are the emulated processor's, which the host's loader
// refuses with a message of its own. Its output, then "\nstatus=" and its exit status.
inline std::string run(const std::string &command)
{
    const char *preload = getenv("LD_PRELOAD");
    const std::string saved = preload ? preload : "";
    unsetenv("LD_PRELOAD");
    const auto [out, status] = run_command(command + " 2>&1");
    if (preload)
        setenv("LD_PRELOAD", saved.c_str(), 1);
    return out + "\nstatus=" + std::to_string(status);
}

}  // namespace tavo::test
