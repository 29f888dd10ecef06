// Group records: the one-block record, its mirror line, the system's group record,
// group names and the group entries of share access lists.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/group_record.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/record_block.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::group {

namespace {

// Buffer bound passed to upper_into for group names.
constexpr int kUpperSize = 129;

// On the appliance (32-bit) the block is the name's length + 25 + 5 per member byte
// count, as other programs size it.
static_assert(sizeof(void *) != 4 || sizeof(GroupRecord) == 20, "record header of five words");

// Whether p points into rec's block, that is, into [rec, rec + cbSize). A null pointer is never
// inside.
bool inside(const GroupRecord *rec, const char *p)
{
    const auto base = reinterpret_cast<uintptr_t>(rec), at = reinterpret_cast<uintptr_t>(p);
    return p && at >= base && at < base + static_cast<uintptr_t>(rec->cbSize);
}

// Drops empty entries and "nobody" in any case; only the exact length matches, so "nobody2" stays.
bool is_member(std::string_view m)
{
    constexpr std::string_view kNobody = "nobody";
    return !m.empty() && !(m.size() == kNobody.size() && strncasecmp(m.data(), kNobody.data(), kNobody.size()) == 0);
}

}  // namespace

bool name_is_valid(const char *name) { return accounts::plain_name(name, TAVO_GROUP_NAME_MAX); }

bool upper_key(const char *name, std::string &key)
{
    // On failure key is not usable; the name is logged.
    if (accounts::upper_into<kUpperSize>(name, key))
        return true;
    TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed, str=%s.", name);
    return false;
}

std::string gid_key(int gid) { return accounts::id_key(gid); }

// Builds the mirror line "name:x:gid:members", with the members filtered to existing users. With a
// user db this goes through valid_list, otherwise through the C call. For example, gid 100 with
// members a and b gives "staff:x:100:a,b".
int pack_line(const struct group &grp, TAVOUSERDB *users, std::string &line)
{
    std::vector<const char *> names;
    for (char **m = grp.gr_mem; m && *m; ++m)
        names.push_back(*m);
    char *members = nullptr;
    int size = 0;
    int rc;
    if (users) {
        rc = tavo::user::valid_list(names, &members, &size, nullptr, users);
    } else {
        // The C call takes a null-terminated array, so the terminator is added only on that path.
        names.push_back(nullptr);
        rc = TAVOUserGetValidUserList(names.data(), &members, &size);
    }
    if (rc != 0) {
        TLIB_LOG(LOG_ERR, "TAVOUserGetValidUserList() failed! tavoerr=0x%04X", TLIBErrGet());
        // The member string is freed on failure too.
        free(members);
        return -1;
    }
    const std::string gid = std::to_string(static_cast<int>(grp.gr_gid));
    line = accounts::GroupLine{grp.gr_name, "x", gid, members}.format();
    free(members);
    return 0;
}

// Lays out one block: the GroupRecord header, then one pointer per kept member plus a null
// terminator, then the strings the block counted. For example, two members give three pointer
// slots.
int build_record(PGroupRecord *pp, std::string_view name, int gid, const std::vector<std::string_view> &members)
{
    std::vector<std::string_view> kept;
    for (std::string_view m : members)
        if (is_member(m))
            kept.push_back(m);
    const size_t pointers = (kept.size() + 1) * sizeof(char *);
    accounts::RecordBlock block(sizeof(GroupRecord) + pointers, accounts::RecordBlock::Empty::kOwnByte);
    block.count(name);
    for (std::string_view m : kept)
        block.count(m);
    // Grows *pp as needed; on failure *pp holds what the allocation left.
    GroupRecord *rec = block.allocate(pp);
    if (!rec) {
        TLIB_LOG(LOG_ERR, "TAVOCheckAndRealloc failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    // The member pointer array starts right after the header.
    auto **array = reinterpret_cast<char **>(rec + 1);
    rec->szName = block.place(name);
    for (size_t i = 0; i < kept.size(); ++i)
        array[i] = block.place(kept[i]);
    array[kept.size()] = nullptr;
    rec->ppszMember = array;
    rec->gid = gid;
    // A name containing a backslash marks a domain group; any other name marks a local one.
    rec->type = name.find('\\') != std::string_view::npos ? TAVO_GROUP_DOMAIN : TAVO_GROUP_LOCAL;
    return 0;
}

int unpack(std::string_view line, PGroupRecord *pp)
{
    const accounts::GroupLine g = accounts::GroupLine::parse(line);
    if (!g.complete()) {
        TLIB_ERR(ERR_BAD_FORMAT);
        return -1;
    }
    // A line with an empty name field is rejected even when every field is present.
    if (g.name.empty()) {
        TLIB_ERR(ERR_BAD_GROUP_NAME);
        return -1;
    }
    // A gid that is not a number reads as 0, as the other readers of the file take it.
    if (build_record(pp, g.name, accounts::field_number(g.gid, 0), g.member_list()) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOGroupAlloc2 failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    return 0;
}

}  // namespace tavo::group

using namespace tavo::group;

extern "C" {

// Builds a record from a C member array, reallocating *ppGroup.
int TAVOGroupAlloc2(PGroupRecord *ppGroup, const char *name, int gid, const char *const *members)
{
    if (!ppGroup || !name) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        std::vector<std::string_view> given;
        // A name or member that lies inside the current *ppGroup is refused, since growing that
        // block could move it before it is copied.
        if (*ppGroup && inside(*ppGroup, name)) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        for (const char *const *m = members; m && *m; ++m) {
            if (*ppGroup && inside(*ppGroup, *m)) {
                TLIB_ERR(ERR_BAD_PARAMETERS);
                return -1;
            }
            given.push_back(*m);
        }
        return build_record(ppGroup, name, gid, given);
    });
}

int TAVOGroupDBUnpack(const char *line, PGroupRecord *ppGroup)
{
    if (!line || !ppGroup) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        const std::string text = line;  // the line may lie in the block that is grown
        return unpack(text, ppGroup);
    });
}

// A partly built record is freed, so a failure returns null and leaves nothing allocated.
PGroupRecord TAVOGroupAlloc(const char *line)
{
    PGroupRecord rec = nullptr;
    if (TAVOGroupDBUnpack(line, &rec) != 0) {
        free(rec);
        return nullptr;
    }
    return rec;
}

// The filled struct group borrows the record's strings and member array; it is usable only while
// the record lives. The password field is always the static "x".
int TAVOGroupToUnixGroup(const GroupRecord *group, struct group *grp)
{
    static char password[] = "x";
    if (!group || !grp || !group->szName || !group->ppszMember) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    grp->gr_name = group->szName;
    grp->gr_passwd = password;
    grp->gr_gid = static_cast<gid_t>(group->gid);
    grp->gr_mem = group->ppszMember;
    return 0;
}

// Returns the line length including its NUL, after growing *pbuf and *psize through
// TAVOCheckAndRealloc.
int TAVOGroupDBPackFromUnix(const struct group *grp, char **pbuf, int *psize)
{
    if (!grp || !pbuf || !psize) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!grp->gr_name || !*grp->gr_name) {
        TLIB_ERR(ERR_BAD_GROUP_NAME);
        return -1;
    }
    return tlib_guarded([&] {
        std::string line;
        if (tavo::group::pack_line(*grp, nullptr, line) != 0)
            return -1;
        void *buf = *pbuf;
        const int need = static_cast<int>(line.size()) + 1;
        if (TAVOCheckAndRealloc(&buf, psize, need) != 0)
            return -1;
        *pbuf = static_cast<char *>(buf);
        memcpy(*pbuf, line.c_str(), line.size() + 1);
        return need;
    });
}

// *presult must come in null. The call returns 0 and sets *presult to list itself when nothing
// changes. It returns 1 with a strdup copy, which the caller frees, when the first whole
// "@old_name" entry was replaced. Matching is case-sensitive.
int ReplaceGrpInString(const char *list, char **presult, const char *old_name, const char *new_name)
{
    if (!list || !presult || *presult || !old_name || !new_name) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // Entries are whole between commas: "@old," after a comma or at the start.
        const std::string text = std::string(list) + ",";
        const std::string from = std::string("@") + old_name + ",", to = std::string("@") + new_name + ",";
        size_t at = 0;
        // Skips matches that do not start an entry. In "@a,x@ab,@ab" with old "ab", the match at
        // "x@ab," is passed over and the one after the last comma is replaced.
        while ((at = text.find(from, at)) != std::string::npos && at != 0 && text[at - 1] != ',')
            ++at;
        if (!*list || at == std::string::npos) {
            *presult = const_cast<char *>(list);
            return 0;
        }
        std::string out = text.substr(0, at) + to + text.substr(at + from.size());
        // Drops the comma appended to text above.
        out.pop_back();
        char *copy = strdup(out.c_str());
        if (!copy) {
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        *presult = copy;
        return 1;
    });
}

}  // extern "C"
