// The FTP chroot list, /usr/tavo/etc/ftpchroot.conf: one user name a line.

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/ftp.h"

namespace {

constexpr char kChrootList[] = "/usr/tavo/etc/ftpchroot.conf";

// Empty lines and comments are not names (and are not written back).
bool is_name_line(std::string_view line) { return !line.empty() && line.front() != '\n' && line.front() != '#'; }

// Only one trailing newline goes. Any other trailing whitespace, a carriage return included, stays
// part of the name and so takes part in the case-insensitive lookups.
std::string_view name_of(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return line;
}

// Either write failing sets ERR_WRITE_FAILED. The false result is passed on by the per-line and
// finish callbacks below.
bool write_name(FILE *out, std::string_view name)
{
    if (tavo::write_all(out, name) && fputc('\n', out) != EOF)
        return true;
    TLIB_ERR(ERR_WRITE_FAILED);
    return false;
}

// A name with a line end would be two names.
bool names_are_lines(const SZLIST *list)
{
    for (uint32_t i = 0; i < list->nItem; ++i) {
        const char *name = TLIBSzListGet(list, static_cast<int>(i));
        if (name && strchr(name, '\n'))
            return false;
    }
    return true;
}

// Null entries of the list are skipped, so they never become empty lines; the first failed write
// stops the loop.
bool write_list(FILE *out, const SZLIST *list)
{
    for (uint32_t i = 0; i < list->nItem; ++i) {
        const char *name = TLIBSzListGet(list, static_cast<int>(i));
        if (name && !write_name(out, name))
            return false;
    }
    return true;
}

// Each name line of the file is copied through unchanged, and its case-insensitive match is
// removed from the caller's list. Finish then appends only names not yet present, and the caller's
// list ends up holding exactly those. Example: file "Alice", list {"alice", "bob"}: "Alice" is
// kept as spelled, "alice" leaves the list, "bob" is appended, and the list becomes {"bob"}.
int add_users(PSZLIST list)
{
    const std::string path = tavo::sys_path(kChrootList);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path.c_str(), "r"));
    if (!in) {
        // Only a missing list is made anew (another failure must not empty it), and
        // whole: a crash leaves no empty list.
        if (errno != ENOENT) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        return tavo::create_file(path.c_str(), [&](FILE *out) { return write_list(out, list); }) == 0 ? 0 : -1;
    }
    std::string name;
    auto per_line = [&](std::string_view line, FILE *out) {
        if (!is_name_line(line))
            return true;
        name.assign(name_of(line));
        const int found = TLIBSzListCaseFind(list, name.c_str());
        if (found >= 0)
            SzTLIBSzListRemove(list, found);
        return write_name(out, name);
    };
    // The bool argument is ignored; whatever names remain are appended after the last existing
    // line.
    auto finish = [&](FILE *out, bool) { return write_list(out, list); };
    return tavo::rewrite_file(path.c_str(), in.get(), per_line, finish, ERR_READ_FAILED) == 0 ? 0 : -1;
}

int delete_users(const SZLIST *list)
{
    const std::string path = tavo::sys_path(kChrootList);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path.c_str(), "r"));
    if (!in) {
        if (errno == ENOENT)
            return 0;
        syslog(LOG_ERR, "%s(%d) fopen failed!! err=[%s]\n", "TAVOFTPDeleteChrootUser", __LINE__, strerror(errno));
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    std::string name;
    auto per_line = [&](std::string_view line, FILE *out) {
        if (!is_name_line(line))
            return true;
        name.assign(name_of(line));
        // A listed name short-circuits the ||, so it is left out of the output; every other name
        // is written back.
        return TLIBSzListCaseFind(list, name.c_str()) >= 0 || write_name(out, name);
    };
    // Deleting appends nothing after the last line.
    auto finish = [](FILE *, bool) { return true; };
    return tavo::rewrite_file(path.c_str(), in.get(), per_line, finish, ERR_READ_FAILED) == 0 ? 0 : -1;
}

int enum_users(PSZLIST *pplist)
{
    // This is allocated before the file is opened. A missing list then returns 0 rather than the
    // count of names the caller's list already holds.
    std::unique_ptr<SZLIST, tavo::SzListFree> domain(PslTLIBSzListAlloc(0));
    if (!domain) {
        syslog(LOG_ERR, "%s (%d) Failed to malloc for list.", __FILE_NAME__, __LINE__);
        return -1;
    }
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(tavo::sys_path(kChrootList).c_str(), "r"));
    if (!in) {
        if (errno == ENOENT)
            return 0;
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    const bool with_domain =
        TLIBFileCheckKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), "enableduserhome", "yes", 0) == 1;
    if (!TLIBSzListSort(*pplist, SZLIST_SORT_NOCASE) || !TLIBSzListSort(domain.get(), SZLIST_SORT_NOCASE))
        return -1;
    tavo::LineReader reader(in.get());
    std::string_view line;
    std::string name;
    while (reader.next(line)) {
        if (!is_name_line(line))
            continue;
        name.assign(name_of(line));
        // A backslash marks a domain user. Those go to the separate domain list and reach the
        // caller's list only through the merge below, and only when enableduserhome is "yes".
        const bool is_domain = name.find('\\') != std::string::npos;
        if (is_domain && !with_domain)
            continue;
        // The push takes the list pointer by address. Releasing it around the call and resetting
        // afterwards keeps domain owning whatever pointer the call leaves there.
        PSZLIST raw = domain.release();
        const int pushed = TLIBSzListPush(is_domain ? &raw : pplist, name.c_str());
        domain.reset(raw);
        if (pushed < 0) {
            syslog(LOG_ERR, "%s(%d) TLIBSzListPush failed!! err=[%d]", __FILE_NAME__, __LINE__, TLIBErrGet());
            return -1;
        }
    }
    if (reader.failed()) {
        // Stopping here would hand back part of the list as if it were all of it.
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    if (!TLIBSzListSort(*pplist, SZLIST_UNSORTED) || !TLIBSzListSort(domain.get(), SZLIST_UNSORTED))
        return -1;
    if (with_domain && !PslTLIBSzListOr(pplist, domain.get(), 0))
        return -1;
    // The count includes names the caller's list held before this call.
    return static_cast<int>((*pplist)->nItem);
}

}  // namespace

extern "C" {

int ftputil_chroot_user_add(PSZLIST list)
{
    // This is checked before anything is read or written, so a refused list leaves both the file
    // and the caller's list unchanged.
    if (!list || !names_are_lines(list)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return add_users(list); });
}

int TAVOFTPDeleteChrootUser(PSZLIST list)
{
    if (!list) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return delete_users(list); });
}

int ftputil_chroot_user_enum(PSZLIST *pplist)
{
    // The list must already be allocated; names are appended to what it holds.
    if (!pplist || !*pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return enum_users(pplist); });
}

}  // extern "C"
