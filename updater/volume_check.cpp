#include "updater/volume_check.h"

#include <limits.h>
#include <syslog.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_err.h"
#include "sdk/system/raid.h"
#include "updater/shell_command.hpp"

#define VOL_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Early appliances whose first partition may grow into the space before partition 3.
constexpr uint32_t kResizeMinThirdStart = 1333331;
constexpr int64_t kResizedFirstSectors = 722862;
// The commands name two appliance paths, under a system root of any length.
constexpr size_t kCommandBytes = 2 * PATH_MAX + 64;

struct PipeCloser {
    void operator()(FILE *fp) const { if (fp) pclose(fp); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

// A disk name goes into a shell command: only plain device names are taken.
bool plain_disk_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

// The next field of a partition line; fields are separated by blanks and tabs.
std::string_view next_field(std::string_view &rest)
{
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return field;
}

// A whole field as a number in base 10 or 16 (a hexadecimal one with or without C's
// "0x"), however many leading zeros it has.
template <typename T>
bool parse_field(std::string_view field, int base, T &out)
{
    if (base == 16 && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X'))
        field.remove_prefix(2);
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v, base);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() ||
        v > std::numeric_limits<T>::max())
        return false;
    out = static_cast<T>(v);
    return true;
}

// Parses "device start end size type<blank>...": the size, or -1.
int64_t parse_partition_line(std::string_view line, uint32_t &start, uint32_t &type)
{
    std::string_view rest = line;
    uint32_t s = 0, t = 0;
    int64_t size = 0;
    next_field(rest);  // device
    if (!parse_field(next_field(rest), 10, s))
        return -1;
    next_field(rest);  // end sector
    if (!parse_field(next_field(rest), 10, size))
        return -1;
    if (!parse_field(next_field(rest), 16, t))
        return -1;
    // The type must be followed by a blank or a tab, not by the end of the line.
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t'))
        return -1;
    start = s;
    type = t;
    return size;
}

// Whether a first partition of first_sectors can count as the enlarged size.
bool first_partition_resizable(int64_t first_sectors)
{
    uint32_t start = 0, type = 0;
    if (RCPartitionConfigs(3, "/dev/hda", &start, &type) < 0) {
        VOL_LOG("RCPartitionConfigs(/dev/hda3) failed");
        return false;
    }
    if (start <= kResizeMinThirdStart) {
        VOL_LOG("System Partition is not resizeable. (%lu)", static_cast<unsigned long>(start));
        return false;
    }
    return first_sectors == 273042 || first_sectors == 530082;
}

// Capacity of the system volume in KiB; false when it cannot be told.
bool system_volume_kb(uint32_t &capacity)
{
    if (conf_support_raid() == 1) {
        RaidInfo *info = nullptr;
        int rc = raid_info_get(tavo::sys_path("/dev/md0").c_str(), &info);
        if (rc != 1) {
            VOL_LOG("Failed to get RAID info, err=%d, errno=0x%X", rc, TLIBErrGet());
            return false;
        }
        capacity = static_cast<uint32_t>(info->devSize / 1024);
        RaidInfoFree(info);
        return true;
    }
    uint32_t start = 0, type = 0;
    int64_t sectors = RCPartitionConfigs(1, "/dev/hda", &start, &type);
    if (sectors < 0) {
        VOL_LOG("RCPartitionConfigs(/dev/hda1) failed");
        return false;
    }
    if (first_partition_resizable(sectors))
        sectors = kResizedFirstSectors;
    capacity = static_cast<uint32_t>(sectors / 2);
    return true;
}

}  // namespace

extern "C" {

int conf_support_raid(void)
{
    const std::string cmd =
        tavo::shell_command(__func__, kCommandBytes, "%s %s supportraid",
                            {tavo::sys_path("/bin/get_key_value"), tavo::sys_path(tavo::files::kInfoDefaults)});
    if (cmd.empty())
        return 0;
    Pipe pipe(popen(cmd.c_str(), "r"));
    if (!pipe) {
        VOL_LOG("Failed to popen cmd = '%s', errno=%m", cmd.c_str());
        return 0;
    }
    char answer[8] = "";
    if (!fgets(answer, sizeof answer, pipe.get()))
        return 0;
    return strncasecmp(answer, "yes", 3) == 0 ? 1 : 0;
}

int64_t RCPartitionConfigs(int n, const char *disk, uint32_t *start, uint32_t *type)
{
    if (n < 1 || !disk || !start || !type)
        return -1;
    std::string_view name = disk;
    if (name.starts_with("/dev/"))
        name.remove_prefix(5);
    if (!plain_disk_name(name))
        return -1;
    const std::string cmd =
        tavo::shell_command(__func__, kCommandBytes, "%s -l -uS -N%s %s",
                            {tavo::sys_path("/sbin/sfdisk"), n, tavo::sys_path("/dev/" + std::string(name))});
    Pipe pipe(cmd.empty() ? nullptr : popen(cmd.c_str(), "r"));
    if (!pipe)
        return -1;
    return UPDTReadPartitionLine(pipe.get(), start, type);
}

int64_t UPDTReadPartitionLine(FILE *listing, uint32_t *start, uint32_t *type)
{
    char line[64];
    if (!listing || !start || !type || !fgets(line, sizeof line, listing))
        return -1;
    return parse_partition_line(line, *start, *type);
}

int UPDTCheckSystemVolume(int64_t need_kb)
{
    uint32_t capacity = 0;
    if (!system_volume_kb(capacity))
        return 0;
    // A requirement past the largest number cannot fit anything.
    const int64_t required =
        need_kb > INT64_MAX - UPDT_VOLUME_MARGIN_KB ? INT64_MAX : need_kb + UPDT_VOLUME_MARGIN_KB;
    if (required < 0 || required <= static_cast<int64_t>(capacity))
        return 1;
    VOL_LOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
            static_cast<long long>(required));
    return 0;
}

}  // extern "C"
