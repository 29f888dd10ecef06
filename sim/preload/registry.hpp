// The preload library's own view of the device kinds and of the descriptors it serves.
#pragma once

#include <memory>
#include <string_view>

#include "sim/preload/device.hpp"

namespace tavo::sim::preload {

// The kind registered first that claims the appliance path or socket, or null.
const PathKind *find_path_kind(std::string_view path);
const SocketKind *find_socket_kind(int domain, int type, int protocol);
bool have_path_kinds();
bool have_socket_kinds();

// Descriptor -> shared open device. Descriptors that are not in the table belong to the
// real kernel.
std::shared_ptr<Device> device_of(int fd);
void attach_device(int fd, std::shared_ptr<Device> device);
// Forgets fd; returns the device it served (null when none).
std::shared_ptr<Device> detach_device(int fd);

}  // namespace tavo::sim::preload
