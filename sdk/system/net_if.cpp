/*
 * Lists the interfaces named in /proc/net/dev that are up, with their flags, link, hardware
 * address and IPv4 address. net_get_interface_info reads at most eight names with
 * listed_interfaces and then opens one IfSocket for every request. It skips names the kernel could
 * not hold, interfaces that are down and interfaces carrying any excluded_flags bit, and fills one
 * NetIfInfo per remaining interface with fill_record. With a null pInfo it only counts; otherwise
 * the filled records are sorted by name.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/net.h"
#include "sdk/system/net_internal.hpp"

namespace {

// Only the first eight data lines are ever considered, so an interface listed after them is never
// reported, whatever max the caller passes.
constexpr size_t kMaxListed = 8;

// Interface names of /proc/net/dev, in file order; false when it cannot be read.
// Every line after the two headers takes one of the eight places, usable or not.
bool listed_interfaces(std::vector<std::string> &names)
{
    const std::string path = tavo::sys_path("/proc/net/dev");
    std::unique_ptr<FILE, tavo::FileCloser> fp(fopen(path.c_str(), "r"));
    if (!fp) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return false;
    }
    tavo::LineReader reader(fp.get());
    std::string_view line;
    for (int n = 0; reader.next(line); ++n) {
        if (n < 2 || names.size() >= kMaxListed)
            continue;  // later lines are read but not taken
        // For "  eth0: 123 ..." the text before the colon is "  eth0"; a line without a colon
        // makes find return npos and keeps the whole line.
        std::string_view name = line.substr(0, line.find(':'));
        // The min covers an all-blank name: find_first_not_of gives npos, the whole view is
        // removed and the empty name is later refused by usable_name.
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
        names.emplace_back(name);
    }
    if (reader.failed()) {
        TLIB_ERR(ERR_READ_FAILED);
        return false;
    }
    return true;
}

// A name the kernel could hold; a longer one would be cut to another interface's name.
bool usable_name(const std::string &name)
{
    return !name.empty() && name.size() < IFNAMSIZ && name.find('\n') == std::string::npos;
}

int excluded_flags(int kind)
{
    // Point-to-point and loopback interfaces are left out for every kind; the kind only adds
    // master or slave interfaces to the mask.
    int mask = IFF_POINTOPOINT | IFF_LOOPBACK;
    if (kind == NET_IF_NO_MASTERS)
        mask |= IFF_MASTER;
    else if (kind == NET_IF_NO_SLAVES)
        mask |= IFF_SLAVE;
    return mask;
}

void fill_record(const tavo::IfSocket &sock, const std::string &name, int flags, NetIfInfo &rec)
{
    snprintf(rec.szName, sizeof rec.szName, "%s", name.c_str());
    rec.flags = flags;
    // The link is judged from IFF_RUNNING alone.
    rec.link = (flags & IFF_RUNNING) ? NET_LINK_UP : 0;
    struct ifreq ifr = tavo::if_request(name.c_str());
    // When a query fails the matching field of rec is not written, so it keeps whatever the
    // caller's array held.
    if (ioctl(sock.fd(), SIOCGIFHWADDR, &ifr) == 0)
        memcpy(rec.mac, ifr.ifr_hwaddr.sa_data, sizeof rec.mac);
    // The request is rebuilt because the previous ioctl wrote its answer into the same union.
    ifr = tavo::if_request(name.c_str());
    if (ioctl(sock.fd(), SIOCGIFADDR, &ifr) == 0) {
        struct sockaddr_in addr;
        memcpy(&addr, &ifr.ifr_addr, sizeof addr);
        inet_ntop(AF_INET, &addr.sin_addr, rec.szIp, sizeof rec.szIp);
    }
}

}  // namespace

extern "C" int net_get_interface_info(NetIfInfo *pInfo, int max, int kind)
{
    // Kinds 0 and 4 are refused here. A max of 0 is allowed and makes the loop stop before any
    // interface.
    if (kind == 0 || kind == 4 || max < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<std::string> names;
    if (!listed_interfaces(names))
        return -1;
    tavo::IfSocket sock;
    if (!sock.ok()) {
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    const int mask = excluded_flags(kind);
    int count = 0;
    for (const std::string &name : names) {
        if (count >= max)
            break;
        if (!usable_name(name))
            continue;
        struct ifreq ifr = tavo::if_request(name.c_str());
        if (ioctl(sock.fd(), SIOCGIFFLAGS, &ifr) != 0)
            continue;
        const int flags = static_cast<short>(ifr.ifr_flags);
        if (!(flags & IFF_UP) || (flags & mask))
            continue;
        if (pInfo)
            fill_record(sock, name, flags, pInfo[count]);
        ++count;
    }
    // Sorting happens after selection, so which interfaces fit into max follows file order, while
    // the order of the returned records is by name.
    if (pInfo)
        std::sort(pInfo, pInfo + count, [](const NetIfInfo &a, const NetIfInfo &b) {
            return strcmp(a.szName, b.szName) < 0;
        });
    return count;
}
