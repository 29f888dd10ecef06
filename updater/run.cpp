// The run sequence: one update from the command line to the exit status.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/system/board.h"
#include "updater/report.h"
#include "updater/updater.h"

char gszVolume[UPDT_VOLUME_LEN];
char gszUpdateDir[UPDT_DIR_LEN];
int gblGroupUpdate;
int gblJuniorBoard;
int gblNoInitrd;
int gblMtdDriverBuffer = 1;

namespace {

// Vendor system call of the appliance's kernel: 1 reserves the MTD driver buffer, 0 releases it.
constexpr long kSysMtdDriverBuffer = 405;
constexpr long kRebootUptimeLimit = 300;

#define UPDT_ERR(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

struct Run {
    char phase = 'A';
    int result = 0;
    int saved_cwd = -1;
};

void print_usage()
{
    printf("Firmware updater of the storage appliance\n");
    printf("updater [-h][-g][-v vol]\n");
    printf(" -g: for group update\n");
    printf(" -v: specify an avaible volume for upgrade task.\n");
}

// -1 to end the run with that exit status, 0 to go on, 1 after -h.
int parse_options(int argc, char **argv)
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
    if (TAVOIsJuniorBoard()) {
        gblJuniorBoard = 1;
        syslog(LOG_ERR, "This is junior, gszDevMtdPartition=[%s]", "/dev/mtd5");
    } else {
        syslog(LOG_ERR, "This is not junior, gszDevMtdPartition=[%s]", "/dev/mtd7");
    }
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
    return 0;
}

// Reserves the MTD driver buffer; returns 0 or the result code.
int prepare_kernel()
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

// The steps after the update directory; returns the result code.
int run_update(Run &run)
{
    if (!gblGroupUpdate) {
        UPDT_ERR("package analysis is not available in this build");
        UPDT_ERR("fail to analyze, error = %d", UPDT_ERR_PATCH);
        return UPDT_ERR_PATCH;
    }
    int rc = gblMtdDriverBuffer ? prepare_kernel() : check_reboot();
    if (rc)
        return rc;
    UPDTProgressSet(run.phase = 'P', 0);
    UPDT_ERR("flash access is not available in this build");
    UPDT_ERR("fail to get partition info");
    return UPDT_ERR_PARTITION_INFO;
}

void exit_path(Run &run)
{
    if (gblMtdDriverBuffer && syscall(kSysMtdDriverBuffer, 0) != 0)
        UPDT_ERR("fail to free mtd driver buffer, error = %d", errno);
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

    int opt = parse_options(argc, argv);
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

    run.result = enter_update_dir(argc > 0 ? argv[0] : nullptr);
    if (run.result == 0) {
        UPDTProgressSet(run.phase, 10);
        run.result = run_update(run);
    }
    exit_path(run);
    report_result(run);
    return run.result;
}
