// The event-log reader on any bytes (damaged headers, lengths, wrap markers) and the
// writer on any file: every record read back re-encodes to the bytes it came from, and
// appending to a ring that reads back gives one that reads back with the new record
// after the old ones that are left.
#include <cstring>
#include <string>

#include "sdk/core/byte_order.hpp"
#include "sdk/core/event_log.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavo::eventlog;

void check_read(const std::string &file, uint32_t limit, Ring &ring, bool &ok)
{
    std::string why;
    ok = read_ring(file, limit, ring, why);
    FUZZ_CHECK(ok || !why.empty());
    for (const auto &[offset, e] : ring.records) {
        const std::string bytes = encode_record(e);
        FUZZ_CHECK(offset >= kHeaderSize && offset + bytes.size() <= file.size());
        FUZZ_CHECK(file.compare(offset, bytes.size(), bytes) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    // Two bytes choose the ring's size and the new record's text, the rest is the file.
    const uint32_t max = 64 + ((data[0] << 8 | data[1]) % 2048);
    const size_t text_size = data[2] % 200;
    const std::string file(reinterpret_cast<const char *>(data) + 3, size - 3);

    Ring before;
    bool readable;
    check_read(file, max, before, readable);
    readable = readable && file.size() <= max;

    ClassConfig log;
    log.path = "/var/log/fuzz.log";
    log.file = fuzz::file_path();
    log.max_size = max;
    fuzz::write_file(log.file, file);
    Event e;
    e.level = 1;
    e.time = 7;
    e.code = 0x100;
    e.text[0] = std::string(text_size, 't');
    const std::string record = encode_record(e);
    const int rc = append_record(log, record);
    if (!readable)
        return 0;  // any outcome but a crash or an overrun
    FUZZ_CHECK(rc == 0 || record.size() + kHeaderSize + 2 > max);
    if (rc != 0)
        return 0;
    const std::string after_bytes = fuzz::read_file(log.file);
    FUZZ_CHECK(after_bytes.size() <= max);
    Ring after;
    bool ok;
    check_read(after_bytes, max, after, ok);
    FUZZ_CHECK(ok && !after.records.empty() && after.records.back().second == e);
    // The records left are the newest of those before.
    const size_t kept = after.records.size() - 1;
    FUZZ_CHECK(kept <= before.records.size());
    for (size_t i = 0; i < kept; ++i)
        FUZZ_CHECK(after.records[i].second == before.records[before.records.size() - kept + i].second);
    return 0;
}
