// Reading smb.conf into the share mirror: reserved sections as their lines, shares as
// records whose access lists hold only users and groups that exist. A section that
// cannot be mirrored is counted, and no dump rewrites smb.conf while there is one.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/text_lines.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::share {

namespace {

// A section name that is empty or longer than this is counted as not mirrored.
constexpr size_t kSectionNameMax = 494;

// Frees a record from share_alloc, which is one heap block.
struct RecordFree {
    void operator()(PShareRecord r) const { free(r); }
};
// The group and user sets that a share's lists are checked against.
struct ListSets {
    accounts::SetHandle<TAVOGROUPDB> groups;
    accounts::SetHandle<TAVOUSERDB> users;
    // Users are opened only when groups opened. On failure open() is false, and any set already
    // opened is closed by its handle when ListSets goes away.
    bool open()
    {
        groups = accounts::open_live<TAVOGROUPDB>(group::kGroupSet, accounts::OpenReport::kOpenFailed);
        if (groups)
            users = accounts::open_live<TAVOUSERDB>(user::kUserSet, accounts::OpenReport::kOpenFailed);
        return groups && users;
    }
};

// The keys that a dump writes back; "valid users" is made from the read and write lists.
bool dump_writes(const char *key)
{
    // A key missing from this table is still kept for its section, but it is logged as dropped
    // because a dump does not write it back.
    static const char *const kKeys[] = {"comment",          "path",       "invalid users",     "write list",
                                        "read list",        "valid users", "guest ok",          "writeable",
                                        "browseable",       "ftp disable list", "ftp disable modify",
                                        "ftp disable download"};
    for (const char *k : kKeys)
        if (!strcmp(key, k))
            return true;
    return false;
}

const char *value(const SZHASH *keys, const char *key) { return SzTLIBSzHashGetValue(keys, key); }

// A list filtered to the users and groups that exist; false when it cannot be.
bool valid(const char *list, std::string &out, TAVOGROUPDB *groups, TAVOUSERDB *users, int which)
{
    char *buf = nullptr;
    int size = 0;
    // A null list is checked as an empty one. The returned buffer is freed whether or not the call
    // succeeded.
    const int rc = TAVOUserGetValidUserList2(list ? list : "", &buf, &size, groups, users);
    if (rc == 0)
        out = buf;
    else
        TLIB_LOG(LOG_NOTICE, "TAVOUserGetValidUserList2 error. sz[%d]=[%s]", which, list ? list : "");
    free(buf);
    return rc == 0;
}

bool holds_everyone(const std::string &list)
{
    // Checks each comma-separated entry, ignoring case, and an empty last entry is checked as
    // well. For "a,@USERS" the entry at start 2 matches, and start passing size() ends the loop.
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (!strcasecmp(list.substr(start, comma - start).c_str(), "@users"))
            return true;
        start = comma + 1;
    }
    return false;
}

// Stores one section; false when it could not be mirrored.
bool set_one(TAVOBDB *db, PSZLIST list, PSZHASH keys, const char *name, int type, TAVOGROUPDB *groups,
             TAVOUSERDB *users)
{
    if (type == TAVO_SECTION_RESERVED) {
        if (!list || list->nItem < 1) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return false;
        }
        // A second section of a reserved name would replace the first one's lines.
        const std::string key = tavo::list_db_key(name);
        void *buf = nullptr;
        int size = 0;
        const accounts::Found found =
            accounts::found_of(TAVOBDbGet(db, key.c_str(), static_cast<int>(key.size()) + 1, &buf, &size));
        free(buf);
        // A duplicate reserved name is refused with ERR_SHARE_EXISTS. A failed lookup also returns
        // false, but without a code of its own.
        if (found == accounts::Found::kYes)
            TLIB_ERR(ERR_SHARE_EXISTS);
        if (found != accounts::Found::kAbsent)
            return false;
        if (TAVOListDBSet(db, name, list) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOListDBSet [%s] failed. tavoerr=0x%04X", name, TLIBErrGet());
            return false;
        }
        return true;
    }
    if (type != TAVO_SECTION_SHARE) {
        TLIB_LOG(LOG_ERR, "section type is unexpected! iSecType=%d", type);
        TLIB_ERR(ERR_BAD_SECTION_TYPE);
        return false;
    }
    if (!keys || keys->nEntry < 1) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return false;
    }
    // While all of smb.conf is read, the sets opened once by build() serve every section;
    // otherwise ShareAllocFromConf opens its own.
    std::unique_ptr<ShareRecord, RecordFree> rec(groups && users ? alloc_from_conf(name, keys, groups, users)
                                                                 : ShareAllocFromConf(name, keys));
    if (!rec) {
        TLIB_LOG(LOG_ERR, "ShareAllocFromConf [%s] failed. tavoerr=0x%04X", name, TLIBErrGet());
        return false;
    }
    if (store(db, nullptr, *rec) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOShareDBSet failed. tavoerr=0x%04X", TLIBErrGet());
        return false;
    }
    return true;
}

// The section being read.
struct Section {
    std::string name;
    int type = -1;  // -1: none (before the first header, or a header that did not parse)
    PSZLIST list = nullptr;
    PSZHASH keys = nullptr;

    Section() = default;
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
    // The section owns list and keys. Copying is deleted so that they are never freed twice.
    ~Section() { clear(); }
    void clear()
    {
        if (list)
            TLIBSzListFree(list);
        if (keys)
            TLIBSzHashFree(keys);
        list = nullptr;
        keys = nullptr;
        name.clear();
        type = -1;
    }
};

class Reader {
public:
    Reader(TAVOBDB *db, TAVOGROUPDB *groups, TAVOUSERDB *users) : db_(db), groups_(groups), users_(users) {}

    int line(std::string_view text, int n)
    {
        // A header ends the pending section before the next one starts.
        if (TLIBFileIsSectionLine(text.data(), static_cast<int>(text.size())))
            return header(text);
        // Lines before the first header, or under a header that did not parse, are not mirrored;
        // non-blank ones are logged as dropped.
        if (section_.type < 0) {
            if (!tavo::strip_blanks(text).empty())
                tavo::accounts::log_dropped(kSmbConfPath, n, "share");
            return 0;
        }
        const std::string trimmed(tavo::strip_blanks(text));
        // A reserved section keeps every trimmed line in order, blank lines included.
        if (section_.type == TAVO_SECTION_RESERVED)
            return TLIBSzListPush(&section_.list, trimmed.c_str()) < 0 ? -1 : 0;
        if (trimmed.empty())
            return 0;
        // The line is split at the first '=', so a value may itself hold '='. A line without '='
        // gets an empty key and is skipped like a comment.
        const size_t eq = trimmed.find('=');
        const std::string key(eq == std::string::npos ? "" : tavo::strip_value(std::string_view(trimmed).substr(0, eq)));
        if (trimmed[0] == '#' || trimmed[0] == ';' || key.empty()) {
            TLIB_LOG(LOG_NOTICE, "%s line %d in section [%s] is not a key line: skipped", kSmbConfPath, n,
                     section_.name.c_str());
            return 0;
        }
        if (!dump_writes(key.c_str()))
            tavo::accounts::log_dropped(kSmbConfPath, n, "share");
        const std::string val(tavo::strip_value(std::string_view(trimmed).substr(eq + 1)));
        return TLIBSzHashSetValue(&section_.keys, key.c_str(), val.c_str()) < 0 ? -1 : 0;
    }

    // Stores the pending section and the count of sections left out.
    int finish()
    {
        // The last section has no header after it, so it is stored here. The count is then written
        // so that a later dump can tell whether any section was left out.
        end_section();
        return bdb::set_int(db_, kUnmirroredKey, kUnmirroredKeyLen, unmirrored_);
    }

private:
    void not_mirrored(const std::string &name)
    {
        // Counted rather than fatal: reading goes on with the next section.
        ++unmirrored_;
        TLIB_LOG(LOG_ERR, "ShareDBSetOne() failed! tavoerr=0x%04X", TLIBErrGet());
        TLIB_LOG(LOG_ERR, "section [%s] is not mirrored: %s is not rewritten until it is mended", name.c_str(),
                 kSmbConfPath);
    }

    void end_section()
    {
        // type < 0 means no section is pending, so nothing is stored.
        if (section_.type >= 0 &&
            !set_one(db_, section_.list, section_.keys, section_.name.c_str(), section_.type, groups_, users_))
            not_mirrored(section_.name);
        section_.clear();
    }

    int header(std::string_view text)
    {
        end_section();
        // The name lies between the first '[' and the last ']': "[public]" gives "public".
        const size_t open = text.find('['), close = text.rfind(']');
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // A bad name leaves type at -1, so the section's lines are dropped and counted as not
        // mirrored instead of failing the whole read.
        if (name.empty() || name.size() > kSectionNameMax) {
            TLIB_ERR(ERR_BAD_FORMAT);
            TLIB_LOG(LOG_ERR, "Failed to parse section name[%.*s], tavoerr=0x%04X", static_cast<int>(text.size()),
                     text.data(), TLIBErrGet());
            not_mirrored(std::string(text));
            return 0;
        }
        section_.name.assign(name);
        section_.type = share_section_type_get(section_.name.c_str());
        // Both containers are made for every section, though reserved sections use only the list
        // and shares only the keys.
        section_.keys = TLIBSzHashAlloc(512);
        section_.list = PslTLIBSzListAlloc(512);
        if (!section_.keys || !section_.list) {
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        // For a reserved section, the name is the list's first line, ahead of the body lines.
        if (section_.type == TAVO_SECTION_RESERVED && TLIBSzListPush(&section_.list, section_.name.c_str()) < 0) {
            TLIB_LOG(LOG_ERR, "TLIBSzListPush [%s] failed!! tavoerr=0x%04X", section_.name.c_str(), TLIBErrGet());
            return -1;
        }
        return 0;
    }

    // Borrowed from build(), which owns these handles and closes them after the read.
    TAVOBDB *db_;
    TAVOGROUPDB *groups_;
    TAVOUSERDB *users_;
    Section section_;
    int unmirrored_ = 0;
};

}  // namespace

PShareRecord alloc_from_conf(const char *name, const SZHASH *keys, TAVOGROUPDB *groups, TAVOUSERDB *users)
{
    std::string invalid, write, read;
    // A list that cannot be checked fails the section: an empty one would drop denials.
    if (!valid(value(keys, "invalid users"), invalid, groups, users, 0) ||
        !valid(value(keys, "write list"), write, groups, users, 1) ||
        !valid(value(keys, "read list"), read, groups, users, 2))
        return nullptr;
    ShareRecord rec{};
    rec.szName = const_cast<char *>(name);
    rec.szComment = const_cast<char *>(value(keys, "comment"));
    rec.szPath = const_cast<char *>(value(keys, "path"));
    rec.szInvalidUsers = invalid.data();
    rec.szWriteList = write.data();
    rec.szReadList = read.data();
    // An "@users" entry overrides guest ok and writeable, checked in the order deny, write, read.
    // So "@users" in both the invalid and write lists gives deny.
    if (holds_everyone(invalid))
        rec.fType = TAVO_SHARE_PUBLIC_DENY;
    else if (holds_everyone(write))
        rec.fType = TAVO_SHARE_PUBLIC_WRITE;
    else if (holds_everyone(read))
        rec.fType = TAVO_SHARE_PUBLIC_READ;
    else
        rec.fType = share_fType_get_from_conf(value(keys, "guest ok"), value(keys, "writeable"));
    const auto yes = [&](const char *key) { return value(keys, key) && !strcmp(value(keys, key), "yes"); };
    // A share is browseable unless the value is exactly "no", and each FTP flag is set only by
    // exactly "yes".
    rec.fBrowseable = value(keys, "browseable") && !strcmp(value(keys, "browseable"), "no") ? 0 : 1;
    rec.fFtp = (yes("ftp disable list") ? TAVO_SHARE_FTP_NO_LIST : 0) |
               (yes("ftp disable modify") ? TAVO_SHARE_FTP_NO_MODIFY : 0) |
               (yes("ftp disable download") ? TAVO_SHARE_FTP_NO_DOWNLOAD : 0);
    // rec points into name, keys and the three local strings; share_alloc lays them out in one
    // block before those go away.
    return share_alloc(&rec);
}

int build(bdb::Set &set)
{
    return tlib_guarded([&] {
        // The group and user sets stay open for the whole read and are closed when lists leaves
        // scope.
        ListSets lists;
        if (!lists.open())
            return -1;
        // Sections and the unmirrored count go only into the set's first database.
        Reader reader(set.at(0), lists.groups.get(), lists.users.get());
        // A line error stops the read: the pending section is freed without being stored, and the
        // count is not written.
        if (tavo::accounts::read_lines(kSmbConfPath, [&](std::string_view line, int n) { return reader.line(line, n); }) !=
            0)
            return -1;
        return reader.finish();
    });
}

}  // namespace tavo::share

using namespace tavo::share;

extern "C" {

// Opens the group and user sets for this one record, so each call opens them again; build() opens
// one pair for the whole read instead.
PShareRecord ShareAllocFromConf(const char *name, const SZHASH *keys)
{
    if (!name || !keys) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return tlib_guarded([&]() -> PShareRecord {
        ListSets lists;
        if (!lists.open())
            return nullptr;
        return alloc_from_conf(name, keys, lists.groups.get(), lists.users.get());
    }, nullptr);
}

int ShareDBSetOne(TAVOSHAREDB *pdb, PSZLIST list, PSZHASH keys, const char *name, int type)
{
    if (!pdb || !name) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // Whatever the section, the mirror is edited ahead of smb.conf from here.
        tavo::bdb::Edit edit(pdb->set);
        // No sets are passed, so a share section opens its own through ShareAllocFromConf. On
        // failure, done() is never reached.
        if (edit.begin() != 0 || !set_one(mirror(pdb), list, keys, name, type, nullptr, nullptr))
            return -1;
        return edit.done();
    });
}

}  // extern "C"
