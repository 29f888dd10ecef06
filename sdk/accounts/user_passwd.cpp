// Replacing users' password hashes with hashes made elsewhere.
#include <sys/file.h>

#include <new>

#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/proc_exec.h"
#include "sdk/core/tlib_internal.hpp"

namespace {

using namespace tavo::user;
using tavo::accounts::ShadowLine;
using tavo::accounts::SmbLine;

// The passwd lock with LOCK_EX, not waiting when it is held.
constexpr int kPasswdLock = TLIB_LOCK_PW | LOCK_EX | LOCK_NB;

// A hash text goes into a ':'-separated line.
bool plain_token(const char *s)
{
    for (; *s; ++s)
        if (*s == ':' || static_cast<unsigned char>(*s) < 0x20)
            return false;
    return true;
}

// Rewrites one user's shadow and samba lines; false when the entry is refused or failed.
bool set_one(TAVOUSERDB *db, const TAVOUSER &user, const char *hash, const char *lm, const char *nt,
             tavo::bdb::Edit &edit)
{
    // A refused entry sets ERR_BAD_PARAMETERS and returns before anything is written.
    if (!user.szName || !plain_token(hash) || !plain_token(lm) || !plain_token(nt)) {
        TLIB_LOG(LOG_NOTICE, "user %s: hash text with a ':' or a control character, skipped",
                 user.szName ? user.szName : "");
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return false;
    }
    std::string key;
    if (!upper_key(user.szName, key))
        return false;
    const auto shadow = get_text(mirror(db, kShadow), key);
    const auto smb = get_text(mirror(db, kSmb), key);
    const std::string shadow_text = shadow.value_or(""), smb_text = smb.value_or("");
    ShadowLine s = ShadowLine::parse(shadow_text);
    SmbLine m = SmbLine::parse(smb_text);
    // Both lines must exist and parse whole; the error tells a user with malformed lines
    // (ERR_BAD_FORMAT) from one with no passwd line (ERR_USER_NOT_FOUND).
    if (!shadow || !s.complete() || !smb || !m.complete()) {
        TLIB_LOG(LOG_NOTICE, "user %s has no shadow or samba line of the right form, skipped", user.szName);
        const bool known = get_text(mirror(db, kName), key).has_value();
        TLIB_ERR(known ? ERR_BAD_FORMAT : ERR_USER_NOT_FOUND);
        return false;
    }
    // The dates stay; the other fields are what a password set here gets.
    s.hash = hash;
    s.warn = "7";
    s.inactive = s.reserved = {};
    m.lm_hash = lm;
    m.nt_hash = nt;
    m.reserved = {};
    const std::string new_shadow = s.format(), new_smb = m.format();
    // begin() runs only after both lines are checked, and the && order stops at the first failed
    // write.
    return edit.begin() == 0 && set_text(mirror(db, kShadow), key, new_shadow) == 0 &&
           set_text(mirror(db, kSmb), key, new_smb) == 0;
}

// Null entries count as successes; changed counts stored entries and the second callback given to
// run_batch zeroes it.
int set_passwd(const TAVOUSER *const *users, const char *const *hashes, const char *const *lm,
               const char *const *nt, int count)
{
    Session session(kPasswdLock);
    if (!session.ok())
        return -1;
    TAVOUSERDB *db = session.db();
    int changed = 0;
    std::vector<tavo::accounts::SavedError> failed;
    const int applied = run_batch(
        db, count, failed,
        [&](int i, tavo::bdb::Edit &edit) {
            if (!users[i] || !hashes[i] || !lm[i] || !nt[i])
                return true;
            if (!set_one(db, *users[i], hashes[i], lm[i], nt[i], edit))
                return false;
            ++changed;
            return true;
        },
        [&] { changed = 0; });
    if (applied != 0)
        return -1;
    // The files are regenerated only when some entry was stored; otherwise the session just
    // finishes.
    if (changed > 0) {
        if (tavo::accounts::commit_change(tavo::accounts::Primary::kUsers, db, nullptr, nullptr) != 0)
            return -1;
        session.finish_stored();
    } else if (session.finish() != 0) {
        return -1;
    }
    // Stored entries stay; the first saved failure with a nonzero code becomes the call's error
    // and result.
    for (const tavo::accounts::SavedError &e : failed) {
        if (e.code) {
            e.restore();
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int TAVOUserSetPasswd(const TAVOUSER *const *users, const char *const *hashes, const char *const *lm,
                                 const char *const *nt, int count)
{
    // count must be positive and all four arrays given; single entries inside them may still be
    // null.
    if (!users || !hashes || !lm || !nt || count <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int rc = tlib_guarded([&] { return set_passwd(users, hashes, lm, nt, count); });
    tavo::accounts::SavedError failure;
    // A failure's error is saved around the signal, which is sent either way, so the signal's own
    // codes do not replace it.
    if (rc != 0)
        failure.save();
    TLIBCfgdSignal(47);
    failure.restore();
    return rc;
}
