#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/net.h"
#include "sdk/system/net_internal.hpp"

namespace {

// Names longer than this are refused by the MTU queries.
constexpr size_t kMaxQueryName = 16;

}  // namespace

extern "C" {

int net_get_mtu_setting(const char *ifname)
{
    if (!ifname) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (strlen(ifname) > kMaxQueryName) {
        TLIB_LOG(LOG_ERR, "interface name is too long");
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    tavo::IfSocket sock;
    if (!sock.ok()) {
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    struct ifreq ifr = tavo::if_request(ifname);
    if (ioctl(sock.fd(), SIOCGIFMTU, &ifr) != 0)
        return 0;
    return ifr.ifr_mtu;
}

int net_get_eth_info(EthInfo *pInfo, const char *ifname)
{
    if (!pInfo || !ifname || strlen(ifname) > kMaxQueryName) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    {
        tavo::IfSocket sock;
        if (!sock.ok()) {
            TLIB_ERR(ERR_UNKNOWN);
            return -1;
        }
        struct ethtool_cmd cmd;
        memset(&cmd, 0, sizeof cmd);
        cmd.cmd = ETHTOOL_GSET;
        struct ifreq ifr = tavo::if_request(ifname);
        ifr.ifr_data = reinterpret_cast<char *>(&cmd);
        if (ioctl(sock.fd(), SIOCETHTOOL, &ifr) == 0) {
            const unsigned speed = ethtool_cmd_speed(&cmd);
            pInfo->speed = (speed == 10 || speed == 100 || speed == 1000) ? static_cast<int>(speed) : -1;
            pInfo->duplex = (cmd.duplex == 0 || cmd.duplex == 1) ? cmd.duplex : -1;
        } else if (errno != EOPNOTSUPP) {
            TLIB_ERR(ERR_UNKNOWN);
            return -1;
        }
    }
    const int mtu = net_get_mtu_setting(ifname);
    if (mtu <= 0) {
        pInfo->mtu = -1;
        if (mtu == 0)
            TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    pInfo->mtu = mtu;
    return 0;
}

int net_set_mtu_eth(const char *mtu, const char *ifname)
{
    if (!mtu || !ifname || strlen(ifname) > kMaxQueryName) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    tavo::IfSocket sock;
    if (!sock.ok()) {
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    struct ifreq ifr = tavo::if_request(ifname);
    ifr.ifr_mtu = static_cast<int>(strtol(mtu, nullptr, 10));
    if (ioctl(sock.fd(), SIOCSIFMTU, &ifr) != 0) {
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    return 0;
}

}  // extern "C"
