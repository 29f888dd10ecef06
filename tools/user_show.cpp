// user_show: prints users as the platform library sees them (through its record
// databases), for an engineer looking at an appliance's accounts.
//   user_show NAME...   each user's record
//   user_show -l        the local users (uid 1024 and up)
// Password hashes are never printed, only their form.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/accounts/passwd_hash.h"
#include "sdk/accounts/user.h"
#include "sdk/core/tlib_err.h"

namespace {

// The MD5-crypt test runs before the lock test, so a leading '*' or '!' is only looked at in a
// hash the library does not take as MD5-crypt. A null or empty hash is reported as an empty
// password.
const char *hash_form(const char *hash)
{
    if (!hash || !*hash)
        return "none (empty password)";
    if (TAVOUserIsPasswdMD5Encrypt(hash))
        return "MD5-crypt";
    if (hash[0] == '*' || hash[0] == '!')
        return "locked";
    return "other";
}

int show(const char *name)
{
    // Starting at null keeps the free below harmless when the lookup fails before filling it,
    // since free(nullptr) does nothing.
    PTAVOUSER u = nullptr;
    if (TAVOUserGet(name, &u) != 0) {
        // ERR_USER_NOT_FOUND selects "no such user"; any other library error is reported as the
        // database being unreadable.
        fprintf(stderr, "user_show: %s: %s (tavoerr=0x%04X)\n", name,
                TLIBErrGet() == ERR_USER_NOT_FOUND ? "no such user" : "cannot read the user database", TLIBErrGet());
        free(u);
        return 1;
    }
    char lm[33], nt[33];
    // Only the success of this lookup is printed; the LM and NT hashes read into lm and nt are
    // never shown.
    const bool smb = TAVOUserGetSmbPasswd(name, lm, sizeof lm, nt, sizeof nt) == 0;
    printf("name:        %s\n", u->szName);
    printf("kind:        %s\n", u->type == TAVO_USER_DOMAIN ? "domain" : "local");
    printf("uid:         %d\n", u->uid);
    printf("gid:         %d\n", u->gid);
    printf("description: %s\n", u->szDescription);
    printf("home:        %s\n", u->szHomeDir);
    printf("shell:       %s\n", u->szShell);
    printf("password:    %s\n", hash_form(u->szPasswd));
    printf("samba:       %s\n", smb ? "LM and NT hashes stored" : "no samba entry");
    // A negative expireDay is printed as "never".
    if (u->expireDay >= 0)
        printf("expires:     day %d\n", u->expireDay);
    else
        printf("expires:     never\n");
    printf("may change:  %s\n", u->cantChangePasswd ? "no" : "yes");
    printf("privilege:   %d\n", u->privilege);
    printf("mail:        %s\n", u->szMail);
    free(u);
    return 0;
}

int list()
{
    PTAVOLOCALUSERINFO users = nullptr;
    const int n = TAVOLocalUserInfoEnum(&users);
    // A negative count is the failure case; otherwise the list is walked through pNext until null
    // and released with the library's own free call.
    if (n < 0) {
        fprintf(stderr, "user_show: cannot read the user database (tavoerr=0x%04X)\n", TLIBErrGet());
        return 1;
    }
    for (PTAVOLOCALUSERINFO p = users; p; p = p->pNext)
        printf("%6d %6d %s\n", p->uid, p->gid, p->szName);
    TAVOLocalUserInfoFree(users);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || !strcmp(argv[1], "-h")) {
        fprintf(stderr, "usage: user_show NAME...\n       user_show -l\n");
        return 2;
    }
    // "-l" counts only as the first argument, and any arguments after it are ignored.
    if (!strcmp(argv[1], "-l"))
        return list();
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            printf("\n");
        // The |= keeps 1 once any name fails, while the remaining names are still printed.
        rc |= show(argv[i]);
    }
    return rc;
}
