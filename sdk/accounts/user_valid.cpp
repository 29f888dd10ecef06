// Lists of user names as other settings hold them: filtered down to names that exist,
// and renamed through a table of renames.
#include <sys/file.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/kv_section.h"
#include "sdk/core/str_util.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace {

using namespace tavo::user;

// Size of the buffers that hold an upper-cased name and the stored name the existence checks
// return; a name whose upper-case form needs kUpperSize bytes or more is rejected by upper.
constexpr int kUpperSize = 493;

// Deleters that let unique_ptr release the library's lists and hashes through their own free
// calls.
struct ListFree {
    void operator()(PSZLIST l) const { TLIBSzListFree(l); }
};
struct HashFree {
    void operator()(PSZHASH h) const { TLIBSzHashFree(h); }
};

}  // namespace

// Whether the appliance is a member of a Windows domain that runs samba.
bool tavo::user::domain_member()
{
    std::unique_ptr<SZHASH, HashFree> global(TLIBSzHashAlloc(512));
    if (!global)
        return false;
    // The section reader takes the hash by address, so the smart pointer gives it up for the call
    // and then adopts whatever pointer h holds afterwards.
    PSZHASH h = global.release();
    const int n = TLIBFileGetSection(tavo::sys_path(tavo::files::kSmbConf).c_str(), "global", &h);
    global.reset(h);
    const char *security = n > 0 ? SzTLIBSzHashGetValue(global.get(), "security") : nullptr;
    // Only the security values "domain" and "ads", in any case, count as domain membership.
    if (!security || (strcasecmp(security, "domain") != 0 && strcasecmp(security, "ads") != 0))
        return false;
    // The samba flag in the info file must also be "yes"; only a result of exactly 1 counts.
    return TLIBFileCheckKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), "runsamba", "yes", 0) == 1;
}

namespace {

bool upper(const char *name, std::string &out)
{
    char buf[kUpperSize];
    // A negative result, or one that leaves no byte in buf for a terminator (n of 493 or more), is
    // a failure.
    const int n = TLIBUnicodeUTF8StrUpper(name, buf, sizeof buf);
    if (n < 0 || n >= kUpperSize) {
        TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed, str=%s", name);
        return false;
    }
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

// Joins entries with ',' into the caller's growing buffer.
int write_joined(const std::vector<std::string> &entries, char **pbuf, int *psize)
{
    // Each entry gets one extra byte, for its comma or the final terminator: {"ANN","BOB"} needs 8
    // bytes for "ANN,BOB" plus NUL.
    size_t need = 0;
    for (const std::string &e : entries)
        need += e.size() + 1;
    void *buf = *pbuf;
    // An empty list still asks for 1 byte, so the caller gets an empty string.
    if (TAVOCheckAndRealloc(&buf, psize, need > 0 ? static_cast<int>(need) : 1) != 0) {
        *pbuf = nullptr;
        TLIB_LOG(LOG_ERR, "TAVOCheckAndRealloc() failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    *pbuf = static_cast<char *>(buf);
    // The whole buffer is cleared, which can be more than need when it was already larger.
    memset(*pbuf, 0, static_cast<size_t>(*psize));
    std::string joined;
    for (const std::string &e : entries)
        joined += (joined.empty() ? "" : ",") + e;
    memcpy(*pbuf, joined.c_str(), joined.size() + 1);
    return 0;
}

}  // namespace

namespace tavo::user {

int valid_list(const std::vector<const char *> &names, char **pbuf, int *psize, TAVOGROUPDB *groups,
               TAVOUSERDB *users)
{
    // Both rebuild flags and the membership test are computed once, before any name is checked.
    const bool user_domain_stale = TAVOBDbDomainIsNeedToRebuild(mirror(users, kName)) == 1;
    const bool group_domain_stale =
        groups && TAVOBDbDomainIsNeedToRebuild(tavo::group::mirror(groups, tavo::group::kName)) == 1;
    const bool member = domain_member();
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const char *name : names) {
        if (!name || !strcasecmp(name, "nobody"))
            continue;
        const bool domain = strchr(name, '\\') != nullptr;
        if (domain && !member)
            continue;
        // A name too long to upper-case names no account (their names are shorter): it
        // is dropped like any other name of no account.
        std::string up;
        if (!upper(name, up))
            continue;
        // Duplicates are found by upper-cased form before the existence check, so "ann" after
        // "ANN" is dropped even when "ANN" named no account.
        if (!seen.insert(up).second)
            continue;
        char stored[kUpperSize];
        if (name[0] == '@') {
            // A group entry without a group database fails the whole call, with no result written.
            if (!groups) {
                TLIB_ERR(ERR_BAD_FORMAT);
                return -1;
            }
            std::string key;
            if (!tavo::group::upper_key(name + 1, key))
                continue;  // longer than any group name: no such group
            // A found group is written as its stored name with "@" put back in front.
            if (group_db_check_exists(groups, key.data(), static_cast<int>(key.size()), stored, sizeof stored))
                out.push_back(std::string("@") + stored);
            else if (domain && group_domain_stale)
                out.push_back(name);
            continue;
        }
        // The key's length counts its terminating NUL.
        const std::string key = up + '\0';
        if (TAVOUserDBCheckExists(users, key.data(), static_cast<int>(key.size()), stored, sizeof stored))
            out.push_back(stored);
        else if (domain && user_domain_stale)
            out.push_back(name);
    }
    // Kept names are joined in the order they were given.
    return write_joined(out, pbuf, psize);
}

}  // namespace tavo::user

extern "C" {

// Reads a null-terminated array under a shared, non-blocking lock session; no group database is
// passed, so any "@" entry makes the call fail.
int TAVOUserGetValidUserList(const char *const *names, char **pbuf, int *psize)
{
    if (!names || !pbuf || !psize) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        Session session(TLIB_LOCK_PW | LOCK_SH | LOCK_NB);
        if (!session.ok())
            return -1;
        std::vector<const char *> list;
        for (const char *const *p = names; *p; ++p)
            list.push_back(*p);
        if (valid_list(list, pbuf, psize, nullptr, session.db()) != 0)
            return -1;
        return session.finish();
    });
}

// Splits a comma-separated list and checks it against the caller's databases without taking a
// session; groups may be null.
int TAVOUserGetValidUserList2(const char *list, char **pbuf, int *psize, TAVOGROUPDB *groups, TAVOUSERDB *users)
{
    if (!list || !pbuf || !psize || !users) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        std::unique_ptr<SZLIST, ListFree> parts(PslTLIBSzListAlloc(512));
        if (!parts) {
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        PSZLIST l = parts.release();
        const int n = TLIBStrSep(list, ",", &l);
        parts.reset(l);
        if (n < 0)
            return -1;
        std::vector<const char *> names;
        for (int i = 0; i < n; ++i)
            names.push_back(TLIBSzListGet(parts.get(), i));
        return valid_list(names, pbuf, psize, groups, users);
    });
}

// Renames each entry of a comma-separated list through table, keyed by its upper-case form: 0 when
// no entry matched (a copy comes back), 1 when one did, -1 on error.
int TAVOUserModifyListConfig(const char *list, char **pout, int *psize, const SZHASH *table)
{
    if (!list || !pout || !psize || !table) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // Unchanged lists come back as a copy in the caller's buffer, so that the buffer
        // is always the caller's to free.
        auto unchanged = [&] {
            void *buf = *pout;
            const int need = static_cast<int>(strlen(list)) + 1;
            if (TAVOCheckAndRealloc(&buf, psize, need) != 0) {
                *pout = nullptr;
                return -1;
            }
            *pout = static_cast<char *>(buf);
            memcpy(*pout, list, static_cast<size_t>(need));
            *psize = need;
            return 0;
        };
        std::unique_ptr<SZLIST, ListFree> parts(PslTLIBSzListAlloc(512));
        if (!parts) {
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        PSZLIST l = parts.release();
        // An empty list is not split: n is 0, nothing matches, and an empty copy comes back.
        const int n = *list ? TLIBStrSep(list, ",", &l) : 0;
        parts.reset(l);
        if (n < 0)
            return -1;
        std::vector<std::string> entries;
        bool hit = false;
        for (int i = 0; i < n; ++i) {
            const char *entry = TLIBSzListGet(parts.get(), i);
            std::string up;
            // Here an entry too long to upper-case fails the whole call instead of being skipped.
            if (!upper(entry, up)) {
                TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed [%s]", entry);
                return -1;
            }
            const char *renamed = SzTLIBSzHashGetValue(table, up.c_str());
            hit = hit || renamed;
            // An empty renamed value drops the entry: "ann,bob" with ANN renamed to "" gives "bob"
            // and returns 1.
            if (*(renamed ? renamed : entry))
                entries.push_back(renamed ? renamed : entry);
        }
        if (!hit)
            return unchanged();
        return write_joined(entries, pout, psize) == 0 ? 1 : -1;
    });
}

}  // extern "C"
