// Event records and the ring they sit in, as bytes: the writer encodes with these, and
// every reader (the reader tool, the simulator, the tests) decodes with them.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sdk/core/byte_order.hpp"
#include "sdk/core/event_log.hpp"

namespace tavo::eventlog {

namespace {

const unsigned char *bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Builds error text, e.g. ("damaged record", 40) gives "damaged record at offset 40".
std::string at_offset(const char *what, uint32_t offset)
{
    return std::string(what) + " at offset " + std::to_string(offset);
}

}  // namespace

// Lays out a header of big-endian fields (total length at 0, level at 2, time at 4, tag length at
// 8, user length at 10, code at 12, text lengths from 16), then the tag, user and texts back to
// back; returns an empty string when the total exceeds kMaxRecordSize, since the lengths are
// 16-bit.
std::string encode_record(const Event &e)
{
    size_t total = kRecordHeaderSize + e.tag.size() + e.user.size();
    for (const std::string &t : e.text)
        total += t.size();
    if (total > kMaxRecordSize)
        return {};
    std::string out(kRecordHeaderSize, '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    put_be16(p, static_cast<uint16_t>(total));
    put_be16(p + 2, e.level);
    put_be32(p + 4, e.time);
    put_be16(p + 8, static_cast<uint16_t>(e.tag.size()));
    put_be16(p + 10, static_cast<uint16_t>(e.user.size()));
    put_be32(p + 12, e.code);
    for (size_t i = 0; i < e.text.size(); ++i)
        put_be16(p + 16 + 2 * i, static_cast<uint16_t>(e.text[i].size()));
    out.reserve(total);
    out += e.tag;
    out += e.user;
    for (const std::string &t : e.text)
        out += t;
    return out;
}

// Accepts the bytes only when they are exactly one record: the stored total must equal the view's
// size, and the header plus the six field lengths must add up to it; out is written only after
// both checks pass.
bool decode_record(std::string_view bytes, Event &out)
{
    if (bytes.size() < kRecordHeaderSize)
        return false;
    const unsigned char *p = bytes_of(bytes);
    if (get_be16(p) != bytes.size())
        return false;
    // Slots 0 and 1 hold the tag and user lengths; the loop fills slots 2 to 5 with the four text
    // lengths.
    size_t lengths[6] = {get_be16(p + 8), get_be16(p + 10)};
    size_t sum = lengths[0] + lengths[1];
    for (size_t i = 0; i < 4; ++i)
        sum += lengths[2 + i] = get_be16(p + 16 + 2 * i);
    if (kRecordHeaderSize + sum != bytes.size())
        return false;
    out.level = get_be16(p + 2);
    out.time = get_be32(p + 4);
    out.code = get_be32(p + 12);
    std::string_view rest = bytes.substr(kRecordHeaderSize);
    std::string *fields[6] = {&out.tag, &out.user, &out.text[0], &out.text[1], &out.text[2], &out.text[3]};
    for (size_t i = 0; i < 6; ++i) {
        fields[i]->assign(rest.substr(0, lengths[i]));
        rest.remove_prefix(lengths[i]);
    }
    return true;
}

// The ring is cut off at limit, clamped to the file size; each decoded record is stored with its
// offset.
bool read_ring(std::string_view file, uint32_t limit, Ring &out, std::string &error)
{
    out = Ring{};
    if (file.size() < kHeaderSize || file.substr(0, 4) != kMagic) {
        error = "no event log header";
        return false;
    }
    if (limit > file.size())
        limit = static_cast<uint32_t>(file.size());
    out.head = get_be32(bytes_of(file) + 8);
    out.tail = get_be32(bytes_of(file) + 12);
    if (out.head < kHeaderSize || out.head > limit || out.tail < kHeaderSize || out.tail > limit) {
        error = "head " + std::to_string(out.head) + " or tail " + std::to_string(out.tail) +
                " outside the log";
        return false;
    }
    // A wrapped ring runs from head to the end marker, then from 16 to tail.
    bool wrapped = out.head > out.tail;
    uint32_t at = out.head;
    for (;;) {
        // While wrapped, the older part may run up to limit; an end marker, or fewer than two
        // bytes left, reads as length 0.
        const uint32_t end = wrapped ? limit : out.tail;
        if (!wrapped && at == end)
            return true;
        // Example: head 100, tail 50, marker at 180: records are read from 100 up to 180, then
        // from 16 up to 50.
        const uint16_t length = at + 2 <= end ? get_be16(bytes_of(file) + at) : 0;
        if (length == 0) {
            // A zero length before tail in the unwrapped part means tail lies past the real
            // records.
            if (!wrapped) {
                error = at_offset("record cut short", at);
                return false;
            }
            wrapped = false;
            at = kHeaderSize;
            continue;
        }
        Event e;
        // The first check stops a record from running past end before decode_record checks its
        // inner lengths.
        if (length > end - at || !decode_record(file.substr(at, length), e)) {
            error = at_offset("damaged record", at);
            return false;
        }
        out.records.emplace_back(at, std::move(e));
        at += length;
    }
}

std::string describe(const Event &e)
{
    char when[32] = "?";
    const time_t t = static_cast<time_t>(e.time);
    struct tm tm;
    if (gmtime_r(&t, &tm))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    static const char *const levels[] = {"info", "warn", "error"};
    // Levels 1 to 3 are shown by name; any other value is shown as its number.
    const std::string level = e.level >= 1 && e.level <= 3 ? levels[e.level - 1] : std::to_string(e.level);
    char code[16];
    snprintf(code, sizeof code, "0x%08X", e.code);
    std::string out = std::string(when) + " UTC  " + level + "  " + (e.user.empty() ? "-" : e.user) + "  " + code;
    size_t shown = e.text.size();
    // Only trailing texts that are empty or a single space are dropped: {"a", "", " "} shows just
    // "a", but an empty text before "a" stays.
    while (shown > 0 && (e.text[shown - 1].empty() || e.text[shown - 1] == " "))
        --shown;
    for (size_t i = 0; i < shown; ++i)
        out += (i ? " | " : "  ") + e.text[i];
    return out;
}

}  // namespace tavo::eventlog
