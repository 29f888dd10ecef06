// The user mirrors: opening, keys, name rules, free uids and storing one user.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/passwd_hash.h"
#include "sdk/accounts/passwd_hash.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/str_util.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::user {

using accounts::field_number;
using accounts::Found;
using accounts::found_of;
using accounts::lookup_text;
using accounts::PasswdLine;
using accounts::PrivilegeLine;
using accounts::ShadowLine;
using accounts::SmbLine;
using accounts::Step;

namespace {

constexpr int kUpperSize = 492;
constexpr char kDefaultShell[] = "/bin/csh";
constexpr char kSmbFlags[] = "[U          ]";
constexpr char kNoLmHash[] = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
constexpr long kNoChangeMinAge = 100000;
constexpr int kMaxAge = 99999;

// The longest text field a user may have (bytes; the description as it is stored, its
// ':' escaped): what the readers of the account files take.
constexpr int kFieldMax = 1023;

// Text that goes into a field of a ':'-separated line: a ':' or a line break would make
// other fields or other users' lines of it.
bool plain_field(const char *s, bool colon_ok)
{
    if (s && strlen(s) > static_cast<size_t>(kFieldMax))
        return false;
    for (; s && *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F || (!colon_ok && *s == ':'))
            return false;
    return true;
}

const char *or_empty(const char *s) { return s ? s : ""; }

// The lines of a user as stored before a change.
struct Stored {
    std::string passwd, shadow, smb;
    int uid = -1;
};

bool read_stored(TAVOUSERDB *db, const std::string &key, Stored &out)
{
    const Found there = lookup_text(mirror(db, kName), key, out.passwd);
    if (there != Found::kYes) {
        if (there == Found::kAbsent)
            TLIB_ERR(ERR_USER_NOT_FOUND);
        return false;
    }
    const PasswdLine p = PasswdLine::parse(out.passwd);
    out.uid = p.has_uid() ? field_number(p.uid, 0) : -1;
    out.shadow = get_text(mirror(db, kShadow), key).value_or("");
    out.smb = get_text(mirror(db, kSmb), key).value_or("");
    return true;
}

// One user out of all five mirrors (its uid record only: others of the same uid stay).
int delete_user(TAVOUSERDB *db, const std::string &upper, int uid)
{
    const std::string ukey = uid_key(uid);
    const std::string name = upper.substr(0, upper.size() - 1);
    for (Mirror m : {kName, kMisc, kShadow, kSmb})
        if (found_of(TAVOBDbDelete(mirror(db, m), upper.data(), static_cast<int>(upper.size()))) == Found::kFailed)
            return -1;
    const int rc = bdb::delete_record(mirror(db, kUid), ukey.data(), static_cast<int>(ukey.size()), name.c_str(),
                                      static_cast<int>(name.size()) + 1);
    return found_of(rc) == Found::kFailed ? -1 : 0;
}

int fail_store(const char *what, const char *name)
{
    if (name)
        TLIB_LOG(LOG_ERR, "TAVOBDbSet %s %s failed. tavoerr=0x%04X", what, name, TLIBErrGet());
    else
        TLIB_LOG(LOG_ERR, "TAVOBDbSet %s failed. tavoerr=0x%04X", what, TLIBErrGet());
    return -1;
}

}  // namespace

bool upper_key(const char *name, std::string &key)
{
    if (accounts::upper_into<kUpperSize>(name, key))
        return true;
    TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed, str=%s", name);
    return false;
}

std::string uid_key(int uid) { return accounts::id_key(uid); }

std::optional<std::string> get_text(TAVOBDB *db, const std::string &key)
{
    void *buf = nullptr;
    int size = 0;
    if (TAVOBDbGet(db, key.data(), static_cast<int>(key.size()), &buf, &size) != 0)
        return std::nullopt;
    std::string out(static_cast<const char *>(buf), strnlen(static_cast<const char *>(buf), size));
    free(buf);
    return out;
}

int set_text(TAVOBDB *db, const std::string &key, const std::string &text)
{
    return TAVOBDbSet(db, key.data(), static_cast<int>(key.size()), text.c_str(), static_cast<int>(text.size()) + 1);
}

bool guest_support()
{
    static const bool on = TLIBFileCheckKeyValue(tavo::sys_path(tavo::files::kInfoDefaults).c_str(),
                                                 "guestsupport", "no", 0) != 1;
    return on;
}

int store(TAVOUSERDB *db, const char *old_upper, const TAVOUSER &user, bdb::Edit &edit)
{
    if (!user.szName || user.uid < 0 || user.gid < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!TAVOUserNameIsValid(user.szName)) {
        TLIB_ERR(ERR_BAD_USER_NAME);
        return -1;
    }
    // Fields end up inside ':'-separated lines of the account files.
    if (!plain_field(user.szDescription, true) || !plain_field(user.szHomeDir, false) ||
        !plain_field(user.szShell, false) || !plain_field(user.szMail, false)) {
        TLIB_LOG(LOG_ERR, "user %s has a field with a ':', a control character or more than %d bytes", user.szName,
                 kFieldMax);
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string key;
    if (!upper_key(user.szName, key))
        return -1;
    Stored old;
    bool existed = false, keep_uid_record = false;
    std::string okey;
    if (old_upper) {
        okey.assign(old_upper, strlen(old_upper) + 1);
        if (!read_stored(db, okey, old))
            return -1;
        existed = true;
        if (old.uid <= last_builtin_uid()) {
            if (okey != key) {
                TLIB_ERR(ERR_RESERVED_USER);
                return -1;
            }
            keep_uid_record = true;  // built in: overwritten in place, never deleted
        }
    }
    if (key != okey) {
        // Another user of the new name stays as it is.
        std::string other;
        const Found there = lookup_text(mirror(db, kName), key, other);
        if (there == Found::kYes)
            TLIB_ERR(ERR_USER_EXISTS);
        if (there != Found::kAbsent)
            return -1;
    }

    const std::string name = user.szName;
    const std::string home = user.szHomeDir && *user.szHomeDir ? user.szHomeDir : std::string(kHomesPath) + "/" + name;
    const char *shell = user.szShell && *user.szShell ? user.szShell : kDefaultShell;
    const char *password = or_empty(user.szPasswd);
    char desc[kFieldMax + 1];
    if (TLIBStrEncodeColon(or_empty(user.szDescription), desc, sizeof desc) < 0)
        return -1;

    // Every line is formed before the first write: what can be refused is refused while
    // the mirrors are still as the files say.
    const std::string uid = std::to_string(user.uid), gid = std::to_string(user.gid);
    const std::string passwd_line = PasswdLine{name, "x", uid, gid, desc, home, shell}.format();
    const std::string privilege = std::to_string(user.privilege);
    const std::string misc_line = PrivilegeLine{name, privilege, or_empty(user.szMail)}.format();

    // A stored hash given back unchanged keeps all three forms; a new password gets a
    // new random salt.
    const ShadowLine old_shadow = ShadowLine::parse(old.shadow);
    const bool unchanged = existed && old_shadow.fields > 1 && old_shadow.hash == password;
    std::string hash;
    if (unchanged) {
        hash = password;
    } else {
        std::string salt;
        if (!tavo::hash::new_md5_salt(salt) || !tavo::hash::md5_crypt(password, salt, hash))
            return -1;
    }
    const std::string today = std::to_string(static_cast<long>(time(nullptr) / 86400));
    const std::string min_age = std::to_string(user.cantChangePasswd ? kNoChangeMinAge : 0);
    const std::string max_age = std::to_string(kMaxAge);
    const std::string expire = user.expireDay >= 0 ? std::to_string(user.expireDay) : "";
    const std::string shadow_line = ShadowLine{name, hash, today, min_age, max_age, "7", "", expire, ""}.format();
    std::string lm, nt;
    const SmbLine old_smb = SmbLine::parse(old.smb);
    if (!unchanged || !old_smb.complete()) {
        unsigned char nt_bytes[TAVO_SMB_HASH_SIZE];
        if (tavo::hash::lm_hash_text(password, lm) != 0 || TLIBEncodingSmbMD4Hash(password, nt_bytes, sizeof nt_bytes) != 0)
            return -1;
        nt = tavo::hash::hex_upper(nt_bytes, sizeof nt_bytes);
        // The old LAN Manager hash needs the board's code page. A board whose setting is
        // of an older form gets samba's mark of no such hash: the user signs in with the
        // NT hash, and no change is blocked for want of the old one.
        if (lm.empty()) {
            TLIB_LOG(LOG_NOTICE, "user %s: no code page for a LAN Manager hash, stored without one", user.szName);
            lm = kNoLmHash;
        }
    } else {
        lm = old_smb.lm_hash;
        nt = old_smb.nt_hash;
    }
    char lct[16];
    snprintf(lct, sizeof lct, "LCT-%08X", static_cast<unsigned>(time(nullptr)));
    const std::string smb_line = SmbLine{name, uid, lm, nt, kSmbFlags, lct, ""}.format();

    if (edit.begin() != 0)
        return -1;
    if (existed && !keep_uid_record && delete_user(db, okey, old.uid) != 0)
        return -1;
    if (set_text(mirror(db, kName), key, passwd_line) != 0)
        return fail_store("pPWDName", name.c_str());
    if (!keep_uid_record && set_text(mirror(db, kUid), uid_key(user.uid), key.substr(0, key.size() - 1)) != 0)
        return fail_store("pPWDUID", nullptr);
    if (set_text(mirror(db, kMisc), key, misc_line) != 0)
        return fail_store("pPWDTavoser", nullptr);
    if (set_text(mirror(db, kShadow), key, shadow_line) != 0)
        return fail_store("pPWDShadow", nullptr);
    if (set_text(mirror(db, kSmb), key, smb_line) != 0)
        return fail_store("pPWDSMB", nullptr);
    // Lists name the user by its stored name: a new spelling is a rename.
    if (existed && PasswdLine::parse(old.passwd).name != name)
        db->renames.rename(okey.substr(0, okey.size() - 1), name);
    return 0;
}

int run_batch(TAVOUSERDB *db, int count, std::vector<accounts::SavedError> &failed,
              const std::function<bool(int i, bdb::Edit &edit)> &apply, const std::function<void()> &restart)
{
    failed.assign(static_cast<size_t>(count), {});
    for (bool again = true; again;) {
        again = false;
        restart();
        for (int i = 0; i < count && !again; ++i) {
            if (failed[i].code)
                continue;
            bdb::Edit edit(db->set);
            if (apply(i, edit)) {
                edit.done();
                continue;
            }
            failed[i].save();
            if (!failed[i].code)
                failed[i].code = ERR_UNKNOWN;
            again = edit.started();  // the set is abandoned when edit goes
        }
        if (again) {
            db->renames.clear();
            if (bdb::open_for_use(kUserSet, db->set) != 0)
                return -1;
        }
    }
    return 0;
}

}  // namespace tavo::user

using namespace tavo::user;

extern "C" {

int TAVOUserDBOpen(TAVOUSERDB **ppdb)
{
    if (!ppdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Callers of this form tell a missing or damaged file by the cause.
    auto db = tavo::accounts::open_live<TAVOUSERDB>(kUserSet, tavo::accounts::OpenReport::kCause);
    if (!db)
        return -1;
    *ppdb = db.release();
    return 0;
}

int TAVOUserDBClose(TAVOUSERDB *pdb) { return tavo::accounts::close_set(pdb); }

int TAVOUserNameIsValid(const char *name)
{
    // "." and ".." would name the homes folder and its parent.
    return tavo::accounts::plain_name(name, TAVO_USER_NAME_MAX) && strspn(name, ".") != strlen(name);
}

int TAVOUserDBCheckExists(TAVOUSERDB *pdb, const char *key, int key_len, char *name, int size)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    return tavo::accounts::check_exists(mirror(pdb, kName), key, key_len, name, size, ERR_USER_NOT_FOUND);
}

int TAVOUserGetFreeUid(TAVOUSERDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int32_t current;
    int start;
    const Found index = found_of(tavo::bdb::get_int(mirror(pdb, kUid), kCurrentUidKey, kCurrentUidKeyLen, current));
    if (index == Found::kYes) {
        start = current + 1;
    } else if (index == Found::kAbsent) {
        int last = TAVO_UID_MIN - 1;
        if (tavo::accounts::last_id(mirror(pdb, kUid), last) == Step::kFailed) {
            TLIB_ERR(ERR_DB_READ_FAILED);
            return -1;
        }
        start = last + 1;
    } else {
        TLIB_ERR(ERR_DB_READ_FAILED);
        return -1;
    }
    if (start <= TAVO_UID_MIN || start > TAVO_UID_MAX)
        start = TAVO_UID_MIN;
    return tavo::accounts::first_free_id(mirror(pdb, kUid), start, TAVO_UID_MIN, TAVO_UID_MAX, ERR_NO_FREE_UID);
}

int TAVOUserDBSet(TAVOUSERDB *pdb, const char *old_upper, const TAVOUSER *user)
{
    if (!pdb || !user) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        tavo::bdb::Edit edit(pdb->set);
        if (store(pdb, old_upper, *user, edit) != 0)
            return -1;
        return edit.done();
    });
}

int TAVOUserDBDelete(TAVOUSERDB *pdb, const char *upper)
{
    if (!pdb || !upper || !*upper) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        const std::string key(upper, strlen(upper) + 1);
        Stored old;
        if (!read_stored(pdb, key, old))
            return -1;
        if (old.uid <= last_builtin_uid()) {
            TLIB_ERR(ERR_RESERVED_USER);
            return -1;
        }
        tavo::bdb::Edit edit(pdb->set);
        if (edit.begin() != 0 || delete_user(pdb, key, old.uid) != 0)
            return -1;
        // Its entries leave the member and access lists in the same dump.
        pdb->renames.rename(upper, "");
        return edit.done();
    });
}

}  // extern "C"
