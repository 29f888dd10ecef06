// The auto-block list /etc/tavoIPs.deny: 8-byte records of block time (big-endian)
// and IPv4 address (network order). An add holds one exclusive lock on the list across
// reading, copying, appending and replacing it, so concurrent adders lose nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/byte_order.hpp"
#include "sdk/core/event_log.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/whole_file.hpp"
#include "sdk/system/ftp.h"
#include "sdk/system/ftp_internal.hpp"
#include "sdk/system/notify_mail.h"

namespace tavo::ftp {

// Each 8 bytes make one record, and a trailing partial record is ignored: for example, 20 bytes
// give 2 records and drop the last 4 bytes; the address bytes are copied unchanged in network
// order.
std::vector<BlockRecord> decode_block_list(std::string_view bytes)
{
    std::vector<BlockRecord> out;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + at);
        BlockRecord r;
        r.time = get_be32(p);
        memcpy(r.address, p + 4, 4);
        out.push_back(r);
    }
    return out;
}

// The inverse of decode_block_list: the time as 4 big-endian bytes followed by the 4 address
// bytes.
std::string encode_block_record(uint32_t time, const uint8_t address[4])
{
    unsigned char b[8];
    put_be32(b, time);
    memcpy(b + 4, address, 4);
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

}  // namespace tavo::ftp

namespace {

// The number of open-and-lock attempts, with one second of sleep between them, so a busy list is
// given up after about 29 seconds.
constexpr int kOpenTries = 30;
// The mapping window is a multiple of 8, so no record ever straddles two windows, and its offsets
// are multiples of 65536, as mmap's page-aligned offsets require for 4, 16 or 64 KiB pages.
constexpr size_t kWindow = 65536;
constexpr unsigned kBlockEvent = 0x12A00003;

// Whether fd still names the file at path: an adder may have replaced it meanwhile.
bool is_live(int fd, const char *path)
{
    // Compares device and inode numbers, because a new list renamed over the path keeps the name
    // but not the inode.
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Unmaps on destruction; a MAP_FAILED result leaves nothing to unmap.
class Mapping {
public:
    Mapping(void *at, size_t size) : at_(at), size_(size) {}
    ~Mapping()
    {
        if (at_ != MAP_FAILED)
            munmap(at_, size_);
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    bool ok() const { return at_ != MAP_FAILED; }
    const unsigned char *bytes() const { return static_cast<const unsigned char *>(at_); }

private:
    void *at_;
    size_t size_;
};

// Copies the live records but the key's to out. 1 when the key was not there, 0 when it
// was, -1. The size is taken from the locked file, and only whole records are read.
int walk_copy(const AUTOBLOCK_WALK *walk, int fd, int out, const struct in_addr *key)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        TLIB_ERR(ERR_STAT_FAILED);
        return -1;
    }
    // Rounds down to whole records, so 20 bytes are read as 16 and a torn tail is never read.
    const size_t size = static_cast<size_t>(st.st_size) / 8 * 8;
    bool found = false;
    for (size_t offset = 0; offset < size; offset += kWindow) {
        const size_t length = std::min(kWindow, size - offset);
        Mapping map(mmap(nullptr, length, walk->prot, walk->mapFlags, fd, static_cast<off_t>(offset)), length);
        if (!map.ok()) {
            TLIB_LOG(LOG_ERR, "mmap() failed!! errno=[%d/%m]", errno);
            TLIB_ERR(ERR_MMAP_FAILED);
            return -1;
        }
        for (size_t at = 0; at < length; at += 8) {
            const unsigned char *rec = map.bytes() + at;
            const uint32_t time = tavo::get_be32(rec);
            uint32_t address;
            memcpy(&address, rec + 4, 4);
            // Records with a zero time or a zero address are empty slots and are dropped from the
            // copy.
            if (time == 0 || address == 0)
                continue;
            // The sum is computed in 64 bits so that it cannot overflow; with expire 86400 a
            // record stamped T is dropped from T+86400 onward, and expire 0 keeps every record.
            if (walk->expire != 0 && static_cast<int64_t>(walk->now) >= int64_t{time} + walk->expire)
                continue;
            // The key's old record is left out of the copy because the caller appends a fresh one,
            // so each address appears at most once.
            if (address == key->s_addr) {
                found = true;
                continue;
            }
            if (!tavo::write_all(out, std::string_view(reinterpret_cast<const char *>(rec), 8))) {
                TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
                return -1;
            }
        }
    }
    return found ? 0 : 1;
}

// The time text of the event and the mail: ctime's, without its line end.
std::string time_text(time_t now)
{
    char buf[64];
    // If ctime_r fails, the fixed text "00:00:00" stands in for the time.
    if (!ctime_r(&now, buf)) {
        TLIB_LOG(LOG_ERR, "TLIBStrTrimSpace() failed! szInput[%s], tavoerr=[0x%04X]", "", TLIBErrGet());
        return "00:00:00";
    }
    // strip_value removes the line end that ctime_r puts after the time.
    return std::string(tavo::strip_value(buf));
}

void announce(const char *address, time_t now, const AUTOBLOCK_CONF &conf)
{
    const std::string when = time_text(now);
    // The event is logged on every add; the mail below is sent only when notification is on.
    TAVOLogSet1(1, TAVO_LOG_WARN, kBlockEvent, address, when.c_str(), "", "");
    if (!conf.notify)
        return;
    const std::string attempts = std::to_string(conf.attempts), minutes = std::to_string(conf.attemptMin);
    // Placeholder and value pairs for the mail template, ended by nullptr.
    const char *pairs[] = {"%AUTOBLOCK_TIME%", when.c_str(), "%CLIENT_IP%", address,
                           "%AUTOBLOCK_ATTEMPTS%", attempts.c_str(), "%AUTOBLOCK_ATTEMPT_MIN%", minutes.c_str(),
                           nullptr};
    TAVONotifyMailSend("AutoBlockAdd", pairs);
}

int add_address(const char *text)
{
    const time_t now = time(nullptr);
    struct in_addr address;
    if (inet_aton(text, &address) == 0) {
        TLIB_ERR(ERR_BAD_IP_ADDRESS);
        return -1;
    }
    AUTOBLOCK_CONF conf;
    if (autoblock_conf_get(&conf) != 0) {
        TLIB_LOG(LOG_ERR, "Fail to get original auto block configuration from /etc/tavoinfo.conf, tavoerr=[0x%04X]",
                 TLIBErrGet());
        return -1;
    }
    const std::string path = tavo::sys_path(tavo::files::kAutoBlockList);
    // O_CREAT makes the list when it is missing; the exclusive lock on this descriptor is held
    // until autoblock_file_close, across both the copy and the rename.
    const int fd = autoblock_file_open(path.c_str(), O_RDWR | O_CREAT, LOCK_EX | LOCK_NB);
    if (fd < 0)
        return -1;
    struct stat st = {};
    int result = fstat(fd, &st) == 0 ? 0 : -1;
    // A list made just now (or an empty one) gets the list's mode.
    if (result == 0 && st.st_size == 0 && (st.st_mode & 07777) != 0644)
        result = fchmod(fd, 0644);
    if (result != 0)
        TLIB_ERR(ERR_STAT_FAILED);
    // A file shorter than one record has nothing to copy, so the walk is skipped and walked stays
    // 1.
    const bool is_new = st.st_size < 8;
    int walked = 1;
    auto produce = [&](int out) {
        if (!is_new) {
            // The walk is given the already-locked fd, so it does not reopen the list; another
            // open file description asking for LOCK_EX would conflict with this process's own
            // flock.
            AUTOBLOCK_WALK walk = {PROT_READ, MAP_SHARED, O_RDONLY, LOCK_EX | LOCK_NB, fd,
                                   now, static_cast<long>(conf.expireDays) * 86400, path.c_str(),
                                   AUTOBLOCK_WALK_COPY};
            // walked is 1 when the address was absent and 0 when an old record of it was replaced.
            walked = AutoBlockIMmapProcess(&walk, out, &address);
            if (walked < 0) {
                TLIB_LOG(LOG_ERR, "AutoBlockIMmapProcess() failed, tavoerr=[0x%04X]", TLIBErrGet());
                return false;
            }
        }
        const std::string record =
            tavo::ftp::encode_block_record(static_cast<uint32_t>(now), reinterpret_cast<uint8_t *>(&address));
        if (tavo::write_all(out, record))
            return true;
        TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
        return false;
    };
    // The list is rewritten only if the stat and the mode change succeeded; the descriptor is
    // closed either way.
    if (result == 0)
        result = tavo::replace_whole_file(path.c_str(), fd, produce);
    autoblock_file_close(fd);
    // Announced once the list holds it; a refreshed address was announced before.
    if (result == 0 && walked == 1)
        announce(text, now, conf);
    return result;
}

}  // namespace

extern "C" {

// Opening fails at once with ERR_FILE_NOT_FOUND on ENOENT. A failed open, a failed lock or a file
// replaced meanwhile closes the descriptor and retries after one second, up to kOpenTries
// attempts.
int autoblock_file_open(const char *path, int flags, int operation)
{
    if (!path || flags < 0 || operation < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (int attempt = 1;; ++attempt) {
        int fd = open(path, flags | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT) {
            TLIB_ERR(ERR_FILE_NOT_FOUND);
            return -1;
        }
        if (fd >= 0) {
            // The check comes after the lock because an adder may rename a new list over the path
            // while this process waits; the old descriptor would then name an unlinked file.
            if (flock(fd, operation) == 0 && is_live(fd, path))
                return fd;
            close(fd);
        }
        if (attempt == kOpenTries)
            break;
        sleep(1);
    }
    TLIB_LOG(LOG_ERR, "Open and lock [%s] failed exceeds try count for %d(%m)", path, errno);
    TLIB_ERR(ERR_LOCK_FAILED);
    return -1;
}

void autoblock_file_close(int fd)
{
    if (fd < 0)
        return;
    // A failed unlock is only logged; close drops the lock anyway.
    if (flock(fd, LOCK_UN) != 0)
        TLIB_LOG(LOG_ERR, "Fail to unlock autoblock file, errno=[%d/%m]", errno);
    close(fd);
}

int AutoBlockIMmapProcess(const AUTOBLOCK_WALK *walk, int out, const struct in_addr *key)
{
    // Only the copy walk is supported, and it needs either an open descriptor or a path to open.
    if (!walk || walk->kind != AUTOBLOCK_WALK_COPY || out < 0 || !key || (walk->fd < 0 && !walk->path)) {
        TLIB_LOG(LOG_ERR, "Bad parameters");
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A given descriptor is used as is, under the caller's lock; otherwise the list is opened and
    // locked with the walk's flags and closed afterwards.
    if (walk->fd >= 0)
        return walk_copy(walk, walk->fd, out, key);
    const int fd = autoblock_file_open(walk->path, walk->openFlags, walk->lockOp);
    if (fd < 0)
        return -1;
    const int result = walk_copy(walk, fd, out, key);
    autoblock_file_close(fd);
    return result;
}

int TAVOAutoBlockIPAdd(const char *address)
{
    if (!address) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return add_address(address); });
}

}  // extern "C"
