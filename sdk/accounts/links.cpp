// Renames and deletions carried into share access lists and group member lists, and the
// operations that apply a user rename table on their own.
#include "sdk/accounts/links.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/group_record.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::links {

namespace {

// Buffer bound for an upper-cased list entry.
constexpr int kUpperSize = 493;
constexpr char kUsersKey[] = "USERS";

// The upper-cased entry; false for one too long to name any account.
bool upper_entry(const std::string &entry, std::string &out)
{
    char buf[kUpperSize];
    const int n = TLIBUnicodeUTF8StrUpper(entry.c_str(), buf, sizeof buf);
    // A result that fills the buffer counts as too long.
    if (n < 0 || n >= kUpperSize)
        return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

// Splits on commas and drops empty pieces; the <= bound lets an empty list finish at once. For
// example, ",a,,b," gives {a, b}.
std::vector<std::string> entries(const std::string &list)
{
    std::vector<std::string> out;
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start)
            out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

// Deleter for share records copied by share_alloc.
struct RecordFree {
    void operator()(PShareRecord r) const { free(r); }
};

}  // namespace

// Earlier targets equal to upper_old are redirected. For example, rename(A,B) then rename(B,C)
// gives {A:C, B:C}. emplace never overwrites, so a key already present keeps its first target.
void ListRenames::rename(const std::string &upper_old, const std::string &new_entry)
{
    for (auto &[key, value] : map_) {
        std::string up;
        if (!value.empty() && upper_entry(value, up) && up == upper_old)
            value = new_entry;
    }
    map_.emplace(upper_old, new_entry);
}

// Keys already held here win over those of other.
void ListRenames::merge(const ListRenames &other)
{
    for (const auto &[key, value] : other.map_)
        map_.emplace(key, value);
}

// Entries are matched after upper-casing; one too long to convert is kept unchanged. An empty
// target drops the entry. With {ALICE:"bob", "@STAFF":""}, the list "alice,@staff,carol" gives
// "bob,carol" and 1. out is written only on a hit.
int ListRenames::apply(const char *list, std::string &out) const
{
    bool hit = false;
    std::vector<std::string> kept;
    for (const std::string &e : entries(list)) {
        std::string up;
        const auto it = upper_entry(e, up) ? map_.find(up) : map_.end();
        if (it == map_.end()) {
            kept.push_back(e);
            continue;
        }
        hit = true;
        if (!it->second.empty())
            kept.push_back(it->second);
    }
    if (hit)
        out = joined(kept);
    return hit ? 1 : 0;
}

int rename_in_shares(TAVOSHAREDB *db, const ListRenames &renames)
{
    struct Changed {
        std::unique_ptr<ShareRecord, RecordFree> rec;
        std::array<std::string, 3> lists;  // invalid users, write list, read list
    };
    // Walk first, store afterwards: the walk never meets a record it stored.
    std::vector<Changed> changed;
    // Changed shares are collected during the walk and stored after it ends.
    TAVOBDB *m = share::mirror(db);
    accounts::Cursor walk(m);
    if (!walk.ok())
        return -1;
    PShareRecord rec = nullptr;
    accounts::Step step;
    while ((step = share::next_share(walk, &rec)) == accounts::Step::kRecord) {
        // The three lists are copied into strings, because rec is reused by the next step of the
        // walk.
        Changed c{nullptr, {rec->szInvalidUsers, rec->szWriteList, rec->szReadList}};
        bool any = false;
        for (std::string &list : c.lists) {
            std::string renamed;
            if (renames.apply(list.c_str(), renamed)) {
                list = renamed;
                any = true;
            }
        }
        if (!any)
            continue;
        // A private copy of the record is kept because rec is overwritten by the next next_share.
        c.rec.reset(share_alloc(rec));
        if (!c.rec) {
            step = accounts::Step::kFailed;
            break;
        }
        changed.push_back(std::move(c));
    }
    // Frees the last record the walk left.
    free(rec);
    if (step != accounts::Step::kEnd) {
        TLIB_LOG(LOG_ERR, "TAVOShareDBCursorGet() error. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    bdb::Edit edit(db->set);
    for (Changed &c : changed) {
        // A shallow copy whose list pointers point into c.lists, which outlives the store call.
        ShareRecord r = *c.rec;
        r.szInvalidUsers = c.lists[0].data();
        r.szWriteList = c.lists[1].data();
        r.szReadList = c.lists[2].data();
        if (share::store(m, r.szName, r, &edit) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOShareDBSet %s failed. tavoerr=0x%04X", r.szName, TLIBErrGet());
            return -1;
        }
    }
    // The result of concluding the edit is the result of the call.
    return edit.done();
}

int rename_in_groups(TAVOGROUPDB *db, const ListRenames &renames, TAVOUSERDB *users)
{
    struct Changed {
        std::string name, key;
        int gid;
        std::vector<std::string> members;
    };
    std::vector<Changed> changed;
    accounts::Cursor walk(group::mirror(db, group::kName));
    if (!walk.ok())
        return -1;
    PGroupRecord rec = nullptr;
    accounts::Step step;
    // Domain groups keep no members here.
    while ((step = group::next_group(walk, &rec, TAVO_GROUP_LOCAL, 1)) == accounts::Step::kRecord) {
        Changed c{rec->szName, "", rec->gid, {}};
        if (!group::upper_key(rec->szName, c.key)) {
            step = accounts::Step::kFailed;
            break;
        }
        // The comparison includes the terminating NUL of kUsersKey, matching the key form that
        // upper_key produces.
        if (c.key == std::string(kUsersKey, sizeof kUsersKey))
            continue;
        std::string list;
        for (char **m = rec->ppszMember; *m; ++m)
            list += (list.empty() ? "" : ",") + std::string(*m);
        std::string renamed;
        // Groups whose member list is unchanged are not stored.
        if (!renames.apply(list.c_str(), renamed))
            continue;
        c.members = entries(renamed);
        changed.push_back(std::move(c));
    }
    free(rec);
    if (step != accounts::Step::kEnd) {
        TLIB_LOG(LOG_ERR, "TAVOGroupDBGetByCursor() error. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    bdb::Edit edit(db->set);
    for (const Changed &c : changed) {
        const std::vector<std::string_view> members(c.members.begin(), c.members.end());
        PGroupRecord group = nullptr;
        // build_record drops "nobody" and empty members before the group is stored with the users
        // db.
        const bool ok = group::build_record(&group, c.name, c.gid, members) == 0 &&
                        group::store(db, c.key.data(), static_cast<int>(c.key.size()), *group, users, edit) == 0;
        // Freed on every path, including a failed build.
        free(group);
        if (!ok) {
            TLIB_LOG(LOG_ERR, "TAVOGroupDBSet %s failed. tavoerr=0x%04X", c.name.c_str(), TLIBErrGet());
            return -1;
        }
    }
    return edit.done();
}

int from_table(const SZHASH *table, ListRenames &out)
{
    std::unique_ptr<SZLIST, tavo::SzListFree> keys(PslTLIBSzListAlloc(512));
    if (!keys) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Released and then reset because the enumeration may replace the list pointer.
    PSZLIST l = keys.release();
    const int n = TLIBSzHashEnumKey(table, &l);
    keys.reset(l);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; ++i) {
        const char *key = TLIBSzListGet(keys.get(), i);
        // Each key of the table is taken as already upper-cased and renamed to its value.
        out.rename(key, SzTLIBSzHashGetValue(table, key));
    }
    return 0;
}

}  // namespace tavo::links

using namespace tavo;

extern "C" {

int TAVOUserModifySmbConf(const SZHASH *table)
{
    if (!table) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        links::ListRenames renames;
        if (links::from_table(table, renames) != 0)
            return -1;
        auto db = accounts::open_live<TAVOSHAREDB>(share::kShareSet, accounts::OpenReport::kOpenFailed);
        if (!db)
            return -1;
        if (links::rename_in_shares(db.get(), renames) != 0)
            return -1;
        // The files are rewritten only when renaming changed some share.
        if (db->set.changed() && accounts::commit_change(accounts::Primary::kShares, nullptr, nullptr, db.get()) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOShareDBDump failed. tavoerr=0x%04X", TLIBErrGet());
            return -1;
        }
        return accounts::close_set(db.release());
    });
}

int TAVOUserModifyGroup(const SZHASH *table)
{
    if (!table) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        links::ListRenames renames;
        if (links::from_table(table, renames) != 0)
            return -1;
        auto db = accounts::open_live<TAVOGROUPDB>(tavo::group::kGroupSet, accounts::OpenReport::kOpenFailed);
        if (!db)
            return -1;
        if (links::rename_in_groups(db.get(), renames, nullptr) != 0)
            return -1;
        // The group files are rewritten only when some group changed; no user db is passed for
        // filtering.
        if (db->set.changed() && accounts::commit_change(accounts::Primary::kGroups, nullptr, db.get(), nullptr) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOGroupDBDump failed. tavoerr=0x%04X", TLIBErrGet());
            return -1;
        }
        return accounts::close_set(db.release());
    });
}

}  // extern "C"
