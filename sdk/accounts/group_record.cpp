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

#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::group {

namespace {

constexpr int kUpperSize = 129;

// On the appliance (32-bit) the block is the name's length + 25 + 5 per member byte
// count, as other programs size it.
static_assert(sizeof(void *) != 4 || sizeof(GroupRecord) == 20, "record header of five words");

bool inside(const GroupRecord *rec, const char *p)
{
    const auto base = reinterpret_cast<uintptr_t>(rec), at = reinterpret_cast<uintptr_t>(p);
    return p && at >= base && at < base + static_cast<uintptr_t>(rec->cbSize);
}

bool is_member(const char *m) { return m && *m && strcasecmp(m, "nobody") != 0; }

}  // namespace

bool name_is_valid(const char *name) { return accounts::plain_name(name, TAVO_GROUP_NAME_MAX); }

bool upper_key(const char *name, std::string &key)
{
    if (accounts::upper_into<kUpperSize>(name, key))
        return true;
    TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed, str=%s.", name);
    return false;
}

std::string gid_key(int gid) { return accounts::id_key(gid); }

int pack_line(const struct group &grp, TAVOUSERDB *users, std::string &line)
{
    std::vector<const char *> names;
    for (char **m = grp.gr_mem; m && *m; ++m)
        names.push_back(*m);
    line = std::string(grp.gr_name) + ":x:" + std::to_string(static_cast<int>(grp.gr_gid)) + ":";
    char *members = nullptr;
    int size = 0;
    int rc;
    if (users) {
        rc = tavo::user::valid_list(names, &members, &size, nullptr, users);
    } else {
        names.push_back(nullptr);
        rc = TAVOUserGetValidUserList(names.data(), &members, &size);
    }
    if (rc != 0) {
        TLIB_LOG(LOG_ERR, "TAVOUserGetValidUserList() failed! tavoerr=0x%04X", TLIBErrGet());
        free(members);
        return -1;
    }
    line += members;
    free(members);
    return 0;
}

}  // namespace tavo::group

using namespace tavo::group;

extern "C" {

int TAVOGroupAlloc2(PGroupRecord *ppGroup, const char *name, int gid, const char *const *members)
{
    if (!ppGroup || !name) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<const char *> kept;
    const int checked = tlib_guarded([&] {
        if (*ppGroup && inside(*ppGroup, name)) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        for (const char *const *m = members; m && *m; ++m) {
            if (*ppGroup && inside(*ppGroup, *m)) {
                TLIB_ERR(ERR_BAD_PARAMETERS);
                return -1;
            }
            if (is_member(*m))
                kept.push_back(*m);
        }
        return 0;
    });
    if (checked != 0)
        return -1;
    const size_t pointers = (kept.size() + 1) * sizeof(char *);
    size_t need = sizeof(GroupRecord) + pointers + strlen(name) + 1;
    for (const char *m : kept)
        need += strlen(m) + 1;
    if (need > INT32_MAX) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    void *block = *ppGroup;
    int allocated = *ppGroup ? (*ppGroup)->cbSize : 0;
    if (TAVOCheckAndRealloc(&block, &allocated, static_cast<int>(need)) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOCheckAndRealloc failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    auto *rec = static_cast<PGroupRecord>(block);
    auto **array = reinterpret_cast<char **>(rec + 1);
    char *at = reinterpret_cast<char *>(array) + pointers;
    auto place = [&](const char *s) {
        const size_t n = strlen(s) + 1;
        memcpy(at, s, n);
        char *out = at;
        at += n;
        return out;
    };
    rec->szName = place(name);
    for (size_t i = 0; i < kept.size(); ++i)
        array[i] = place(kept[i]);
    array[kept.size()] = nullptr;
    rec->ppszMember = array;
    rec->gid = gid;
    rec->type = strchr(name, '\\') ? TAVO_GROUP_DOMAIN : TAVO_GROUP_LOCAL;
    rec->cbSize = allocated;
    *ppGroup = rec;
    return 0;
}

int TAVOGroupDBUnpack(const char *line, PGroupRecord *ppGroup)
{
    if (!line || !ppGroup) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        const std::string text = line;
        const std::vector<std::string_view> f = tavo::user::split_fields(text);
        if (f.size() != 4) {
            TLIB_ERR(ERR_BAD_FORMAT);
            return -1;
        }
        if (f[0].empty()) {
            TLIB_ERR(ERR_BAD_GROUP_NAME);
            return -1;
        }
        std::vector<std::string> members;
        for (std::string_view rest = f[3];;) {
            const size_t comma = rest.find(',');
            members.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        std::vector<const char *> ptrs;
        for (const std::string &m : members)
            ptrs.push_back(m.c_str());
        ptrs.push_back(nullptr);
        // A gid that is not a number reads as 0, as the other readers of the file take it.
        const int gid = static_cast<int>(strtol(std::string(f[2]).c_str(), nullptr, 10));
        if (TAVOGroupAlloc2(ppGroup, std::string(f[0]).c_str(), gid, ptrs.data()) != 0) {
            TLIB_LOG(LOG_ERR, "TAVOGroupAlloc2 failed. tavoerr=0x%04X", TLIBErrGet());
            return -1;
        }
        return 0;
    });
}

PGroupRecord TAVOGroupAlloc(const char *line)
{
    PGroupRecord rec = nullptr;
    if (TAVOGroupDBUnpack(line, &rec) != 0) {
        free(rec);
        return nullptr;
    }
    return rec;
}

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
        while ((at = text.find(from, at)) != std::string::npos && at != 0 && text[at - 1] != ',')
            ++at;
        if (!*list || at == std::string::npos) {
            *presult = const_cast<char *>(list);
            return 0;
        }
        std::string out = text.substr(0, at) + to + text.substr(at + from.size());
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
