/*
 * Reads and sets interface MTUs and reads link speed and duplex through interface ioctls.
 * net_get_eth_info joins an ethtool query with net_get_mtu_setting. net_set_mtu_value changes the
 * running interface only on a gigabit link, then waits for the link to settle. It then records the
 * value as "<ifname>_mtu" in the info file through net_conf_set_mtu_value, which holds the
 * tavoinfo lock while writing.
 */
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/file_lock.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/net.h"
#include "sdk/system/net_internal.hpp"

namespace {

// Names longer than this are refused by the MTU queries.
constexpr size_t kMaxQueryName = 16;
// Link speed in Mb/s as ethtool reports it; only a link at this speed gets the live MTU change.
constexpr int kGigabit = 1000;
// A new MTU takes the link down for a moment.
constexpr unsigned kSettleSeconds = 5;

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
    // A failed MTU query returns 0, not -1, so callers can tell a missing value from a bad
    // argument or a socket failure.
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
            // Any other speed is stored as -1, as is a duplex other than 0 or 1.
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
        // Only the 0 case sets an error here; a -1 already carries the one set by
        // net_get_mtu_setting.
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
    // strtol reads the leading number, so "1500x" gives 1500 and text without digits gives 0; the
    // kernel decides whether the value is accepted.
    ifr.ifr_mtu = static_cast<int>(strtol(mtu, nullptr, 10));
    if (ioctl(sock.fd(), SIOCSIFMTU, &ifr) != 0) {
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    return 0;
}

int net_conf_set_mtu_value(const char *mtu, const char *ifname)
{
    // The whole name goes into the key: a cut name would store a key nobody reads.
    if (!mtu || !ifname || !*ifname || strlen(ifname) >= IFNAMSIZ) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    tavo::ScopedFileLock lock(TLIB_LOCK_TAVOINFO | LOCK_EX | LOCK_NB, 5);
    if (!lock.held()) {
        syslog(LOG_ERR, "%s (%d) Failed to lock tavoinfo(%X)", __func__, __LINE__, TLIBErrGet());
        return -1;
    }
    const std::string key = std::string(ifname) + "_mtu";
    // For eth0 and "9000" the stored line is eth0_mtu="9000"; only a positive result counts as
    // set.
    const bool set = TLIBFileSetKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), key.c_str(),
                                         mtu, "%s=\"%s\"\n") > 0;
    if (!set)
        syslog(LOG_ERR, "%s (%d) Failed to set MTU value(%X)", __func__, __LINE__, TLIBErrGet());
    // A failed unlock makes the call fail even when the value was stored.
    if (lock.release() != 0) {
        syslog(LOG_ERR, "%s (%d) Failed to unlock tavoinfo(%X)", __func__, __LINE__, TLIBErrGet());
        return -1;
    }
    return set ? 0 : -1;
}

int net_set_mtu_value(const char *mtu, const char *ifname)
{
    if (!mtu || !ifname) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool failed = false;
    EthInfo eth = {};
    if (net_get_eth_info(&eth, ifname) != 0) {
        TLIB_LOG(LOG_ERR, "Can not get EthInfo(%X).", TLIBErrGet());
        // With the link unknown the speed is forced to 100, so the live change is skipped but the
        // configuration is still written and the call reports -1.
        eth.speed = 100;
        failed = true;
    }
    // Slower links keep their MTU until the next start of the network.
    if (eth.speed == kGigabit) {
        if (net_set_mtu_eth(mtu, ifname) != 0) {
            TLIB_LOG(LOG_ERR, "Failed to ifconfig MTU Value(0x%04X)", TLIBErrGet());
            failed = true;
        }
        // The wait happens even when the live change failed.
        sleep(kSettleSeconds);
    }
    if (net_conf_set_mtu_value(mtu, ifname) != 0) {
        TLIB_LOG(LOG_ERR, "Failed to ifconfig MTU Value(0x%04X)", TLIBErrGet());
        return -1;
    }
    return failed ? -1 : 0;
}

}  // extern "C"
