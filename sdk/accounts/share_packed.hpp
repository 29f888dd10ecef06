// The packed form of a share record, as the share mirror stores it (big-endian on every
// host): a zero word, then the record's eleven words as the appliance (32-bit) lays
// them out, its string pointers as offsets from the record's start, then the strings.
//
//   byte  0  0
//         4  offsets of name, comment, path, invalid users, write list, read list
//        28  public access    32  browseable    36  FTP flags
//        40  packed bytes (the record's + 4)    44  the record's bytes
//        48  the strings (an offset counts from byte 4)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sdk/core/byte_order.hpp"

namespace tavo::share {

// The text fields in the record's order.
enum Field { kName, kComment, kPath, kInvalid, kWrite, kRead, kFields };

struct PackedHeader {
    std::array<uint32_t, kFields> offsets{};
    uint32_t type = 0, browseable = 0, ftp = 0;
    uint32_t packed_size = 0, record_size = 0;
};

inline constexpr size_t kPackedLead = 4;                       // the zero word
inline constexpr uint32_t kRecordHeader = 4 * (kFields + 5);   // the record's eleven words
inline constexpr size_t kPackedHeader = kPackedLead + kRecordHeader;
static_assert(kPackedHeader == 48);

inline void encode(const PackedHeader &h, unsigned char *out)
{
    unsigned char *at = out;
    const auto put = [&](uint32_t v) {
        tavo::put_be32(at, v);
        at += 4;
    };
    put(0);
    for (uint32_t off : h.offsets)
        put(off);
    for (uint32_t v : {h.type, h.browseable, h.ftp, h.packed_size, h.record_size})
        put(v);
}

// The header of kPackedHeader bytes; false when its lead word is not zero.
inline bool decode(const unsigned char *in, PackedHeader &h)
{
    const unsigned char *at = in;
    const auto get = [&] {
        const uint32_t v = tavo::get_be32(at);
        at += 4;
        return v;
    };
    const bool lead_zero = get() == 0;
    for (uint32_t &off : h.offsets)
        off = get();
    for (uint32_t *v : {&h.type, &h.browseable, &h.ftp, &h.packed_size, &h.record_size})
        *v = get();
    return lead_zero;
}

// The packed bytes of a stored record (at least kPackedHeader bytes).
inline uint32_t packed_size(const unsigned char *packed)
{
    PackedHeader h;
    decode(packed, h);
    return h.packed_size;
}

}  // namespace tavo::share
