// The deny-list parser of /etc/hosts.deny: a line is an FTP deny entry only when its
// daemon is the FTP server's and its client is one valid address, which is returned.
#include <string>

#include "sdk/system/ftp.h"
#include "sdk/system/ftp_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size);
    if (auto address = tavo::ftp::deny_entry_address(line)) {
        FUZZ_CHECK(net_is_ip_addr(address->c_str()) == 1);
        FUZZ_CHECK(line.find(*address) != std::string::npos);
        const std::string daemon = line.substr(0, line.find(':'));
        FUZZ_CHECK(daemon.find("ftpd") != std::string::npos);
        // Only the line's own first two fields count: another daemon's line never does.
        FUZZ_CHECK(!tavo::ftp::deny_entry_address("sshd:" + line.substr(line.find(':') + 1)));
    }
    int n[4];
    const int count = net_sep_ip(fuzz::c_text(line).c_str(), n);
    FUZZ_CHECK(count >= 0 && count <= 4);
    return 0;
}
