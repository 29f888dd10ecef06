// Share records: names and kinds, the one-block record, its packed big-endian form,
// the guest keys of smb.conf and user lists without repeats.
#include <strings.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/record_block.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/share_packed.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::share {

namespace {

// Size of the buffer that upper_key upper-cases through, terminator included.
constexpr int kUpperSize = 492;

// Packed offsets and sizes are counted in the appliance's layout on every host.
static_assert(sizeof(void *) != 4 || sizeof(ShareRecord) == kRecordHeader, "record header of eleven words");

// The order the strings follow the header.
constexpr Field kLayoutOrder[kFields] = {kRead, kWrite, kInvalid, kPath, kComment, kName};

using Texts = std::array<const char *, kFields>;

// The texts in Field order, so t[kName] is the name.
Texts texts_of(const ShareRecord &s)
{
    return {s.szName, s.szComment, s.szPath, s.szInvalidUsers, s.szWriteList, s.szReadList};
}

// The record's pointer member for a field, indexed in Field order.
char **field_ptr(ShareRecord *s, Field f)
{
    char **fields[kFields] = {&s->szName, &s->szComment, &s->szPath, &s->szInvalidUsers, &s->szWriteList, &s->szReadList};
    return fields[f];
}

// A null text counts as empty throughout packing and placing.
const char *text(const char *s) { return s ? s : ""; }

// Offsets of the strings in the appliance's layout (an empty one at the last byte, the
// name's terminator) and the record's size there.
uint32_t layout(const Texts &t, std::array<uint32_t, kFields> &off)
{
    // Example: name "A", path "/p", all others empty. Starting at 44, the path takes bytes 44 to
    // 46 and the name 47 to 48, so the size is 49. The empty fields then point at byte 48, the
    // name's terminator.
    uint32_t at = kRecordHeader;
    for (Field f : kLayoutOrder) {
        off[f] = at;
        if (*text(t[f]))
            at += static_cast<uint32_t>(strlen(t[f])) + 1;
    }
    // Empty fields are pointed in a second pass, because the last byte is known only once every
    // text has been counted.
    for (Field f : kLayoutOrder)
        if (!*text(t[f]))
            off[f] = at - 1;
    return at;
}

// Lays the strings out in a host block after the header, in the same order; grows the
// caller's block. The strings must not lie inside it.
int place(const Texts &t, const ShareRecord &ints, PShareRecord *pp)
{
    if (!*text(t[kName])) {  // its terminator ends the block
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The block is sized by counting every text in layout order. kLastByte lets empty texts share
    // the final byte, which is the name's terminator because the name is placed last and is never
    // empty.
    accounts::RecordBlock block(sizeof(ShareRecord), accounts::RecordBlock::Empty::kLastByte);
    for (Field f : kLayoutOrder)
        block.count(text(t[f]));
    // allocate may grow or move *pp, which is why the source texts must lie outside it.
    ShareRecord *rec = block.allocate(pp);
    if (!rec) {
        TLIB_LOG(LOG_ERR, "TAVOCheckAndRealloc failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    for (Field f : kLayoutOrder)
        *field_ptr(rec, f) = block.place(text(t[f]));
    rec->fType = ints.fType;
    rec->fBrowseable = ints.fBrowseable;
    rec->fFtp = ints.fFtp;
    // cbBuilt records the whole block size, header and strings together.
    rec->cbBuilt = static_cast<int>(block.size());
    return 0;
}

// Text that goes into a line of smb.conf: a control character would start other lines.
bool one_line(const char *s)
{
    // A null text passes. Tab and every other byte below 0x20, and 0x7F, fail; bytes of 0x80 and
    // above, as in UTF-8, pass because the test is unsigned.
    for (; s && *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
            return false;
    return true;
}

}  // namespace

bool name_is_valid(const char *name) { return accounts::plain_name(name, TAVO_SHARE_NAME_MAX); }

int kind_of(const char *name)
{
    // Example: "USBshare12" and "usbshare" are USB shares (the prefix ignores case and may be
    // followed only by digits or nothing), while "usbshare1a" is ordinary. usbbackup, satashare
    // and satabackup must match exactly, case included.
    if (!strncasecmp(name, "usbshare", 8) && strspn(name + 8, "0123456789") == strlen(name + 8))
        return TAVO_SHARE_KIND_USB;
    if (!strcmp(name, "usbbackup"))
        return TAVO_SHARE_KIND_USB;
    if (!strcmp(name, "satashare") || !strcmp(name, "satabackup"))
        return TAVO_SHARE_KIND_SATA;
    return TAVO_SHARE_KIND_ORDINARY;
}

bool upper_key(const char *name, std::string &key)
{
    if (accounts::upper_into<kUpperSize>(name, key))
        return true;
    TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper [%s] failed.", name);
    return false;
}

}  // namespace tavo::share

using namespace tavo::share;

extern "C" {

PShareRecord share_alloc(const ShareRecord *share)
{
    // Negative flag words and a missing name or path are refused; a null comment or list is
    // allowed and stored as empty.
    if (!share || !share->szName || !share->szPath || share->fType < 0 || share->fBrowseable < 0 ||
        share->fFtp < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // A share of a reserved section's name would be a second section of that name.
    if (!name_is_valid(share->szName) || share_section_type_get(share->szName) == TAVO_SECTION_RESERVED) {
        TLIB_ERR(ERR_BAD_SHARE_NAME);
        return nullptr;
    }
    // The path must be absolute and fit on one line, since it is written as a path= line of
    // smb.conf.
    if (share->szPath[0] != '/' || !one_line(share->szPath)) {
        TLIB_ERR(ERR_BAD_PATH);
        return nullptr;
    }
    if (!one_line(share->szComment) || !one_line(share->szInvalidUsers) || !one_line(share->szWriteList) ||
        !one_line(share->szReadList)) {
        TLIB_LOG(LOG_ERR, "share %s: a control character in its comment or a list", share->szName);
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    PShareRecord rec = nullptr;
    // rec is freed on failure whether or not place allocated it; free of a null pointer does
    // nothing.
    if (place(texts_of(*share), *share, &rec) != 0) {
        free(rec);
        return nullptr;
    }
    return rec;
}

void *share_db_pack(const ShareRecord *share)
{
    // An empty name is refused because empty fields point at its terminator, the last byte.
    if (!share || !share->szName || !*share->szName) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const Texts t = texts_of(*share);
    PackedHeader h;
    const uint32_t size = layout(t, h.offsets);
    h.type = static_cast<uint32_t>(share->fType);
    h.browseable = static_cast<uint32_t>(share->fBrowseable);
    h.ftp = static_cast<uint32_t>(share->fFtp);
    // Example: a record size of 49 gives 53 packed bytes, the lead word plus the record.
    h.packed_size = size + kPackedLead;
    h.record_size = size;
    // calloc zeroes the buffer, so the shared final terminator is already in place and empty
    // fields need no copy.
    auto *out = static_cast<unsigned char *>(calloc(1, h.packed_size));
    if (!out) {
        TLIB_LOG(LOG_ERR, "errno=%d/%m, malloc failed.", errno);
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    encode(h, out);
    // Offsets count from the record's start, just after the lead word; only non-empty texts are
    // copied, each with its terminator.
    for (int f = 0; f < kFields; ++f)
        if (*text(t[f]))
            memcpy(out + kPackedLead + h.offsets[f], t[f], strlen(t[f]) + 1);
    return out;
}

int TAVOShareDBUnPack(const void *packed, int size, PShareRecord *ppShare)
{
    if (!packed || !ppShare || size < static_cast<int>(kPackedHeader)) {
        // Null arguments or a negative size count as bad parameters; a buffer that is present but
        // short counts as a bad format.
        TLIB_ERR(size >= 0 && packed && ppShare ? ERR_BAD_FORMAT : ERR_BAD_PARAMETERS);
        return -1;
    }
    const auto *in = static_cast<const unsigned char *>(packed);
    PackedHeader h;
    // The record must be what was stored: its sizes agree, every string starts inside it
    // and the block ends with a zero byte, so each one ends inside it too.
    bool sound = decode(in, h) && h.packed_size == static_cast<uint32_t>(size) &&
                 h.record_size + kPackedLead == static_cast<uint32_t>(size) && in[size - 1] == '\0';
    Texts t{};
    for (int f = 0; sound && f < kFields; ++f) {
        const uint32_t off = h.offsets[f];
        // An offset below the header would point into the words, and one at or past record_size
        // would point beyond the strings. Example: with 53 bytes, record_size is 49, so offsets 44
        // to 48 are accepted.
        sound = off >= kRecordHeader && off < h.record_size;
        // An unsound offset is replaced by 0 so the pointer stays inside the buffer; the loop then
        // stops and that pointer is never read.
        t[f] = reinterpret_cast<const char *>(in + kPackedLead + (sound ? off : 0));
    }
    // The name must be non-empty, as place requires.
    sound = sound && *t[kName];
    if (!sound) {
        TLIB_LOG(LOG_ERR, "packed share record of %d bytes is damaged", size);
        TLIB_ERR(ERR_BAD_FORMAT);
        return -1;
    }
    ShareRecord ints{};
    ints.fType = static_cast<int32_t>(h.type);
    ints.fBrowseable = static_cast<int32_t>(h.browseable);
    ints.fFtp = static_cast<int32_t>(h.ftp);
    // place copies the strings out of the packed buffer into the caller's block, so the buffer
    // does not have to outlive the record.
    return place(t, ints, ppShare);
}

int ShareFTypeSetToConf(int fType, char *guest_ok, int guest_size, char *writeable, int writeable_size)
{
    if (fType <= 0 || !guest_ok || !writeable || guest_size < 4 || writeable_size < 4) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char *g, *w;
    // When several bits are set, DENY wins over WRITE and WRITE over READ.
    if (fType & TAVO_SHARE_PUBLIC_DENY) {
        g = "no";
        w = "no";
    } else if (fType & TAVO_SHARE_PUBLIC_WRITE) {
        g = "yes";
        w = "yes";
    } else if (fType & TAVO_SHARE_PUBLIC_READ) {
        g = "yes";
        w = "no";
    } else {
        TLIB_ERR(ERR_BAD_SHARE_TYPE);
        return -1;
    }
    strcpy(guest_ok, g);
    strcpy(writeable, w);
    return 0;
}

int share_fType_get_from_conf(const char *guest_ok, const char *writeable)
{
    const auto is = [](const char *v, const char *what) { return v && !strcasecmp(v, what); };
    if (is(guest_ok, "yes") && is(writeable, "yes"))
        return TAVO_SHARE_PUBLIC_WRITE;
    if (is(guest_ok, "yes") && is(writeable, "no"))
        return TAVO_SHARE_PUBLIC_READ;
    if (is(guest_ok, "no") && is(writeable, "no"))
        return TAVO_SHARE_PUBLIC_DENY;
    // Matching ignores case. Pairs other than yes/yes, yes/no and no/no fall back on guest ok
    // alone: yes gives READ, and anything else, null included, gives DENY.
    TLIB_LOG(LOG_ERR, "errno=%d unknown error!! guest ok = %s, writeable = %s", errno, guest_ok ? guest_ok : "NULL",
             writeable ? writeable : "NULL");
    // Guests get in only where "guest ok" says so.
    return is(guest_ok, "yes") ? TAVO_SHARE_PUBLIC_READ : TAVO_SHARE_PUBLIC_DENY;
}

// Rewrites a comma list in place so each name appears once. Returns 0 for an empty list, 1 after a
// rewrite and -1 on failure; the new order is the hash's key enumeration order.
int RemoveSameUsers(char *list)
{
    if (!list) {
        TLIB_LOG(LOG_ERR, "szUserList is NULL!!\n");
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!*list)
        return 0;
    std::unique_ptr<SZHASH, void (*)(PSZHASH)> names(TLIBSzHashAlloc(512), TLIBSzHashFree);
    std::unique_ptr<SZLIST, tavo::SzListFree> keys(PslTLIBSzListAlloc(512));
    if (!names || !keys) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    return tlib_guarded([&] {
        const std::string copy = list;
        // start runs up to the size inclusive so the piece after the last comma is taken; empty
        // pieces, as from ",," or a trailing comma, are skipped.
        for (size_t start = 0; start <= copy.size();) {
            const size_t comma = std::min(copy.find(',', start), copy.size());
            const std::string name = copy.substr(start, comma - start);
            start = comma + 1;
            if (name.empty())
                continue;
            // The hash is released while the set call may replace it and taken back right after,
            // so it is freed on every path.
            PSZHASH h = names.release();
            const int r = TLIBSzHashSetValue(&h, name.c_str(), "");
            names.reset(h);
            if (r < 0)
                return -1;
        }
        PSZLIST l = keys.release();
        const int n = TLIBSzHashEnumKey(names.get(), &l);
        keys.reset(l);
        if (n < 0)
            return -1;
        std::string joined;
        for (int i = 0; i < n; ++i)
            joined += (i ? "," : "") + std::string(TLIBSzListGet(keys.get(), i));
        // Each name kept appears once and commas fall only between names, so the result fits in
        // the original buffer.
        memcpy(list, joined.c_str(), joined.size() + 1);  // never longer than the list
        return 1;
    });
}

int share_section_type_get(const char *name)
{
    if (!name) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Names are matched ignoring case, so "Global" and "HOMES" are both reserved.
    for (const char *reserved : kReservedSections)
        if (!strcasecmp(name, reserved))
            return TAVO_SECTION_RESERVED;
    return TAVO_SECTION_SHARE;
}

}  // extern "C"
