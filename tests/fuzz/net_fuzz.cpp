// The network readers on files and kernel answers from the input, against plain models
// of their rules: the interfaces that are up (from /proc/net/dev and each interface's
// flags), a bond's slaves, mode and partner (from the bonding files), an interface's
// MTU, speed and duplex; and the stored MTU key read back from the settings file, which
// a refused key leaves byte for byte as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_err.h"
#include "sdk/system/net.h"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"
#include "tests/fuzz/kernel_hook.hpp"

namespace {

// One interface as the kernel answers for it; a failed query answers with errno.
struct Iface {
    int flags_errno = 0;
    uint16_t flags = 0;
    bool has_mac = false;
    unsigned char mac[6] = {};
    bool has_ip = false;
    uint32_t ip = 0;  // network order
    int mtu_errno = 0;
    int mtu = 0;
    int ethtool_errno = 0;
    uint32_t speed = 0;
    uint8_t duplex = 0;
};
// By the name the kernel sees: at most 15 characters.
std::map<std::string, Iface> kernel;

// Keys the table the way the kernel reads a name: up to the first zero byte and at most IFNAMSIZ -
// 1 (15) characters, so a 20-character name is looked up by its first 15.
std::string kernel_name(const char *name) { return std::string(name, strnlen(name, IFNAMSIZ - 1)); }

// Draws one interface's answers from the input; each query that can fail does so one time in eight
// (a draw of 0 from 0..7), with ENODEV.
Iface read_iface(FuzzedDataProvider &in)
{
    auto failure = [&] { return in.ConsumeIntegralInRange(0, 7) == 0 ? ENODEV : 0; };
    Iface f;
    f.flags_errno = failure();
    // Half the time one of these usual flag sets is taken, so the up, loopback, master and slave
    // filters are hit often; otherwise any 16 bits.
    const uint16_t usual[] = {IFF_UP | IFF_RUNNING, IFF_UP | IFF_LOOPBACK,
                              IFF_UP | IFF_MASTER | IFF_RUNNING, IFF_UP | IFF_SLAVE,
                              IFF_UP | IFF_POINTOPOINT, 0};
    f.flags = in.ConsumeBool() ? usual[in.ConsumeIntegralInRange(0, 5)]
                               : in.ConsumeIntegral<uint16_t>();
    f.has_mac = in.ConsumeBool();
    for (unsigned char &b : f.mac)
        b = in.ConsumeIntegral<unsigned char>();
    f.has_ip = in.ConsumeBool();
    f.ip = in.ConsumeIntegral<uint32_t>();
    f.mtu_errno = failure();
    // Half the time 1500, otherwise any int, including zero and negatives, which check_mtu reports
    // as -1.
    f.mtu = in.ConsumeBool() ? 1500 : in.ConsumeIntegral<int>();
    // Zero is listed twice, so half the draws succeed; EOPNOTSUPP is not a failure for
    // net_get_eth_info, while EIO is.
    const int ethtool_errors[] = {0, 0, EOPNOTSUPP, EIO};
    f.ethtool_errno = ethtool_errors[in.ConsumeIntegralInRange(0, 3)];
    const uint32_t speeds[] = {10, 100, 1000};
    f.speed = in.ConsumeBool() ? speeds[in.ConsumeIntegralInRange(0, 2)]
                               : in.ConsumeIntegral<uint32_t>();
    f.duplex = in.ConsumeIntegral<uint8_t>();
    return f;
}

// --- Interfaces that are up ----------------------------------------------------------

// The names of /proc/net/dev: lines after the two headers, at most eight, each up to
// its first ':' without the blanks before it.
std::vector<std::string> listed_names(const std::string &text)
{
    std::vector<std::string> names;
    const std::vector<std::string_view> lines = fuzz::lines_of(text);
    // Starting at index 2 skips the two header lines; a line with no ':' keeps its newline, so
    // usable later drops it.
    for (size_t i = 2; i < lines.size() && names.size() < 8; ++i) {
        std::string_view name = lines[i].substr(0, lines[i].find(':'));
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
        names.emplace_back(name);
    }
    return names;
}

// The same test decides which listed names get a kernel entry in LLVMFuzzerTestOneInput, so a
// skipped name uses up no Iface.
bool usable(const std::string &name)
{
    return !name.empty() && name.size() < IFNAMSIZ && name.find('\n') == std::string::npos;
}

void check_interfaces(const std::string &text, int kind, int max)
{
    // Kinds 0 and 4 and a negative max are refused; kind 9 is accepted and, like NET_IF_ALL, masks
    // only point-to-point and loopback.
    const bool bad = kind == 0 || kind == 4 || max < 0;
    int mask = IFF_POINTOPOINT | IFF_LOOPBACK;
    mask |= kind == NET_IF_NO_MASTERS ? IFF_MASTER : kind == NET_IF_NO_SLAVES ? IFF_SLAVE : 0;
    std::vector<NetIfInfo> want;
    for (const std::string &name : listed_names(text)) {
        // Once max records are collected, the remaining names are skipped, so max 0 gives a count
        // of 0.
        if (!usable(name) || static_cast<int>(want.size()) >= max)
            continue;
        const auto it = kernel.find(kernel_name(name.c_str()));
        if (it == kernel.end() || it->second.flags_errno)
            continue;
        const Iface &f = it->second;
        // Going through int16_t sign-extends, so flags with bit 15 set become a negative int, just
        // as the short written by kernel_answer does.
        const int flags = static_cast<int16_t>(f.flags);
        if (!(flags & IFF_UP) || (flags & mask))
            continue;
        NetIfInfo rec;
        // Filled with 0xA5 like the got array, so padding and the mac or IP fields of an interface
        // without them must be left untouched by the library to compare equal.
        memset(&rec, 0xA5, sizeof rec);
        snprintf(rec.szName, sizeof rec.szName, "%s", fuzz::c_text(name).c_str());
        rec.flags = flags;
        // link is NET_LINK_UP only when IFF_RUNNING is set, otherwise 0.
        rec.link = flags & IFF_RUNNING ? NET_LINK_UP : 0;
        if (f.has_mac)
            memcpy(rec.mac, f.mac, sizeof rec.mac);
        if (f.has_ip) {
            in_addr a{f.ip};
            inet_ntop(AF_INET, &a, rec.szIp, sizeof rec.szIp);
        }
        want.push_back(rec);
    }
    const int count = bad ? -1 : static_cast<int>(want.size());
    // A null buffer asks only for the count, which must equal the filled count, or -1 when
    // refused.
    FUZZ_CHECK(net_get_interface_info(nullptr, max, kind) == count);
    NetIfInfo got[10];
    memset(got, 0xA5, sizeof got);
    const int n = net_get_interface_info(got, max, kind);
    if (bad) {
        FUZZ_CHECK(n == -1 && TLIBErrGet() == ERR_BAD_PARAMETERS);
        return;
    }
    FUZZ_CHECK(n == static_cast<int>(want.size()));
    // Sorted by name; records of the same name in any order.
    for (int i = 1; i < n; ++i)
        FUZZ_CHECK(strcmp(got[i - 1].szName, got[i].szName) <= 0);
    // Names may repeat, and the library may order same-name records in any way, so both sides are
    // sorted by their raw bytes before being compared one by one.
    auto order = [](const NetIfInfo &a, const NetIfInfo &b) {
        return memcmp(&a, &b, sizeof a) < 0;
    };
    std::sort(got, got + n, order);
    std::sort(want.begin(), want.end(), order);
    for (int i = 0; i < n; ++i)
        FUZZ_CHECK(memcmp(&got[i], &want[i], sizeof got[i]) == 0);
    // Records past the count are not touched.
    for (int i = n; i < 10; ++i)
        FUZZ_CHECK(got[i].szName[0] == static_cast<char>(0xA5));
}

// --- Bonds ----------------------------------------------------------------------------

std::string first_line(const std::string &file)
{
    const size_t newline = file.find('\n');
    return newline == std::string::npos ? file : file.substr(0, newline + 1);
}

std::vector<std::string> tokens(const std::string &text)
{
    std::vector<std::string> out;
    std::string token;
    // The trailing space flushes the last token; space, tab and newline all separate tokens.
    for (char c : fuzz::c_text(text) + " ") {
        if (c != ' ' && c != '\t' && c != '\n') {
            token += c;
        } else if (!token.empty()) {
            out.push_back(token);
            token.clear();
        }
    }
    return out;
}

constexpr const char *kPartnerPrefix = "\tPartner Mac Address: ";

// The first line that starts with the prefix decides: 0 when the rest, after blanks, is non-empty
// and not all zeros; 1 when it is, when no such line exists, or when the file is missing.
int partnerless_of(const std::optional<std::string> &status)
{
    if (!status)
        return 1;
    for (std::string_view line : fuzz::lines_of(*status)) {
        if (!line.starts_with(kPartnerPrefix))
            continue;
        std::string_view rest = model::without_newline(line).substr(strlen(kPartnerPrefix));
        while (!rest.empty() && model::blank(rest.front()))
            rest.remove_prefix(1);
        return !rest.empty() && rest != "00:00:00:00:00:00" ? 0 : 1;
    }
    return 1;
}

struct BondFiles {
    std::optional<std::string> slaves, mode, status;
};

// The record, or the error code of the failure.
std::optional<LinkAggrInfo> bond_model(const char *name, const BondFiles &files, int &error)
{
    // The record starts zeroed, which the byte-wise compare in check_bond relies on; returned with
    // only its name, it means no bond.
    LinkAggrInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.szName, sizeof info.szName, "%s", name);
    // No bond, or no line in its slave list: no bond either.
    if (!files.slaves || files.slaves->empty())
        return info;
    std::vector<std::string> slaves;
    for (const std::string &token : tokens(first_line(*files.slaves))) {
        // Each slave is cut before the duplicate test, so two long names that share their first
        // NET_IFNAME_LEN - 1 bytes count as a duplicate.
        const std::string slave = token.substr(0, NET_IFNAME_LEN - 1);
        // The limit is checked before the duplicate test, so a token past NET_BOND_MAX_SLAVES
        // reports too many even when it repeats a name.
        if (slaves.size() == NET_BOND_MAX_SLAVES) {
            error = ERR_TOO_MANY_SLAVES;
            return std::nullopt;
        }
        if (std::find(slaves.begin(), slaves.end(), slave) != slaves.end()) {
            error = ERR_SLAVE_EXISTS;
            return std::nullopt;
        }
        slaves.push_back(slave);
    }
    if (slaves.empty())
        return info;
    // memcpy copies no terminator; the zeroed record supplies it.
    std::sort(slaves.begin(), slaves.end());
    info.count = static_cast<int>(slaves.size());
    for (size_t i = 0; i < slaves.size(); ++i)
        memcpy(info.szSlaves[i], slaves[i].c_str(), slaves[i].size());
    // Only reached when slaves exist: a missing mode file gives ERR_OPEN_FAILED and an empty one
    // ERR_READ_FAILED.
    if (!files.mode || files.mode->empty()) {
        error = files.mode ? ERR_READ_FAILED : ERR_OPEN_FAILED;
        return std::nullopt;
    }
    const std::string mode = first_line(*files.mode);
    // A first line that starts with none of these leaves mode 0.
    for (auto [text, value] : {std::pair<const char *, int>{"802.3ad 4", NET_BOND_8023AD},
                               {"balance-alb 6", NET_BOND_ALB},
                               {"active-backup 1", NET_BOND_ACTIVE_BACKUP}})
        if (mode.starts_with(text))
            info.mode = value;
    // The status file is read only for 802.3ad; other modes keep partnerless 0.
    if (info.mode == NET_BOND_8023AD)
        info.partnerless = partnerless_of(files.status);
    return info;
}

void put_file(const std::string &path, const std::optional<std::string> &text)
{
    // Removing first makes a file that is absent from this input really absent, whatever an
    // earlier input wrote.
    std::filesystem::remove(path);
    if (text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        fuzz::write_file(path, *text);
    }
}

void check_bond(const BondFiles &files)
{
    const char *name = "bond0";
    put_file(tavo::sys_path("/sys/class/net/bond0/bonding/slaves"), files.slaves);
    put_file(tavo::sys_path("/sys/class/net/bond0/bonding/mode"), files.mode);
    put_file(tavo::sys_path("/proc/net/bonding/bond0"), files.status);
    int error = 0;
    const std::optional<LinkAggrInfo> want = bond_model(name, files, error);
    LinkAggrInfo got;
    const int rc = net_link_aggr_get(name, &got);
    if (!want) {
        FUZZ_CHECK(rc == -1 && TLIBErrGet() == error);
        return;
    }
    // The whole struct, padding included, must match the zeroed model.
    FUZZ_CHECK(rc == 0 && memcmp(&got, &*want, sizeof got) == 0);
}

// --- MTU ------------------------------------------------------------------------------

void check_mtu(const std::string &ifname)
{
    // Names up to 16 bytes are accepted; a 16-byte name is looked up by its first 15.
    const bool too_long = ifname.size() > 16;
    const auto it = kernel.find(kernel_name(ifname.c_str()));
    const Iface *f = it == kernel.end() ? nullptr : &it->second;
    // An unknown interface or a failed SIOCGIFMTU both give 0.
    const int mtu = f && !f->mtu_errno ? f->mtu : 0;
    FUZZ_CHECK(net_get_mtu_setting(ifname.c_str()) == (too_long ? -1 : mtu));

    // Each field starts at 7, so a field the call leaves alone can be told apart.
    EthInfo eth = {7, 7, 7};
    const int rc = net_get_eth_info(&eth, ifname.c_str());
    if (too_long || !f || (f->ethtool_errno && f->ethtool_errno != EOPNOTSUPP)) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(TLIBErrGet() == (too_long ? ERR_BAD_PARAMETERS : ERR_UNKNOWN));
        return;
    }
    EthInfo want = {7, 7, 7};
    // With EOPNOTSUPP, speed and duplex stay at 7; otherwise a speed such as 2500 becomes -1, and
    // so does a duplex above 1.
    if (!f->ethtool_errno) {
        const bool known = f->speed == 10 || f->speed == 100 || f->speed == 1000;
        want.speed = known ? static_cast<int>(f->speed) : -1;
        want.duplex = f->duplex <= 1 ? f->duplex : -1;
    }
    // An MTU of zero or below is reported as -1 and makes the call return -1, even though speed
    // and duplex are filled.
    want.mtu = mtu > 0 ? mtu : -1;
    FUZZ_CHECK(rc == (mtu > 0 ? 0 : -1));
    FUZZ_CHECK(eth.speed == want.speed && eth.duplex == want.duplex && eth.mtu == want.mtu);
}

void check_stored_mtu(const std::string &text, const std::string &ifname, const std::string &value)
{
    const std::string conf = tavo::sys_path("/etc/tavoinfo.conf");
    fuzz::write_file(conf, text);
    const int rc = net_conf_set_mtu_value(value.c_str(), ifname.c_str());
    const std::string after = fuzz::read_file(conf);
    const std::string key = ifname + "_mtu";
    // Whether the file already holds a line of the key, which lets a comment-like key through.
    bool has_line = false;
    for (std::string_view line : fuzz::lines_of(text))
        has_line = has_line || model::is_line_of(line, key);
    // Refused for an empty or overlong name, a pair the model cannot write, or a comment-like key
    // with no existing line; a refusal must leave the file byte for byte as it was.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ || !model::writable_pair(key, value) ||
        (model::comment(key) && !has_line)) {
        FUZZ_CHECK(rc == -1 && after == text);
        return;
    }
    FUZZ_CHECK(rc == 0 && model::value_of(after, key, false) == value);
}

}  // namespace

bool fuzz::kernel_answer(int, unsigned long request, void *arg, int &rc)
{
    // Any other request is not answered here, and the function returns false.
    if (request != SIOCGIFFLAGS && request != SIOCGIFHWADDR && request != SIOCGIFADDR &&
        request != SIOCGIFMTU && request != SIOCETHTOOL)
        return false;
    auto *ifr = static_cast<struct ifreq *>(arg);
    const auto it = kernel.find(kernel_name(ifr->ifr_name));
    const Iface *f = it == kernel.end() ? nullptr : &it->second;
    // An unknown name fails every request with ENODEV.
    int error = !f ? ENODEV : 0;
    if (f) {
        switch (request) {
        case SIOCGIFFLAGS:
            error = f->flags_errno;
            // The flags are written even when the query fails.
            ifr->ifr_flags = static_cast<short>(f->flags);
            break;
        case SIOCGIFHWADDR:
            error = f->has_mac ? 0 : EADDRNOTAVAIL;
            memcpy(ifr->ifr_hwaddr.sa_data, f->mac, sizeof f->mac);
            break;
        case SIOCGIFADDR: {
            error = f->has_ip ? 0 : EADDRNOTAVAIL;
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = f->ip;
            memcpy(&ifr->ifr_addr, &a, sizeof a);
            break;
        }
        case SIOCGIFMTU:
            error = f->mtu_errno;
            ifr->ifr_mtu = f->mtu;
            break;
        default: {
            // For SIOCETHTOOL, ifr_data points to the command; only ETHTOOL_GSET gets speed and
            // duplex filled.
            auto *cmd = reinterpret_cast<ethtool_cmd *>(ifr->ifr_data);
            error = f->ethtool_errno;
            if (!error && cmd->cmd == ETHTOOL_GSET) {
                ethtool_cmd_speed_set(cmd, f->speed);
                cmd->duplex = f->duplex;
            }
        }
        }
    }
    // As ioctl does: errno holds the error and the result is -1, or 0 on success.
    errno = error;
    rc = error ? -1 : 0;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // The table is global, so each input starts empty.
    kernel.clear();
    BondFiles bond;
    // One time in six a file is left missing; otherwise its text has at most max bytes.
    auto file = [&](size_t max) {
        if (in.ConsumeIntegralInRange(0, 5) == 0)
            return std::optional<std::string>();
        return std::optional<std::string>(in.ConsumeRandomLengthString(max));
    };
    bond.slaves = file(128);
    bond.mode = file(32);
    bond.status = file(256);
    const std::string mtu_name = in.ConsumeRandomLengthString(20);
    const std::string mtu_value = fuzz::c_text(in.ConsumeRandomLengthString(8));
    const std::string settings = in.ConsumeRandomLengthString(256);
    const int kinds[] = {NET_IF_NO_MASTERS, NET_IF_NO_SLAVES, NET_IF_ALL, 0, 4, 9};
    const int kind = kinds[in.ConsumeIntegralInRange(0, 5)];
    const int max = in.ConsumeIntegralInRange(-1, 9);
    const int answers = in.ConsumeIntegralInRange(0, 8);
    std::vector<Iface> ifaces;
    for (int i = 0; i < answers; ++i)
        ifaces.push_back(read_iface(in));
    const std::string dev = in.ConsumeRemainingBytesAsString();

    // The kernel knows the listed names, in order, and the name asked for the MTU.
    size_t next = 0;
    // Interfaces go to the usable listed names in order; a repeated name keeps its first entry but
    // still uses up an Iface.
    for (const std::string &name : listed_names(dev))
        if (usable(name) && next < ifaces.size())
            kernel.emplace(kernel_name(name.c_str()), ifaces[next++]);
    // The next unused interface answers for the MTU name, unless that name is already known.
    if (next < ifaces.size())
        kernel.emplace(kernel_name(mtu_name.c_str()), ifaces[next]);

    std::filesystem::create_directories(tavo::sys_path("/tmp/lock"));
    std::filesystem::create_directories(tavo::sys_path("/etc"));
    put_file(tavo::sys_path("/proc/net/dev"), dev);
    check_interfaces(dev, kind, max);
    check_bond(bond);
    check_mtu(fuzz::c_text(mtu_name));
    check_stored_mtu(settings, fuzz::c_text(mtu_name), mtu_value);
    return 0;
}
