// The plan, the write phase and the roll-back of the disk-on-chip path.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "updater/flash/doc_abi.h"
#include "updater/flash/doc_update.h"
#include "updater/flash/flash_command.hpp"
#include "updater/flash/mtd/mtd_fd.hpp"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"
#include "updater/report.h"
#include "updater/updater.h"
#include "updater/updt_log.hpp"

namespace {

using tavo::flash::CommandBuffer;
using tavo::flash::format_command;

constexpr int kFirstProgress = 65;
constexpr int kProgressStep = 5;
constexpr size_t kCompareChunk = MSYS_UNIT_SIZE;

uint64_t units_for(uint64_t bytes) { return bytes / MSYS_UNIT_SIZE + (bytes % MSYS_UNIT_SIZE != 0); }

int clamp_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

std::string node_path(int k) { return tavo::sys_path("/dev/mtd" + std::to_string(k)); }

std::string backup_path(const char *name)
{
    return std::string(gszUpdateDir) + "/" + UPDT_BACKUP_DIR + "/mtd_" + name;
}

// The backup copy of a partition is the whole old partition. One that is missing,
// unreadable or of another size is not written anywhere.
bool backup_usable(const char *func, const std::string &path, uint32_t size)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
        access(path.c_str(), R_OK) == 0)
        return true;
    syslog(LOG_ERR, "%s: backup [%s] is missing, unreadable or not 0x%08X bytes", func, path.c_str(), size);
    return false;
}

// The read-back's messages are those of the NOR path's compare, ending with the system error.
#define COMPARE_ERR(fmt, ...) UPDT_TRACE_IN("UPDTMSysDoPatch", fmt ": (%d) %s.", __VA_ARGS__, errno, strerror(errno))

// Reads back the first len bytes of the partition and compares them with its source.
bool read_back(const std::string &src, const std::string &dev, uint64_t len)
{
    tavo::mtd::DeviceFd in(src.c_str(), O_RDONLY);
    tavo::mtd::DeviceFd out(dev.c_str(), O_RDONLY);
    if (!in.ok() || !out.ok()) {
        COMPARE_ERR("open [%s] error", (in.ok() ? dev : src).c_str());
        return false;
    }
    std::vector<char> want(kCompareChunk), have(kCompareChunk);
    for (uint64_t done = 0; done < len;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, len - done));
        errno = 0;
        const ssize_t got = read(in.get(), want.data(), n);
        if (got != static_cast<ssize_t>(n)) {
            if (got < 0)
                COMPARE_ERR("read file [%s] error", src.c_str());
            else
                UPDT_TRACE_IN("UPDTMSysDoPatch", "read file [%s] only %llu bytes, %llu bytes needed", src.c_str(),
                              static_cast<unsigned long long>(done + static_cast<uint64_t>(got)),
                              static_cast<unsigned long long>(len));
            return false;
        }
        errno = 0;
        if (read(out.get(), have.data(), n) != static_cast<ssize_t>(n)) {
            COMPARE_ERR("read file [%s] error", dev.c_str());
            return false;
        }
        if (memcmp(want.data(), have.data(), n) != 0) {
            UPDT_TRACE_IN("UPDTMSysDoPatch", "compare file [%s] vs [%s] error at offset 0x%llX", src.c_str(),
                          dev.c_str(), static_cast<unsigned long long>(done));
            return false;
        }
        done += n;
    }
    return true;
}

// A group update keeps no backup: a re-partition then needs every image in the package.
bool every_image_present()
{
    for (int i = 0; i < gnPatchInfo; ++i) {
        if (access(gPatchInfo[i].file, F_OK) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", "UPDTMSysDoPatch", __LINE__,
                   gPatchInfo[i].file);
            return false;
        }
    }
    return true;
}

// Writes partition i from its new image, or else from the data of its backup, and reads
// it back.
bool write_partition(int i, const FISDIRENTRY &old)
{
    const PATCHINFO &rec = gPatchInfo[i];
    const std::string dev = node_path(i);
    std::string src = std::string(gszUpdateDir) + "/" + rec.file;
    struct stat st;
    CommandBuffer cmd;
    uint64_t len;
    if (stat(src.c_str(), &st) == 0) {
        len = static_cast<uint64_t>(st.st_size);
        if (!format_command("UPDTMSysDoPatch", cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=%u", src.c_str(), dev.c_str(),
                            MSYS_UNIT_SIZE))
            return false;
    } else {
        // Only the old data, in whole units: the whole old partition would not fit a
        // partition that shrank.
        src = backup_path(old.name);
        const uint64_t units = units_for(old.data_length);
        len = units * MSYS_UNIT_SIZE;
        if (!backup_usable("UPDTMSysDoPatch", src, old.size) ||
            !format_command("UPDTMSysDoPatch", cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=%u count=%llu", src.c_str(),
                            dev.c_str(), MSYS_UNIT_SIZE, static_cast<unsigned long long>(units)))
            return false;
    }
    syslog(LOG_ERR, "szCmd=[%s]", cmd);
    return UPDTExecute(cmd) == 0 && read_back(src, dev, len);
}

}  // namespace

extern "C" {

int UPDTMSysInitPatchInfo(const FISDIRENTRY *pEntries, int count)
{
    if (!pEntries || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    gEraseBlockSize = MSYS_UNIT_SIZE;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", MSYS_UNITS, MSYS_UNIT_SIZE);
    int64_t total = 0;
    for (int j = 0; j < std::min(count, gnPatchInfo); ++j) {
        PATCHINFO &rec = gPatchInfo[j];
        const FISDIRENTRY &entry = pEntries[j];
        rec.size = entry.size;
        rec.start = entry.flash_base;
        rec.nresize = 0;
        int64_t nblock;
        struct stat st;
        if (stat(rec.file, &st) != 0) {
            UPDT_ERR("file [%s] not included in the patch package ", rec.file);
            rec.datalen = entry.data_length;
            rec.fneedupdate = 0;
            nblock = static_cast<int64_t>(units_for(rec.datalen));
        } else {
            // dd copies an empty file without complaint: the partition would be left
            // empty (or, after a re-partition, erased) behind a successful update.
            if (st.st_size == 0) {
                UPDT_ERR("image file [%s] is empty", rec.file);
                return -1;
            }
            rec.datalen = static_cast<uint32_t>(st.st_size);
            rec.fneedupdate = 1;
            nblock = static_cast<int64_t>(units_for(static_cast<uint64_t>(st.st_size)));
            // A fixed partition is never resized, so an image larger than it can never
            // be written; found only after the format, it would leave a group update
            // (which has no backup) with an erased device.
            if (UPDTIsFixedPartition(rec.part) && nblock > static_cast<int64_t>(rec.size / MSYS_UNIT_SIZE)) {
                UPDT_ERR("image file [%s] does not fit the fixed partition [%s]", rec.file, rec.part);
                return -1;
            }
        }
        rec.balance = clamp_int(static_cast<int64_t>(rec.size / MSYS_UNIT_SIZE) - nblock);
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%08X] datalen=[0x%08X] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               rec.part, rec.file, rec.start, rec.size, rec.datalen, clamp_int(nblock), rec.balance,
               rec.fneedupdate);
        total += nblock;
    }
    if (total > static_cast<int64_t>(MSYS_UNITS)) {
        UPDT_ERR("the binary size exceeds flash size limit(total = %d blocks)", clamp_int(total));
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FISDIRENTRY *pEntries, int count, int *pfRepartitioned)
{
    if (!pEntries || count <= 0 || !pfRepartitioned) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    const int n = std::min(count, gnPatchInfo);
    if (UPDTNeedResize(gPatchInfo, n)) {
        UPDT_ERR("NEED RE-PARTITION!!");
        if (gblGroupUpdate && !every_image_present())
            return -1;
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, n) != 0) {
            UPDT_ERR("fail to resize");
            return -1;
        }
        uint32_t units[MSYS_PARTITIONS] = {};
        for (int i = 0; i < n && i < MSYS_PARTITIONS; ++i)
            units[i] = static_cast<uint32_t>(units_for(gPatchInfo[i].size));
        // Set before the first request: after a format whose partition request failed,
        // the roll-back must put the old table back before it writes anything.
        *pfRepartitioned = 1;
        if (UPDTMSysFormat(units, MSYS_PARTITIONS) != 0) {
            UPDT_ERR("fail to resize");
            return -1;
        }
    }
    int progress = kFirstProgress;
    for (int i = 0; i < n; ++i, progress += kProgressStep) {
        if (*pfRepartitioned == 0 && gPatchInfo[i].fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, gPatchInfo[i].part);
            continue;
        }
        if (!write_partition(i, pEntries[i]))
            return -1;
        UPDTProgressSet('P', progress);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, gPatchInfo[i].part);
    }
    return 0;
}

int UPDTMSysRollBack(const FISDIRENTRY *pOld, int count, int fRepartitioned)
{
    if (!pOld || count <= 0) {
        UPDT_ERR("parameter error ");
        return -1;
    }
    const int n = std::min(count, MSYS_PARTITIONS);
    if (fRepartitioned == 1) {
        uint32_t units[MSYS_PARTITIONS] = {};
        for (int i = 0; i < n; ++i)
            units[i] = static_cast<uint32_t>(units_for(pOld[i].size));
        if (UPDTMSysFormat(units, MSYS_PARTITIONS) != 0) {
            UPDT_ERR("fail to resize");
            return -1;
        }
    }
    // Every partition is tried, even after a failure: each one restored is one less lost.
    int result = 0;
    int progress = kFirstProgress;
    for (int i = 0; i < n; ++i, progress += kProgressStep) {
        const std::string src = backup_path(pOld[i].name);
        CommandBuffer cmd;
        if (!backup_usable(__func__, src, pOld[i].size) ||
            !format_command(__func__, cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=%u", src.c_str(), node_path(i).c_str(),
                            MSYS_UNIT_SIZE)) {
            result = -1;
            continue;
        }
        UPDT_ERR("command=[%s]", cmd);
        if (UPDTExecute(cmd) != 0) {
            result = -1;
            continue;
        }
        UPDTProgressSet('P', progress);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, pOld[i].name);
    }
    return result;
}

}  // extern "C"
