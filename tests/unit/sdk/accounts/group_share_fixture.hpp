// Groups and shares for the account tests: sample /etc/group, /etc/group_desc and
// smb.conf beside the sample users, and who may do what according to the files alone.
#pragma once

#include <strings.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/accounts_fixture.hpp"

namespace tavo::test {

inline constexpr char kSampleGroup[] =
    "#$_@GID__INDEX@_$65537$\n"
    "root:x:0:\n"
    "users:x:100:\n"
    "staff:x:65536:alice,admin,ghost\n"
    "Sales:x:65537:alice\n";
inline constexpr char kSampleGroupDesc[] = "staff:The staff\n";
inline constexpr char kSampleSmbConf[] =
    "[global]\n"
    "\tworkgroup = WORK\n"
    "\tsecurity = user\n"
    "\n"
    "[docs]\n"
    "\tcomment = Documents\n"
    "\tpath = /volume1/docs\n"
    "\tread list = alice,@staff\n"
    "\twrite list = admin,@Sales\n"
    "\tvalid users = alice,@staff,admin,@Sales\n"
    "\tguest ok = no\n"
    "\twriteable = no\n"
    "[public]\n"
    "\tpath = /volume1/public\n"
    "\twrite list = @users\n"
    "\tvalid users = @users\n"
    "\tinvalid users = guest\n"
    "[printers]\n"
    "\tpath = /var/spool\n"
    "\tprintable = yes\n";

// The sample users, and the groups and shares above.
inline void write_groups_and_shares(const std::string &smb_conf = kSampleSmbConf)
{
    write_accounts();
    write_file(rooted("/etc/group"), kSampleGroup);
    write_file(rooted("/etc/group_desc"), kSampleGroupDesc);
    write_file(rooted("/usr/tavo/etc/smb.conf"), smb_conf);
}

inline std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

inline std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// For each uid of /etc/passwd, what the files give it: "gid N" for each group that
// lists it, and "SHARE: KEY" for each access list of smb.conf that names it, directly
// or through "@group" (members and users whose primary group it is). Names match
// without regard to case, as samba matches them. Renames keep uids and gids, so a
// rename must leave this map as it was, at every moment.
inline std::map<int, std::set<std::string>> access_by_uid()
{
    std::map<std::string, int> uid_of;  // upper-cased name
    std::map<int, int> primary;         // uid -> gid
    const auto upper = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
    };
    for (const std::string &line : split(read_file(rooted("/etc/passwd")), '\n')) {
        const auto f = split(line, ':');
        if (f.size() >= 4) {
            uid_of[upper(f[0])] = std::stoi(f[2]);
            primary[std::stoi(f[2])] = std::stoi(f[3]);
        }
    }
    std::map<std::string, std::set<int>> group_uids;  // upper-cased group name
    std::map<int, std::set<std::string>> access;
    for (const std::string &line : split(read_file(rooted("/etc/group")), '\n')) {
        auto f = split(line, ':');
        if (line.empty() || line[0] == '#' || f.size() < 3)
            continue;
        const int gid = std::stoi(f[2]);
        std::set<int> &uids = group_uids[upper(f[0])];
        for (const auto &[uid, g] : primary)
            if (g == gid)
                uids.insert(uid);
        for (const std::string &m : split(f.size() > 3 ? f[3] : "", ','))
            if (uid_of.count(upper(m))) {
                uids.insert(uid_of[upper(m)]);
                access[uid_of[upper(m)]].insert("gid " + f[2]);
            }
    }
    std::string section;
    for (const std::string &raw : split(read_file(rooted("/usr/tavo/etc/smb.conf")), '\n')) {
        const std::string line = trim(raw);
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || !strcasecmp(section.c_str(), "global"))
            continue;
        const std::string key = trim(line.substr(0, eq));
        if (key != "invalid users" && key != "valid users" && key != "read list" && key != "write list")
            continue;
        for (const std::string &entry : split(trim(line.substr(eq + 1)), ',')) {
            const std::string name = upper(trim(entry));
            if (!name.empty() && name[0] == '@') {
                for (int uid : group_uids[name.substr(1)])
                    access[uid].insert(section + ": " + key);
            } else if (uid_of.count(name)) {
                access[uid_of[name]].insert(section + ": " + key);
            }
        }
    }
    return access;
}

}  // namespace tavo::test
