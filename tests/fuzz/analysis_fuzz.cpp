// The package analysis on version and settings files from the input (written under the
// system root, as the appliance keeps them), against a plain model of its rules: the
// result code, every gate flag, the size handed to the volume check, and the files it
// may change ("defaultfs", the "extramsg" record, the update log line), all others
// left byte for byte. The volume check answers from the input; its reader has its own
// target.
#include <fuzzer/FuzzedDataProvider.h>
#include <net/if.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"
#include "tests/fuzz/kernel_hook.hpp"
#include "tests/support/analysis_gates.hpp"
#include "updater/analysis.h"
#include "updater/report.h"
#include "updater/updater.h"

// The run state that the run sequence keeps, and its volume check, stand in here.
char gszUpdateDir[UPDT_DIR_LEN];
int gblJuniorBoard;
int gblNoInitrd;
int gblMtdDriverBuffer = 1;

namespace {

std::optional<int64_t> volume_need;  // the size the check was asked about
bool volume_fits = true;

// Interfaces as the kernel lists them: /proc/net/dev and each one's flags.
struct Network {
    const char *dev;  // null: no file
    std::map<std::string, short> flags;
    bool lone_bond0;  // bond0 is the one interface that is up and not a slave
};
const char kHead[] = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n";
const Network kNetworks[] = {
    {nullptr, {}, false},
    {"    lo: 1 1\n  eth0: 1 1\n",
     {{"lo", IFF_UP | IFF_LOOPBACK}, {"eth0", IFF_UP | IFF_RUNNING}},
     false},
    {"    lo: 1 1\n  eth0: 1 1\n  eth1: 1 1\n bond0: 1 1\n",
     {{"lo", IFF_UP | IFF_LOOPBACK}, {"eth0", IFF_UP | IFF_SLAVE}, {"eth1", IFF_UP | IFF_SLAVE},
      {"bond0", IFF_UP | IFF_MASTER | IFF_RUNNING}},
     true},
    {"  eth0: 1 1\n  eth1: 1 1\n bond0: 1 1\n",
     {{"eth0", IFF_UP | IFF_SLAVE}, {"eth1", IFF_UP}, {"bond0", IFF_UP | IFF_MASTER}}, false},
};
const Network *network = &kNetworks[0];

// The gate flags come from the unit tests' table (tests/support/analysis_gates.hpp).
using tavo::test::GateBound;
using tavo::test::kGateBounds;

int *const kRuleFlags[] = {&gblWriteableVolume, &gblRecoverFisDirTable, &gblMigrateBond0Mtu,
                           &gPgsqlMigrateMask, &gblMtdDriverBuffer};

std::vector<int> flags_now()
{
    std::vector<int> out;
    for (const GateBound &g : kGateBounds)
        out.push_back(*g.flag);
    for (int *f : kRuleFlags)
        out.push_back(*f);
    return out;
}

void reset_flags()
{
    for (const GateBound &g : kGateBounds)
        *g.flag = 0;
    for (int *f : kRuleFlags)
        *f = 0;
    gblMtdDriverBuffer = 1;
}

struct Files {
    std::string factory_info;  // /etc.defaults/tavoinfo.conf
    std::string installed;     // /etc.defaults/VERSION
    std::string info;          // /etc/tavoinfo.conf
    std::string package;       // VERSION of the update directory
};

struct Expect {
    int rc = 0;
    std::vector<int> flags;
    bool asked = false;               // whether the volume check is asked
    std::optional<int64_t> need;      // the size it is asked about
    std::optional<std::string> defaultfs;  // written to /etc/tavoinfo.conf
    bool extramsg = false;
    std::optional<std::string> log;  // the update log line, after its time stamp
};

// A key's value when it fits a buffer of size bytes, as a C string.
std::optional<std::string> lookup(const std::string &text, const char *key, size_t size)
{
    const std::optional<std::string> v = model::value_of(text, key, false);
    if (!v || v->size() + 1 > size)
        return std::nullopt;
    return fuzz::c_text(*v);
}

// A decimal number as C reads one: blanks, a sign, digits; no digits read as 0. The
// values read here have at most eight characters.
long long decimal(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
        s.remove_prefix(1);
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
        s.remove_prefix(1);
    long long v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return negative ? -v : v;
}

// A size written as plain digits that fit 64 bits.
std::optional<int64_t> plain_size(std::string_view s)
{
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || s.front() == '-' || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool writeable_full()
{
    struct statfs64 st;
    return statfs64(fuzz::dir().c_str(), &st) == 0 &&
           static_cast<unsigned long long>(st.f_bsize) * st.f_bavail / (1024 * 1024) <= 1;
}

// The rules of the analysis. A size that is not plain digits is refused like a missing one.
Expect model_of(const Files &f, bool junior, bool no_initrd, bool writeable)
{
    Expect e;
    std::vector<int> flags(std::size(kGateBounds) + std::size(kRuleFlags), 0);
    int &writeable_flag = flags[std::size(kGateBounds)];
    int &fis_flag = flags[std::size(kGateBounds) + 1];
    int &bond_flag = flags[std::size(kGateBounds) + 2];
    int &pgsql_mask = flags[std::size(kGateBounds) + 3];
    int &driver_buffer = flags[std::size(kGateBounds) + 4];
    driver_buffer = 1;
    auto done = [&](int rc) {
        e.rc = rc;
        e.flags = flags;
        return e;
    };
    if (f.package.empty())
        return done(UPDT_ERR_READ_PATCH_VER);
    const auto org_unique = lookup(f.factory_info, "unique", 33);
    if (!org_unique)
        return done(UPDT_ERR_READ_MOD);
    const auto org_major = lookup(f.installed, "majorversion", 5);
    const auto org_minor = lookup(f.installed, "minorversion", 5);
    const auto org_phase = lookup(f.installed, "buildphase", 17);
    const auto org_build = lookup(f.installed, "buildnumber", 9);
    if (!org_major || !org_minor || !org_phase || !org_build)
        return done(UPDT_ERR_READ_VER);
    const long long om = decimal(*org_major), ob = decimal(*org_build);
    if (om == 0 || ob == 0)
        return done(UPDT_ERR_READ_VER);
    const auto pkg_unique = lookup(f.package, "unique", 33);
    if (!pkg_unique)
        return done(UPDT_ERR_READ_PATCH_MOD);
    const auto pkg_major = lookup(f.package, "majorversion", 5);
    const auto pkg_minor = lookup(f.package, "minorversion", 5);
    const auto pkg_phase = lookup(f.package, "buildphase", 17);
    const auto pkg_build = lookup(f.package, "buildnumber", 9);
    const auto extract = lookup(f.package, "extractsize", 128);
    if (!pkg_major || !pkg_minor || !pkg_phase || !pkg_build || !extract || !plain_size(*extract))
        return done(UPDT_ERR_READ_PATCH_VER);
    const long long pm = decimal(*pkg_major), pb = decimal(*pkg_build);
    if (pm == 0 || pb == 0)
        return done(UPDT_ERR_READ_PATCH_VER);
    if (om < 2 || pm < 2)
        return done(UPDT_ERR_PATCH);
    if (pb <= ob)
        return done(UPDT_ERR_VERSION);
    if (org_unique->empty() || pkg_unique->empty() ||
        lower(*org_unique).substr(0, 32) != lower(*pkg_unique).substr(0, 32))
        return done(UPDT_ERR_COMPANY);

    const char *const early_models[] = {"morvane_ixp420_1hd", "corvanix_ixp420_1hd",
                                        "corvanix_powerpc_x4k2+_1hd", "morvane_powerpc_1hd"};
    if (ob <= 261 && writeable &&
        std::find(std::begin(early_models), std::end(early_models), lower(*pkg_unique)) !=
            std::end(early_models)) {
        writeable_flag = 1;
        if (!lookup(f.info, "defaultfs", 80))
            e.defaultfs = lookup(f.factory_info, "defaultfs", 80).value_or("reiserfs");
        if (writeable_full())
            return done(UPDT_ERR_NO_ROOM);
    }
    if (ob == 284 && junior && lower(*org_unique) == "corvanix_powerpc_x4k2+_1hd")
        fis_flag = 1;
    if (ob <= 350)
        driver_buffer = 0;

    e.asked = true;
    e.need = plain_size(*extract);
    if (!volume_fits) {
        e.extramsg = true;
        return done(UPDT_ERR_NO_ROOM);
    }
    if (!no_initrd) {
        for (size_t i = 0; i < std::size(kGateBounds); ++i)
            flags[i] = ob <= kGateBounds[i].max_build;
        pgsql_mask = (ob >= 401 && ob <= 424 ? UPDT_PGSQL_MIGRATE_424 : 0) |
                     (ob >= 401 && ob <= 481 ? UPDT_PGSQL_MIGRATE_481 : 0);
        bond_flag =
            ob <= 865 && network->lone_bond0 && !model::value_of(f.info, "bond0_mtu", false);
    }
    e.log = "Upgrade from version " + *org_major + "." + *org_minor + "." + *org_phase + "." +
            *org_build + " to version " + *pkg_major + "." + *pkg_minor + "." + *pkg_phase + "." +
            *pkg_build;
    return done(0);
}

std::optional<std::string> read_if_there(const std::string &path)
{
    if (!std::filesystem::exists(path))
        return std::nullopt;
    return fuzz::read_file(path);
}

// What the run did, held against one model: false when it differs.
bool matches(const Expect &e, int rc, const Files &before, const std::string &info_after,
             const std::optional<std::string> &message, const std::optional<std::string> &log)
{
    if (rc != e.rc || flags_now() != e.flags)
        return false;
    // The size reaches the check exactly.
    if (volume_need.has_value() != e.asked || (e.asked && volume_need != e.need))
        return false;
    if (e.defaultfs) {
        if (model::value_of(info_after, "defaultfs", false) != e.defaultfs)
            return false;
    } else if (info_after != before.info) {
        return false;
    }
    if (e.extramsg != message.has_value())
        return false;
    if (message && model::value_of(*message, "extramsg", false) !=
                       "System volume is insufficient to extract upgrade patch, please backup all "
                       "files and restore to factory default.")
        return false;
    if (!e.log)
        return !log;
    return log && log->substr(std::min(log->find('\t'), log->size())) == "\t" + *e.log + "\n";
}

}  // namespace

extern "C" int UPDTCheckSystemVolume(int64_t need_kb)
{
    volume_need = need_kb;
    return volume_fits ? 1 : 0;
}

// Only the interface flags are known; addresses are not asked for here.
bool fuzz::kernel_answer(int, unsigned long request, void *arg, int &rc)
{
    if (request != SIOCGIFFLAGS && request != SIOCGIFHWADDR && request != SIOCGIFADDR)
        return false;
    auto *ifr = static_cast<struct ifreq *>(arg);
    const auto it = network->flags.find(ifr->ifr_name);
    if (request == SIOCGIFFLAGS && it != network->flags.end()) {
        ifr->ifr_flags = it->second;
        rc = 0;
    } else {
        errno = ENODEV;
        rc = -1;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool junior = in.ConsumeBool();
    const bool no_initrd = in.ConsumeBool();
    const bool writeable = in.ConsumeBool();
    volume_fits = in.ConsumeIntegralInRange(0, 7) != 0;
    network = &kNetworks[in.ConsumeIntegralInRange<size_t>(0, std::size(kNetworks) - 1)];
    Files f;
    f.factory_info = in.ConsumeRandomLengthString(256);
    f.installed = in.ConsumeRandomLengthString(256);
    f.info = in.ConsumeRandomLengthString(256);
    f.package = in.ConsumeRemainingBytesAsString();

    const std::string root = fuzz::dir();
    for (const char *dir : {"/etc.defaults", "/etc", "/upd@te", "/tmp", "/var/log", "/proc/net"})
        std::filesystem::create_directories(root + dir);
    fuzz::write_file(root + "/etc.defaults/tavoinfo.conf", f.factory_info);
    fuzz::write_file(root + "/etc.defaults/VERSION", f.installed);
    fuzz::write_file(root + "/etc/tavoinfo.conf", f.info);
    fuzz::write_file(root + "/upd@te/VERSION", f.package);
    if (network->dev)
        fuzz::write_file(root + "/proc/net/dev", kHead + std::string(network->dev));
    else
        std::filesystem::remove(root + "/proc/net/dev");
    if (writeable)
        std::filesystem::create_directories(root + "/writeable");
    else
        std::filesystem::remove_all(root + "/writeable");
    const std::string message = tavo::sys_path(UPDT_MESSAGE_FILE);
    const std::string log = tavo::sys_path(UPDT_LOG_FILE);
    std::filesystem::remove(message);
    std::filesystem::remove(log);
    snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s/upd@te", root.c_str());
    gblJuniorBoard = junior;
    gblNoInitrd = no_initrd;
    reset_flags();
    volume_need.reset();

    const int rc = ErrUPDTIAnalyze_WholeSystem();

    FUZZ_CHECK(fuzz::read_file(root + "/etc.defaults/tavoinfo.conf") == f.factory_info);
    FUZZ_CHECK(fuzz::read_file(root + "/etc.defaults/VERSION") == f.installed);
    FUZZ_CHECK(fuzz::read_file(root + "/upd@te/VERSION") == f.package);
    const std::string info_after = fuzz::read_file(root + "/etc/tavoinfo.conf");
    const std::optional<std::string> message_after = read_if_there(message);
    const std::optional<std::string> log_after = read_if_there(log);
    FUZZ_CHECK(matches(model_of(f, junior, no_initrd, writeable), rc, f, info_after,
                       message_after, log_after));
    return 0;
}
