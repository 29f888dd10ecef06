// account_lookups: account lookups at appliance scale as a whole process, for counting
// what they cost outside a benchmark loop: system calls (strace -c), instructions
// (valgrind) and peak heap (massif). The root is TAVO_SYSROOT.
//   account_lookups populate           2,100 users, 256 groups, 256 shares; mirrors built
//   account_lookups user|group|share N  N lookups of names spread over the set
//   account_lookups list               the local users, each with its record (a user page)
//   account_lookups getpwnam|getgrnam N the C library's lookups inside the root (needs root)
// Two runs that differ only in N give the cost of one lookup.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/accounts_scale.hpp"
#include "sdk/accounts/group.h"
#include "sdk/accounts/share.h"
#include "sdk/accounts/user.h"
#include "sdk/core/sys_path.hpp"

namespace {

using namespace tavo::bench;

constexpr int kUsers = 2100, kGroups = 256, kShares = 256;

bool lookup(const std::string &what, int i)
{
    if (what == "user") {
        PTAVOUSER u = nullptr;
        const bool ok = TAVOUserGet(user_name((i * 997) % kUsers).c_str(), &u) == 0;
        free(u);
        return ok;
    }
    if (what == "group") {
        PGroupRecord g = nullptr;
        const bool ok = TAVOGroupGet(group_name((i * 97) % kGroups).c_str(), &g) == 0;
        free(g);
        return ok;
    }
    if (what == "share") {
        // The share mirror's key: the upper-cased name and its terminator.
        std::string key = share_name((i * 97) % kShares);
        for (char &c : key)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        TAVOSHAREDB *db = TAVOShareDBOpen();
        const bool ok = db && share_db_check_exists(db, key.c_str(), static_cast<int>(key.size()) + 1) == 1;
        return db && share_db_close(db) == 0 && ok;
    }
    if (what == "getpwnam")
        return getpwnam(user_name((i * 997) % kUsers).c_str()) != nullptr;
    if (what == "getgrnam")
        return getgrnam(group_name((i * 97) % kGroups).c_str()) != nullptr;
    return false;
}

int list()
{
    PTAVOLOCALUSERINFO users = nullptr;
    if (TAVOLocalUserInfoEnum(&users) < 0)
        return 1;
    int rc = 0;
    PTAVOUSER u = nullptr;
    for (PTAVOLOCALUSERINFO p = users; p && rc == 0; p = p->pNext)
        rc = TAVOUserGet(p->szName, &u) == 0 ? 0 : 1;
    free(u);
    TAVOLocalUserInfoFree(users);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (tavo::sys_root().empty()) {
        fprintf(stderr, "account_lookups: set TAVO_SYSROOT to a scratch directory\n");
        return 2;
    }
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "populate") {
        populate_all(1);
        return 0;
    }
    if (what == "list")
        return list();
    if (argc != 3) {
        fprintf(stderr, "usage: account_lookups populate|list|user N|group N|share N|getpwnam N|getgrnam N\n");
        return 2;
    }
    if ((what == "getpwnam" || what == "getgrnam") &&
        (chroot(tavo::sys_root().c_str()) != 0 || chdir("/") != 0)) {
        perror("account_lookups: chroot");
        return 1;
    }
    const int n = atoi(argv[2]);
    for (int i = 0; i < n; ++i)
        if (!lookup(what, i)) {
            fprintf(stderr, "account_lookups: %s lookup %d failed\n", what.c_str(), i);
            return 1;
        }
    return 0;
}
