// Helpers shared by the network source files.
#pragma once

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace tavo {

// An IPv4 datagram socket for interface requests, closed on every path.
class IfSocket {
public:
    IfSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~IfSocket() { if (fd_ >= 0) close(fd_); }
    IfSocket(const IfSocket &) = delete;
    IfSocket &operator=(const IfSocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A request record naming the interface; the kernel keeps at most 15 characters.
inline struct ifreq if_request(const char *ifname)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    return ifr;
}

// Interface names end up in paths and shell commands: only plain kernel names pass.
inline bool plain_ifname(std::string_view name)
{
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == '@';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace tavo
