// The group mirrors: the set, its build from /etc/group and /etc/group_desc, walking,
// looking up, free gids, storing and deleting one group.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/group_record.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/text_lines.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/proc_exec.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::group {

namespace {

using tavo::accounts::Cursor;
using tavo::accounts::Found;
using tavo::accounts::found_of;
using tavo::accounts::GroupDescLine;
using tavo::accounts::GroupLine;
using tavo::accounts::IndexLine;
using tavo::accounts::line_name;
using tavo::accounts::lookup_text;
using tavo::accounts::read_lines;
using tavo::accounts::Step;
using tavo::user::set_text;

constexpr char kDomainGroupPath[] = "/usr/tavo/etc/private/domain_group";
// The upper-cased key of the "users" group without its terminator. sizeof counts the terminator,
// so comparisons against it cover the whole stored key.
constexpr char kUsersKey[] = "USERS";

void log_dropped(const char *abs_path, int n) { tavo::accounts::log_dropped(abs_path, n, "group"); }

TAVOBDB *at(bdb::Set &set, Mirror m) { return set.at(m); }

// Members of a line filtered to the users that exist, in the user set that the build
// opened.
int build_groups(bdb::Set &set, TAVOUSERDB *users)
{
    // Each lambda below returns 0 when it keeps or skips a line and -1 when the build must fail.
    // build_groups returns what read_lines gives back.
    return read_lines(kGroupPath, [&](std::string_view line, int n) {
        GroupLine g = GroupLine::parse(line);
        // The index line is passed over before the next test, so it is not logged as a dropped
        // line.
        if (line.starts_with(IndexLine::marker(kGidIndexName)))
            return 0;  // every dump writes it again
        if (line.starts_with('#') || g.fields < GroupLine::kFields) {
            log_dropped(kGroupPath, n);
            return 0;
        }
        const std::string gid_text(g.gid);
        // atoi gives 0 for text that is not a number, so gid 0 is accepted only when the field
        // starts with '0'. For example "0" is gid 0, while "abc" fails the whole build with
        // ERR_BAD_FORMAT.
        const int gid = atoi(gid_text.c_str());
        if (gid == 0 && !gid_text.starts_with('0')) {
            TLIB_LOG(LOG_ERR, "%s line %d: bad gid", kGroupPath, n);
            TLIB_ERR(ERR_BAD_FORMAT);
            return -1;
        }
        std::string key;
        if (!upper_key(std::string(g.name).c_str(), key)) {
            log_dropped(kGroupPath, n);  // longer than any group name
            return 0;
        }
        char *members = nullptr;
        int size = 0;
        // The member list is cut down to the users present in the set that build opened. The
        // returned buffer is freed on both paths.
        const int rc = TAVOUserGetValidUserList2(std::string(g.members).c_str(), &members, &size, nullptr, users);
        if (rc != 0) {
            TLIB_LOG(LOG_ERR, "TAVOUserGetValidUserList2() failed! tavoerr=0x%04X", TLIBErrGet());
            free(members);
            return -1;
        }
        g.members = members;
        const std::string data = g.format();  // fields after the members are not kept
        free(members);
        // The name mirror maps the key (with its terminator) to the line. The id mirror maps the
        // gid key to the name key without its terminator, which is the data that remove_id later
        // matches.
        if (set_text(at(set, kName), key, data) != 0 ||
            set_text(at(set, kId), gid_key(gid), key.substr(0, key.size() - 1)) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOBDbSet() failed! tavoerr=0x%04X", TLIBErrGet());
            return -1;
        }
        return 0;
    });
}

// "#CURRENT_GID": the index line of /etc/group when it holds an id of the range the
// library hands out, else the largest gid of the file.
int build_current_gid(bdb::Set &set)
{
    // index stays -1 unless the first index line holds a value from TAVO_GID_MIN to TAVO_GID_MAX.
    // Once seen is set, later index lines are ignored.
    int index = -1;
    bool seen = false;
    if (read_lines(kGroupPath, [&](std::string_view line, int) {
            if (seen || !IndexLine::holds(line, kGidIndexName))
                return 0;
            seen = true;
            const std::optional<long> v = IndexLine::value(line, kGidIndexName);
            if (v && *v >= TAVO_GID_MIN && *v <= TAVO_GID_MAX)
                index = static_cast<int>(*v);
            return 0;
        }) != 0)
        return -1;
    // Without a usable index value, last_id must return a record from the id mirror that
    // build_groups just filled. An empty mirror fails the build with ERR_DB_READ_FAILED.
    if (index < 0 && tavo::accounts::last_id(at(set, kId), index) != Step::kRecord) {
        TLIB_ERR(ERR_DB_READ_FAILED);
        return -1;
    }
    // group_get_free_gid reads this value and starts its search just after it.
    if (bdb::set_int(at(set, kId), kCurrentGidKey, kCurrentGidKeyLen, index) != 0) {
        TLIB_ERR(ERR_DB_WRITE_FAILED);
        return -1;
    }
    return 0;
}

// Groups of the Windows domain the appliance is a member of: names only, never written
// to /etc/group.
int build_domain_groups(bdb::Set &set)
{
    int stored = 0;
    const int rc = read_lines(kDomainGroupPath, [&](std::string_view line, int) {
        // rfind takes the last colon, so colons inside the name stay part of it. A line without a
        // colon is skipped.
        const size_t colon = line.rfind(':');
        if (colon == std::string_view::npos)
            return 0;
        const std::string name(line.substr(0, colon));
        char upper[256];
        // n counts the bytes before the terminator, and the key takes n+1 bytes. A name whose
        // upper-cased form is 256 bytes or longer fails the domain build.
        const int n = TLIBUnicodeUTF8StrUpper(name.c_str(), upper, sizeof upper);
        if (n < 0 || n >= static_cast<int>(sizeof upper))
            return -1;
        // The key keeps its terminator, like a local key. The stored line has password x, gid -1
        // and no members, so the reserved-id filter of next_group never drops it.
        if (set_text(at(set, kName), std::string(upper, static_cast<size_t>(n) + 1), name + ":x:-1:") != 0)
            return -1;
        ++stored;
        return 0;
    });
    if (rc != 0)
        return -1;
    if (stored == 0)
        TLIB_LOG(LOG_NOTICE, "domain group build nothing");
    return TAVOBDbDomainExpireTimeSet(at(set, kName));
}

int build_descriptions(bdb::Set &set)
{
    return read_lines(kDescPath, [&](std::string_view line, int n) {
        // Comment lines in the description file are logged as dropped and skipped.
        if (line.starts_with('#')) {
            log_dropped(kDescPath, n);
            return 0;
        }
        // A line with no readable name is logged and skipped; it does not fail the build.
        const std::optional<std::string_view> name = line_name(line);
        if (!name) {
            TLIB_LOG(LOG_ERR, "%s format error, group name = %.*s", kDescPath, static_cast<int>(line.size()),
                     line.data());
            return 0;
        }
        std::string key;
        if (!upper_key(std::string(*name).c_str(), key)) {
            log_dropped(kDescPath, n);
            return 0;
        }
        // The whole line is stored as read under the group's key. A failed store ends the walk
        // with its result.
        return set_text(at(set, kDesc), key, std::string(line));
    }, true);
}

int build(bdb::Set &set)
{
    return tlib_guarded([&] {
        // The user set is opened once for the whole build and passed down, so each group line's
        // members are checked against it.
        const auto users = accounts::open_live<TAVOUSERDB>(user::kUserSet, accounts::OpenReport::kCause);
        if (!users)
            return -1;
        // The current-gid index comes after the groups because, when the file has no usable index
        // value, it is taken from the id records written here.
        if (build_groups(set, users.get()) != 0 || build_current_gid(set) != 0)
            return -1;
        // A domain-group failure is logged and reported, but the build goes on and the
        // descriptions are still loaded.
        if (tavo::user::domain_member() && build_domain_groups(set) != 0) {
            TLIB_LOG(LOG_ERR, "GroupDBDomainBuild() failed! tavoerr=0x%04X", TLIBErrGet());
            TLIBProcExec(tavo::sys_path("/usr/tavo/bin/tavologset1").c_str(), "sys", "err", "0x1180050A", nullptr);
        }
        return build_descriptions(set);
    });
}

// The entries are in the order of Mirror (kName, kId, kDesc), which set.at indexes by. The id
// mirror is of the duplicate kind, so several groups can hold one gid.
const bdb::MirrorFile kFiles[] = {
    {".name.0959", TAVOBDB_KIND_PLAIN, 0644, kGroupPath},
    {".id.0959", TAVOBDB_KIND_DUP, 0644, kGroupPath},
    {".desc.0959", TAVOBDB_KIND_PLAIN, 0644, kDescPath, true},  // made by the first group dump
};
const int kCheckOrder[] = {kName, kDesc};

// The gid (and the stored name) of a stored line, and whether the line could be read.
bool stored_gid(TAVOGROUPDB *db, const std::string &key, int &gid, std::string *name = nullptr)
{
    // A missing name becomes ERR_GROUP_NOT_FOUND. A read failure keeps the error the database set.
    std::string line;
    const Found there = lookup_text(mirror(db, kName), key, line);
    if (there != Found::kYes) {
        if (there == Found::kAbsent)
            TLIB_ERR(ERR_GROUP_NOT_FOUND);
        return false;
    }
    const GroupLine g = GroupLine::parse(line);
    if (!g.complete()) {
        TLIB_ERR(ERR_BAD_FORMAT);
        return false;
    }
    gid = tavo::accounts::field_number(g.gid, 0);
    if (name)
        *name = g.name;
    return true;
}

// A delete that found nothing counts as done, so records that were never written do not fail a
// change.
bool deleted_or_absent(int rc) { return found_of(rc) != Found::kFailed; }

// The id record of one group (key: the upper-cased name without its terminator, which
// the stored data holds).
int remove_id(TAVOGROUPDB *db, int gid, const std::string &key)
{
    // The delete matches both key and data, so on the duplicate-keyed id mirror only the entry
    // naming this group goes. The data length adds one byte for the terminator.
    const std::string k = gid_key(gid);
    return bdb::delete_record(mirror(db, kId), k.data(), static_cast<int>(k.size()), key.c_str(),
                              static_cast<int>(key.size()) + 1);
}

}  // namespace

const bdb::SetLayout kGroupSet = {
    "/tmp/.db.group", kFiles, kCheckOrder, "TAVOGroupDBOpenFile(&pGroupDbOld)", build,
};

int store(TAVOGROUPDB *db, const char *old_key, int old_key_len, const GroupRecord &group, TAVOUSERDB *users,
          bdb::Edit &edit)
{
    // An old key, when given, needs a positive length. A null old key means a new group.
    if (!group.szName || (old_key && old_key_len <= 0)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A backslash marks a domain group, and those names are only read here, never stored.
    if (strchr(group.szName, '\\')) {
        TLIB_LOG(LOG_ERR, "Cannot set not-local group. group name=[%s]", group.szName);
        TLIB_ERR(ERR_BAD_GROUP_NAME);
        return -1;
    }
    if (!name_is_valid(group.szName)) {
        TLIB_ERR(ERR_BAD_GROUP_NAME);
        return -1;
    }
    // Only a real id is stored; a negative gid is refused with ERR_BAD_PARAMETERS.
    if (group.gid < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string key;
    if (!upper_key(group.szName, key))
        return -1;
    std::string okey, stored_name;
    int old_gid = -1;
    bool in_place = false;
    std::optional<std::string> old_desc;
    if (old_key) {
        // The old key is cut at its first terminator and then given exactly one, the form the
        // mirrors use. For example "STAFF\0" with length 6 and "STAFF" with length 5 both become
        // "STAFF\0".
        okey.assign(old_key, strnlen(old_key, static_cast<size_t>(old_key_len)));
        okey += '\0';
        if (!stored_gid(db, okey, old_gid, &stored_name))
            return -1;
        // A reserved group keeps its key. Because both keys are upper-cased, only a change of case
        // passes, and "users" cannot be stored over at all.
        if (old_gid <= TAVO_GID_RESERVED_MAX) {
            if (key != okey || okey == std::string(kUsersKey, sizeof kUsersKey)) {
                TLIB_ERR(ERR_RESERVED_GROUP);
                return -1;
            }
            in_place = true;  // a reserved group keeps its id record
        }
        std::string desc;
        // The old description is read before anything changes, so it can be moved to the new key
        // later.
        const Found has_desc = lookup_text(mirror(db, kDesc), okey, desc);
        if (has_desc == Found::kFailed)
            return -1;
        if (has_desc == Found::kYes)
            old_desc = std::move(desc);
    }
    // For a new group okey is empty, so this check always runs. For a rename, a key already held
    // by another group is refused before any record changes.
    if (key != okey) {
        // Another group of the new name stays as it is.
        std::string other;
        const Found taken = lookup_text(mirror(db, kName), key, other);
        if (taken == Found::kYes) {
            TLIB_ERR(ERR_GROUP_EXISTS);
            return -1;
        }
        if (taken == Found::kFailed)
            return -1;
    }
    struct group grp {};
    // grp points into group's strings; group outlives it for the rest of this call.
    if (TAVOGroupToUnixGroup(&group, &grp) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOGroupToUnixGroup failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    std::string line;
    // users may be null, in which case pack_line opens the user set itself.
    if (pack_line(grp, users, line) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOGroupDBPackFromUnix failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    // Everything is formed: from here the set differs from the files. The new records
    // are stored before the old ones go.
    if (edit.begin() != 0)
        return -1;
    // For a rename this writes the new name record while the old one still exists.
    if (set_text(mirror(db, kName), key, line) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOBDbSet pGRPName failed, str=%s. tavoerr=0x%04X", key.c_str(), TLIBErrGet());
        return -1;
    }
    const std::string key_text = key.substr(0, key.size() - 1);
    // An unchanged key and gid keep the existing id record, and a reserved group never rewrites
    // its own. For example, renaming "staff" with gid 65540 to "crew" writes "065540"→"CREW", then
    // removes "065540"→"STAFF".
    const bool same_id = old_key && old_gid == group.gid && okey == key;
    if (!in_place && !same_id) {
        const std::string k = gid_key(group.gid);
        if (set_text(mirror(db, kId), k, key_text) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOBDbSet pGRPGID failed. tavoerr=0x%04X", TLIBErrGet());
            return -1;
        }
        if (old_key && !deleted_or_absent(remove_id(db, old_gid, okey.substr(0, okey.size() - 1))))
            return -1;
    }
    // The description follows the group: its name field takes the new spelling and it is stored
    // under the new key. A group without a description gets none.
    if (old_desc) {
        GroupDescLine desc = GroupDescLine::parse(*old_desc);
        desc.name = group.szName;
        if (set_text(mirror(db, kDesc), key, desc.format()) != 0)
            return -1;
    }
    // The old name and description records go only after the new ones are written. Records already
    // absent are accepted.
    if (old_key && okey != key) {
        for (Mirror m : {kDesc, kName})
            if (!deleted_or_absent(TAVOBDbDelete(mirror(db, m), okey.data(), static_cast<int>(okey.size()))))
                return -1;
    }
    // Share lists name the group by its stored name: a new spelling is a rename.
    if (old_key && stored_name != group.szName)
        db->renames.rename("@" + okey.substr(0, okey.size() - 1), std::string("@") + group.szName);
    return 0;
}

Step next_group(Cursor &walk, PGroupRecord *pp, int type_mask, int include_reserved)
{
    Step step;
    while ((step = walk.next()) == Step::kRecord) {
        const std::string_view key = walk.key();
        // The kind follows the key: a backslash marks a domain group.
        const int type = key.find('\\') != std::string_view::npos ? TAVO_GROUP_DOMAIN : TAVO_GROUP_LOCAL;
        // Each record is unpacked into *pp before the filter, so records that are passed over are
        // unpacked too.
        if (tlib_guarded([&] { return unpack(walk.text(), pp); }) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOGroupDBUnpack failed. tavoerr=0x%04X", TLIBErrGet());
            return Step::kFailed;
        }
        const int gid = (*pp)->gid;
        // Passed over are kinds outside type_mask and, when local groups are asked for without
        // include_reserved, local groups with gid 0..65535 other than USERS. strncmp over sizeof
        // kUsersKey also compares the terminator, so "USERSX" is not spared.
        if (!(type & type_mask) ||
            ((type_mask & TAVO_GROUP_LOCAL) && !include_reserved && type == TAVO_GROUP_LOCAL && gid >= 0 &&
             gid <= TAVO_GID_RESERVED_MAX && strncmp(key.data(), kUsersKey, sizeof kUsersKey) != 0))
            continue;
        return Step::kRecord;
    }
    // A failed step replaces the database error with ERR_GROUP_NOT_FOUND. At kEnd the error state
    // stays as the step left it.
    if (step == Step::kFailed)
        TLIB_ERR(ERR_GROUP_NOT_FOUND);
    return step;
}

}  // namespace tavo::group

using namespace tavo::group;

extern "C" {

TAVOGROUPDB *TAVOGroupDBOpen(void)
{
    // release() hands the set to the C caller, who closes it with TAVOGroupDBClose.
    return tavo::accounts::open_live<TAVOGROUPDB>(kGroupSet, tavo::accounts::OpenReport::kOpenFailed).release();
}

int TAVOGroupDBOpenFile(TAVOGROUPDB **ppdb, const char *base)
{
    if (!ppdb || !base || !*base) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return tavo::accounts::open_set_at(kGroupSet, tavo::sys_path(base), ppdb); });
}

int TAVOGroupDBClose(TAVOGROUPDB *pdb) { return tavo::accounts::close_set(pdb); }

int TAVOGroupDBRebuild(void)
{
    return tlib_guarded([&] {
        tavo::bdb::Set set;
        // Builds the files under the default base into a local set and closes it; nothing stays
        // open afterwards.
        if (tavo::bdb::rebuild(kGroupSet, tavo::sys_path(kGroupSet.base), set) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOGroupDBRebuild failed, tavoerr=0x%04X", TLIBErrGet());
            return -1;
        }
        return set.close();
    });
}

int TAVOGroupDBGetByCursor(TAVOGROUPDB *pdb, PGroupRecord *ppGroup, int type_mask, int include_reserved)
{
    if (!pdb || !ppGroup) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // With kHere this object neither positions the cursor nor restores its type, so each call
    // continues from where the last one left the handle's cursor. *pp holds its own copy after the
    // step buffers are freed.
    Cursor walk(mirror(pdb, kName), true, Cursor::From::kHere);
    // kEnd and kFailed both return -1; the error state tells them apart.
    return next_group(walk, ppGroup, type_mask, include_reserved) == Step::kRecord ? 0 : -1;
}

int group_db_check_exists(TAVOGROUPDB *pdb, const char *key, int key_len, char *name, int size)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    return tavo::accounts::check_exists(mirror(pdb, kName), key, key_len, name, size, ERR_GROUP_NOT_FOUND);
}

int group_get_free_gid(TAVOGROUPDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    TAVOBDB *ids = mirror(pdb, kId);
    int32_t current;
    int start;
    // The search starts after #CURRENT_GID. Without that record it starts after the id from
    // last_id, or at TAVO_GID_MIN when no id record exists.
    const Found index = found_of(tavo::bdb::get_int(ids, kCurrentGidKey, kCurrentGidKeyLen, current));
    if (index == Found::kYes) {
        start = current + 1;
    } else if (index == Found::kAbsent) {
        int last = TAVO_GID_MIN - 1;
        if (tavo::accounts::last_id(ids, last) == Step::kFailed) {
            TLIB_ERR(ERR_DB_READ_FAILED);
            return -1;
        }
        start = last + 1;
    } else {
        TLIB_ERR(ERR_DB_READ_FAILED);
        return -1;
    }
    // An out-of-range start falls back to TAVO_GID_MIN. For example, an index of 95536 gives
    // 95537, which is above TAVO_GID_MAX, so the search begins at 65536.
    if (start <= TAVO_GID_MIN || start > TAVO_GID_MAX)
        start = TAVO_GID_MIN;
    return tavo::accounts::first_free_id(ids, start, TAVO_GID_MIN, TAVO_GID_MAX, ERR_NO_FREE_GID);
}

int TAVOGroupDBSet(TAVOGROUPDB *pdb, const char *old_key, int old_key_len, const GroupRecord *group)
{
    if (!pdb || !group) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // users is null, so pack_line opens the user set for the member filter. done() is reached
        // only after store succeeded.
        tavo::bdb::Edit edit(pdb->set);
        if (store(pdb, old_key, old_key_len, *group, nullptr, edit) != 0)
            return -1;
        return edit.done();
    });
}

int group_db_delete(TAVOGROUPDB *pdb, const char *key, int key_len)
{
    if (!pdb || !key || key_len <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // The key is cut at its first terminator. A backslash marks a domain group, and those
        // cannot be deleted here.
        const std::string k(key, strnlen(key, static_cast<size_t>(key_len)));
        if (k.find('\\') != std::string::npos) {
            TLIB_ERR(ERR_BAD_GROUP_NAME);
            return -1;
        }
        const std::string full = k + '\0';
        int gid;
        if (!stored_gid(pdb, full, gid))
            return -1;
        // Reserved ids cannot be deleted; this includes "users".
        if (gid <= TAVO_GID_RESERVED_MAX) {
            TLIB_ERR(ERR_RESERVED_GROUP);
            return -1;
        }
        tavo::bdb::Edit edit(pdb->set);
        // Only this group's id record: another group may share the id.
        if (edit.begin() != 0 || !deleted_or_absent(remove_id(pdb, gid, k)))
            return -1;
        // Both the name and the description records go. A group without a description does not
        // fail the delete.
        for (Mirror m : {kName, kDesc})
            if (!deleted_or_absent(TAVOBDbDelete(mirror(pdb, m), full.data(), static_cast<int>(full.size()))))
                return -1;
        // Its entries leave the share access lists with it, in the same dump.
        pdb->renames.rename("@" + k, "");
        return edit.done();
    });
}

}  // extern "C"
