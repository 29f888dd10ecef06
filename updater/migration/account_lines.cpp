// The account steps that edit the account files as text: the mail-service accounts, the
// home folders of /etc/passwd and the administrator in group smmsp.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/text_lines.hpp"
#include "sdk/core/line_edit.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_err.h"
#include "updater/migration/account_access.hpp"
#include "updater/migration/service_accounts.h"

namespace tavo::migration {
namespace {

using accounts::GroupLine;
using accounts::PasswdLine;
using accounts::ShadowLine;

// A decimal id field; -1 when it is not one.
long parse_id(std::string_view field)
{
    if (field.empty() || field.size() > 9)
        return -1;
    long id = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return -1;
        id = id * 10 + (c - '0');
    }
    return id;
}

// The first line of the appliance file for which found(line) is true: 1, 0 when there is
// none, -1 when the file cannot be read.
template <class Found>
int find_line(const char *abs_path, Found found)
{
    std::unique_ptr<FILE, FileCloser> in(fopen(sys_path(abs_path).c_str(), "re"));
    if (!in)
        return errno == ENOENT ? 0 : -1;
    LineReader reader(in.get());
    std::string_view line;
    while (reader.next(line))
        if (found(accounts::chomp(line)))
            return 1;
    return reader.failed() ? -1 : 0;
}

// Whether /etc/shadow has a line of the named user: 1, 0, or -1.
int shadow_line(const char *name)
{
    return find_line(kShadow, [&](std::string_view line) {
        const ShadowLine s = ShadowLine::parse(line);
        return s.has_last_change() && s.name == name;
    });
}

}  // namespace

int user_id(const char *name, long *id)
{
    return find_line(kPasswd, [&](std::string_view line) {
        const PasswdLine p = PasswdLine::parse(line);
        if (!p.has_uid() || p.name != name)
            return false;
        *id = parse_id(p.uid);
        return true;
    });
}

int group_id(const char *name, long *id)
{
    return find_line(kGroup, [&](std::string_view line) {
        const GroupLine g = GroupLine::parse(line);
        if (!g.has_gid() || g.name != name)
            return false;
        *id = parse_id(g.gid);
        return true;
    });
}

int insert_line(const char *abs_path, const char *line)
{
    return TLIBFileAddLine(sys_path(abs_path).c_str(), nullptr, line, 0);
}

const char *add_service_user(const ServiceUser &user)
{
    long id;
    int found = user_id(user.name, &id);
    if (found == 1 && id > kUserCreated)
        return nullptr;  // the user's own account keeps its name and its password
    if (found < 0 || (found == 0 && insert_line(kPasswd, user.passwd) <= 0))
        return kPasswd;
    found = shadow_line(user.name);
    if (found < 0 || (found == 0 && insert_line(kShadow, user.shadow) <= 0))
        return kShadow;
    return nullptr;
}

}  // namespace tavo::migration

using namespace tavo::migration;

extern "C" int AddMailAccounts(void)
{
    static const struct {
        const char *name, *line;
    } groups[] = {
        {"postfix", "postfix:x:125:postfix"},
        {"maildrop", "maildrop:x:126:"},
        {"dovecot", "dovecot:x:143:dovecot"},
    };
    static const ServiceUser users[] = {
        {"postfix", "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin", "postfix:*:10933:0:99999:7:::"},
        {"dovecot", "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin", "dovecot:*:10933:0:99999:7:::"},
    };
    long id;
    for (const auto &g : groups) {
        const int found = group_id(g.name, &id);
        if (found == 1)
            continue;
        if (found < 0 || insert_line(kGroup, g.line) <= 0) {
            syslog(LOG_ERR, "%s:%d Failed to TLIBFileAddLine in to /etc/group.", __FILE_NAME__, __LINE__);
            return -1;
        }
    }
    for (const ServiceUser &u : users)
        if (const char *failed = add_service_user(u)) {
            syslog(LOG_ERR, "%s:%d Failed to TLIBFileAddLine in to %s.", __FILE_NAME__, __LINE__, failed);
            return -1;
        }
    return 0;
}

extern "C" int RewritePasswdHomes(void)
{
    const std::string passwd = tavo::sys_path(kPasswd);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(passwd.c_str(), "re"));
    if (!in) {
        syslog(LOG_ERR, "%s:%d open passwd failed. errno:%d, message:%m", __FILE_NAME__, __LINE__, errno);
        return -1;
    }
    // Only the home field of an ordinary user changes; every other byte stays.
    const auto rehome = [](std::string_view line, FILE *out) {
        tavo::accounts::PasswdLine p = tavo::accounts::PasswdLine::parse(tavo::accounts::chomp(line));
        // A line with no name or a domain account's name is no ordinary local user: kept as it is.
        const bool local = !p.name.empty() && p.name.find('\\') == std::string_view::npos;
        const long uid = local && p.complete() ? parse_id(p.uid) : -1;
        bool ok;
        if (uid == 1024 || uid > 1025) {
            const std::string home = "/var/services/homes/" + std::string(p.name);
            p.home = home;
            ok = tavo::write_all(out, p.format() + '\n');
        } else {
            ok = tavo::write_all(out, line);
        }
        if (!ok)
            TLIBErrSet(ERR_WRITE_FAILED);
        return ok;
    };
    const auto nothing_to_add = [](FILE *, bool) { return true; };
    if (tavo::rewrite_file(passwd.c_str(), in.get(), rehome, nothing_to_add, ERR_READ_FAILED) != 0) {
        if (TLIBErrGet() == ERR_RENAME_FAILED)
            syslog(LOG_ERR, "%s:%d rename passwd failed. errno:%d, message:%m", __FILE_NAME__, __LINE__, errno);
        else
            syslog(LOG_ERR, "%s:%d rewrite passwd failed. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__, TLIBErrGet());
        return -1;
    }
    return 0;
}

extern "C" void CheckAndUpdateSmmspGroup(void)
{
    const std::string group = tavo::sys_path(kGroup);
    char line[1024] = {};
    // A line longer than the buffer fails here rather than coming back cut.
    if (TLIBFileGetLine(group.c_str(), "smmsp:", line, sizeof line, OP_FIND_PREFIX) < 1) {
        syslog(LOG_ERR, "%s (%s):%d TLIBFileGetLine() failed! file=[%s] key=[%s] errno=[0x%04X]", __FILE_NAME__,
               __func__, __LINE__, kGroup, "smmsp:", TLIBErrGet());
        return;
    }
    tavo::accounts::GroupLine smmsp = tavo::accounts::GroupLine::parse(line);
    if (!smmsp.complete()) {
        syslog(LOG_ERR, "%s (%s):%d malformed group line [%s]", __FILE_NAME__, __func__, __LINE__, line);
        return;
    }
    std::vector<std::string_view> names = smmsp.member_list();
    for (std::string_view name : names)
        if (name == "admin")
            return;
    // admin goes before the last nobody, as the new build lists it; nobody else moves.
    size_t at = names.size();
    for (size_t i = names.size(); i-- > 0;)
        if (names[i] == "nobody") {
            at = i;
            break;
        }
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), "admin");
    const std::string members = tavo::accounts::GroupLine::join_members(names);
    smmsp.members = members;
    const std::string updated = smmsp.format();
    if (TLIBFileSetLine(group.c_str(), "smmsp:", updated.c_str(), OP_FIND_PREFIX) < 0)
        syslog(LOG_ERR, "%s (%s):%d TLIBFileSetLine() write %s failed! key=[%s] errno=[0x%04X]", __FILE_NAME__,
               __func__, __LINE__, kGroup, "smmsp:", TLIBErrGet());
}
