// Reading users: one record, its samba hashes, the list of local users.
#include <sys/file.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/accounts/user_db.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/tlib_internal.hpp"

namespace {

using namespace tavo::user;

constexpr int kReadLock = TLIB_LOCK_PW | LOCK_SH | LOCK_NB;
constexpr int kSmbTextSize = 33;

int to_int(std::string_view s, int otherwise)
{
    if (s.empty())
        return otherwise;
    return atoi(std::string(s).c_str());
}

struct Fields {
    std::string name, passwd, desc, home, shell, mail;
    int uid = -1, gid = -1, expire = -1, no_change = 0, type = TAVO_USER_LOCAL, privilege = 0;
};

bool read_fields(TAVOUSERDB *db, const char *name, Fields &u)
{
    std::string key;
    if (!upper_key(name, key))
        return false;
    const auto passwd = get_text(mirror(db, kName), key);
    if (!passwd) {
        if (TLIBErrGet() == ERR_NOT_FOUND)
            TLIB_ERR(ERR_USER_NOT_FOUND);
        return false;
    }
    const auto f = split_fields(*passwd);
    auto field = [&](size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
    u.name = field(0);
    u.uid = to_int(field(2), -1);
    u.gid = to_int(field(3), -1);
    // Read back whole, however long another program wrote it (decoding only shortens).
    const std::string encoded = field(4);
    std::string desc(encoded.size() + 1, '\0');
    if (TLIBStrDecodeColon(encoded.c_str(), desc.data(), static_cast<int>(desc.size())) < 0)
        return false;
    u.desc = desc.c_str();
    u.home = field(5);
    u.shell = field(6);
    if (u.name.find('\\') != std::string::npos) {
        u.type = TAVO_USER_DOMAIN;
        u.privilege = TAVO_USER_PRIV_DOMAIN;
        return true;
    }
    const auto shadow = get_text(mirror(db, kShadow), key);
    if (!shadow)
        return false;
    const auto s = split_fields(*shadow);
    auto sfield = [&](size_t i) { return i < s.size() ? s[i] : std::string_view(); };
    u.passwd = sfield(1);
    u.expire = to_int(sfield(7), -1);
    u.no_change = to_int(sfield(3), 0) >= to_int(sfield(4), 0) ? 1 : 0;
    if (strcasecmp(u.name.c_str(), "admin") == 0) {
        u.privilege = TAVO_USER_PRIV_ADMIN;
        return true;
    }
    const auto misc = get_text(mirror(db, kMisc), key);
    if (!misc)
        return TLIBErrGet() == ERR_NOT_FOUND;
    const auto m = split_fields(*misc);
    if (m.size() < 2) {
        TLIB_ERR(ERR_BAD_FORMAT);
        return false;
    }
    u.privilege = to_int(m[1], 0);
    u.mail = m.size() > 2 ? std::string(m[2]) : std::string();
    return true;
}

// The record as one block: the header, then its strings, then one empty string.
int make_record(const Fields &u, PTAVOUSER *pp)
{
    const std::string *texts[] = {&u.name, &u.passwd, &u.desc, &u.home, &u.shell, &u.mail};
    int need = static_cast<int>(sizeof(TAVOUSER)) + 1;
    for (const std::string *t : texts)
        need += static_cast<int>(t->size()) + 1;
    void *block = *pp;
    int allocated = *pp ? (*pp)->cbSize : 0;
    if (TAVOCheckAndRealloc(&block, &allocated, need) != 0) {
        *pp = static_cast<PTAVOUSER>(block);
        return -1;
    }
    auto *rec = static_cast<PTAVOUSER>(block);
    char *at = reinterpret_cast<char *>(rec + 1);
    char *empty = static_cast<char *>(block) + need - 1;
    *empty = '\0';
    auto place = [&](const std::string &t) {
        if (t.empty())
            return empty;
        char *s = at;
        memcpy(s, t.c_str(), t.size() + 1);
        at += t.size() + 1;
        return s;
    };
    rec->szName = place(u.name);
    rec->szPasswd = place(u.passwd);
    rec->szDescription = place(u.desc);
    rec->szHomeDir = place(u.home);
    rec->szShell = place(u.shell);
    rec->szMail = place(u.mail);
    rec->uid = u.uid;
    rec->gid = u.gid;
    rec->expireDay = u.expire;
    rec->cantChangePasswd = u.no_change;
    rec->type = u.type;
    rec->privilege = u.privilege;
    rec->cbSize = allocated;
    *pp = rec;
    return 0;
}

}  // namespace

extern "C" {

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
        const auto line = get_text(mirror(session.db(), kSmb), key);
        if (!line) {
            if (TLIBErrGet() == ERR_NOT_FOUND)
                TLIB_ERR(ERR_USER_NOT_FOUND);
            return -1;
        }
        const auto f = split_fields(*line);
        if (f.size() != 7 || f[2].size() >= kSmbTextSize || f[3].size() >= kSmbTextSize) {
            TLIB_ERR(ERR_BAD_FORMAT);
            return -1;
        }
        memcpy(lm, f[2].data(), f[2].size());
        lm[f[2].size()] = '\0';
        memcpy(nt, f[3].data(), f[3].size());
        nt[f[3].size()] = '\0';
        return session.finish();
    });
}

void TAVOLocalUserInfoFree(PTAVOLOCALUSERINFO list)
{
    while (list) {
        PTAVOLOCALUSERINFO next = list->pNext;
        free(list->szName);
        free(list);
        list = next;
    }
}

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
        TAVOBDB *names = mirror(session.db(), kName);
        PTAVOLOCALUSERINFO head = nullptr, *tail = &head;
        int count = 0;
        void *k = nullptr, *d = nullptr;
        int ks = 0, ds = 0, r;
        while ((r = TAVOBDbCursorGet(names, 1, &k, &ks, &d, &ds)) == 0) {
            const auto f = split_fields(std::string_view(static_cast<const char *>(d), strnlen(static_cast<char *>(d), ds)));
            const int uid = f.size() > 2 ? to_int(f[2], -1) : -1;
            if (uid < TAVO_UID_MIN || (uid == 1025 && !guest_support()) || f[0].find('\\') != std::string_view::npos)
                continue;
            auto *node = static_cast<PTAVOLOCALUSERINFO>(calloc(1, sizeof(TAVOLOCALUSERINFO)));
            if (node)
                node->szName = strndup(f[0].data(), f[0].size());
            if (!node || !node->szName) {
                free(node);
                r = -1;
                TLIB_ERR(ERR_OUT_OF_MEMORY);
                break;
            }
            node->uid = uid;
            node->gid = f.size() > 3 ? to_int(f[3], -1) : -1;
            *tail = node;
            tail = &node->pNext;
            ++count;
        }
        free(k);
        free(d);
        if (r != 0 && TLIBErrGet() != ERR_DB_END) {
            TAVOLocalUserInfoFree(head);
            TLIB_ERR(ERR_ENUM_FAILED);
            return -1;
        }
        if (session.finish() != 0) {
            TAVOLocalUserInfoFree(head);
            return -1;
        }
        *pplist = head;
        return count;
    });
}

}  // extern "C"
