// The run sequence: one update from the command line to the exit status.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/system/board.h"
#include "sdk/core/proc_exec.h"
#include "sdk/system/net.h"
#include "updater/analysis.h"
#include "updater/flash/backup_record.h"
#include "updater/flash/doc_update.h"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/part_map.h"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"
#include "updater/library_archive.hpp"
#include "updater/migration/migration.h"
#include "updater/package_check.h"
#include "updater/report.h"
#include "updater/updater.h"
#include "updater/shell_command.hpp"
#include "updater/updt_log.hpp"
#include "updater/volume_check.h"

namespace {

// Vendor system call of the appliance's kernel: 1 reserves the MTD driver buffer, 0 releases it.
constexpr long kSysMtdDriverBuffer = 405;
constexpr long kRebootUptimeLimit = 300;
constexpr size_t kCommandBytes = 1024;

struct Run {
    char phase = 'A';
    int result = 0;
    int saved_cwd = -1;
    FISDIRENTRY *entries = nullptr;  // the flash directory as read before the update
    int count = 0;
    bool roll_back = false;
    bool backed_up = false;  // a sealed backup of the old flash exists
    bool mtu_changed = false;
    char saved_mtu[16] = "";
    bool volume_too_long = false;
};

void print_usage()
{
    printf("Firmware updater of the storage appliance\n");
    printf("updater [-h][-g][-v vol]\n");
    printf(" -g: for group update\n");
    printf(" -v: specify an avaible volume for upgrade task.\n");
}

// -1 to end the run with that exit status, 0 to go on, 1 after -h.
int parse_options(int argc, char **argv, Run &run)
{
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "hgv:")) != -1) {
        switch (c) {
        case 'h':
            print_usage();
            return 1;
        case 'g':
            gblGroupUpdate = 1;
            break;
        case 'v':
            if (!optarg) {
                syslog(LOG_ERR, "updater: invalid option for -v [mount_point]\n");
                return -1;
            }
            // A volume cut to fit would be another path: the run refuses it instead.
            if (strlen(optarg) >= sizeof gszVolume) {
                UPDT_ERR("volume [%s] longer than %zu characters", optarg, sizeof gszVolume - 1);
                run.volume_too_long = true;
                break;
            }
            snprintf(gszVolume, sizeof gszVolume, "%s", optarg);
            break;
        default:
            syslog(LOG_ERR, "updater: invalid option [%c]\n", c);
            return -1;
        }
    }
    return 0;
}

void decide_board_class()
{
    gblJuniorBoard = TAVOIsJuniorBoard() ? 1 : 0;
    UPDTInitBoardTables(gblJuniorBoard);
    syslog(LOG_ERR, gblJuniorBoard ? "This is junior, gszDevMtdPartition=[%s]"
                                   : "This is not junior, gszDevMtdPartition=[%s]",
           gszDevMtdPartition);
}

// Returns 0, or the result code when the update directory cannot be entered.
int enter_update_dir(const char *argv0)
{
    char dir[UPDT_DIR_LEN];
    snprintf(dir, sizeof dir, "%s", argv0 ? argv0 : "");
    std::string target;
    if (char *slash = strrchr(dir, '/')) {
        *slash = '\0';
        target = dir;
    } else {
        // The volume is an appliance path, so under a system root it lives there too.
        snprintf(dir, sizeof dir, "%s/upd@te", gszVolume);
        target = tavo::sys_path(dir);
    }
    snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", dir);
    if (chdir(target.c_str()) != 0) {
        UPDT_ERR("fail to chdir, errno = %d", errno);
        return UPDT_ERR_CHDIR;
    }
    if (!getcwd(gszUpdateDir, sizeof gszUpdateDir)) {
        UPDT_ERR("fail to chdir, errno = %d", errno);
        return UPDT_ERR_CHDIR;
    }
    // Both paths go into shell commands (backup, move, removal of the backup).
    if (!tavo::is_plain_path(gszUpdateDir) || !tavo::is_plain_path(gszVolume)) {
        UPDT_ERR("unsafe update directory [%s] or volume [%s]", gszUpdateDir, gszVolume);
        return UPDT_ERR_CHDIR;
    }
    return 0;
}

// Lowers eth0's MTU to 1500 for the flash work when the appliance supports MTU settings.
void lower_eth0_mtu(Run &run)
{
    char support[8] = "";
    char mtu[16] = "";
    if (TLIBFileGetKeyValue(tavo::sys_path(tavo::files::kInfoDefaults).c_str(), "supportMTU",
                            support, sizeof support, 0) < 1 ||
        strcasecmp(support, "yes") != 0)
        return;
    if (TLIBFileGetKeyValue(tavo::sys_path(tavo::files::kInfo).c_str(), "eth0_mtu", mtu,
                            sizeof mtu, 0) < 1 ||
        strcmp(mtu, "1500") == 0)
        return;
    // A failure may come after part of the change (the key is stored even when the
    // interface cannot be queried), so the user's value is put back whatever the call says.
    net_set_mtu_value("1500", "eth0");
    run.mtu_changed = true;
    snprintf(run.saved_mtu, sizeof run.saved_mtu, "%s", mtu);
}

// Reserves the MTD driver buffer; returns 0 or the result code.
int reserve_driver_buffer()
{
    if (syscall(kSysMtdDriverBuffer, 1) != 0) {
        int err = errno;
        UPDT_ERR("fail to malloc mtd driver buffer, error = %d", err);
        if (err != ENOSYS) {
            UPDTSetExtraMsg("Please reboot the system and upgrade immediately.");
            return UPDT_ERR_DRIVER_BUFFER;
        }
    }
    return 0;
}

// Old builds keep their driver buffer only after a fresh boot.
int check_reboot()
{
    if (gblJuniorBoard || gblNoInitrd)
        return 0;
    struct sysinfo info;
    if (sysinfo(&info) != 0 || info.uptime > kRebootUptimeLimit) {
        UPDTSetExtraMsg("To perform upgrade task, you have to REBOOT your Kelvara first.");
        return UPDT_ERR_REBOOT;
    }
    return 0;
}

// Reads and lists the flash directory; returns 0 or the result code.
int read_partition_dir(Run &run)
{
    const std::string dev = tavo::sys_path(gszDevMtdPartition);
    int needed = 0;
    if (TAVOMTDGetPartitionInfo(dev.c_str(), nullptr, 0, &needed) < 0) {
        UPDT_ERR("fail to get partition info");
        return UPDT_ERR_PARTITION_INFO;
    }
    run.entries = static_cast<FISDIRENTRY *>(malloc(needed > 0 ? needed : 1));
    if (!run.entries) {
        UPDT_ERR("malloc fail, errno = %d", errno);
        return UPDT_ERR_NO_ROOM;
    }
    // An empty directory has nothing more to read: the plan then covers no partition.
    if (needed > 0) {
        run.count = TAVOMTDGetPartitionInfo(dev.c_str(), run.entries, needed, &needed);
        if (run.count < 0) {
            run.count = 0;
            UPDT_ERR("fail to get partition info");
            return UPDT_ERR_PARTITION_INFO;
        }
    }
    syslog(LOG_ERR, "number of partitions = [%d]", run.count);
    for (int i = 0; i < run.count; ++i)
        syslog(LOG_ERR, "[%s]  0x%08lX  0x%08lX  0x%08lX\n", run.entries[i].name,
               static_cast<unsigned long>(run.entries[i].flash_base),
               static_cast<unsigned long>(run.entries[i].size),
               static_cast<unsigned long>(run.entries[i].data_length));
    return 0;
}

// Steps 12 to 15: plan, back up and write the flash. A failed write asks for the roll-back.
int patch_flash(Run &run)
{
    UPDTProgressSet(run.phase = 'P', 0);
    if (int rc = read_partition_dir(run))
        return rc;
    UPDTProgressSet(run.phase, 10);
    if (UPDTInitPatchInfo(run.entries, run.count) < 0) {
        UPDT_ERR("fail to initialize patch info ");
        return UPDT_ERR_PATCH_PLAN;
    }
    UPDTProgressSet(run.phase, 20);
    if (UPDTNeedBackup()) {
        if (UPDTBackupOldPartition(run.entries, run.count) < 0) {
            UPDT_ERR("fail to backup old patch info ");
            return UPDT_ERR_BACKUP;
        }
        run.backed_up = true;
    }
    UPDTProgressSet(run.phase, 60);
    if (UPDTDoPatch(run.entries, run.count) < 0) {
        UPDT_ERR("fail to patch new binaries!!");
        run.roll_back = true;
        return UPDT_ERR_PATCH_WRITE;
    }
    UPDT_ERR("Turn on the reinstall library flag...!!");
    UPDTProgressSet(run.phase, 100);
    UPDTProgressSet(run.phase = 'C', 0);
    return 0;
}

// Step 16: what a normal update does right after the flash.
void after_flash()
{
    if (gblFixPhotoEaDirMode == 1)
        UPDTFixPhotoEaDirMode();
    if (gPgsqlMigrateMask > 0 || gblMigratePgsqlData == 1 || gblMigratePgsqlIndex == 1) {
        const std::string script = tavo::sys_path("/usr/tavo/etc/rc.d/S20pgsql.sh");
        if (TLIBProcExec(script.c_str(), "start", nullptr, nullptr, nullptr) < 0)
            syslog(LOG_ERR, "%s: %d: failed to start postgre database.", __func__, __LINE__);
        MigrateAppDatabases();
    }
}

// A command whose exit status the run ignores: only a shell that cannot start is logged.
void run_ignoring_status(const char *op, const std::string &cmd)
{
    if (!cmd.empty() && system(cmd.c_str()) == -1)
        syslog(LOG_ERR, "%s(%d): cannot run [%s]", op, __LINE__, cmd.c_str());
}

// Step 18: hand the library archive to the volume and mark a clean shutdown.
void final_steps(Run &run)
{
    UPDTProgressSet(run.phase, 100);
    tavo::move_library_archive(__func__);
    if (gblNoInitrd) {
        const char *dev = conf_support_raid() == 1 ? "/dev/md0" : "/dev/hda1";
        run_ignoring_status(__func__, tavo::shell_command(__func__, kCommandBytes, "mount %s %s",
                                                          {tavo::sys_path(dev), tavo::sys_path("/tmpRoot")}));
        run_ignoring_status(__func__, tavo::shell_command(__func__, kCommandBytes, "touch %s",
                                                          {tavo::sys_path("/tmpRoot/.NormalShutdown")}));
    } else {
        run_ignoring_status(__func__, tavo::shell_command(__func__, kCommandBytes, "touch %s",
                                                          {tavo::sys_path("/.NormalShutdown")}));
    }
}

// Step 20: put the old flash back after a failed write or migration. False when the
// flash does not match the whole backup afterwards: only then is the backup kept.
bool roll_back(Run &run)
{
    bool complete = true;
    if (run.backed_up) {
        // A group update's backup goes back through the restore alone, which rewrites
        // only what differs.
        if (!gblGroupUpdate && UPDTRollBack(run.entries, run.count) < 0)
            syslog(LOG_ERR, "%s: UPDTRollBack() fail", __func__);
        // Read back against the backup; what the roll-back missed is written again from it.
        complete = UPDTRestoreBackup(0) == 0;
    }
    UPDT_ERR("Turn on the reinstall library flag...!!");
    return complete;
}

// The steps after the update directory; returns the result code.
int run_update(Run &run)
{
    // Before anything changes: the settings, the backup or the flash.
    if (int rc = UPDTCheckPackage())
        return rc;
    if (!gblGroupUpdate) {
        int rc = ErrUPDTIAnalyze_WholeSystem();
        if (rc) {
            UPDT_ERR("fail to analyze, error = %d", rc);
            return rc;
        }
        UPDTProgressSet(run.phase, 100);
    }
    if (gblMtdDriverBuffer) {
        lower_eth0_mtu(run);
        if (int rc = reserve_driver_buffer())
            return rc;
    } else if (int rc = check_reboot()) {
        return rc;
    }
    // A backup sealed by an interrupted run goes back first: the half-written flash it
    // guards would fail the plan, and a settings step must not run over it.
    const int doc = TAVOMSysProbe();
    if (int rc = UPDTResumeInterruptedUpdate(doc, &run.phase))
        return rc;
    if (doc)
        return UPDTMSysUpdate(&run.phase);
    if (int rc = UPDTRunPreFlashSteps())
        return rc;

    int rc = patch_flash(run);
    if (rc == 0 && !gblGroupUpdate) {
        after_flash();
        if (UPDTUpdateConfig() == -1) {
            rc = UPDT_ERR_UPDATE_CONFIG;
            run.roll_back = true;
        }
    }
    if (rc == 0) {
        final_steps(run);
        UPDTProgressSet(run.phase = 'R', 0);
        syslog(LOG_ERR, "Congratulation!! The update has been completed!!");
        UPDTLogWrite("Congratulation!! The update has been completed!!");
    } else if (run.roll_back) {
        if (!roll_back(run)) {
            UPDTKeepBackupDir();
            return rc;
        }
    } else {
        return rc;
    }
    UPDTRemoveBackupDir();
    return rc;
}

void exit_path(Run &run)
{
    if (gblMtdDriverBuffer && syscall(kSysMtdDriverBuffer, 0) != 0)
        UPDT_ERR("fail to free mtd driver buffer, error = %d", errno);
    free(run.entries);
    run.entries = nullptr;
    if (fchdir(run.saved_cwd) != 0)
        run.result = UPDT_ERR_RETURN_CWD;
    close(run.saved_cwd);
}

void report_result(const Run &run)
{
    if (run.result != 0) {
        char msg[64];
        snprintf(msg, sizeof msg, "Failed to accomplish the update! (errno = %d)", run.result);
        syslog(LOG_ERR, "%s", msg);
        UPDTLogWrite(msg);
    }
    // The MTU was lowered only for the flash work: the user's setting comes back after
    // every run, successful or not.
    if (run.mtu_changed)
        net_set_mtu_value(run.saved_mtu, "eth0");
    UPDTProgressSet(run.phase, -run.result);
}

}  // namespace

extern "C" int UPDTMain(int argc, char **argv)
{
    Run run;
    UPDT_ERR("Start of the updater...");
    UPDTProgressSet(run.phase, 0);
    UPDTLogReset();
    UPDTLogWrite("Start of the update...");
    snprintf(gszVolume, sizeof gszVolume, "%s", "/volume1");

    int opt = parse_options(argc, argv, run);
    if (opt != 0)
        return opt > 0 ? 0 : -1;

    decide_board_class();
    if (access(tavo::sys_path("/initrd").c_str(), F_OK) != 0)
        gblNoInitrd = 1;

    run.saved_cwd = open(".", O_RDONLY | O_CLOEXEC);
    if (run.saved_cwd < 0) {
        UPDT_ERR("fail to open current directory. errno=%d", errno);
        run.result = UPDT_ERR_OPEN_CWD;
        report_result(run);
        return run.result;
    }

    run.result = run.volume_too_long ? UPDT_ERR_CHDIR
                                     : enter_update_dir(argc > 0 ? argv[0] : nullptr);
    if (run.result == 0) {
        UPDTProgressSet(run.phase, 10);
        run.result = run_update(run);
    }
    exit_path(run);
    report_result(run);
    return run.result;
}
