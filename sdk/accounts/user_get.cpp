// Reading users: one record, its samba hashes, the list of local users.
#include <sys/file.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/db_cursor.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/record_block.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/tlib_internal.hpp"

namespace {

using namespace tavo::user;
using tavo::accounts::Cursor;
using tavo::accounts::field_number;
using tavo::accounts::Found;
using tavo::accounts::lookup_text;
using tavo::accounts::PasswdLine;
using tavo::accounts::PrivilegeLine;
using tavo::accounts::RecordBlock;
using tavo::accounts::ShadowLine;
using tavo::accounts::SmbLine;
using tavo::accounts::Step;

// The passwd lock flag with flock's shared and non-blocking bits, so readers do not exclude one
// another; the setters take it with LOCK_EX.
constexpr int kReadLock = TLIB_LOCK_PW | LOCK_SH | LOCK_NB;
// The exact size each hash buffer of TAVOUserGetSmbPasswd must have; a hash is copied only when
// shorter, leaving room for its NUL.
constexpr int kSmbTextSize = 33;

// One user's values between reading the lines and packing the record; -1 in uid, gid or expire and
// 0 in privilege stay when no line supplies them.
struct Fields {
    std::string name, passwd, desc, home, shell, mail;
    int uid = -1, gid = -1, expire = -1, no_change = 0, type = TAVO_USER_LOCAL, privilege = 0;
};

// Reads the passwd line, then for local users the shadow line, then for users other than admin the
// privilege line. False can leave u partly filled.
bool read_fields(TAVOUSERDB *db, const char *name, Fields &u)
{
    std::string key;
    if (!upper_key(name, key))
        return false;
    std::string passwd;
    const Found there = lookup_text(mirror(db, kName), key, passwd);
    // Only an absent line sets ERR_USER_NOT_FOUND here; a failed lookup keeps the lookup's own
    // error.
    if (there != Found::kYes) {
        if (there == Found::kAbsent)
            TLIB_ERR(ERR_USER_NOT_FOUND);
        return false;
    }
    const PasswdLine p = PasswdLine::parse(passwd);
    u.name = p.name;
    u.uid = field_number(p.uid, -1);
    u.gid = field_number(p.gid, -1);
    // Read back whole, however long another program wrote it (decoding only shortens).
    const std::string encoded(p.description);
    // Room for the whole field and a NUL: a 40-character field gets a 41-byte buffer.
    std::string desc(encoded.size() + 1, '\0');
    if (TLIBStrDecodeColon(encoded.c_str(), desc.data(), static_cast<int>(desc.size())) < 0)
        return false;
    // c_str() cuts the text at the decoder's NUL, dropping the unused tail of the buffer.
    u.desc = desc.c_str();
    u.home = p.home;
    u.shell = p.shell;
    // A name with a backslash is a domain user: no shadow or privilege line is read, so passwd,
    // expire and mail keep their defaults.
    if (u.name.find('\\') != std::string::npos) {
        u.type = TAVO_USER_DOMAIN;
        u.privilege = TAVO_USER_PRIV_DOMAIN;
        return true;
    }
    std::string shadow;
    // A local user without a shadow line cannot be read here, though the dump still writes such a
    // user.
    if (lookup_text(mirror(db, kShadow), key, shadow) != Found::kYes)
        return false;
    const ShadowLine s = ShadowLine::parse(shadow);
    u.passwd = s.hash;
    u.expire = field_number(s.expire, -1);
    // With min age 0 and max age 99999 this gives 0; with both 0, or both unreadable and so both
    // 0, it gives 1.
    u.no_change = field_number(s.min_age, 0) >= field_number(s.max_age, 0) ? 1 : 0;
    // Admin, in any case, gets admin privilege without its privilege line being read, so its mail
    // stays empty.
    if (strcasecmp(u.name.c_str(), "admin") == 0) {
        u.privilege = TAVO_USER_PRIV_ADMIN;
        return true;
    }
    std::string misc;
    const Found has_misc = lookup_text(mirror(db, kMisc), key, misc);
    // No privilege line is not an error: the user reads as privilege 0 with no mail; only a failed
    // lookup fails.
    if (has_misc != Found::kYes)
        return has_misc == Found::kAbsent;
    const PrivilegeLine m = PrivilegeLine::parse(misc);
    // A line that is there but lacks the privilege field is a format error, not privilege 0.
    if (!m.has_privilege()) {
        TLIB_ERR(ERR_BAD_FORMAT);
        return false;
    }
    u.privilege = field_number(m.privilege, 0);
    u.mail = m.mail;
    return true;
}

// The record as one block: the header, then its strings, then one empty string.
int make_record(const Fields &u, PTAVOUSER *pp)
{
    // Every string is counted, plus one zero byte, before allocate sizes the block; the strings
    // are placed only after it.
    RecordBlock block(sizeof(TAVOUSER), RecordBlock::Empty::kOwnByte);
    for (const std::string *t : {&u.name, &u.passwd, &u.desc, &u.home, &u.shell, &u.mail})
        block.count(*t);
    block.count_zero_byte();
    TAVOUSER *rec = block.allocate(pp);
    if (!rec)
        return -1;
    rec->szName = block.place(u.name);
    rec->szPasswd = block.place(u.passwd);
    rec->szDescription = block.place(u.desc);
    rec->szHomeDir = block.place(u.home);
    rec->szShell = block.place(u.shell);
    rec->szMail = block.place(u.mail);
    rec->uid = u.uid;
    rec->gid = u.gid;
    rec->expireDay = u.expire;
    rec->cantChangePasswd = u.no_change;
    rec->type = u.type;
    rec->privilege = u.privilege;
    return 0;
}

}  // namespace

extern "C" {

// On success *ppUser gets the block make_record built, and the result is that of session.finish().
int TAVOUserGet(const char *name, PTAVOUSER *ppUser)
{
    if (!name || !ppUser) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        Session session(kReadLock);
        if (!session.ok())
            return -1;
        Fields u;
        if (!read_fields(session.db(), name, u) || make_record(u, ppUser) != 0)
            return -1;
        return session.finish();
    });
}

int TAVOUserGetSmbPasswd(const char *name, char *lm, int lm_size, char *nt, int nt_size)
{
    // Each buffer size must be exactly kSmbTextSize; a larger buffer is refused too.
    if (!name || !lm || !nt || lm_size != kSmbTextSize || nt_size != kSmbTextSize) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        Session session(kReadLock);
        if (!session.ok())
            return -1;
        std::string key;
        if (!upper_key(name, key))
            return -1;
        std::string line;
        const Found there = lookup_text(mirror(session.db(), kSmb), key, line);
        if (there != Found::kYes) {
            if (there == Found::kAbsent)
                TLIB_ERR(ERR_USER_NOT_FOUND);
            return -1;
        }
        const SmbLine smb = SmbLine::parse(line);
        // A hash of kSmbTextSize characters or more is a format error, so the copies below and
        // their NULs fit the buffers.
        if (!smb.complete() || smb.lm_hash.size() >= kSmbTextSize || smb.nt_hash.size() >= kSmbTextSize) {
            TLIB_ERR(ERR_BAD_FORMAT);
            return -1;
        }
        memcpy(lm, smb.lm_hash.data(), smb.lm_hash.size());
        lm[smb.lm_hash.size()] = '\0';
        memcpy(nt, smb.nt_hash.data(), smb.nt_hash.size());
        nt[smb.nt_hash.size()] = '\0';
        return session.finish();
    });
}

// pNext is read before its node is freed; a null list frees nothing.
void TAVOLocalUserInfoFree(PTAVOLOCALUSERINFO list)
{
    while (list) {
        PTAVOLOCALUSERINFO next = list->pNext;
        free(list->szName);
        free(list);
        list = next;
    }
}

// After the argument check *pplist is null until the walk succeeds; success returns the number of
// nodes.
int TAVOLocalUserInfoEnum(PTAVOLOCALUSERINFO *pplist)
{
    if (!pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    *pplist = nullptr;
    return tlib_guarded([&] {
        Session session(kReadLock);
        if (!session.ok())
            return -1;
        Cursor walk(mirror(session.db(), kName), true, Cursor::From::kHere);
        PTAVOLOCALUSERINFO head = nullptr, *tail = &head;
        int count = 0;
        Step step;
        while ((step = walk.next()) == Step::kRecord) {
            const PasswdLine p = PasswdLine::parse(walk.text());
            const int uid = field_number(p.uid, -1);
            // Skipped: uids below TAVO_UID_MIN, uid 1025 when guest_support() is false, and names
            // with a backslash.
            if (uid < TAVO_UID_MIN || (uid == 1025 && !guest_support()) || p.name.find('\\') != std::string_view::npos)
                continue;
            auto *node = static_cast<PTAVOLOCALUSERINFO>(calloc(1, sizeof(TAVOLOCALUSERINFO)));
            if (node)
                node->szName = strndup(p.name.data(), p.name.size());
            // Either allocation failing ends the walk as failed, so the nodes linked so far are
            // freed below and the code ends as ERR_ENUM_FAILED.
            if (!node || !node->szName) {
                free(node);
                step = Step::kFailed;
                TLIB_ERR(ERR_OUT_OF_MEMORY);
                break;
            }
            node->uid = uid;
            node->gid = field_number(p.gid, -1);
            *tail = node;
            tail = &node->pNext;
            ++count;
        }
        if (step == Step::kFailed) {
            TAVOLocalUserInfoFree(head);
            TLIB_ERR(ERR_ENUM_FAILED);
            return -1;
        }
        // The list is handed out only once the session finishes; otherwise it is freed and *pplist
        // stays null.
        if (session.finish() != 0) {
            TAVOLocalUserInfoFree(head);
            return -1;
        }
        *pplist = head;
        return count;
    });
}

}  // extern "C"
