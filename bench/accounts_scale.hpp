// Account files at appliance scale for the benchmarks: users, and the groups and shares
// that name them, written under the system root (TAVO_SYSROOT).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/core/sys_path.hpp"

namespace tavo::bench {

inline constexpr int kBaseUid = 5000;

inline bool in_a_root(benchmark::State &state)
{
    if (tavo::sys_root().empty()) {
        state.SkipWithError("set TAVO_SYSROOT to a scratch directory: the account files are rewritten");
        return false;
    }
    return true;
}

inline std::string user_name(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "user%05d", i);
    return buf;
}

inline void write_text(const char *abs_path, const std::string &text, std::filesystem::perms mode)
{
    const std::string path = tavo::sys_path(abs_path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    std::filesystem::permissions(path, mode);
}

// The four account files (and the group files useradd reads) with root, admin and n
// users of the same form as those the benchmark adds.
inline void populate(int n)
{
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/var/services/homes/admin:/bin/sh\n";
    std::string shadow = "root:*:17000:0:99999:7:::\nadmin:*:17000:0:99999:7:::\n";
    std::string misc = "#$_@UID__INDEX@_$1024$\n# record user misc, format \"user_name:user_privilege:user_mail\"\n";
    std::string smb;
    const std::string hashes = "AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:LCT-5F000000:";
    for (int i = 0; i < n; ++i) {
        const std::string name = user_name(i), uid = std::to_string(kBaseUid + i);
        passwd += name + ":x:" + uid + ":100::/var/services/homes/" + name + ":/bin/sh\n";
        shadow += name + ":$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/:17000:0:99999:7:::\n";
        misc += name + ":0:\n";
        smb += name + ":" + uid + ":" + hashes + "\n";
    }
    using P = std::filesystem::perms;
    const P shared = P::owner_read | P::owner_write | P::group_read | P::others_read, own = P::owner_read | P::owner_write;
    write_text("/etc/passwd", passwd, shared);
    write_text("/etc/shadow", shadow, own);
    write_text("/etc/tavouser.conf", misc, shared);
    write_text("/usr/tavo/etc/private/smbpasswd", smb, own);
    write_text("/etc/group", "root:x:0:\nusers:x:100:\n", shared);
    write_text("/etc/gshadow", "root:*::\nusers:*::\n", own);
    write_text("/etc/tavoinfo.conf", "codepage=\"enu\"\n", shared);
    std::filesystem::create_directories(tavo::sys_path("/tmp"));
}

}  // namespace tavo::bench
