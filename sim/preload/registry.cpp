/*
 * Holds Device's default behaviour, the registered path and socket kinds, and the table from
 * descriptors to open devices. Kinds are searched in the order they registered, and the first that
 * claims wins. Devices are attached to a descriptor, looked up by it and detached from it. A count
 * of attached descriptors lets lookup and detach return at once without the mutex while the table
 * is empty.
 */
#include "sim/preload/registry.hpp"

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavo::sim {

Device::~Device() = default;

// A device that does not override positioned reads or writes fails them with EINVAL.
ssize_t Device::pread(void *, size_t, off64_t)
{
    errno = EINVAL;
    return -1;
}

ssize_t Device::pwrite(const void *, size_t, off64_t)
{
    errno = EINVAL;
    return -1;
}

// The offset moves only on a positive count; an error or a zero count leaves it.
ssize_t Device::read(void *buf, size_t count)
{
    ssize_t n = pread(buf, count, offset_);
    if (n > 0)
        offset_ += n;
    return n;
}

ssize_t Device::write(const void *buf, size_t count)
{
    ssize_t n = pwrite(buf, count, offset_);
    if (n > 0)
        offset_ += n;
    return n;
}

// SEEK_END needs size() to be zero or more, so with the default size of -1 it fails with EINVAL. A
// failure leaves offset_ unchanged.
off64_t Device::lseek(off64_t offset, int whence)
{
    off64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = offset_;
        break;
    case SEEK_END:
        base = size();
        if (base < 0) {
            errno = EINVAL;
            return -1;
        }
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // Rejects a negative result or signed overflow. For example, base 10 with offset -11 gives
    // EINVAL.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
        errno = EINVAL;
        return -1;
    }
    offset_ = base + offset;
    return offset_;
}

off64_t Device::size() { return -1; }

int Device::ioctl(unsigned long, void *)
{
    errno = ENOTTY;
    return -1;
}

// Every field is zeroed first; only the type, mode 0600, link count and block size are set.
int Device::fstat(struct stat64 *st)
{
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0600;
    st->st_nlink = 1;
    st->st_blksize = 4096;
    return 0;
}

int Device::sync() { return 0; }

int Device::close() { return 0; }

// The suffix must be 1 to 9 decimal digits, so it fits in unsigned, with no leading zero except
// "0" itself. With prefix "/dev/mtd": "/dev/mtd3" gives 3, while "/dev/mtd03" and "/dev/mtd" give
// false. A null number only tests.
bool numbered_path(std::string_view path, std::string_view prefix, unsigned *number)
{
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix)
        return false;
    std::string_view digits = path.substr(prefix.size());
    if (digits.size() > 9 || (digits.size() > 1 && digits.front() == '0'))
        return false;
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (number)
        *number = n;
    return true;
}

namespace {

// Built on first use and never destroyed: hooks still run while other libraries'
// destructors close their descriptors at exit.
struct Kinds {
    std::vector<PathKind> paths;
    std::vector<SocketKind> sockets;
};

Kinds &kinds()
{
    static Kinds *k = new Kinds;
    return *k;
}

// mu guards map. Entries are shared, so a caller holding a device keeps it alive after it is
// detached.
struct FdTable {
    std::mutex mu;
    std::unordered_map<int, std::shared_ptr<Device>> map;
};

FdTable &table()
{
    static FdTable *t = new FdTable;
    return *t;
}

// Lets calls on the descriptors of the real kernel skip the table lock.
std::atomic<size_t> g_attached{0};

}  // namespace

// Kinds register from static constructors, before the program runs any thread.
void register_path_kind(PathKind kind) { kinds().paths.push_back(std::move(kind)); }
void register_socket_kind(SocketKind kind) { kinds().sockets.push_back(std::move(kind)); }

namespace preload {

const PathKind *find_path_kind(std::string_view path)
{
    for (const PathKind &k : kinds().paths)
        if (k.claims(path))
            return &k;
    return nullptr;
}

const SocketKind *find_socket_kind(int domain, int type, int protocol)
{
    for (const SocketKind &k : kinds().sockets)
        if (k.claims(domain, type, protocol))
            return &k;
    return nullptr;
}

bool have_path_kinds() { return !kinds().paths.empty(); }
bool have_socket_kinds() { return !kinds().sockets.empty(); }

// Returns a copy of the shared pointer, so the device outlives a concurrent detach.
std::shared_ptr<Device> device_of(int fd)
{
    if (g_attached.load(std::memory_order_acquire) == 0)
        return nullptr;
    FdTable &t = table();
    std::lock_guard lock(t.mu);
    auto it = t.map.find(fd);
    return it == t.map.end() ? nullptr : it->second;
}

void attach_device(int fd, std::shared_ptr<Device> device)
{
    FdTable &t = table();
    std::shared_ptr<Device> old;  // released after the lock
    std::lock_guard lock(t.mu);
    // Replacing an existing entry leaves the count as it is. The replaced device is destroyed when
    // old goes out of scope after the lock, so its destruction, if this was its last reference,
    // runs without mu held.
    auto [it, added] = t.map.try_emplace(fd, std::move(device));
    if (added)
        g_attached.fetch_add(1, std::memory_order_release);
    else
        old = std::exchange(it->second, std::move(device));
}

// Hands the device back so the caller decides when it closes; the count drops with the erase.
std::shared_ptr<Device> detach_device(int fd)
{
    if (g_attached.load(std::memory_order_acquire) == 0)
        return nullptr;
    FdTable &t = table();
    std::lock_guard lock(t.mu);
    auto it = t.map.find(fd);
    if (it == t.map.end())
        return nullptr;
    std::shared_ptr<Device> dev = std::move(it->second);
    t.map.erase(it);
    g_attached.fetch_sub(1, std::memory_order_release);
    return dev;
}

}  // namespace preload
}  // namespace tavo::sim
