// Every gate flag of the package analysis with the last installed build that sets it,
// written from the rules rather than from updater/analysis.cpp, so that the unit tests
// and the analysis fuzz target both check the code against an independent table.
#pragma once

#include "updater/analysis.h"

namespace tavo::test {

struct GateBound {
    const char *name;
    int *flag;
    int max_build;
};
inline const GateBound kGateBounds[] = {
    {"gblMigrateAtalkRc", &gblMigrateAtalkRc, 107},
    {"gblMigratePapdConf", &gblMigratePapdConf, 210},
    {"gblMigrateFtpUsers", &gblMigrateFtpUsers, 229},
    {"gblRemoveProfile", &gblRemoveProfile, 250},
    {"gblRemoveJumboFrameScript", &gblRemoveJumboFrameScript, 251},
    {"gblMigrateMtuValue", &gblMigrateMtuValue, 308},
    {"gblUpdateFtpPassivePortRange", &gblUpdateFtpPassivePortRange, 659},
    {"gblMigratePgsqlData", &gblMigratePgsqlData, 867},
    {"gblMigratePgsqlIndex", &gblMigratePgsqlIndex, 882},
    {"gblUpdateRsyncdConf", &gblUpdateRsyncdConf, 483},
    {"gblMigrateEth0Mtu", &gblMigrateEth0Mtu, 547},
    {"gblUpdateRsyncdSecrets", &gblUpdateRsyncdSecrets, 552},
    {"gblUpdateSmmspGroup", &gblUpdateSmmspGroup, 555},
    {"gblConvertUsbBackup", &gblConvertUsbBackup, 681},
    {"gblFixPhotoEaDirMode", &gblFixPhotoEaDirMode, 702},
    {"gblMigratePasswd", &gblMigratePasswd, 770},
    {"gblMigrateDownloadUsers", &gblMigrateDownloadUsers, 770},
    {"gblConvertNetBackup", &gblConvertNetBackup, 770},
    {"gblAddMailGroups", &gblAddMailGroups, 775},
    {"gblResetCodepage", &gblResetCodepage, 807},
    {"gblConvertFtpWriteOnly", &gblConvertFtpWriteOnly, 867},
    {"gblRemoveAlb", &gblRemoveAlb, 886},
    {"gblConvertFtpBlockIp", &gblConvertFtpBlockIp, 886},
    {"gblFixMysqlErrmsgLink", &gblFixMysqlErrmsgLink, 887},
    {"gblRemoveEventtestKey", &gblRemoveEventtestKey, 902},
};

}  // namespace tavo::test
