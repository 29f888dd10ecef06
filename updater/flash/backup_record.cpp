// The backup as a durable record: sealing it, checking it, restoring the flash from it
// and letting it go.
#include "updater/flash/backup_record.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "updater/flash/backup_manifest.hpp"
#include "updater/flash/doc_abi.h"
#include "updater/flash/doc_update.h"
#include "updater/flash/flash_command.hpp"
#include "updater/flash/flash_copy.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/part_map.h"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"
#include "updater/report.h"
#include "updater/updater.h"
#include "updater/updt_log.hpp"

namespace {

using tavo::flash::BackupManifest;
using tavo::flash::BackupPart;
using tavo::flash::flash_command;

constexpr const char *kRestore = "UPDTRestoreBackup";

std::string backup_dir() { return std::string(gszUpdateDir) + "/" UPDT_BACKUP_DIR; }
std::string backup_file(const char *name) { return backup_dir() + "/" + name; }

// The build number of a VERSION file as one word for the manifest.
std::string build_of(const std::string &version_file)
{
    char value[32] = "";
    if (TLIBFileGetKeyValue(version_file.c_str(), "buildnumber", value, sizeof value, 0) < 1 || !value[0] ||
        strpbrk(value, " \t\r\n"))
        return "unknown";
    return value;
}

bool sync_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

bool read_whole(const std::string &path, std::string &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// The entries as a flash directory image: the entries, then an end mark.
std::string layout_image(const FISDIRENTRY *entries, int count)
{
    std::string image(static_cast<size_t>(count + 1) * FIS_ENTRY_SIZE, '\0');
    for (int i = 0; i < count; ++i)
        FISEntryEncode(&entries[i], reinterpret_cast<unsigned char *>(&image[static_cast<size_t>(i) * FIS_ENTRY_SIZE]));
    std::fill(image.end() - FIS_ENTRY_SIZE, image.end(), '\xFF');
    return image;
}

bool create_backup_file(const char *name, const std::string &data)
{
    return tavo::create_file(backup_file(name).c_str(),
                             [&](FILE *out) { return tavo::write_all(out, data); }) == 0;
}

// The device node of a backed-up partition: by name on NOR, by position on the
// disk-on-chip device, whose partitions carry the names of the board's table.
std::string device_of(const BackupPart &p, size_t k, bool doc)
{
    if (doc)
        return tavo::sys_path("/dev/mtd" + std::to_string(k));
    const char *dev = SzUPDTGetDeviceByName(p.name.c_str());
    return dev ? tavo::sys_path(dev) : std::string();
}

struct Backup {
    BackupManifest manifest;
    std::vector<FISDIRENTRY> layout;
};

// Reads the manifest and checks every file of the backup against it before anything is
// touched; false with the reason in why.
bool load_backup(bool doc, Backup &b, std::string &why)
{
    std::string text;
    if (!read_whole(backup_file(UPDT_BACKUP_MANIFEST), text)) {
        why = "its manifest cannot be read";
        return false;
    }
    std::string bad;
    if (!tavo::flash::decode_manifest(text, b.manifest, bad)) {
        why = "its manifest is damaged (" + bad + ")";
        return false;
    }
    const BackupManifest &m = b.manifest;
    const std::string layout = backup_file(UPDT_BACKUP_LAYOUT);
    std::string sha;
    uint64_t bytes = 0;
    if (!tavo::flash::sha256_file(layout, sha, bytes)) {
        why = "the copy of the flash layout is missing";
        return false;
    }
    if (bytes != m.layout_bytes || sha != m.layout_sha256) {
        why = "the copy of the flash layout does not match its digest";
        return false;
    }
    int needed = 0;
    const int n = TAVOMTDGetPartitionInfo(layout.c_str(), nullptr, 0, &needed);
    b.layout.assign(n > 0 ? static_cast<size_t>(n) : 0, FISDIRENTRY{});
    if (n <= 0 || static_cast<size_t>(n) != m.parts.size() ||
        TAVOMTDGetPartitionInfo(layout.c_str(), b.layout.data(), needed, &needed) != n) {
        why = "the copy of the flash layout does not list the partitions of the manifest";
        return false;
    }
    if (doc && m.parts.size() != static_cast<size_t>(MSYS_PARTITIONS)) {
        why = "it does not hold the eight partitions of the disk-on-chip device";
        return false;
    }
    for (size_t k = 0; k < m.parts.size(); ++k) {
        const BackupPart &p = m.parts[k];
        const FISDIRENTRY &e = b.layout[k];
        if (strcasecmp(e.name, p.name.c_str()) != 0 || e.flash_base != p.base || e.size != p.size ||
            e.data_length != p.data_length) {
            why = "the copy of the flash layout and the manifest differ on [" + p.name + "]";
            return false;
        }
        if ((doc && strcasecmp(gPatchInfo[k].part, p.name.c_str()) != 0) || device_of(p, k, doc).empty()) {
            why = "partition [" + p.name + "] is not one of this board";
            return false;
        }
        if (!tavo::flash::sha256_file(tavo::flash::backup_copy(p.name.c_str()), sha, bytes)) {
            why = "the copy of [" + p.name + "] is missing";
            return false;
        }
        if (bytes != p.bytes || bytes != p.size) {
            why = "the copy of [" + p.name + "] has " + std::to_string(bytes) + " bytes, not " +
                  std::to_string(p.size);
            return false;
        }
        if (sha != p.sha256) {
            why = "the copy of [" + p.name + "] does not match its digest";
            return false;
        }
    }
    return true;
}

// Leaves a partition alone when it already holds its copy; otherwise unlocks and erases
// it (NOR), writes the copy and reads it back.
bool restore_partition(const BackupPart &p, const std::string &dev, bool doc)
{
    const std::string copy = tavo::flash::backup_copy(p.name.c_str());
    if (tavo::flash::compare_head(kRestore, copy.c_str(), dev.c_str(), p.size, UPDT_VERIFY_BUFFER) == 0)
        return true;
    syslog(LOG_ERR, "%s: [%s] differs from its backup, writing it back", kRestore, p.name.c_str());
    if (!doc && (TAVOMTDUnlockPartition(dev.c_str()) != 0 || TAVOMTDErasePartition(dev.c_str()) != 0))
        return false;
    const std::string cmd =
        flash_command(kRestore, "/bin/dd if=\"%s\" of=\"%s\" bs=%s", {copy, dev, doc ? MSYS_UNIT_SIZE : 131072u});
    if (cmd.empty())
        return false;
    syslog(LOG_ERR, "%s(%d): command=[%s]", kRestore, __LINE__, cmd.c_str());
    return UPDTExecute(cmd.c_str()) == 0 &&
           tavo::flash::compare_head(kRestore, copy.c_str(), dev.c_str(), p.size, UPDT_VERIFY_BUFFER) == 0;
}

// The disk-on-chip table: formatted back to the old unit counts unless it already is.
bool restore_table(const Backup &b)
{
    FISDIRENTRY now[MSYS_PARTITIONS];
    memset(now, 0, sizeof now);
    bool same = UPDTMSysGetPartitionInfo(now) == MSYS_PARTITIONS;
    uint32_t units[MSYS_PARTITIONS];
    for (int k = 0; k < MSYS_PARTITIONS; ++k) {
        units[k] = b.layout[static_cast<size_t>(k)].size / MSYS_UNIT_SIZE;
        same = same && now[k].size == b.layout[static_cast<size_t>(k)].size;
    }
    if (same)
        return true;
    syslog(LOG_ERR, "%s: the partition table differs from its backup, partitioning the device again", kRestore);
    return UPDTMSysFormat(units, MSYS_PARTITIONS) == 0;
}

// The whole flash back to the backup: the directory partition or the table first (the
// other partitions' extents are read from it), then every partition. Each partition is
// tried even after a failure: each one restored is one less lost.
bool restore_flash(const Backup &b, bool doc)
{
    if (doc && !restore_table(b))
        return false;
    const std::vector<BackupPart> &parts = b.manifest.parts;
    std::vector<size_t> order;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k < parts.size(); ++k) {
            const bool directory = !doc && device_of(parts[k], k, doc) == tavo::sys_path(gszDevMtdPartition);
            if (directory == (pass == 0))
                order.push_back(k);
        }
    bool complete = true;
    for (size_t k : order) {
        const BackupPart &p = parts[k];
        const std::string dev = device_of(p, k, doc);
        if (!doc && TAVOMTDModifyPartitionSize(dev.c_str(), p.base, p.size) != 0) {
            syslog(LOG_ERR, "%s: TAVOMTDModifyPartitionSize() fail", kRestore);
            complete = false;
            continue;
        }
        if (!restore_partition(p, dev, doc)) {
            syslog(LOG_ERR, "%s: [%s] could not be restored", kRestore, p.name.c_str());
            complete = false;
        }
    }
    return complete;
}

// Says where the backup is and why it is kept, in the system log, the update log and
// the message file.
void keep_backup(const std::string &why)
{
    const std::string msg = why + " Its old contents are kept in " + backup_dir() + ".";
    UPDT_ERR("%s", msg.c_str());
    UPDTLogWrite(msg.c_str());
    UPDTSetExtraMsg(msg.c_str());
}

}  // namespace

extern "C" {

int UPDTNeedBackup(void)
{
    return !gblGroupUpdate || UPDTNeedResize(gPatchInfo, gnPatchInfo);
}

int UPDTSealBackup(const FISDIRENTRY *pEntries, int count)
{
    if (!pEntries || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    BackupManifest m;
    m.old_build = build_of(tavo::sys_path(tavo::files::kVersionDefaults));
    m.new_build = build_of(std::string(gszUpdateDir) + "/VERSION");
    for (int i = 0; i < count; ++i) {
        const FISDIRENTRY &e = pEntries[i];
        const char *name = SzUPDTGetDeviceByName(e.name);
        if (!name)
            return -1;
        const std::string copy = tavo::flash::backup_copy(e.name);
        BackupPart p{e.name, e.flash_base, e.size, e.data_length, 0, {}};
        if (!sync_file(copy)) {
            UPDT_ERR("cannot sync [%s], errno = %d", copy.c_str(), errno);
            return -1;
        }
        // The copy is what the device holds, and a copy of the whole old partition.
        if (tavo::flash::compare_head(__func__, copy.c_str(), tavo::sys_path(name).c_str(), e.size,
                                      UPDT_VERIFY_BUFFER) != 0 ||
            !tavo::flash::sha256_file(copy, p.sha256, p.bytes) || p.bytes != e.size) {
            UPDT_ERR("the backup [%s] is not the partition [%s] as the device holds it", copy.c_str(), e.name);
            return -1;
        }
        m.parts.push_back(std::move(p));
    }
    if (!create_backup_file(UPDT_BACKUP_LAYOUT, layout_image(pEntries, count)) ||
        !tavo::flash::sha256_file(backup_file(UPDT_BACKUP_LAYOUT), m.layout_sha256, m.layout_bytes)) {
        UPDT_ERR("cannot save the flash layout beside the backup, errno = %d", errno);
        return -1;
    }
    // The backup directory itself must survive in the update directory.
    if (!tavo::sync_directory_of(backup_dir().c_str()) ||
        !create_backup_file(UPDT_BACKUP_MANIFEST, tavo::flash::encode_manifest(m))) {
        UPDT_ERR("cannot write the backup manifest, errno = %d", errno);
        return -1;
    }
    return 0;
}

int UPDTRestoreBackup(int fDoc)
{
    Backup b;
    std::string why;
    if (!load_backup(fDoc != 0, b, why)) {
        syslog(LOG_ERR, "%s: the backup cannot be used: %s", kRestore, why.c_str());
        return -1;
    }
    return restore_flash(b, fDoc != 0) ? 0 : -1;
}

int UPDTResumeInterruptedUpdate(int fDoc, char *pPhase)
{
    if (access(backup_file(UPDT_BACKUP_MANIFEST).c_str(), F_OK) != 0)
        return UPDT_OK;
    UPDTProgressSet(*pPhase = 'P', 0);
    Backup b;
    std::string why;
    if (!load_backup(fDoc != 0, b, why)) {
        keep_backup("The backup of an interrupted update cannot be used: " + why + ". Nothing was changed.");
        return UPDT_ERR_BACKUP;
    }
    syslog(LOG_ERR, "%s: a sealed backup of an update from build %s to build %s was not released, restoring it",
           __func__, b.manifest.old_build.c_str(), b.manifest.new_build.c_str());
    if (!restore_flash(b, fDoc != 0)) {
        UPDTKeepBackupDir();
        return UPDT_ERR_PATCH_WRITE;
    }
    char line[256];
    snprintf(line, sizeof line,
             "The flash was restored from the backup of an interrupted update from build %s to build %s.",
             b.manifest.old_build.c_str(), b.manifest.new_build.c_str());
    syslog(LOG_ERR, "%s", line);
    UPDTLogWrite(line);
    UPDTRemoveBackupDir();
    return UPDT_OK;
}

void UPDTRemoveBackupDir(void)
{
    // The manifest goes first and for good: a run killed while the copies are removed
    // then finds a backup without a manifest, which it removes instead of restoring it
    // over a finished flash.
    const std::string manifest = backup_file(UPDT_BACKUP_MANIFEST);
    if (unlink(manifest.c_str()) == 0) {
        // Copies gone for good while the manifest may come back would be a damaged backup.
        if (!tavo::sync_directory_of(manifest.c_str())) {
            UPDT_ERR("cannot sync [%s], errno = %d; the copies stay", backup_dir().c_str(), errno);
            return;
        }
    } else if (errno != ENOENT) {
        UPDT_ERR("cannot remove [%s], errno = %d; the backup stays", manifest.c_str(), errno);
        return;
    }
    const std::string cmd = flash_command(__func__, "/bin/rm -rf %s/%s", {gszUpdateDir, UPDT_BACKUP_DIR});
    if (cmd.empty())
        return;
    syslog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
    UPDTExecute(cmd.c_str());
}

void UPDTKeepBackupDir(void) { keep_backup("The flash could not be fully restored."); }

}  // extern "C"
