// Replacing users' password hashes with hashes made elsewhere.
#include <sys/file.h>

#include <new>

#include "sdk/accounts/user_db.hpp"
#include "sdk/core/proc_exec.h"
#include "sdk/core/tlib_internal.hpp"

namespace {

using namespace tavo::user;

constexpr int kPasswdLock = TLIB_LOCK_PW | LOCK_EX | LOCK_NB;

// A hash text goes into a ':'-separated line.
bool plain_token(const char *s)
{
    for (; *s; ++s)
        if (*s == ':' || static_cast<unsigned char>(*s) < 0x20)
            return false;
    return true;
}

// 1 when the user's lines were rewritten, 0 when the entry was skipped, -1 on failure.
int set_one(TAVOUSERDB *db, const TAVOUSER &user, const char *hash, const char *lm, const char *nt)
{
    if (!user.szName || !plain_token(hash) || !plain_token(lm) || !plain_token(nt)) {
        TLIB_LOG(LOG_NOTICE, "user %s: hash text with a ':' or a control character, skipped",
                 user.szName ? user.szName : "");
        return 0;
    }
    std::string key;
    if (!upper_key(user.szName, key))
        return -1;
    const auto shadow = get_text(mirror(db, kShadow), key);
    const auto smb = get_text(mirror(db, kSmb), key);
    const std::string shadow_line = shadow.value_or(""), smb_line = smb.value_or("");
    const auto s = split_fields(shadow_line);
    const auto m = split_fields(smb_line);
    if (!shadow || s.size() != 9 || !smb || m.size() != 7) {
        TLIB_LOG(LOG_NOTICE, "user %s has no shadow or samba line of the right form, skipped", user.szName);
        return 0;
    }
    auto text = [](std::string_view v) { return std::string(v); };
    const std::string new_shadow =
        text(s[0]) + ":" + hash + ":" + text(s[2]) + ":" + text(s[3]) + ":" + text(s[4]) + ":7::" + text(s[7]) + ":";
    const std::string new_smb =
        text(m[0]) + ":" + text(m[1]) + ":" + lm + ":" + nt + ":" + text(m[4]) + ":" + text(m[5]) + ":";
    if (set_text(mirror(db, kShadow), key, new_shadow) != 0 || set_text(mirror(db, kSmb), key, new_smb) != 0)
        return -1;
    return 1;
}

int set_passwd(const TAVOUSER *const *users, const char *const *hashes, const char *const *lm,
               const char *const *nt, int count)
{
    Session session(kPasswdLock);
    if (!session.ok())
        return -1;
    if (tavo::bdb::stamp_forget(mirror(session.db(), kName)) != 0)
        return -1;
    int changed = 0;
    for (int i = 0; i < count; ++i) {
        if (!users[i] || !hashes[i] || !lm[i] || !nt[i])
            continue;
        const int r = set_one(session.db(), *users[i], hashes[i], lm[i], nt[i]);
        if (r < 0)
            return -1;
        changed += r;
    }
    if (changed > 0 ? TAVOUserDBDump(session.db()) != 0 : tavo::bdb::store_stamps(kUserSet, session.db()->set) != 0)
        return -1;
    return session.finish();
}

}  // namespace

extern "C" int TAVOUserSetPasswd(const TAVOUSER *const *users, const char *const *hashes, const char *const *lm,
                                 const char *const *nt, int count)
{
    if (!users || !hashes || !lm || !nt || count <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int rc;
    try {
        rc = set_passwd(users, hashes, lm, nt, count);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        rc = -1;
    }
    TLIBCfgdSignal(47);
    return rc;
}
