// The appliance kernel's own requests on a device of the machine's own kernel, for a root
// that runs on it ("kernel=real", sim_config.hpp): the kernel lacks them, so they are played
// here through its standard interfaces.
#pragma once

#include <linux/major.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace tavo::sim::preload {

// The appliance kernel's md sync-status request: three 32-bit words.
constexpr unsigned long kMdSyncStatus = _IOR(MD_MAJOR, 0x60, int32_t[3]);

// True for the requests the appliance's kernel adds: the two on MTD nodes (partition
// placement, directory entry update) and the md sync status.
bool is_vendor_request(unsigned long request);

// Plays request on the real descriptor fd when the root runs on the machine's kernel and
// stores the system call's result in rc (-1 with errno on failure); false otherwise, and
// the request goes to the kernel as it is.
bool play_vendor_request(int fd, unsigned long request, void *arg, int &rc);

}  // namespace tavo::sim::preload
