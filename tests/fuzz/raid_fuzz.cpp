// The RAID record of an array whose kernel answers and member directories come from the
// input (the directories written under the system root, as the kernel publishes them),
// against a plain model of the record: level, sizes, members in reverse name order
// with the states their files give, sync state, health; a failure returns no record.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_err.h"
#include "sdk/system/raid.h"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/kernel_hook.hpp"

namespace {

// What the kernel answers for the array: no answer is a failed request with that errno.
struct Kernel {
    int array_errno = 0;
    mdu_array_info_t array = {};
    int size_errno = 0;
    uint64_t size = 0;
    int sync_errno = 0;
    RaidSyncKernel sync = {};
} kernel;

// A member is the entry dev-<name> in the array's md directory. When directory is false, a plain
// file takes its place and holds the state text, if there is one.
struct Member {
    std::string name;         // after "dev-"
    bool directory = true;
    // nullopt means the file is never written, which the model treats as a failed open. An empty
    // string is written, but it gives no line, which the model treats as a failed read.
    std::optional<std::string> state, slot;  // file contents; absent files
};

// The first line of a small file as a C string: at most 31 bytes, up to its newline.
std::optional<std::string> first_line(const std::optional<std::string> &file)
{
    if (!file || file->empty())
        return std::nullopt;
    const size_t newline = file->find('\n');
    // The newline is kept and the line is cut to 31 bytes: "in_sync\n" stays 8 bytes, and a
    // 40-byte line with no newline keeps its first 31.
    const size_t line = newline == std::string::npos ? file->size() : newline + 1;
    const size_t len = std::min(line, size_t{31});
    return fuzz::c_text(file->substr(0, len));
}

struct ModelDisk {
    std::string path;
    int state;
    bool operator==(const ModelDisk &) const = default;
};

// A member's state, or the error code of the file that cannot be read.
std::optional<int> member_state(const Member &m, int &error)
{
    // A plain file in place of the directory, or a missing state file, counts as a failed open.
    if (!m.directory || !m.state) {
        error = ERR_OPEN_FAILED;
        return std::nullopt;
    }
    const std::optional<std::string> state = first_line(m.state);
    if (!state) {
        error = ERR_READ_FAILED;
        return std::nullopt;
    }
    // Order matters: "faulty,write_error" and "faulty,in_sync" are both faulty because faulty is
    // tried first, while "write_mostly,in_sync" is active.
    static const std::pair<const char *, int> kWords[] = {
        {"faulty", RAID_DISK_FAULTY}, {"error", RAID_DISK_ERROR}, {"in_sync", RAID_DISK_ACTIVE}};
    for (const auto &[word, value] : kWords)
        if (state->find(word) != std::string::npos)
            return value;
    // Text without any of these words and without "spare", such as "blocked\n", counts as active;
    // only a spare needs its slot file.
    if (state->find("spare") == std::string::npos)
        return RAID_DISK_ACTIVE;
    if (!m.slot) {
        error = ERR_OPEN_FAILED;
        return std::nullopt;
    }
    const std::optional<std::string> slot = first_line(m.slot);
    if (!slot) {
        error = ERR_READ_FAILED;
        return std::nullopt;
    }
    // A slot reading "none" is a plain spare; any other slot text, such as "3\n", is a spare that
    // is syncing.
    return slot->find("none") != std::string::npos ? RAID_DISK_SPARE : RAID_DISK_SPARE_SYNCING;
}

// Any other level, including the 4 that the input offers, becomes unknown.
int level_of(int kernel_level)
{
    switch (kernel_level) {
    case -1: return RAID_LEVEL_LINEAR;
    case 0: return RAID_LEVEL_0;
    case 1: return RAID_LEVEL_1;
    case 5: return RAID_LEVEL_5;
    case 6: return RAID_LEVEL_6;
    default: return RAID_LEVEL_UNKNOWN;
    }
}

int health(const mdu_array_info_t &array, const std::vector<ModelDisk> &disks)
{
    long long active = 0;
    bool errors = false;
    for (const ModelDisk &d : disks) {
        active += d.state == RAID_DISK_ACTIVE;
        errors = errors || d.state == RAID_DISK_ERROR;
    }
    // long long keeps slots - active exact for any int raid_disks, even a negative one.
    const long long slots = array.raid_disks;
    // For example, level 5 with 4 slots and 2 active members has 2 missing, which is more than the
    // 1 it tolerates, so the array is crashed.
    const long long tolerated = array.level == 1   ? slots - 1
                                : array.level == 5 ? 1
                                : array.level == 6 ? 2
                                                   : 0;
    const long long missing = slots - active;
    // No members at all, or any member in error, means crashed whatever the counts say.
    if (disks.empty() || errors)
        return RAID_STATUS_CRASHED;
    // More active members than slots gives a negative missing count, which still counts as normal.
    if (missing <= 0)
        return RAID_STATUS_NORMAL;
    return missing <= tolerated ? RAID_STATUS_DEGRADED : RAID_STATUS_CRASHED;
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }

void check(const std::string &path, int md, const std::vector<Member> &members)
{
    // A non-null sentinel shows whether the call wrote the output pointer; a refused call must
    // leave it as it was.
    RaidInfo *const kUntouched = reinterpret_cast<RaidInfo *>(uintptr_t{0x1});
    RaidInfo *info = kUntouched;
    const int rc = raid_info_get(path.c_str(), &info);
    auto refused = [&](int want_rc, int error) {
        FUZZ_CHECK(rc == want_rc && info == kUntouched && TLIBErrGet() == error);
    };
    // A request that fails with "no such device" tells that the array is not running.
    auto request_error = [](int error) { return error == ENODEV ? ERR_NOT_PRESENT : ERR_UNKNOWN; };
    if (kernel.array_errno) {
        // ENODEV makes the call return 0 with ERR_NOT_PRESENT; any other errno makes it return -1
        // with ERR_UNKNOWN.
        refused(kernel.array_errno == ENODEV ? 0 : -1, request_error(kernel.array_errno));
        return;
    }
    // The size request is judged before any member is read, so its failure takes precedence over a
    // bad member file.
    if (kernel.size_errno) {
        refused(-1, request_error(kernel.size_errno));
        return;
    }
    // The expansion of "dev-*" sorted by name; each member pushed at the front.
    std::vector<const Member *> sorted;
    for (const Member &m : members)
        sorted.push_back(&m);
    // Sorting ascending and then inserting each member at the front gives descending order:
    // members a, b, c end up as c, b, a.
    std::sort(sorted.begin(), sorted.end(),
              [](const Member *a, const Member *b) { return a->name < b->name; });
    std::vector<ModelDisk> disks;
    for (const Member *m : sorted) {
        int error = 0;
        const std::optional<int> state = member_state(*m, error);
        if (!state) {
            refused(-1, error);
            return;
        }
        // The path is cut to RAID_PATH_LEN - 1 characters, leaving room for a terminator, the same
        // cut the record's path gets.
        const std::string device = ("/dev/" + m->name).substr(0, RAID_PATH_LEN - 1);
        disks.insert(disks.begin(), ModelDisk{device, *state});
    }
    // The sync request is judged only after every member has been read, so a member failure takes
    // precedence over it.
    if (kernel.sync_errno) {
        refused(-1, request_error(kernel.sync_errno));
        return;
    }
    FUZZ_CHECK(rc == 1 && info != kUntouched && info != nullptr);
    FUZZ_CHECK(info->mdNumber == md && path.substr(0, RAID_PATH_LEN - 1) == info->szPath);
    FUZZ_CHECK(info->level == level_of(kernel.array.level));
    // The kernel size is taken as unsigned 32 bits and multiplied by 1024, so a size of -1 becomes
    // 4294967295 * 1024.
    FUZZ_CHECK(info->arraySize == uint64_t{static_cast<uint32_t>(kernel.array.size)} * 1024);
    FUZZ_CHECK(info->slots == kernel.array.raid_disks && info->devSize == kernel.size);
    std::vector<ModelDisk> got;
    // The record's disks are walked through pNext and compared in order with the model's list.
    for (const RaidDisk *d = info->pDisks; d; d = d->pNext)
        got.push_back(ModelDisk{d->szPath, d->state});
    FUZZ_CHECK(got == disks);
    // "/dev/sd" and two lower-case letters name the first member's disk.
    const std::string first = disks.empty() ? "" : disks.front().path;
    const bool two_letters =
        first.size() == 9 && first.starts_with("/dev/sd") && lower(first[7]) && lower(first[8]);
    // The value is the index of the first letter, so "/dev/sdcb" gives 2; any other path, or no
    // members at all, gives -1.
    const int letter = two_letters ? first[7] - 'a' : -1;
    FUZZ_CHECK(info->firstDiskLetter == letter);
    const int32_t *w = kernel.sync.w;
    // A zero first word means no sync, and a zero second word means a sync without counts;
    // otherwise the second and third words are the counts.
    const RaidSyncStatus sync = w[0] == 0   ? RaidSyncStatus{RAID_SYNC_NONE, 0, 0}
                                : w[1] == 0 ? RaidSyncStatus{RAID_SYNC_UNCOUNTED, 0, 0}
                                            : RaidSyncStatus{RAID_SYNC_COUNTED, w[1], w[2]};
    FUZZ_CHECK(memcmp(&info->sync, &sync, sizeof sync) == 0);
    FUZZ_CHECK(info->status == health(kernel.array, disks));
    RaidInfoFree(info);
}

// A file name from the input: no '/' and no zero byte.
std::string file_name(FuzzedDataProvider &in)
{
    std::string name = in.ConsumeRandomLengthString(40);
    // Replacing '/' and zero bytes keeps each name a single entry inside the md directory; an
    // empty name gives the entry "dev-".
    for (char &c : name)
        if (c == '/' || c == '\0')
            c = '_';
    return name;
}

std::optional<std::string> kernel_text(FuzzedDataProvider &in,
                                       std::initializer_list<const char *> usual)
{
    // Two of the four picks give a usual kernel text, one gives random text, and one gives no file
    // at all.
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::nullopt;
    case 1: return in.ConsumeRandomLengthString(48);
    default:
        return std::string(usual.begin()[in.ConsumeIntegralInRange<size_t>(0, usual.size() - 1)]);
    }
}

void write_member(const std::string &md_dir, const Member &m)
{
    const std::string dir = md_dir + "/dev-" + m.name;
    if (!m.directory) {
        fuzz::write_file(dir, m.state.value_or(""));
        return;
    }
    std::filesystem::create_directory(dir);
    if (m.state)
        fuzz::write_file(dir + "/state", *m.state);
    if (m.slot)
        fuzz::write_file(dir + "/slot", *m.slot);
}

}  // namespace

// This answers the three array requests from the global kernel state and returns true with rc set;
// any other request returns false without being answered here.
bool fuzz::kernel_answer(int, unsigned long request, void *arg, int &rc)
{
    auto answer = [&](int error, const void *data, size_t size) {
        if (error) {
            errno = error;
            rc = -1;
        } else {
            memcpy(arg, data, size);
            rc = 0;
        }
        return true;
    };
    switch (request) {
    case GET_ARRAY_INFO: return answer(kernel.array_errno, &kernel.array, sizeof kernel.array);
    case BLKGETSIZE64: return answer(kernel.size_errno, &kernel.size, sizeof kernel.size);
    case RAID_GET_SYNC_STATUS: return answer(kernel.sync_errno, &kernel.sync, sizeof kernel.sync);
    default: return false;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int md = in.ConsumeIntegralInRange(0, 3);
    auto failure = [&] {
        const uint8_t pick = in.ConsumeIntegral<uint8_t>();
        // Picks below 16 fail, odd ones with ENODEV and even ones with EIO: 3 gives ENODEV, 4
        // gives EIO, and 16 or more succeeds.
        return pick < 16 ? (pick % 2 ? ENODEV : EIO) : 0;
    };
    // The global answers are reset so nothing carries over from the previous input.
    kernel = {};
    kernel.array_errno = failure();
    const int levels[] = {-1, 0, 1, 4, 5, 6};
    kernel.array.level =
        in.ConsumeBool() ? levels[in.ConsumeIntegralInRange(0, 5)] : in.ConsumeIntegral<int>();
    kernel.array.size = in.ConsumeIntegral<int>();
    kernel.array.raid_disks =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 8) : in.ConsumeIntegral<int>();
    kernel.size_errno = failure();
    kernel.size = in.ConsumeIntegral<uint64_t>();
    kernel.sync_errno = failure();
    for (int32_t &w : kernel.sync.w)
        w = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int32_t>();

    std::vector<Member> members;
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        Member m;
        m.name = file_name(in);
        // One member in eight is a plain file instead of a directory.
        m.directory = in.ConsumeIntegralInRange(0, 7) != 0;
        m.state = kernel_text(in, {"in_sync\n", "faulty\n", "spare\n", "write_mostly,in_sync\n",
                                   "faulty,write_error\n", "blocked\n"});
        m.slot = kernel_text(in, {"none\n", "0\n", "3\n"});
        // Duplicate names are dropped because two members cannot share one directory entry.
        const bool taken = std::any_of(members.begin(), members.end(),
                                       [&](const Member &o) { return o.name == m.name; });
        if (!taken)
            members.push_back(m);
    }

    const std::string root = fuzz::dir();
    // The previous tree is removed so members from an earlier input do not stay in the md
    // directory.
    std::filesystem::remove_all(root + "/sys");
    const std::string md_dir = root + "/sys/block/md" + std::to_string(md) + "/md";
    std::filesystem::create_directories(md_dir);
    std::filesystem::create_directories(root + "/dev");
    const std::string path = tavo::sys_path("/dev/md" + std::to_string(md));
    // The device path is created as an empty file; the kernel requests on it are answered by
    // kernel_answer.
    fuzz::write_file(path, "");
    for (const Member &m : members)
        write_member(md_dir, m);
    check(path, md, members);
    return 0;
}
