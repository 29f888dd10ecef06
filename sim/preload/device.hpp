// The device side of the simulated kernel: what a kind of simulated device implements
// and how it registers itself.
//
// A kind lives in its own .cpp file under sim/preload/ and registers itself with a
// static DeviceRegistrar. When a preloaded program opens a path under the system root
// (TAVO_SYSROOT) that a kind claims, or creates a socket that a kind claims, the library
// opens a placeholder descriptor (so descriptor numbers stay unique), asks the kind for a
// Device and routes every later call on that descriptor (and on its duplicates made by
// dup, dup2, dup3 and fcntl(F_DUPFD)) to it. Without a root nothing is claimed.
//
// The simulated state must live in files under ROOT/.sim and be changed under a
// StateLock (sim/common/sim_files.hpp): the updater and the dd it runs are separate
// processes that open the same device at once. Device methods run with the library's
// hooks turned off on their thread, so they may use open/read/write/flock/syslog freely;
// syslog from inside a device goes to the real logger, not to the capture.
//
// Only the descriptor calls are routed: open the device with open/openat and close it
// with close, not with stdio (fopen and fclose bypass the routing). A descriptor
// inherited across exec is only its placeholder (/dev/null) in the new program, so
// commands must open devices themselves (dd if=/dev/mtdN, not a shell redirection).
//
// Kinds normally live in libtavosim.so itself. A kind built as a separate library (the
// simulator's own tests do this) is preloaded after it and sees only this header's
// functions (sim/preload/exports.map).
//
//   namespace {
//   class Mtd : public tavo::sim::Device { ... };
//   const tavo::sim::DeviceRegistrar reg{tavo::sim::PathKind{
//       "mtd",
//       [](std::string_view path) { return tavo::sim::numbered_path(path, "/dev/mtd", nullptr); },
//       [](const tavo::sim::PathOpen &req) -> std::unique_ptr<tavo::sim::Device> { ... },
//   }};
//   }
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavo::sim {

// One open of a simulated device: what the kernel calls an open file description.
// Duplicated descriptors share it, and with it the file offset. Every operation returns
// what the system call returns: a result, or -1 with errno set. The defaults behave like
// a character device that supports nothing beyond what the comments say.
class Device {
public:
    explicit Device(int open_flags) : flags_(open_flags) {}
    virtual ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Positioned transfers; they neither use nor move the file offset.
    // Defaults: fail with EINVAL.
    virtual ssize_t pread(void *buf, size_t count, off64_t offset);
    virtual ssize_t pwrite(const void *buf, size_t count, off64_t offset);
    // Transfers at the file offset, which then advances by the bytes moved.
    // Defaults: pread/pwrite at offset().
    virtual ssize_t read(void *buf, size_t count);
    virtual ssize_t write(const void *buf, size_t count);
    // Default: SEEK_SET, SEEK_CUR, and SEEK_END from size(); EINVAL for a negative
    // result, for another whence, or for SEEK_END when size() is -1.
    virtual off64_t lseek(off64_t offset, int whence);
    // The byte size behind the device, or -1 when it has none (default).
    virtual off64_t size();
    // A request with the third argument as the caller passed it. Default: ENOTTY.
    virtual int ioctl(unsigned long request, void *arg);
    // Default: a character device with mode 0600 and st_size 0.
    virtual int fstat(struct stat64 *st);
    // fsync and fdatasync. Default: 0.
    virtual int sync();
    // Runs when the last descriptor of this open is closed; its failure is close()'s.
    // Default: 0.
    virtual int close();

    int flags() const { return flags_; }
    off64_t offset() const { return offset_; }
    void set_offset(off64_t offset) { offset_ = offset; }

private:
    int flags_;
    off64_t offset_ = 0;
};

// An open of a claimed path.
struct PathOpen {
    std::string root;  // the system root at the time of the open
    std::string path;  // the appliance path, e.g. "/dev/mtd3"
    int flags;         // the caller's open flags
    mode_t mode;
};

// A socket() call of a claimed kind.
struct SocketOpen {
    std::string root;
    int domain;
    int type;  // without SOCK_CLOEXEC and SOCK_NONBLOCK
    int protocol;
};

// Opening returns the device, or nullptr with errno set to fail the call.
struct PathKind {
    std::string name;
    std::function<bool(std::string_view path)> claims;  // given the appliance path
    std::function<std::unique_ptr<Device>(const PathOpen &)> open;
};

struct SocketKind {
    std::string name;
    std::function<bool(int domain, int type, int protocol)> claims;
    std::function<std::unique_ptr<Device>(const SocketOpen &)> open;
};

// The first registered kind that claims a path or socket serves it.
void register_path_kind(PathKind kind);
void register_socket_kind(SocketKind kind);

struct DeviceRegistrar {
    explicit DeviceRegistrar(PathKind kind) { register_path_kind(std::move(kind)); }
    explicit DeviceRegistrar(SocketKind kind) { register_socket_kind(std::move(kind)); }
};

// True when path is prefix followed by a decimal number without leading zeros
// ("/dev/mtd7" for "/dev/mtd"); the number is stored when number is not null.
bool numbered_path(std::string_view path, std::string_view prefix, unsigned *number);

}  // namespace tavo::sim
