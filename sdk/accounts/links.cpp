// Renames carried into share access lists and group member lists, in two steps (see
// links.hpp), and the operations that apply a user rename table on their own.
#include "sdk/accounts/links.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::links {

namespace {

constexpr int kUpperSize = 493;
constexpr char kUsersKey[] = "USERS";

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

// The old entries, then the new ones that are not among them.
std::vector<std::string> both(const std::vector<std::string> &old_names, const std::vector<std::string> &new_names)
{
    std::vector<std::string> out = old_names;
    const std::set<std::string> seen(old_names.begin(), old_names.end());
    for (const std::string &n : new_names)
        if (!seen.count(n))
            out.push_back(n);
    return out;
}

}  // namespace

struct ShareLists::Share {
    struct Free {
        void operator()(PShareRecord r) const { free(r); }
    };
    std::unique_ptr<ShareRecord, Free> rec;
    std::array<std::string, 3> old_lists, new_lists;  // invalid users, write list, read list
};

ShareLists::ShareLists() = default;
ShareLists::~ShareLists() = default;
bool ShareLists::empty() const { return shares_.empty(); }

int ShareLists::plan(TAVOSHAREDB *db, const ListChange &change)
{
    shares_.clear();
    TAVOBDB *m = share::mirror(db);
    if (TAVOBDbCursorSetType(m, TAVOBDB_CURSOR_FIRST) != 0)
        return -1;
    PShareRecord rec = nullptr;
    int rc;
    while ((rc = TAVOShareDBCursorGet(db, &rec)) == 0) {
        TAVOBDbCursorSetType(m, TAVOBDB_CURSOR_NEXT);
        auto s = std::make_unique<Share>();
        s->old_lists = {rec->szInvalidUsers, rec->szWriteList, rec->szReadList};
        bool changed = false;
        for (size_t i = 0; i < 3 && rc == 0; ++i) {
            const int r = change(s->old_lists[i].c_str(), s->new_lists[i]);
            if (r == 0)
                s->new_lists[i] = s->old_lists[i];
            changed = changed || r == 1;
            rc = r < 0 ? -1 : 0;
        }
        if (rc != 0)
            break;
        if (!changed)
            continue;
        s->rec.reset(share_alloc(rec));
        if (!s->rec) {
            rc = -1;
            break;
        }
        shares_.push_back(std::move(s));
    }
    free(rec);
    if (rc != 0 && TLIBErrGet() != ERR_DB_END) {
        TLIB_LOG(LOG_ERR, "TAVOShareDBCursorGet() error. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    return 0;
}

int ShareLists::write(TAVOSHAREDB *db, bool with_old)
{
    if (bdb::stamp_forget(share::mirror(db)) != 0)
        return -1;
    for (const auto &s : shares_) {
        std::array<std::string, 3> lists;
        for (size_t i = 0; i < 3; ++i)
            lists[i] = with_old ? joined(both(entries(s->old_lists[i]), entries(s->new_lists[i]))) : s->new_lists[i];
        ShareRecord r = *s->rec;
        r.szInvalidUsers = lists[0].data();
        r.szWriteList = lists[1].data();
        r.szReadList = lists[2].data();
        if (share::store(share::mirror(db), r.szName, r) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOShareDBSet %s failed. tavoerr=0x%04X", r.szName, TLIBErrGet());
            return -1;
        }
    }
    if (share::dump(db, !with_old) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOShareDBDump failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    return 0;
}

int ShareLists::write_both(TAVOSHAREDB *db) { return write(db, true); }
int ShareLists::write_new(TAVOSHAREDB *db) { return write(db, false); }

struct GroupMembers::Group {
    std::string name, key;
    int gid;
    std::vector<std::string> old_members, new_members;
};

GroupMembers::GroupMembers() = default;
GroupMembers::~GroupMembers() = default;
bool GroupMembers::empty() const { return groups_.empty(); }

int GroupMembers::plan(TAVOGROUPDB *db, const SZHASH *table)
{
    groups_.clear();
    TAVOBDB *names = group::mirror(db, group::kName);
    if (TAVOBDbCursorSetType(names, TAVOBDB_CURSOR_FIRST) != 0)
        return -1;
    PGroupRecord rec = nullptr;
    int rc;
    // Domain groups keep no members here, and "users" holds everyone without a list.
    while ((rc = TAVOGroupDBGetByCursor(db, &rec, TAVO_GROUP_LOCAL, 1)) == 0) {
        TAVOBDbCursorSetType(names, TAVOBDB_CURSOR_NEXT);
        auto g = std::make_unique<Group>();
        g->name = rec->szName;
        g->gid = rec->gid;
        if (!group::upper_key(rec->szName, g->key)) {
            TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper [%s] failed", rec->szName);
            rc = -1;
            break;
        }
        if (g->key == std::string(kUsersKey, sizeof kUsersKey))
            continue;
        bool changed = false;
        for (char **m = rec->ppszMember; *m; ++m) {
            char upper[kUpperSize];
            const int n = TLIBUnicodeUTF8StrUpper(*m, upper, sizeof upper);
            if (n < 0 || n >= kUpperSize) {
                TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed, str=%s", *m);
                rc = -1;
                break;
            }
            const char *renamed = SzTLIBSzHashGetValue(table, upper);
            g->old_members.push_back(*m);
            g->new_members.push_back(renamed ? renamed : *m);
            changed = changed || renamed;
        }
        if (rc != 0)
            break;
        if (changed)
            groups_.push_back(std::move(g));
    }
    free(rec);
    if (rc != 0 && TLIBErrGet() != ERR_DB_END) {
        TLIB_LOG(LOG_ERR, "TAVOGroupDBGetByCursor() error. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    return 0;
}

int GroupMembers::write(TAVOGROUPDB *db, TAVOUSERDB *users, bool with_old)
{
    if (bdb::stamp_forget(group::mirror(db, group::kName)) != 0)
        return -1;
    for (const auto &g : groups_) {
        const std::vector<std::string> names = with_old ? both(g->old_members, g->new_members) : g->new_members;
        std::vector<const char *> ptrs;
        for (const std::string &n : names)
            ptrs.push_back(n.c_str());
        ptrs.push_back(nullptr);
        PGroupRecord rec = nullptr;
        const bool ok = TAVOGroupAlloc2(&rec, g->name.c_str(), g->gid, ptrs.data()) == 0 &&
                        group::store(db, g->key.data(), static_cast<int>(g->key.size()), *rec, users,
                                     with_old ? group::Members::kAsGiven : group::Members::kExisting) == 0;
        free(rec);
        if (!ok) {
            TLIB_LOG(LOG_ERR, "TAVOGroupDBSet %s failed. tavoerr=0x%04X", g->name.c_str(), TLIBErrGet());
            return -1;
        }
    }
    if (group::dump(db, !with_old) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOGroupDBDump failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    return 0;
}

int GroupMembers::write_both(TAVOGROUPDB *db) { return write(db, nullptr, true); }
int GroupMembers::write_new(TAVOGROUPDB *db, TAVOUSERDB *users) { return write(db, users, false); }

ListChange user_renames(const SZHASH *table)
{
    return [table](const char *list, std::string &out) {
        char *buf = nullptr;
        int size = 0;
        const int r = TAVOUserModifyListConfig(list, &buf, &size, table);
        if (r == 1)
            out = buf;
        free(buf);
        return r;
    };
}

ListChange group_rename(const std::string &old_name, const std::string &new_name)
{
    return [old_name, new_name](const char *list, std::string &out) {
        char *result = nullptr;
        const int r = ReplaceGrpInString(list, &result, old_name.c_str(), new_name.c_str());
        if (r < 0) {
            TLIB_LOG(LOG_ERR, "ReplaceGrpInString fail TAVOErr=[0x%04X]", TLIBErrGet());
            return -1;
        }
        if (r == 1) {
            out = result;
            free(result);
        }
        return r;
    };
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
        TAVOSHAREDB *db = TAVOShareDBOpen();
        if (!db) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        links::ShareLists lists;
        int rc = lists.plan(db, links::user_renames(table));
        if (rc == 0 && !lists.empty())
            rc = lists.write_new(db);
        return share_db_close(db) != 0 ? -1 : rc;
    });
}

int TAVOUserModifyGroup(const SZHASH *table)
{
    if (!table) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        TAVOGROUPDB *db = TAVOGroupDBOpen();
        if (!db) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        links::GroupMembers members;
        int rc = members.plan(db, table);
        if (rc == 0 && !members.empty())
            rc = members.write_new(db, nullptr);
        return TAVOGroupDBClose(db) != 0 ? -1 : rc;
    });
}

}  // extern "C"
