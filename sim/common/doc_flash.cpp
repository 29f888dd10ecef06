/*
 * Simulates a DiskOnChip flash device in files under ROOT/.sim/doc: device.bin holds the bytes
 * inverted, state holds partition sizes, forced data lengths and request counts as text, and
 * faults holds the fault plan. Each counted request opens a Session, which takes the doc lock,
 * decodes the state and opens device.bin. request() then passes it to planned_request, which
 * counts the operation, saves the counts, and may end the process or fail with an errno before the
 * body runs. Partitions lie back to back from offset 0 in index order. create must succeed before
 * any session can open.
 */
#include "sim/common/doc_flash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "sim/common/device_session.hpp"

namespace tavo::sim::doc {

namespace {

// ROOT/.sim/doc.lock guards everything in ROOT/.sim/doc.
constexpr const char *kLockName = "doc";

// Sizes are in bytes, as unit_sizes multiplies units by kUnitSize.
struct State {
    std::array<uint32_t, kPartitions> sizes{};
    // Data lengths that set_raw_table imposes; -1 where the contents decide.
    std::array<int64_t, kPartitions> forced_length = [] {
        std::array<int64_t, kPartitions> none;
        none.fill(-1);
        return none;
    }();
    Counts counts;
};

// Writes the sizes line, then a length line only for each forced entry, then the counts; partition
// 1 forced to 100 adds the line "length 1 100".
std::string encode_state(const State &s)
{
    std::ostringstream out;
    out << "sizes";
    for (uint32_t size : s.sizes)
        out << " " << size;
    out << "\n";
    for (int k = 0; k < kPartitions; ++k)
        if (s.forced_length[k] >= 0)
            out << "length " << k << " " << s.forced_length[k] << "\n";
    out << encode_counts(s.counts, op_names());
    return out.str();
}

// Records may come in any order. A length index outside the partitions, a length outside
// 0..UINT32_MAX, a word the counts decoder rejects, or any stream failure makes the whole state
// invalid. Fields absent from the text keep the defaults s already holds.
bool decode_state(const std::string &text, State &s)
{
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "sizes") {
            for (uint32_t &size : s.sizes)
                in >> size;
        } else if (word == "length") {
            int k = -1;
            int64_t len = -1;
            in >> k >> len;
            if (k < 0 || k >= kPartitions || len < 0 || len > UINT32_MAX)
                return false;
            s.forced_length[k] = len;
        } else if (!decode_counts_line(word, in, s.counts, op_names())) {
            return false;
        }
        if (!in)
            return false;
    }
    return true;
}

// The device file holds every byte inverted, so that its holes read as erased units:
// a format only has to punch the whole file.
void invert(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; ++i)
        p[i] ^= 0xFF;
}

// Holds the device's lock and its loaded state for one request.
class Session : public DeviceSession {
public:
    Session(const std::string &root, bool exclusive) : DeviceSession(root, kLockName, "device.bin", exclusive)
    {
        // ok_ needs both an open data file and a state text that decodes; every caller checks ok()
        // before using state.
        ok_ = opened() && decode_state(state_text(), state);
    }

    bool ok() const { return ok_; }
    int save() { return save_text(encode_state(state)); }
    std::vector<Fault> plan() const { return DeviceSession::plan(op_names()); }

    // Where a node's partition starts on the device, and its bytes that lie on the device
    // (a raw table may claim more than the device has).
    uint64_t start(int node) const
    {
        // Sums the sizes before node; sizes 1000 and 2000 put partition 2 at offset 3000.
        uint64_t off = 0;
        for (int k = 0; k < node; ++k)
            off += state.sizes[k];
        return off;
    }
    uint64_t reachable(int node) const
    {
        const uint64_t off = start(node);
        // A partition starting at or past the device end reaches nothing. Otherwise its size is
        // cut at the device end, so a start 100 bytes before the end with size 500 gives 100.
        return off >= kDeviceSize ? 0 : std::min<uint64_t>(state.sizes[node], kDeviceSize - off);
    }

    int get(uint64_t off, void *buf, size_t len) const
    {
        // A short read counts as failure; on success the bytes are inverted back to their logical
        // values.
        if (pread(data_fd(), buf, len, static_cast<off_t>(off)) != static_cast<ssize_t>(len))
            return -EIO;
        invert(buf, len);
        return 0;
    }
    int put(uint64_t off, const void *buf, size_t len) const
    {
        // Inverts a copy so the caller's buffer is left unchanged.
        std::string cells(static_cast<const char *>(buf), len);
        invert(cells.data(), len);
        return pwrite(data_fd(), cells.data(), len, static_cast<off_t>(off)) == static_cast<ssize_t>(len) ? 0 : -EIO;
    }
    // Every unit erased.
    int erase_all() const
    {
        // Shrinking to 0 and growing back discards every byte; the regrown range reads as zeros,
        // which are erased units once inverted.
        return ftruncate(data_fd(), 0) == 0 && ftruncate(data_fd(), static_cast<off_t>(kDeviceSize)) == 0 ? 0
                                                                                                           : -errno;
    }

    // The bytes up to and including the node's last byte that is not erased.
    uint32_t data_length(int node) const
    {
        // A forced length is returned as is, even beyond what the device holds.
        if (state.forced_length[node] >= 0)
            return static_cast<uint32_t>(state.forced_length[node]);
        const uint64_t off = start(node);
        char buf[65536];
        // Scans backward in chunks from the reachable end, and the first nonzero stored byte gives
        // the length. With 100 reachable bytes whose last nonzero one is at index 41, i reaches 42
        // and 0 + 42 = 42 is returned. A failed read gives 0.
        for (uint64_t end = reachable(node); end > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, end));
            // Stored inverted: an erased byte is stored as 0.
            if (pread(data_fd(), buf, n, static_cast<off_t>(off + end - n)) != static_cast<ssize_t>(n))
                return 0;
            for (size_t i = n; i > 0; --i)
                if (buf[i - 1] != 0)
                    return static_cast<uint32_t>(end - n + i);
            end -= n;
        }
        return 0;
    }

    Table table() const
    {
        Table t;
        for (int k = 0; k < kPartitions; ++k)
            t[k] = {state.sizes[k], data_length(k)};
        return t;
    }

    State state;

private:
    bool ok_ = false;
};

// Counts a request, applies the fault plan and runs body(session, verdict) under the lock.
template <typename Body>
auto request(const std::string &root, Op op, int node, Body &&body)
    -> decltype(body(std::declval<Session &>(), Verdict{}))
{
    // A bad node is rejected before planned_request, so it returns -ENODEV without being counted
    // or hitting a fault.
    Session s(root, true);
    if (!s.ok() || node < 0 || node >= kPartitions)
        return -ENODEV;
    return planned_request(s, static_cast<int>(op), node, body);
}

// Sizes of whole units that fit the device, or false.
bool unit_sizes(const UnitList &units, std::array<uint32_t, kPartitions> &sizes)
{
    // Summing in 64 bits keeps the comparison with kUnits from wrapping. On failure sizes is left
    // untouched.
    uint64_t total = 0;
    for (uint32_t u : units)
        total += u;
    if (total > kUnits)
        return false;
    for (int k = 0; k < kPartitions; ++k)
        sizes[k] = units[k] * kUnitSize;
    return true;
}

}  // namespace

const OpNames &op_names()
{
    // op_name indexes these names by Op's value, so their order must follow Op.
    static const OpNames names{{"format", "partition", "table", "read", "write"}, {}, static_cast<int>(Op::Read)};
    return names;
}

const char *op_name(Op op) { return op_names().names[static_cast<size_t>(op)].c_str(); }

DiskOnChip::DiskOnChip(std::string root) : root_(std::move(root)), dir_(device_dir(root_, kLockName)) {}

int DiskOnChip::create(const UnitList &units)
{
    State s;
    if (!unit_sizes(units, s.sizes))
        return -EINVAL;
    StateLock lock(root_, kLockName);
    // An existing directory is accepted, so create can run again and reset the device.
    if (!lock.held() || (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST))
        return -EIO;
    // An empty file of the device's size: every unit erased.
    const std::string device = dir_ + "/device.bin";
    int fd = open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    // Extending the empty file makes every byte read as zero, which is erased after inversion.
    // close is checked even when sizing failed, so the descriptor is always closed.
    const bool sized = ftruncate(fd, static_cast<off_t>(kDeviceSize)) == 0;
    if (close(fd) != 0 || !sized)
        return -EIO;
    // Clears the fault plan, then stores the new sizes with no forced lengths and default counts.
    if (replace_state_file(dir_ + "/faults", "") != 0 || replace_state_file(dir_ + "/state", encode_state(s)) != 0)
        return -EIO;
    return 0;
}

// True only when a shared session opens and decodes, so a missing or corrupt device reads as
// absent.
bool DiskOnChip::present() const { return Session(root_, false).ok(); }

int DiskOnChip::format(uint32_t units)
{
    return request(root_, Op::Format, 0, [&](Session &s, const Verdict &) {
        // The request has already been counted, and may have met a fault, before this check; only
        // the whole device's unit count is accepted.
        if (units != kUnits)
            return -EINVAL;
        if (int rc = s.erase_all(); rc != 0)
            return rc;
        // Afterwards every partition is empty and no length is forced.
        s.state.sizes.fill(0);
        s.state.forced_length.fill(-1);
        return s.save();
    });
}

int DiskOnChip::partition(const UnitList &units)
{
    return request(root_, Op::Partition, 0, [&](Session &s, const Verdict &) {
        // Contents are not erased, so existing bytes stay and now belong to whichever partition
        // covers them.
        if (!unit_sizes(units, s.state.sizes))
            return -EINVAL;
        s.state.forced_length.fill(-1);
        return s.save();
    });
}

int DiskOnChip::get_table(Table &out)
{
    return request(root_, Op::Table, 0, [&](Session &s, const Verdict &) {
        out = s.table();
        return 0;
    });
}

ssize_t DiskOnChip::read(int node, uint64_t pos, void *buf, size_t len)
{
    return request(root_, Op::Read, node, [&](Session &s, const Verdict &v) -> ssize_t {
        // Reading at or past the reachable end returns 0. A longer len is cut, so end 100, pos 90
        // and len 50 read 10 bytes.
        const uint64_t end = s.reachable(node);
        if (pos >= end)
            return 0;
        len = static_cast<size_t>(std::min<uint64_t>(len, end - pos));
        if (int rc = s.get(s.start(node) + pos, buf, len); rc != 0)
            return rc;
        // A verdict's flip_byte toggles the low bit of that byte only when the byte lies within
        // what was read.
        if (v.flip_byte >= 0 && static_cast<size_t>(v.flip_byte) < len)
            static_cast<unsigned char *>(buf)[v.flip_byte] ^= 1;
        return static_cast<ssize_t>(len);
    });
}

ssize_t DiskOnChip::write(int node, uint64_t pos, const void *buf, size_t len)
{
    return request(root_, Op::Write, node, [&](Session &s, const Verdict &) -> ssize_t {
        const uint64_t end = s.reachable(node);
        // A write at or past the reachable end fails with -ENOSPC; a longer one is cut and the
        // shorter count returned.
        if (pos >= end)
            return -ENOSPC;
        len = static_cast<size_t>(std::min<uint64_t>(len, end - pos));
        if (int rc = s.put(s.start(node) + pos, buf, len); rc != 0)
            return rc;
        return static_cast<ssize_t>(len);
    });
}

bool DiskOnChip::partition_size(int node, uint32_t &out) const
{
    // Takes a shared session and is not counted as a request.
    Session s(root_, false);
    if (!s.ok() || node < 0 || node >= kPartitions)
        return false;
    out = s.state.sizes[static_cast<size_t>(node)];
    return true;
}

Snapshot DiskOnChip::snapshot() const
{
    Snapshot snap;
    Session s(root_, false);
    if (!s.ok())
        return snap;
    // Reads the whole device without counting a request; a failed read leaves bytes empty while
    // the table is still filled.
    snap.bytes.assign(kDeviceSize, '\0');
    if (s.get(0, snap.bytes.data(), kDeviceSize) != 0)
        snap.bytes.clear();
    snap.table = s.table();
    return snap;
}

int DiskOnChip::program_raw(uint64_t offset, std::string_view data)
{
    // offset is checked first, so kDeviceSize - offset cannot wrap. The write ignores partitions
    // and is not counted.
    if (offset > kDeviceSize || data.size() > kDeviceSize - offset)
        return -EINVAL;
    Session s(root_, true);
    return s.ok() ? s.put(offset, data.data(), data.size()) : -ENODEV;
}

int DiskOnChip::set_raw_table(const Table &table)
{
    Session s(root_, true);
    if (!s.ok())
        return -ENODEV;
    // Sizes and lengths are stored without the unit or device-size checks, so they can claim more
    // than the device holds; reachable() limits what reads and writes touch.
    for (int k = 0; k < kPartitions; ++k) {
        s.state.sizes[k] = table[k].size;
        s.state.forced_length[k] = table[k].data_length;
    }
    return s.save();
}

int DiskOnChip::set_faults(std::string_view plan, std::string *error)
{
    // The plan is checked for parsing before the lock is taken, and the counts restart along with
    // it.
    return replace_fault_plan<Session>(root_, dir_, op_names(), plan, error);
}

// Uses a shared session; an unreadable state gives empty counts.
Counts DiskOnChip::counts() const { return stored_counts<Session>(root_); }

}  // namespace tavo::sim::doc
