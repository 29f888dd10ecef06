/*
 * Moves the package's library archive from the update directory to the volume under a fixed name
 * with a shell mv. A missing archive is skipped silently; a failure is only logged under the
 * caller's operation name.
 */
#include "updater/library_archive.hpp"

#include <syslog.h>
#include <unistd.h>

#include <string>

#include "sdk/core/sys_path.hpp"
#include "updater/report.h"
#include "updater/shell_command.hpp"
#include "updater/updater.h"

namespace tavo {

namespace {

constexpr const char *kArchive = "hda1.tgz";
constexpr const char *kVolumeName = "TavoUpgrade.tar.gz";
constexpr size_t kCommandBytes = 1024;

}  // namespace

void move_library_archive(const char *op)
{
    const std::string archive = std::string(gszUpdateDir) + "/" + kArchive;
    // Without an archive nothing is moved and nothing is logged.
    if (access(archive.c_str(), F_OK) != 0)
        return;
    const std::string cmd = shell_command(op, kCommandBytes, "/bin/mv -f %s/%s %s/%s",
                                          {gszUpdateDir, kArchive, sys_path(gszVolume), kVolumeName});
    if (cmd.empty() || UPDTExecute(cmd.c_str()) != 0)
        syslog(LOG_ERR, "%s(%d): mv %s to %s/%s fail.", op, __LINE__, kArchive, gszVolume, kVolumeName);
}

}  // namespace tavo
