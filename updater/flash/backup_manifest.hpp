// The manifest of a flash backup: what the backup holds, written last so that its
// presence means the backup is complete. A text file of lines:
//   flash-backup 1
//   builds OLD NEW                      installed build and the package's build
//   layout BYTES SHA256                 the copy of the directory or partition table
//   part BASE SIZE DATALEN BYTES SHA256 NAME   one per partition, in directory order
// BASE, SIZE and DATALEN are the old extent and data length (hex); BYTES is the size of
// the copy; NAME is the rest of the line (it may hold blanks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::flash {

struct BackupPart {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t data_length = 0;
    uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits
    bool operator==(const BackupPart &) const = default;
};

struct BackupManifest {
    std::string old_build;
    std::string new_build;
    uint64_t layout_bytes = 0;
    std::string layout_sha256;
    std::vector<BackupPart> parts;
    bool operator==(const BackupManifest &) const = default;
};

std::string encode_manifest(const BackupManifest &m);

// False, with the reason in why, for text that is not a whole manifest: an unknown or
// malformed line, a field missing, a name given twice, no part at all.
bool decode_manifest(std::string_view text, BackupManifest &m, std::string &why);

// The SHA-256 (hex) and the size of a file; false when it cannot be read in full.
bool sha256_file(const std::string &path, std::string &hex, uint64_t &bytes);

}  // namespace tavo::flash
