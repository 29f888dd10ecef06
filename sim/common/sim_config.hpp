// Settings of the simulated kernel: ROOT/.sim/kernel.conf, one "key=value" per line.
// They are read afresh at every use, so a test or `tavosim set` can change them while
// the simulated programs run.
//
// Keys served by the preload library itself (others belong to the device kinds):
//   probe_word=N            system call 401 stores N in the caller's 32-bit word, returns 0
//   probe_errno=E           system call 401 fails with errno E
//   mtd_buffer_errno=E      system call 405 with argument 1 (reserve) fails with errno E
//   mtd_buffer_free_errno=E system call 405 with argument 0 (release) fails with errno E
//   uptime=S                sysinfo() reports S seconds of uptime
//   free_kib:/PATH=K        statfs of ROOT/PATH reports K KiB available (and free)
//   readonly:/dev/mtdN=1    the node is the kernel's read-only node of its partition (mtdNro):
//                           opening it for writing fails with EACCES
//   kernel=real             the machine's own kernel serves the root (a real MTD device's nodes
//                           under ROOT/dev, its md arrays, interfaces and system logger): only the
//                           appliance's own calls are played (vendor_requests.cpp)
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::sim {

// The system root as TAVO_SYSROOT names it at this moment (not cached: a test sets it
// after the process started), made absolute and without a trailing '/'; "" when unset.
std::string current_root();

using Settings = std::map<std::string, std::string, std::less<>>;

// A key is a non-empty run of letters, digits and "_.:/-+@"; a value has no line end.
bool valid_setting(std::string_view key, std::string_view value);

Settings read_settings(const std::string &root);
std::optional<std::string> get_setting(const std::string &root, std::string_view key);
// The setting as a decimal integer; empty when absent or not wholly a number.
std::optional<long long> get_setting_number(const std::string &root, std::string_view key);

// True when the root runs on the machine's own kernel ("kernel=real").
bool real_kernel(const std::string &root);

// Applies change to the current settings under the settings lock and replaces the file
// atomically. False (nothing written) when the lock or the write fails, or when change
// leaves an invalid entry.
bool update_settings(const std::string &root, const std::function<void(Settings &)> &change);
// Sets one key; an empty value removes it.
bool set_setting(const std::string &root, std::string_view key, std::string_view value);

}  // namespace tavo::sim
