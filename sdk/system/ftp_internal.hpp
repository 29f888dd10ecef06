// Helpers shared by the FTP list modules, the simulator and the fuzz targets (not part
// of the C API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::ftp {

// The address of a deny entry of /etc/hosts.deny: a line whose daemon field names
// the FTP daemon and whose client field is one valid IPv4 address.
std::optional<std::string> deny_entry_address(std::string_view line);

// The records of an auto-block list file (a trailing partial record is ignored).
struct BlockRecord {
    uint32_t time;
    uint8_t address[4];  // network order
};
std::vector<BlockRecord> decode_block_list(std::string_view bytes);
std::string encode_block_record(uint32_t time, const uint8_t address[4]);

}  // namespace tavo::ftp
