// The FTP deny entries of /etc/hosts.deny: TCP wrapper lines "daemons: client[: ...]"
// whose daemon is the FTP server and whose client is one IPv4 address. Lines of other
// daemons (sshd, ALL) are never taken for them.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/ftp.h"
#include "sdk/system/ftp_internal.hpp"

namespace tavo::ftp {

std::optional<std::string> deny_entry_address(std::string_view line)
{
    if (line.empty() || line.front() == '\n' || line.front() == '#')
        return std::nullopt;
    if (line.back() == '\n')
        line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view daemon = strip_value(line.substr(0, colon));
    // After strip_value the daemon field must equal one of these two names exactly.
    if (daemon != "ftpd" && daemon != "in.ftpd")
        return std::nullopt;
    std::string_view client = line.substr(colon + 1);
    client = strip_value(client.substr(0, client.find(':')));
    std::string address(client);
    if (!net_is_ip_addr(address.c_str()))
        return std::nullopt;
    return address;
}

}  // namespace tavo::ftp

namespace {


int enum_deny(PSZLIST *pplist)
{
    const std::string path = tavo::sys_path(tavo::files::kHostsDeny);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path.c_str(), "r"));
    // Unlike the chroot list, a missing hosts.deny is an error here.
    if (!in) {
        syslog(LOG_ERR, "%s: %s(%d) - fopen(%s) failed!! err=[%s]\n", __FILE_NAME__, "ConnSecurityDenyIPEnum",
               __LINE__, tavo::files::kHostsDeny, strerror(errno));
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    tavo::LineReader reader(in.get());
    std::string_view line;
    while (reader.next(line)) {
        std::optional<std::string> address = tavo::ftp::deny_entry_address(line);
        // Addresses are pushed in file order. The returned count includes entries the caller's
        // list already held.
        if (address && TLIBSzListPush(pplist, address->c_str()) < 0) {
            syslog(LOG_ERR, "%s: %s(%d) - TLIBSzListPush(%s) failed!! err=[%d]\n", __FILE_NAME__,
                   "ConnSecurityDenyIPEnum", __LINE__, tavo::files::kHostsDeny, TLIBErrGet());
            return -1;
        }
    }
    if (reader.failed()) {
        // Stopping here would hand back part of the entries as if they were all.
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    return static_cast<int>((*pplist)->nItem);
}

int delete_deny(const SZLIST *addresses)
{
    // Null list entries are skipped and duplicates collapse in the set. An empty set drops
    // nothing, so the call returns 0 without changing the file.
    std::set<std::string, std::less<>> wanted;
    for (uint32_t i = 0; i < addresses->nItem; ++i)
        if (const char *a = TLIBSzListGet(addresses, static_cast<int>(i)))
            wanted.emplace(a);
    const std::string path = tavo::sys_path(tavo::files::kHostsDeny);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path.c_str(), "r"));
    if (!in) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    int dropped = 0;
    auto per_line = [&](std::string_view line, FILE *out) {
        std::optional<std::string> address = tavo::ftp::deny_entry_address(line);
        // Every matching line is dropped, so an address with two entries counts 2: the result
        // counts lines, not addresses.
        if (address && wanted.count(*address)) {
            ++dropped;
            return true;
        }
        // Other lines, including comments and other daemons' entries, are written back verbatim
        // with their own newline.
        if (tavo::write_all(out, line))
            return true;
        TLIB_LOG(LOG_ERR, "fputs(szBuf, pfStreamOut) failed; [szBuf] == [%.*s]", static_cast<int>(line.size()),
                 line.data());
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    // Nothing dropped: the rewrite is abandoned, and its temporary file with it.
    bool none = false;
    auto finish = [&](FILE *, bool) {
        none = dropped == 0;
        return !none;
    };
    // When finish declined because nothing matched, the nonzero result means no change and 0 is
    // returned; otherwise it is a failure.
    if (tavo::rewrite_file(path.c_str(), in.get(), per_line, finish, ERR_READ_FAILED) != 0)
        return none ? 0 : -1;
    return dropped;
}

}  // namespace

extern "C" {

int ConnSecurityDenyIPEnum(PSZLIST *pplist)
{
    if (!pplist || !*pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return enum_deny(pplist); });
}

int ftputil_conn_security_deny_ip_delete(const SZLIST *addresses)
{
    if (!addresses) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return delete_deny(addresses); });
}

}  // extern "C"
