// Reading and changing groups through the operations other programs call: one group,
// a change or rename (carried into the share access lists), members, the mail relay
// group.
#include <sys/file.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/group_record.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace {

using namespace tavo::group;

// A shared, non-blocking lock over the TLIB_LOCK_PW and TLIB_LOCK_GR sets, enough for reading one
// group.
constexpr int kReadLock = TLIB_LOCK_PW | TLIB_LOCK_GR | LOCK_SH | LOCK_NB;
// Exclusive and non-blocking, and it adds TLIB_LOCK_SMB because a rename can rewrite smb.conf in
// the same commit as the group files.
constexpr int kWriteLock = TLIB_LOCK_PW | TLIB_LOCK_GR | TLIB_LOCK_SMB | LOCK_EX | LOCK_NB;

using tavo::accounts::Found;
using tavo::accounts::lookup_text;

// Deleter for the malloc-style blocks handed back by the C calls; a group record is one block, so
// a single free releases its name and members too.
struct RecordFree {
    void operator()(void *p) const { free(p); }
};
using ShareDb = tavo::accounts::SetHandle<TAVOSHAREDB>;

// Creates the group when old_name is null, otherwise updates or renames it. The order is: lock,
// open the share set for a rename, choose a gid, check the names, store into the mirrors, advance
// the gid counter, then commit the files.
int set_group(const char *old_name, const GroupRecord &given)
{
    Session session(kWriteLock);
    if (!session.ok())
        return -1;
    TAVOGROUPDB *db = session.db();
    // The share mirror is opened before the group mirror changes: its build reads the
    // groups as the files hold them.
    ShareDb shares;
    // The byte comparison counts a change of case ("staff" to "Staff") as a rename, so the share
    // lists are rewritten for it as well.
    if (old_name && strcmp(old_name, given.szName ? given.szName : "") != 0) {
        shares = tavo::accounts::open_live<TAVOSHAREDB>(tavo::share::kShareSet,
                                                        tavo::accounts::OpenReport::kOpenFailed);
        if (!shares) {
            TLIB_LOG(LOG_ERR, "Rename group in smb.conf failed.");
            return -1;
        }
    }
    GroupRecord group = given;
    bool new_gid = false;
    // A gid of -1 asks for a free one; new_gid makes sure the stored counter moves only when the
    // gid was chosen here.
    if (group.gid == -1) {
        if ((group.gid = group_get_free_gid(db)) < 0) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        new_gid = true;
    }
    std::string key, okey;
    // Rejects a missing name, one upper_key cannot convert, or a key of at most one byte, which is
    // just the terminator of an empty name.
    if (!group.szName || !upper_key(group.szName, key) || key.size() <= 1) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string stored;
    const Found found = lookup_text(mirror(db, kName), key, stored);
    // A failed read aborts; an absent key is a normal result checked below.
    if (found == Found::kFailed)
        return -1;
    const bool exists = found == Found::kYes;
    // When creating, or when the name changes beyond its case, the new name must be free; when it
    // stays the same apart from case, the group must already exist.
    if (!old_name || TLIBUnicodeUTF8StrCaseCmp(old_name, group.szName) != 0) {
        if (exists) {
            TLIB_ERR(ERR_GROUP_EXISTS);
            return -1;
        }
    } else if (!exists) {
        TLIB_ERR(ERR_GROUP_NOT_FOUND);
        return -1;
    }
    // The old key is built only for an update or rename; store gets a null key with size 0 when
    // creating.
    if (old_name && (!upper_key(old_name, okey) || okey.size() <= 1)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The mirror changes below go through this edit; every early return skips edit.done().
    tavo::bdb::Edit edit(db->set);
    if (store(db, old_name ? okey.data() : nullptr, static_cast<int>(okey.size()), group, nullptr, edit) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOGroupDBSet failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    if (new_gid && tavo::bdb::set_int(mirror(db, kId), kCurrentGidKey, kCurrentGidKeyLen, group.gid) != 0) {
        TLIB_ERR(ERR_DB_WRITE_FAILED);
        return -1;
    }
    edit.done();
    // The group files and, for a rename, smb.conf with the share lists that name the
    // group: one transaction.
    if (tavo::accounts::commit_change(tavo::accounts::Primary::kGroups, nullptr, db, shares.get()) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOGroupDBDump failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    // Reached only after the files were committed.
    session.finish_stored();
    return 0;
}

// One group's record.
Found get_group(const char *name, PGroupRecord *pp)
{
    // The key is built before locking, so a name that cannot be converted takes no lock.
    std::string key;
    if (!upper_key(name, key))
        return Found::kFailed;
    Session session(kReadLock);
    if (!session.ok())
        return Found::kFailed;
    std::string line;
    const Found found = lookup_text(mirror(session.db(), kName), key, line);
    // Only an absent group sets ERR_GROUP_NOT_FOUND; kAbsent and kFailed both pass through
    // unchanged.
    if (found == Found::kAbsent)
        TLIB_ERR(ERR_GROUP_NOT_FOUND);
    if (found != Found::kYes)
        return found;
    // unpack fills *pp; on failure the caller still owns whatever it allocated there.
    if (unpack(line, pp) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOGroupDBUnpack failed. tavoerr=0x%04X", TLIBErrGet());
        return Found::kFailed;
    }
    // Even when finish fails and kFailed is returned, *pp already holds the record.
    return session.finish() == 0 ? Found::kYes : Found::kFailed;
}

// The members of a group that exist, pushed onto *pplist ("users": every local user).
Found list_members(const char *name, PSZLIST *pplist)
{
    // "users" is matched without regard to case and answered from the local user list rather than
    // from a stored member list.
    if (!strcasecmp(name, "users")) {
        PTAVOLOCALUSERINFO users = nullptr;
        if (TAVOLocalUserInfoEnum(&users) < 0)
            return Found::kFailed;
        int rc = 0;
        // Stops at the first push that fails; the enumeration is freed either way.
        for (PTAVOLOCALUSERINFO u = users; u && rc == 0; u = u->pNext)
            rc = TLIBSzListPush(pplist, u->szName) < 0 ? -1 : 0;
        TAVOLocalUserInfoFree(users);
        return rc == 0 ? Found::kYes : Found::kFailed;
    }
    PGroupRecord raw = nullptr;
    const Found found = get_group(name, &raw);
    // Taking ownership before the check frees a partly built record on failure too.
    const std::unique_ptr<GroupRecord, RecordFree> rec(raw);
    if (found != Found::kYes)
        return found;
    char *raw_valid = nullptr;
    int size = 0;
    // Only members that name existing users come back, joined by commas into one allocated string.
    const int rc = TAVOUserGetValidUserList(const_cast<const char *const *>(rec->ppszMember), &raw_valid, &size);
    const std::unique_ptr<char, RecordFree> valid(raw_valid);
    if (rc != 0)
        return Found::kFailed;
    const std::string list = valid.get();
    // Splits on commas and skips empty pieces, so "a,,b" pushes "a" and "b".
    for (size_t start = 0; start < list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start && TLIBSzListPush(pplist, list.substr(start, comma - start).c_str()) < 0)
            return Found::kFailed;
        start = comma + 1;
    }
    return Found::kYes;
}

}  // namespace

extern "C" {

int TAVOGroupGet(const char *name, PGroupRecord *ppGroup)
{
    if (!name || !ppGroup) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // *ppGroup may be grown or replaced by the lookup.
    return tlib_guarded([&] { return get_group(name, ppGroup) == Found::kYes ? 0 : -1; });
}

int TAVOGroupSet(const char *old_name, const GroupRecord *group)
{
    if (!group) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        return set_group(old_name, *group);
    });
}

// *pplist must already be allocated; members are appended to it.
int TAVOGroupListMember(const char *name, PSZLIST *pplist)
{
    if (!name || !pplist || !*pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return list_members(name, pplist) == Found::kYes ? 0 : -1; });
}

int TAVOSmmspGroupSet(const char *name, const char *new_name, int operation)
{
    // ADD needs new_name, RENAME needs both names, REMOVE needs name, and any other operation
    // value is refused.
    if ((operation == TAVO_SMMSP_ADD && !new_name) || (operation == TAVO_SMMSP_RENAME && (!name || !new_name)) ||
        (operation == TAVO_SMMSP_REMOVE && !name) || operation < TAVO_SMMSP_ADD || operation > TAVO_SMMSP_REMOVE) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::unique_ptr<SZLIST, tavo::SzListFree> members(PslTLIBSzListAlloc(512));
    if (!members) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    return tlib_guarded([&] {
        // The list is released and then reset because a push may replace the list pointer.
        PSZLIST list = members.release();
        const Found listed = list_members("smmsp", &list);
        members.reset(list);
        if (listed == Found::kFailed) {
            TLIB_LOG(LOG_ERR, "TAVOGroupListMember [%s] failed. tavoerr=0x%04X", "smmsp", TLIBErrGet());
            return -1;
        }
        const bool exists = listed == Found::kYes;
        // With no smmsp group yet, the member list starts as just "smmsp".
        if (!exists) {
            TLIBSzListClear(members.get());
            PSZLIST l = members.release();
            const int pushed = TLIBSzListPush(&l, "smmsp");
            members.reset(l);
            if (pushed < 0)
                return -1;
        }
        std::vector<std::string> names;
        for (uint32_t i = 0; i < members->nItem; ++i)
            names.push_back(TLIBSzListGet(members.get(), static_cast<int>(i)));
        // Walking backwards keeps the indexes valid after an erase. Every case-insensitive match
        // is renamed or removed, so {a, B, b} with REMOVE "b" becomes {a}.
        for (size_t i = names.size(); i-- > 0;) {
            if (operation == TAVO_SMMSP_ADD || strcasecmp(names[i].c_str(), name) != 0)
                continue;
            if (operation == TAVO_SMMSP_RENAME)
                names[i] = new_name;
            else
                names.erase(names.begin() + static_cast<long>(i));
        }
        // ADD appends new_name at the end.
        if (operation == TAVO_SMMSP_ADD)
            names.push_back(new_name);
        const std::vector<std::string_view> views(names.begin(), names.end());
        PGroupRecord raw = nullptr;
        // build_record leaves out "nobody" and empty names.
        const int built = build_record(&raw, "smmsp", TAVO_GID_SMMSP, views);
        const std::unique_ptr<GroupRecord, RecordFree> rec(raw);
        if (built != 0)
            return -1;
        // A missing group is made: the mail services need it.
        const int rc = set_group(exists ? "smmsp" : nullptr, *rec);
        if (rc != 0)
            TLIB_LOG(LOG_ERR, "TAVOGroupSet [%s] failed. tavoerr=0x%04X", "smmsp", TLIBErrGet());
        return rc;
    });
}

}  // extern "C"
