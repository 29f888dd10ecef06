// The user mirrors: opening, keys, name rules, free uids and storing one user.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "sdk/accounts/passwd_hash.h"
#include "sdk/accounts/passwd_hash.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/str_util.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::user {

namespace {

constexpr int kUpperSize = 492;
constexpr char kDefaultShell[] = "/bin/csh";
constexpr char kSmbFlags[] = "[U          ]";
constexpr long kNoChangeMinAge = 100000;
constexpr int kMaxAge = 99999;

// Text that goes into a field of a ':'-separated line: a ':' or a line break would make
// other fields or other users' lines of it.
bool plain_field(const char *s, bool colon_ok)
{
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
    auto line = get_text(mirror(db, kName), key);
    if (!line) {
        if (TLIBErrGet() == ERR_NOT_FOUND)
            TLIB_ERR(ERR_USER_NOT_FOUND);
        return false;
    }
    out.passwd = *line;
    const auto f = split_fields(out.passwd);
    out.uid = f.size() > 2 ? atoi(std::string(f[2]).c_str()) : -1;
    out.shadow = get_text(mirror(db, kShadow), key).value_or("");
    out.smb = get_text(mirror(db, kSmb), key).value_or("");
    return true;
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
    char upper[kUpperSize];
    const int n = TLIBUnicodeUTF8StrUpper(name, upper, sizeof upper);
    if (n < 0 || n >= kUpperSize) {
        if (n >= kUpperSize)
            TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed, str=%s", name);
        return false;
    }
    key.assign(upper, static_cast<size_t>(n) + 1);
    return true;
}

std::string uid_key(int uid)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%06d", uid);
    return std::string(buf, strlen(buf) + 1);
}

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

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> out;
    while (true) {
        const size_t colon = line.find(':');
        out.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos)
            return out;
        line.remove_prefix(colon + 1);
    }
}

bool guest_support()
{
    static const bool on = TLIBFileCheckKeyValue(tavo::sys_path("/etc.defaults/tavoinfo.conf").c_str(),
                                                 "guestsupport", "no", 0) != 1;
    return on;
}

int delete_user(TAVOUSERDB *db, const std::string &upper, int uid)
{
    const std::string ukey = uid_key(uid);
    const std::string name = upper.substr(0, upper.size() - 1);
    for (Mirror m : {kName, kMisc, kShadow, kSmb})
        if (TAVOBDbDelete(mirror(db, m), upper.data(), static_cast<int>(upper.size())) != 0 &&
            TLIBErrGet() != ERR_NOT_FOUND)
            return -1;
    if (bdb::delete_record(mirror(db, kUid), ukey.data(), static_cast<int>(ukey.size()), name.c_str(),
                           static_cast<int>(name.size()) + 1) != 0 &&
        TLIBErrGet() != ERR_NOT_FOUND)
        return -1;
    return 0;
}

Session::Session(int lock_request) : lock_(lock_request, 5)
{
    if (!lock_.held()) {
        TLIB_LOG(LOG_ERR, "ErrTLIBFileLock() failed!! tavoerr=[0x%04X]", TLIBErrGet());
        return;
    }
    if (bdb::open_for_use(kUserSet, db_.set) != 0) {
        TLIB_LOG(LOG_ERR, "user database open failed. tavoerr=0x%04X", TLIBErrGet());
        TLIB_ERR(ERR_OPEN_FAILED);
        return;
    }
    ok_ = true;
}

int Session::finish()
{
    const int closed = db_.set.close();
    if (lock_.release() != 0) {
        TLIB_ERR(ERR_UNLOCK_FAILED);
        return -1;
    }
    return closed;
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
    auto *db = new (std::nothrow) TAVOUSERDB;
    if (!db) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (tavo::bdb::open_for_use(kUserSet, db->set) != 0) {
        delete db;
        return -1;
    }
    *ppdb = db;
    return 0;
}

int TAVOUserDBClose(TAVOUSERDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int rc = pdb->set.close();
    delete pdb;
    return rc;
}

int TAVOUserNameIsValid(const char *name)
{
    if (!name || !*name)
        return 0;
    const int chars = TLIBUnicodeUTF8StrCountChar(name);
    const size_t len = strlen(name);
    if (chars < 1 || chars > TAVO_USER_NAME_MAX || name[0] == ' ' || name[0] == '-' || name[len - 1] == ' ')
        return 0;
    // "." and ".." would name the homes folder and its parent.
    if (strspn(name, ".") == len)
        return 0;
    for (const char *p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == ' ' || c == '-' || c == '.' || c == '_')
            continue;
        return 0;
    }
    return 1;
}

int TAVOUserDBCheckExists(TAVOUSERDB *pdb, const char *key, int key_len, char *name, int size)
{
    if (!pdb || !key || key_len <= 0 || (!name && size != 0) || size < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    void *buf = nullptr;
    int len = 0;
    if (TAVOBDbGet(mirror(pdb, kName), key, key_len, &buf, &len) != 0) {
        if (TLIBErrGet() == ERR_NOT_FOUND)
            TLIB_ERR(ERR_USER_NOT_FOUND);
        return 0;
    }
    int rc = 1;
    if (name) {
        const char *line = static_cast<const char *>(buf);
        const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(len)));
        if (!colon) {
            TLIB_ERR(ERR_BAD_FORMAT);
            rc = 0;
        } else if (colon - line >= size) {
            TLIB_ERR(ERR_BUFFER_TOO_SMALL);
            rc = 0;
        } else {
            memcpy(name, line, static_cast<size_t>(colon - line));
            name[colon - line] = '\0';
        }
    }
    free(buf);
    return rc;
}

int TAVOUserGetFreeUid(TAVOUSERDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int32_t current;
    int start;
    if (tavo::bdb::get_int(mirror(pdb, kUid), kCurrentUidKey, kCurrentUidKeyLen, current) == 0) {
        start = current + 1;
    } else if (TLIBErrGet() == ERR_NOT_FOUND) {
        TAVOBDB *uids = mirror(pdb, kUid);
        void *k = nullptr, *d = nullptr;
        int ks = 0, ds = 0;
        const int r = TAVOBDbCursorSetType(uids, TAVOBDB_CURSOR_LAST) == 0 ? TAVOBDbCursorGet(uids, 1, &k, &ks, &d, &ds)
                                                                          : -1;
        start = r == 0 ? atoi(static_cast<const char *>(k)) + 1 : TAVO_UID_MIN;
        free(k);
        free(d);
        if (r != 0 && TLIBErrGet() != ERR_DB_END) {
            TLIB_ERR(ERR_DB_READ_FAILED);
            return -1;
        }
    } else {
        TLIB_ERR(ERR_DB_READ_FAILED);
        return -1;
    }
    if (start <= TAVO_UID_MIN || start > TAVO_UID_MAX)
        start = TAVO_UID_MIN;
    int uid = start;
    do {
        void *buf = nullptr;
        int size = 0;
        const std::string key = uid_key(uid);
        const int r = TAVOBDbGet(mirror(pdb, kUid), key.data(), static_cast<int>(key.size()), &buf, &size);
        free(buf);
        if (r != 0 && TLIBErrGet() == ERR_NOT_FOUND)
            return uid;
        if (r != 0)
            return -1;
        uid = uid == TAVO_UID_MAX ? TAVO_UID_MIN : uid + 1;
    } while (uid != start);
    TLIB_ERR(ERR_NO_FREE_UID);
    return -1;
}

int TAVOUserDBSet(TAVOUSERDB *pdb, const char *old_upper, const TAVOUSER *user)
{
    if (!pdb || !user || !user->szName || user->uid < 0 || user->gid < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!TAVOUserNameIsValid(user->szName)) {
        TLIB_ERR(ERR_BAD_USER_NAME);
        return -1;
    }
    // Fields end up inside ':'-separated lines of the account files.
    if (!plain_field(user->szDescription, true) || !plain_field(user->szHomeDir, false) ||
        !plain_field(user->szShell, false) || !plain_field(user->szMail, false)) {
        TLIB_LOG(LOG_ERR, "user %s has a field with a ':' or a control character", user->szName);
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        std::string key;
        if (!upper_key(user->szName, key))
            return -1;
        Stored old;
        bool existed = false, keep_uid_record = false;
        if (old_upper) {
            const std::string okey(old_upper, strlen(old_upper) + 1);
            if (!read_stored(pdb, okey, old))
                return -1;
            existed = true;
            if (old.uid <= last_builtin_uid()) {
                if (okey != key) {
                    TLIB_ERR(ERR_RESERVED_USER);
                    return -1;
                }
                keep_uid_record = true;  // built in: overwritten in place, never deleted
            } else if (delete_user(pdb, okey, old.uid) != 0) {
                return -1;
            }
        } else {
            if (get_text(mirror(pdb, kName), key)) {
                TLIB_ERR(ERR_USER_EXISTS);
                return -1;
            }
            if (TLIBErrGet() != ERR_NOT_FOUND)
                return -1;
        }

        const std::string name = user->szName;
        const std::string home = user->szHomeDir && *user->szHomeDir ? user->szHomeDir
                                                                     : std::string(kHomesPath) + "/" + name;
        const char *shell = user->szShell && *user->szShell ? user->szShell : kDefaultShell;
        const char *password = or_empty(user->szPasswd);
        char desc[1024];
        if (TLIBStrEncodeColon(or_empty(user->szDescription), desc, sizeof desc) < 0)
            return -1;

        const std::string uid = std::to_string(user->uid);
        std::string line = name + ":x:" + uid + ":" + std::to_string(user->gid) + ":" + desc + ":" + home + ":" + shell;
        if (set_text(mirror(pdb, kName), key, line) != 0)
            return fail_store("pPWDName", name.c_str());
        if (!keep_uid_record && set_text(mirror(pdb, kUid), uid_key(user->uid), key.substr(0, key.size() - 1)) != 0)
            return fail_store("pPWDUID", nullptr);
        line = name + ":" + std::to_string(user->privilege) + ":" + or_empty(user->szMail);
        if (set_text(mirror(pdb, kMisc), key, line) != 0)
            return fail_store("pPWDTavoser", nullptr);

        // A stored hash given back unchanged keeps all three forms; a new password gets a
        // new random salt.
        const auto old_fields = split_fields(old.shadow);
        const bool unchanged = existed && old_fields.size() > 1 && old_fields[1] == password;
        std::string hash;
        if (unchanged) {
            hash = password;
        } else {
            std::string salt;
            if (!tavo::hash::new_md5_salt(salt) || !tavo::hash::md5_crypt(password, salt, hash))
                return -1;
        }
        const long today = static_cast<long>(time(nullptr) / 86400);
        line = name + ":" + hash + ":" + std::to_string(today) + ":" +
               std::to_string(user->cantChangePasswd ? kNoChangeMinAge : 0) + ":" + std::to_string(kMaxAge) + ":7::" +
               (user->expireDay >= 0 ? std::to_string(user->expireDay) : "") + ":";
        if (set_text(mirror(pdb, kShadow), key, line) != 0)
            return fail_store("pPWDShadow", nullptr);

        std::string lm, nt;
        const auto smb = split_fields(old.smb);
        if (!unchanged || smb.size() != 7) {
            unsigned char lm_bytes[TAVO_SMB_HASH_SIZE], nt_bytes[TAVO_SMB_HASH_SIZE];
            if (TLIBEncodingSmbLMHash(password, lm_bytes, sizeof lm_bytes) != 0 ||
                TLIBEncodingSmbMD4Hash(password, nt_bytes, sizeof nt_bytes) != 0)
                return -1;
            lm = tavo::hash::hex_upper(lm_bytes, sizeof lm_bytes);
            nt = tavo::hash::hex_upper(nt_bytes, sizeof nt_bytes);
        } else {
            lm = smb[2];
            nt = smb[3];
        }
        char lct[16];
        snprintf(lct, sizeof lct, "LCT-%08X", static_cast<unsigned>(time(nullptr)));
        line = name + ":" + uid + ":" + lm + ":" + nt + ":" + kSmbFlags + ":" + lct + ":";
        if (set_text(mirror(pdb, kSmb), key, line) != 0)
            return fail_store("pPWDSMB", nullptr);
        return 0;
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

}  // extern "C"
