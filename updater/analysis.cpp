// Package analysis: versions, model, free space, and the gate flags of the installed build.
#include "updater/analysis.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/system/net.h"
#include "updater/report.h"
#include "updater/updater.h"
#include "updater/updt_log.hpp"
#include "updater/volume_check.h"

// These are globals, so they start at 0. This file only ever sets them to 1, or ORs bits into
// gPgsqlMigrateMask, and never clears them.
int gblMigrateAtalkRc;
int gblMigratePapdConf;
int gblMigrateFtpUsers;
int gblRemoveProfile;
int gblRemoveJumboFrameScript;
int gblWriteableVolume;
int gblMigrateMtuValue;
int gblRecoverFisDirTable;
int gblUpdateFtpPassivePortRange;
int gPgsqlMigrateMask;
int gblMigratePgsqlData;
int gblMigratePgsqlIndex;
int gblUpdateRsyncdConf;
int gblMigrateEth0Mtu;
int gblUpdateRsyncdSecrets;
int gblUpdateSmmspGroup;
int gblConvertUsbBackup;
int gblFixPhotoEaDirMode;
int gblMigratePasswd;
int gblMigrateDownloadUsers;
int gblConvertNetBackup;
int gblAddMailGroups;
int gblResetCodepage;
int gblMigrateBond0Mtu;
int gblConvertFtpWriteOnly;
int gblRemoveAlb;
int gblConvertFtpBlockIp;
int gblFixMysqlErrmsgLink;
int gblRemoveEventtestKey;

namespace {


// Room for a 32-character model key plus its terminator. Models are compared on their first 32
// characters, ignoring case.
constexpr int kUniqueLen = 33;
constexpr int kModelCompareLen = 32;
// Installed builds up to this number are checked for the "/writeable" volume when the package's
// model is one of kWriteableModels.
constexpr int kLastWriteableBuild = 261;
constexpr unsigned long long kMiB = 1024 * 1024;

// Each gate flag is set for every installed build up to its bound.
struct Gate {
    int *flag;
    int max_build;
};
// Each entry is tested on its own, so the order does not matter. Build 300 sets every flag whose
// bound is 300 or more, for example gblMigrateMtuValue (308), but not gblRemoveJumboFrameScript
// (251).
const Gate kGates[] = {
    {&gblMigrateAtalkRc, 107},         {&gblMigratePapdConf, 210},
    {&gblMigrateFtpUsers, 229},        {&gblRemoveProfile, 250},
    {&gblRemoveJumboFrameScript, 251}, {&gblMigrateMtuValue, 308},
    {&gblUpdateFtpPassivePortRange, 659}, {&gblMigratePgsqlData, 867},
    {&gblMigratePgsqlIndex, 882},      {&gblUpdateRsyncdConf, 483},
    {&gblMigrateEth0Mtu, 547},         {&gblUpdateRsyncdSecrets, 552},
    {&gblUpdateSmmspGroup, 555},       {&gblConvertUsbBackup, 681},
    {&gblFixPhotoEaDirMode, 702},      {&gblMigratePasswd, 770},
    {&gblMigrateDownloadUsers, 770},   {&gblConvertNetBackup, 770},
    {&gblAddMailGroups, 775},          {&gblResetCodepage, 807},
    {&gblConvertFtpWriteOnly, 867},    {&gblRemoveAlb, 886},
    {&gblConvertFtpBlockIp, 886},      {&gblFixMysqlErrmsgLink, 887},
    {&gblRemoveEventtestKey, 902},
};
// This bound is kept out of kGates because the flag also depends on the live network interfaces.
constexpr int kBond0MtuMaxBuild = 865;

// Models whose early builds keep part of the system on the "/writeable" volume.
const char *const kWriteableModels[] = {
    "morvane_ixp420_1hd",
    "corvanix_ixp420_1hd",
    "corvanix_powerpc_x4k2+_1hd",
    "morvane_powerpc_1hd",
};
constexpr const char *kFisRepairModel = "corvanix_powerpc_x4k2+_1hd";
constexpr int kFisRepairBuild = 284;
constexpr int kLastBuildWithoutDriverBuffer = 350;

// The array sizes bound what get_key reads, because the template passes each field's own size.
// extract and extract_kb are filled only for the package.
struct Version {
    char major[5] = "";
    char minor[5] = "";
    char phase[17] = "";
    char build[9] = "";
    char extract[128] = "";
    long long extract_kb = 0;
};

template <int N>
bool get_key(const std::string &file, const char *key, char (&buf)[N])
{
    // Only a positive return counts as found. The bond0 check below treats a return of 0 as the
    // key being absent.
    return TLIBFileGetKeyValue(file.c_str(), key, buf, N, 0) > 0;
}

// Decimal text as read by the appliance: no leading digits gives 0.
int parse_int(const char *text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// A non-negative decimal number that fits 64 bits, digits only.
bool parse_size(const char *text, long long &out)
{
    // Requiring a leading digit stops strtoll from accepting " 5" or "-5". errno catches a value
    // too large for 64 bits, and *end catches trailing text such as "12K".
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char *end = nullptr;
    out = strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

bool readable_package_file(const char *path)
{
    struct stat st;
    // The package VERSION must be a non-empty regular file that its owner can read. A directory or
    // an empty file is refused with the package-version result.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) &&
           st.st_size > 0;
}

// Installed description: 0 or result 6.
int read_installed_version(Version &v)
{
    const std::string file = tavo::sys_path(tavo::files::kVersionDefaults);
    // The keys are read in order, and the first missing one ends the read with UPDT_ERR_READ_VER.
    if (!get_key(file, "majorversion", v.major)) {
        UPDT_ERR("fail to read major version");
        return UPDT_ERR_READ_VER;
    }
    if (!get_key(file, "minorversion", v.minor)) {
        UPDT_ERR("fail to read minor version");
        return UPDT_ERR_READ_VER;
    }
    if (!get_key(file, "buildphase", v.phase)) {
        UPDT_ERR("fail to read buildphase");
        return UPDT_ERR_READ_VER;
    }
    if (!get_key(file, "buildnumber", v.build)) {
        UPDT_ERR("fail to read buildnumber");
        return UPDT_ERR_READ_VER;
    }
    return 0;
}

// Package description: 0 or result 7.
int read_package_version(const std::string &file, Version &v)
{
    if (!get_key(file, "majorversion", v.major)) {
        UPDT_ERR("fail to read new major version");
        return UPDT_ERR_READ_PATCH_VER;
    }
    if (!get_key(file, "minorversion", v.minor)) {
        UPDT_ERR("fail to read new minor version");
        return UPDT_ERR_READ_PATCH_VER;
    }
    if (!get_key(file, "buildphase", v.phase)) {
        UPDT_ERR("fail to read new build phase");
        return UPDT_ERR_READ_PATCH_VER;
    }
    if (!get_key(file, "buildnumber", v.build)) {
        UPDT_ERR("fail to read new build number");
        return UPDT_ERR_READ_PATCH_VER;
    }
    // A size that is not a plain count of KiB would pass the free-space check unchecked.
    if (!get_key(file, "extractsize", v.extract) || !parse_size(v.extract, v.extract_kb)) {
        UPDT_ERR("fail to get patch size");
        return UPDT_ERR_READ_PATCH_VER;
    }
    return 0;
}

bool is_writeable_model(const char *unique)
{
    for (const char *model : kWriteableModels)
        if (strcasecmp(unique, model) == 0)
            return true;
    return false;
}

bool writeable_volume_present()
{
    DIR *dir = opendir(tavo::sys_path("/writeable").c_str());
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

// Early builds with "/writeable": the file-system key and free space. 0 or a result code.
int check_writeable_volume()
{
    // The flag is set before the checks run, so it stays set even when this function then returns
    // an error.
    gblWriteableVolume = 1;
    const std::string conf = tavo::sys_path(tavo::files::kInfo);
    char fs[80];
    // A missing defaultfs falls back to the defaults file, then to "reiserfs". The value found is
    // written back into kInfo; only a failed write is an error.
    if (!get_key(conf, "defaultfs", fs)) {
        syslog(LOG_ERR, "%s:%d(%s): can not get [%s] in [%s]", __FILE_NAME__, __LINE__, __func__,
               "defaultfs", conf.c_str());
        const std::string defaults = tavo::sys_path(tavo::files::kInfoDefaults);
        if (!get_key(defaults, "defaultfs", fs)) {
            syslog(LOG_ERR, "%s:%d(%s): can not get [%s] in [%s]", __FILE_NAME__, __LINE__,
                   __func__, "defaultfs", defaults.c_str());
            snprintf(fs, sizeof fs, "%s", "reiserfs");
        }
        if (TLIBFileSetKeyValue(conf.c_str(), "defaultfs", fs, "%s=\"%s\"\n") <= 0) {
            syslog(LOG_ERR, "%s:%d(%s): can not set [%s=%s] to %s", __FILE_NAME__, __LINE__,
                   __func__, "defaultfs", fs, conf.c_str());
            return UPDT_ERR_DEFAULTFS;
        }
    }
    struct statfs64 st;
    // When statfs64 fails, the space check is skipped. Integer division means at least 2 MiB must
    // be free: 4096-byte blocks with 300 available give 1 MiB and fail, while 512 available give 2
    // MiB and pass.
    if (statfs64(tavo::sys_path("/writeable").c_str(), &st) == 0) {
        unsigned long long free_mib =
            static_cast<unsigned long long>(st.f_bsize) * st.f_bavail / kMiB;
        if (free_mib <= 1)
            return UPDT_ERR_NO_ROOM;
    }
    return 0;
}

}  // namespace

extern "C" {

void UPDTSetBuildFlags(int build)
{
    for (const Gate &g : kGates)
        if (build <= g.max_build)
            *g.flag = 1;
    // Build 410 gets both bits (mask 0x3), build 450 only the 481 bit, and build 400 neither.
    if (build >= 401 && build <= 424)
        gPgsqlMigrateMask |= UPDT_PGSQL_MIGRATE_424;
    if (build >= 401 && build <= 481)
        gPgsqlMigrateMask |= UPDT_PGSQL_MIGRATE_481;
    if (build <= kBond0MtuMaxBuild) {
        // Only a lone bond0 without its own MTU key needs the key migrated.
        NetIfInfo ifs[8];
        char mtu[16];
        // The key is migrated only when exactly one interface without slaves is reported, it is
        // named bond0, and kInfo has no bond0_mtu value (a return of 0).
        if (net_get_interface_info(ifs, 8, NET_IF_NO_SLAVES) == 1 &&
            strcmp(ifs[0].szName, "bond0") == 0 &&
            TLIBFileGetKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), "bond0_mtu", mtu,
                                sizeof mtu, 0) == 0)
            gblMigrateBond0Mtu = 1;
    }
}

int ErrUPDTIAnalyze_WholeSystem(void)
{
    char path[UPDT_DIR_LEN + 16];
    snprintf(path, sizeof path, "%s/%s", gszUpdateDir, "VERSION");
    if (!readable_package_file(path)) {
        UPDT_ERR("the file [%s]", path);
        return UPDT_ERR_READ_PATCH_VER;
    }

    Version org, pkg;
    char org_unique[kUniqueLen] = "";
    char pkg_unique[kUniqueLen] = "";
    // The checks run in this order: installed model, installed version, package model, package
    // version, then the comparisons. The first failure's code is returned.
    if (!get_key(tavo::sys_path(tavo::files::kInfoDefaults), "unique", org_unique))
        return UPDT_ERR_READ_MOD;
    if (int rc = read_installed_version(org))
        return rc;
    const int org_major = parse_int(org.major);
    const int org_build = parse_int(org.build);
    // parse_int yields 0 for text with no leading digits, so a build such as "abc" is refused
    // here.
    if (org_major == 0 || org_build == 0) {
        UPDT_ERR("buildnumber or major version == 0");
        return UPDT_ERR_READ_VER;
    }

    if (!get_key(path, "unique", pkg_unique))
        return UPDT_ERR_READ_PATCH_MOD;
    if (int rc = read_package_version(path, pkg))
        return rc;
    const int pkg_major = parse_int(pkg.major);
    const int pkg_build = parse_int(pkg.build);
    if (pkg_major == 0 || pkg_build == 0) {
        UPDT_ERR("buildnumber or major version == 0");
        return UPDT_ERR_READ_PATCH_VER;
    }

    // Either side below major version 2 is refused, though only the installed major is logged.
    if (org_major < 2 || pkg_major < 2) {
        syslog(LOG_ERR, "%s:%d orgMajorVersion=%d", __FILE_NAME__, __LINE__, org_major);
        return UPDT_ERR_PATCH;
    }
    // The build must strictly increase, so reinstalling the same build gives UPDT_ERR_VERSION.
    if (pkg_build <= org_build) {
        UPDT_ERR("orgBuildNumber = %d, newBuildNumber=%d", org_build, pkg_build);
        return UPDT_ERR_VERSION;
    }
    if (!org_unique[0] || !pkg_unique[0] ||
        strncasecmp(org_unique, pkg_unique, kModelCompareLen) != 0) {
        UPDT_ERR("szOrgCompany = [%s], szNewCompany=[%s]", org_unique, pkg_unique);
        return UPDT_ERR_COMPANY;
    }

    // All three conditions must hold: an early installed build, a listed package model, and the
    // directory present.
    if (org_build <= kLastWriteableBuild && is_writeable_model(pkg_unique) &&
        writeable_volume_present()) {
        if (int rc = check_writeable_volume())
            return rc;
    }

    // This applies to installed build 284 exactly, and only with the junior board flag and the
    // matching model.
    if (org_build == kFisRepairBuild && gblJuniorBoard &&
        strncasecmp(org_unique, kFisRepairModel, kModelCompareLen) == 0)
        gblRecoverFisDirTable = 1;
    if (org_build <= kLastBuildWithoutDriverBuffer)
        gblMtdDriverBuffer = 0;

    // In this code a 0 from UPDTCheckSystemVolume means the extract size in KiB does not fit.
    if (UPDTCheckSystemVolume(pkg.extract_kb) == 0) {
        UPDTSetExtraMsg("System volume is insufficient to extract upgrade patch, please backup "
                        "all files and restore to factory default.");
        return UPDT_ERR_NO_ROOM;
    }
    // The kGates flags are set only after every refusal check has passed, and not at all when
    // gblNoInitrd is set.
    if (!gblNoInitrd)
        UPDTSetBuildFlags(org_build);

    char line[160];
    snprintf(line, sizeof line, "Upgrade from version %s.%s.%s.%s to version %s.%s.%s.%s",
             org.major, org.minor, org.phase, org.build, pkg.major, pkg.minor, pkg.phase,
             pkg.build);
    UPDTLogWrite(line);
    return 0;
}

}  // extern "C"
