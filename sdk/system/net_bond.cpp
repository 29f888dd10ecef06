// Link aggregation: the kernel's view of a bond and its interface files.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "sdk/core/kv_file.h"
#include "sdk/core/kv_keys.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_hash.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/net.h"
#include "sdk/system/net_internal.hpp"

namespace {

// This is joined with an interface name and passed through sys_path; for example, "eth0" gives the
// ifcfg-eth0 file in that directory.
constexpr const char *kIfcfgPrefix = "/etc/sysconfig/network-scripts/ifcfg-";
constexpr const char *kPartnerPrefix = "\tPartner Mac Address: ";
constexpr const char *kNoPartner = "00:00:00:00:00:00";

// These are matched as prefixes of the first line of the bond's sysfs mode file. A line matching
// none leaves the mode at NET_BOND_NONE.
const struct {
    const char *text;
    int mode;
} kModeTexts[] = {
    {"802.3ad 4", NET_BOND_8023AD},
    {"balance-alb 6", NET_BOND_ALB},
    {"active-backup 1", NET_BOND_ACTIVE_BACKUP},
};

// Any other mode, NET_BOND_NONE included, falls to active-backup. link_aggr_create calls this only
// after checking that the mode is 1 to 3.
const char *bonding_opts(int mode)
{
    switch (mode) {
    case NET_BOND_8023AD:
        return "\"mode=4 use_carrier=0 miimon=100 updelay=100 lacp_rate=fast\"";
    case NET_BOND_ALB:
        return "\"mode=balance-alb use_carrier=0 miimon=100 updelay=100\"";
    default:
        return "\"mode=active-backup use_carrier=0 miimon=100 updelay=100 primary=eth0\"";
    }
}

struct SzHashFree {
    void operator()(PSZHASH h) const { TLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<SZHASH, SzHashFree>;
using List = std::unique_ptr<SZLIST, tavo::SzListFree>;

std::string ifcfg_path(std::string_view ifname)
{
    return tavo::sys_path(std::string(kIfcfgPrefix) + std::string(ifname));
}

std::string bonding_file(const char *bond, const char *name)
{
    return tavo::sys_path(std::string("/sys/class/net/") + bond + "/bonding/" + name);
}

// The first line of a kernel file; sets the error code on failure.
bool read_first_line(const std::string &path, std::string &line)
{
    std::unique_ptr<FILE, tavo::FileCloser> fp(fopen(path.c_str(), "r"));
    if (!fp) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return false;
    }
    tavo::LineReader reader(fp.get());
    std::string_view text;
    if (!reader.next(text)) {
        TLIB_ERR(ERR_READ_FAILED);
        return false;
    }
    line.assign(text);
    return true;
}

bool run(const std::string &cmd)
{
    int status = system(cmd.c_str());
    // Success needs a normal exit with status 0. A shell that could not start, a signal, or a
    // nonzero exit all give false.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_network(const char *action)
{
    // Output is discarded and the result ignored, so net_link_aggr_set carries on whether stop or
    // start succeeded.
    run(tavo::sys_path("/etc/rc.network") + " " + action + " > /dev/null 2>&1");
}

// Whether the 802.3ad bond has no known partner.
int partnerless(const char *bond)
{
    const std::string path = tavo::sys_path(std::string("/proc/net/bonding/") + bond);
    std::unique_ptr<FILE, tavo::FileCloser> fp(fopen(path.c_str(), "r"));
    if (!fp)
        return 1;
    tavo::LineReader reader(fp.get());
    std::string_view line;
    while (reader.next(line)) {
        if (!line.starts_with(kPartnerPrefix))
            continue;
        // The line's newline goes; a last line may have none.
        if (line.ends_with('\n'))
            line.remove_suffix(1);
        line.remove_prefix(strlen(kPartnerPrefix));
        while (!line.empty() && tavo::is_blank(line.front()))
            line.remove_prefix(1);
        return !line.empty() && line != kNoPartner ? 0 : 1;
    }
    return 1;
}

// Slaves are compared slot by slot over the first count. Both records must therefore list them in
// the same order, which is the strcmp order net_link_aggr_opt_slave_add keeps.
bool same_bond(const LinkAggrInfo &a, const LinkAggrInfo &b)
{
    if (strncmp(a.szName, b.szName, NET_IFNAME_LEN) != 0 || a.mode != b.mode ||
        a.partnerless != b.partnerless || a.count != b.count)
        return false;
    for (int i = 0; i < a.count && i < NET_BOND_MAX_SLAVES; ++i)
        if (strncmp(a.szSlaves[i], b.szSlaves[i], NET_IFNAME_LEN) != 0)
            return false;
    return true;
}

bool plain_bond(const LinkAggrInfo &bond)
{
    if (!tavo::plain_ifname(bond.szName) || bond.count < 0 || bond.count > NET_BOND_MAX_SLAVES)
        return false;
    for (int i = 0; i < bond.count; ++i)
        if (!tavo::plain_ifname(std::string_view(bond.szSlaves[i], strnlen(bond.szSlaves[i], NET_IFNAME_LEN))))
            return false;
    return true;
}

// The interface files one change has saved, so that a failure restores exactly those
// and never an older copy left by an earlier change.
class SavedFiles {
public:
    // Copies the file beside itself once per change.
    bool save(const std::string &file)
    {
        // A file saved earlier in the same change is not copied again, so its backup stays the
        // original even after the file was rewritten. For example, link_aggr_remove saves the
        // first slave and overwrites it, then slave_conf_set saves it a second time.
        for (const std::string &f : saved_)
            if (f == file)
                return true;
        if (!run("/bin/cp -f " + file + " " + file + ".saved")) {
            TLIB_ERR(ERR_COMMAND_FAILED);
            return false;
        }
        saved_.push_back(file);
        return true;
    }
    void restore()
    {
        // Results are ignored; every saved file is moved back.
        for (const std::string &f : saved_)
            run("/bin/mv -f " + f + ".saved " + f);
    }
    void discard()
    {
        for (const std::string &f : saved_)
            unlink((f + ".saved").c_str());
    }

private:
    std::vector<std::string> saved_;
};

// Sets the keys of set and deletes those of remove in an interface file.
bool write_keys(const std::string &file, PSZHASH set, PSZHASH remove)
{
    return TLIBFileSetKeys(file.c_str(), set, remove, "%s=%s\n") >= 0;
}

// BOOTPROTO stays "static" or "dhcp"; anything else becomes "dhcp".
bool keeps_bootproto(const std::string &file)
{
    char proto[16];
    // The comparison ignores case, so "DHCP" is kept; a missing key gives false.
    return TLIBFileGetKeyValue(file.c_str(), "BOOTPROTO", proto, sizeof proto, 0) > 0 &&
           (strcasecmp(proto, "static") == 0 || strcasecmp(proto, "dhcp") == 0);
}

bool alloc_hashes(Hash &set, Hash &remove)
{
    set.reset(TLIBSzHashAlloc(0));
    remove.reset(TLIBSzHashAlloc(0));
    if (!set || !remove) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return false;
    }
    return true;
}

bool put(Hash &hash, const char *key, const char *value)
{
    // TLIBSzHashSetValue takes the hash by address. Releasing and resetting around it keeps the
    // Hash owning whatever pointer the call leaves.
    PSZHASH h = hash.release();
    int rc = TLIBSzHashSetValue(&h, key, value);
    hash.reset(h);
    if (rc < 0)
        TLIB_ERR(ERR_OUT_OF_MEMORY);
    return rc >= 0;
}

// Makes ifname a slave of bond (enslave) or a plain interface again.
bool slave_conf_set(const char *ifname, bool enslave, const LinkAggrInfo *bond, SavedFiles &saved)
{
    if (enslave && !bond) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return false;
    }
    // Enslaving clears the address keys and sets BOOTPROTO none. Releasing removes the bonding
    // keys and keeps BOOTPROTO only when it is static or dhcp, so the none written on enslaving
    // comes back as dhcp.
    const std::string file = ifcfg_path(ifname);
    Hash set, remove;
    if (!alloc_hashes(set, remove) || !put(set, "DEVICE", ifname))
        return false;
    bool ok = true;
    if (enslave) {
        ok = put(set, "BOOTPROTO", "none") && put(set, "USERCTL", "no") &&
             put(set, "MASTER", bond->szName) && put(set, "SLAVE", "yes");
        for (const char *key : {"IPADDR", "NETMASK", "NETWORK", "BROADCAST"})
            ok = ok && put(remove, key, "");
    } else {
        if (!keeps_bootproto(file))
            ok = put(set, "BOOTPROTO", "dhcp");
        for (const char *key : {"USERCTL", "BONDING_OPTS", "MASTER", "SLAVE"})
            ok = ok && put(remove, key, "");
    }
    // The file is saved only after both hashes are complete and before it is written, so restore
    // gives back its state from before this change.
    return ok && saved.save(file) && write_keys(file, set.get(), remove.get());
}

int link_aggr_create(const LinkAggrInfo &bond)
{
    // A bond needs at least two slaves and a mode from 1 to 3; NET_BOND_NONE is handled by
    // link_aggr_remove.
    if (bond.count < 2 || bond.mode < NET_BOND_8023AD || bond.mode > NET_BOND_ACTIVE_BACKUP) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (int i = 0; i < bond.count; ++i) {
        if (!bond.szSlaves[i][0]) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
    }
    // The bond takes over the address settings of its first slave.
    const std::string bond_file = ifcfg_path(bond.szName);
    // The bond file is not in SavedFiles: on failure it is simply unlinked.
    if (!run("/bin/cp -f  " + tavo::sys_path(kIfcfgPrefix) + bond.szSlaves[0] + " " + bond_file)) {
        TLIB_ERR(ERR_COMMAND_FAILED);
        return -1;
    }
    SavedFiles saved;
    Hash set, remove;
    // BOOTPROTO is replaced by dhcp only when the copied value is neither static nor dhcp. For
    // example, a slave left at none by an earlier enslaving gives the bond dhcp.
    bool ok = alloc_hashes(set, remove) &&
              (keeps_bootproto(bond_file) || put(set, "BOOTPROTO", "dhcp")) &&
              put(set, "DEVICE", bond.szName) && put(set, "ONBOOT", "yes") &&
              put(set, "USERCTL", "no") && put(set, "BONDING_OPTS", bonding_opts(bond.mode)) &&
              put(remove, "MASTER", "") && put(remove, "SLAVE", "") &&
              write_keys(bond_file, set.get(), remove.get());
    for (int i = 0; ok && i < bond.count; ++i)
        ok = slave_conf_set(bond.szSlaves[i], true, &bond, saved);
    // Only the slave files saved so far are restored; slaves after the failing one were never
    // touched.
    if (!ok) {
        saved.restore();
        unlink(bond_file.c_str());
        return -1;
    }
    saved.discard();
    return 0;
}

int link_aggr_remove(const LinkAggrInfo &bond)
{
    if (!bond.szName[0]) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string bond_file = ifcfg_path(bond.szName);
    SavedFiles saved;
    bool ok = true;
    // The first slave takes over the bond's address settings; its own file is saved
    // first, so that a failure gives it back.
    if (bond.count > 0 && bond.szSlaves[0][0]) {
        const std::string first = ifcfg_path(bond.szSlaves[0]);
        // The slave file is saved before the copy overwrites it. slave_conf_set then sets DEVICE
        // back to the slave's name and removes the bonding keys copied from the bond file.
        ok = saved.save(first);
        if (ok && !run("/bin/cp -f " + bond_file + " " + first)) {
            TLIB_ERR(ERR_COMMAND_FAILED);
            ok = false;
        }
    }
    for (int i = 0; ok && i < bond.count; ++i)
        if (bond.szSlaves[i][0])
            ok = slave_conf_set(bond.szSlaves[i], false, nullptr, saved);
    if (!ok) {
        saved.restore();
        return -1;
    }
    // The bond file is removed only on success; after a failure it stays, with the slave files
    // restored.
    unlink(bond_file.c_str());
    return 0;
}

}  // namespace

extern "C" {

int net_link_aggr_phy_get(const char *bond, PSZLIST *pplist)
{
    if (!bond || !pplist || !*pplist || !tavo::plain_ifname(bond)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string line;
    if (!read_first_line(bonding_file(bond, "slaves"), line))
        return -1;
    // The first line of the sysfs slaves file is split on blanks and appended; the count comes
    // straight from TLIBStrTok.
    return TLIBStrTok(line.c_str(), " \t\n", pplist);
}

int net_link_aggr_opt_slave_add(LinkAggrInfo *pInfo, const char *slave)
{
    if (!pInfo || !slave || pInfo->count < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pInfo->count >= NET_BOND_MAX_SLAVES) {
        TLIB_ERR(ERR_TOO_MANY_SLAVES);
        return -1;
    }
    // Zeroed: the whole slot is copied into the caller's record, which is compared whole.
    char name[NET_IFNAME_LEN] = {};
    // Longer names are cut to 15 characters before the duplicate check, so two names sharing those
    // characters count as duplicates.
    snprintf(name, sizeof name, "%s", slave);
    for (int i = 0; i < pInfo->count; ++i) {
        if (strncmp(pInfo->szSlaves[i], name, NET_IFNAME_LEN) == 0) {
            TLIB_ERR(ERR_SLAVE_EXISTS);
            return -1;
        }
    }
    memcpy(pInfo->szSlaves[pInfo->count++], name, sizeof name);
    // The list is re-sorted after each insert; for example, {"eth2"} plus "eth0" gives {"eth0",
    // "eth2"}, which same_bond relies on.
    qsort(pInfo->szSlaves, static_cast<size_t>(pInfo->count), NET_IFNAME_LEN,
          [](const void *a, const void *b) {
              return strncmp(static_cast<const char *>(a), static_cast<const char *>(b),
                             NET_IFNAME_LEN);
          });
    return 0;
}

int net_link_aggr_get(const char *bond, LinkAggrInfo *pInfo)
{
    if (!bond || !pInfo || !tavo::plain_ifname(bond)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The record is zeroed first, so every early return leaves mode NET_BOND_NONE, count 0 and
    // partnerless 0.
    memset(pInfo, 0, sizeof *pInfo);
    snprintf(pInfo->szName, sizeof pInfo->szName, "%s", bond);
    List slaves(PslTLIBSzListAlloc(0));
    if (!slaves) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    PSZLIST l = slaves.release();
    int n = net_link_aggr_phy_get(bond, &l);
    slaves.reset(l);
    // n is -1 also when the sysfs slaves file cannot be read, so a failed read looks like no bond
    // and still returns 0.
    if (n <= 0)
        return 0;  // no bond of that name, or one without slaves
    // A bond with more than eight slaves fails here with ERR_TOO_MANY_SLAVES.
    for (int i = 0; i < n; ++i)
        if (net_link_aggr_opt_slave_add(pInfo, TLIBSzListGet(slaves.get(), i)) != 0)
            return -1;
    std::string mode;
    if (!read_first_line(bonding_file(bond, "mode"), mode))
        return -1;
    for (const auto &m : kModeTexts)
        if (mode.compare(0, strlen(m.text), m.text) == 0)
            pInfo->mode = m.mode;
    // An unsupported mode is logged without its newline. The call still returns 0, with mode
    // NET_BOND_NONE and the slaves filled in.
    if (pInfo->mode == NET_BOND_NONE) {
        if (!mode.empty() && mode.back() == '\n')
            mode.pop_back();
        TLIB_LOG(LOG_ERR, "Non-supported bonding mode [%s]", mode.c_str());
    }
    if (pInfo->mode == NET_BOND_8023AD)
        pInfo->partnerless = partnerless(bond);
    return 0;
}

int net_link_aggr_set(const LinkAggrInfo *pWanted)
{
    if (!pWanted || !pWanted->szName[0] || pWanted->mode < NET_BOND_NONE ||
        pWanted->mode > NET_BOND_ACTIVE_BACKUP || !plain_bond(*pWanted)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    LinkAggrInfo current;
    const bool have_current = net_link_aggr_get(pWanted->szName, &current) == 0;
    // An identical bond returns before the network is stopped, so reapplying the same settings
    // restarts nothing.
    if (have_current && same_bond(current, *pWanted))
        return 0;
    LinkAggrInfo wanted = *pWanted;
    // Slaves given by the caller are used as they are. Here, add errors from the kernel list are
    // ignored, and an unreadable list leaves count at 0.
    if (wanted.mode == NET_BOND_NONE && wanted.count == 0) {
        // Dissolving: the kernel knows which interfaces were enslaved.
        List slaves(PslTLIBSzListAlloc(0));
        PSZLIST l = slaves.release();
        int n = l ? net_link_aggr_phy_get(wanted.szName, &l) : -1;
        slaves.reset(l);
        for (int i = 0; i < n; ++i)
            net_link_aggr_opt_slave_add(&wanted, TLIBSzListGet(slaves.get(), i));
    }
    // The network is stopped around the file changes and started again even when they fail; rc is
    // returned afterwards.
    run_network("stop");
    int rc;
    if (wanted.mode != NET_BOND_NONE) {
        // A changed bond is first removed, ignoring that result, and then rebuilt from the wanted
        // record.
        if (have_current)
            link_aggr_remove(current);
        rc = link_aggr_create(wanted);
    } else {
        // A dissolve with no slaves reaches no slave file and only unlinks the bond file.
        rc = link_aggr_remove(wanted);
    }
    run_network("start");
    return rc;
}

}  // extern "C"
