/* Package analysis: may this package be applied, and which repairs and migrations it needs. */
#ifndef TAVO_UPDATER_ANALYSIS_H
#define TAVO_UPDATER_ANALYSIS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Gate flags: 0 at start, set only by the analysis, from the installed build number. */
extern int gblMigrateAtalkRc;
extern int gblMigratePapdConf;
extern int gblMigrateFtpUsers;
extern int gblRemoveProfile;
extern int gblRemoveJumboFrameScript;
extern int gblWriteableVolume;
extern int gblMigrateMtuValue;
extern int gblRecoverFisDirTable;
extern int gblUpdateFtpPassivePortRange;
extern int gPgsqlMigrateMask;
extern int gblMigratePgsqlData;
extern int gblMigratePgsqlIndex;
extern int gblUpdateRsyncdConf;
extern int gblMigrateEth0Mtu;
extern int gblUpdateRsyncdSecrets;
extern int gblUpdateSmmspGroup;
extern int gblConvertUsbBackup;
extern int gblFixPhotoEaDirMode;
extern int gblMigratePasswd;
extern int gblMigrateDownloadUsers;
extern int gblConvertNetBackup;
extern int gblAddMailGroups;
extern int gblResetCodepage;
extern int gblMigrateBond0Mtu;
extern int gblConvertFtpWriteOnly;
extern int gblRemoveAlb;
extern int gblConvertFtpBlockIp;
extern int gblFixMysqlErrmsgLink;
extern int gblRemoveEventtestKey;

/* gPgsqlMigrateMask bits */
#define UPDT_PGSQL_MIGRATE_424 0x1
#define UPDT_PGSQL_MIGRATE_481 0x2

/* 0 when the package in the update directory may be applied, else the result code. */
int ErrUPDTIAnalyze_WholeSystem(void);
/* Sets the gate flags that the installed build number calls for. */
void UPDTSetBuildFlags(int build);

#ifdef __cplusplus
}
#endif

#endif
