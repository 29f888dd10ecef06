/*
 * Simulates a NOR flash as a byte file, flash.bin, plus a text state file holding each node's
 * extent, one lock character per erase block and the request counts, all in one directory under a
 * lock. Each driver request opens an exclusive Session, which loads the state and rejects unknown
 * nodes, then runs its body through planned_request. Bodies that change extents or locks save the
 * state, while data goes straight to the byte file. Writes can only clear bits and erases set
 * whole blocks to 0xFF; both refuse ranges touching a locked block. Uncounted helpers for tools
 * open their own sessions and skip the plan.
 */
#include "sim/common/nor_flash.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/common/device_session.hpp"
#include "updater/flash/mtd/fis_entry.h"

namespace tavo::sim::nor {

namespace {

// ROOT/.sim/nor.lock guards everything in ROOT/.sim/nor.
constexpr const char *kLockName = "nor";

// Extents are indexed by node and may overlap. Locks are kept per erase block of the whole flash,
// so a lock set through one node covers every node sharing that block.
struct State {
    std::vector<Extent> extents;
    std::string locks = std::string(kBlocks, '0');
    Counts counts;
};

std::string encode_state(const State &s)
{
    std::ostringstream out;
    // The text reads "nodes N", then "node I BASE SIZE" in eight hex digits each, then "locks"
    // with one 0 or 1 per block, then the count lines.
    out << "nodes " << s.extents.size() << "\n";
    char line[64];
    for (size_t i = 0; i < s.extents.size(); ++i) {
        snprintf(line, sizeof line, "node %zu %08X %08X\n", i, s.extents[i].base, s.extents[i].size);
        out << line;
    }
    out << "locks " << s.locks << "\n";
    out << encode_counts(s.counts, op_names());
    return out.str();
}

bool decode_state(const std::string &text, State &s)
{
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        // Words may come in any order, but a node line needs an earlier nodes line, because its
        // index is checked against the extents already sized. A lock string of the wrong length or
        // any failed extraction makes the whole state bad.
        if (word == "nodes") {
            size_t n = 0;
            in >> n;
            if (n > static_cast<size_t>(kMaxNodes))
                return false;
            s.extents.assign(n, Extent{});
        } else if (word == "node") {
            size_t i = 0;
            std::string base, size;
            in >> i >> base >> size;
            if (i >= s.extents.size())
                return false;
            s.extents[i] = {static_cast<uint32_t>(strtoul(base.c_str(), nullptr, 16)),
                            static_cast<uint32_t>(strtoul(size.c_str(), nullptr, 16))};
        } else if (word == "locks") {
            in >> s.locks;
            if (s.locks.size() != static_cast<size_t>(kBlocks))
                return false;
        } else if (!decode_counts_line(word, in, s.counts, op_names())) {
            return false;
        }
        if (!in)
            return false;
    }
    return true;
}

// Holds the flash's lock and its loaded state for one request.
class Session : public DeviceSession {
public:
    Session(const std::string &root, bool exclusive) : DeviceSession(root, kLockName, "flash.bin", exclusive)
    {
        // A missing device and an unreadable state file both leave ok() false, which callers
        // report as -ENODEV or as absence.
        ok_ = opened() && decode_state(state_text(), state);
    }

    bool ok() const { return ok_; }
    int save() { return save_text(encode_state(state)); }
    std::vector<Fault> plan() const { return DeviceSession::plan(op_names()); }

    // Flash bytes by offset from the start of the flash.
    int get(uint32_t off, void *buf, size_t len) const
    {
        // A short transfer counts as failure, so callers see either all len bytes or -EIO.
        return pread(data_fd(), buf, len, off) == static_cast<ssize_t>(len) ? 0 : -EIO;
    }
    int put(uint32_t off, const void *buf, size_t len) const
    {
        return pwrite(data_fd(), buf, len, off) == static_cast<ssize_t>(len) ? 0 : -EIO;
    }

    bool any_locked(uint32_t off, size_t len) const
    {
        if (len == 0)
            return false;
        // Blocks run from the one holding the first byte to the one holding the last: with erase
        // size E, off E-1 and len 2 check blocks 0 and 1.
        for (uint32_t b = off / kEraseSize; b <= (off + len - 1) / kEraseSize; ++b)
            if (state.locks[b] == '1')
                return true;
        return false;
    }

    State state;

private:
    bool ok_ = false;
};

// Extent bases are bus addresses; subtracting kFlashBase gives the index into flash.bin.
uint32_t flash_offset(const Extent &e) { return e.base - kFlashBase; }

// Counts a request, applies the fault plan and runs body(session, verdict) under the lock.
template <typename Body>
auto request(const std::string &root, Op op, int node, Body &&body)
    -> decltype(body(std::declval<Session &>(), Verdict{}))
{
    Session s(root, true);
    // A node outside the loaded extents is refused with -ENODEV before planned_request, so it is
    // never counted.
    if (!s.ok() || node < 0 || node >= static_cast<int>(s.state.extents.size()))
        return -ENODEV;
    return planned_request(s, static_cast<int>(op), node, body);
}

bool aligned(uint32_t v) { return v % kEraseSize == 0; }

}  // namespace

Flash::Flash(std::string root) : root_(std::move(root)), dir_(device_dir(root_, kLockName)) {}

int Flash::create(const std::vector<Extent> &nodes)
{
    if (nodes.size() > static_cast<size_t>(kMaxNodes))
        return -EINVAL;
    for (const Extent &e : nodes)
        if (e.base < kFlashBase || e.size == 0 || uint64_t{e.base - kFlashBase} + e.size > kFlashSize)
            return -EINVAL;
    StateLock lock(root_, kLockName);
    // An existing directory is reused. Every file below is replaced whole, so a second create
    // starts again from an erased flash, with no fault plan, no locks and zero counts.
    if (!lock.held() || (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST))
        return -EIO;
    State s;
    s.extents = nodes;
    if (replace_state_file(dir_ + "/flash.bin", std::string(kFlashSize, '\xFF')) != 0 ||
        replace_state_file(dir_ + "/faults", "") != 0 || replace_state_file(dir_ + "/state", encode_state(s)) != 0)
        return -EIO;
    return 0;
}

bool Flash::writable(const Extent &e) { return aligned(e.base) && aligned(e.size); }

bool Flash::present() const { return Session(root_, false).ok(); }

int Flash::info(int node, struct mtd_info_user &out)
{
    return request(root_, Op::Info, node, [&](Session &s, const Verdict &) {
        memset(&out, 0, sizeof out);
        out.type = MTD_NORFLASH;
        // A node whose base or size is not erase-aligned is reported read-only by clearing
        // MTD_WRITEABLE.
        out.flags = writable(s.state.extents[node]) ? MTD_CAP_NORFLASH : MTD_CAP_NORFLASH & ~MTD_WRITEABLE;
        out.size = s.state.extents[node].size;
        out.erasesize = kEraseSize;
        // writesize is 1 because NOR programs single bytes.
        out.writesize = 1;
        return 0;
    });
}

ssize_t Flash::read(int node, uint64_t pos, void *buf, size_t len)
{
    return request(root_, Op::Read, node, [&](Session &s, const Verdict &v) -> ssize_t {
        const Extent e = s.state.extents[node];
        // Reads at or past the end return 0, like end of file. Others are clamped, so 10 bytes
        // asked from size - 4 return 4.
        if (pos >= e.size)
            return 0;
        len = static_cast<size_t>(std::min<uint64_t>(len, e.size - pos));
        if (int rc = s.get(flash_offset(e) + static_cast<uint32_t>(pos), buf, len); rc != 0)
            return rc;
        // A flip byte beyond the bytes returned changes nothing: flip byte 5 on a 4-byte read
        // leaves the data intact.
        if (v.flip_byte >= 0 && static_cast<size_t>(v.flip_byte) < len)
            static_cast<unsigned char *>(buf)[v.flip_byte] ^= 1;
        return static_cast<ssize_t>(len);
    });
}

ssize_t Flash::write(int node, uint64_t pos, const void *buf, size_t len)
{
    return request(root_, Op::Write, node, [&](Session &s, const Verdict &) -> ssize_t {
        const Extent e = s.state.extents[node];
        // Writes from the end on fail with -ENOSPC; shorter ones are clamped and return the count
        // written.
        if (pos >= e.size)
            return -ENOSPC;
        len = static_cast<size_t>(std::min<uint64_t>(len, e.size - pos));
        const uint32_t off = flash_offset(e) + static_cast<uint32_t>(pos);
        // One locked block refuses the whole write with -EROFS before any byte changes.
        if (s.any_locked(off, len))
            return -EROFS;
        std::string cells(len, '\0');
        if (int rc = s.get(off, cells.data(), len); rc != 0)
            return rc;
        // Programming can only clear bits.
        const auto *src = static_cast<const unsigned char *>(buf);
        // Writing 0x0F over 0xF0 leaves 0x00, and writing 0xFF leaves the cells unchanged.
        for (size_t i = 0; i < len; ++i)
            cells[i] = static_cast<char>(static_cast<unsigned char>(cells[i]) & src[i]);
        if (int rc = s.put(off, cells.data(), len); rc != 0)
            return rc;
        return static_cast<ssize_t>(len);
    });
}

int Flash::erase(int node, uint32_t start, uint32_t len)
{
    return request(root_, Op::Erase, node, [&](Session &s, const Verdict &) {
        const Extent e = s.state.extents[node];
        // Start and length must be whole erase blocks inside the node; a zero length passes and
        // writes nothing.
        if (!aligned(start) || !aligned(len) || uint64_t{start} + len > e.size)
            return -EINVAL;
        const uint32_t off = flash_offset(e) + start;
        if (s.any_locked(off, len))
            return -EROFS;
        return s.put(off, std::string(len, '\xFF').data(), len);
    });
}

int Flash::lock(int node, uint32_t start, uint32_t len, bool locked)
{
    return request(root_, locked ? Op::Lock : Op::Unlock, node, [&](Session &s, const Verdict &) {
        const Extent e = s.state.extents[node];
        if (!aligned(start) || !aligned(len) || uint64_t{start} + len > e.size)
            return -EINVAL;
        // Lock bits are set only in the state, never in the data, and are saved at once for later
        // requests.
        const uint32_t first = (flash_offset(e) + start) / kEraseSize;
        for (uint32_t b = first; b < first + len / kEraseSize; ++b)
            s.state.locks[b] = locked ? '1' : '0';
        return s.save();
    });
}

int Flash::place(int node, uint32_t base, uint32_t size)
{
    return request(root_, Op::Place, node, [&](Session &s, const Verdict &) {
        // The new extent must start at or after kFlashBase, be erase-aligned and end within the
        // flash; only this node's extent changes.
        if (base < kFlashBase || !aligned(base) || !aligned(size) || uint64_t{base - kFlashBase} + size > kFlashSize)
            return -EINVAL;
        s.state.extents[node] = {base, size};
        return s.save();
    });
}

int Flash::update_entry(int node, const MTDFISENTRYUPDATE &rec)
{
    return request(root_, Op::Entry, node, [&](Session &s, const Verdict &) {
        const Extent e = s.state.extents[node];
        char name[FIS_NAME_SIZE + 1] = {};
        memcpy(name, rec.name, FIS_NAME_SIZE);
        // Entries are scanned from the node's start in FIS_ENTRY_SIZE steps, until one starts with
        // FIS_END_MARK or the extent ends. Names compare case-insensitively over FIS_NAME_SIZE
        // bytes, and only the first match is changed.
        for (uint32_t pos = 0; pos + FIS_ENTRY_SIZE <= e.size; pos += FIS_ENTRY_SIZE) {
            const uint32_t off = flash_offset(e) + pos;
            unsigned char raw[FIS_ENTRY_SIZE];
            if (int rc = s.get(off, raw, sizeof raw); rc != 0)
                return rc;
            if (raw[0] == FIS_END_MARK)
                break;
            char entry_name[FIS_NAME_SIZE + 1] = {};
            memcpy(entry_name, raw, FIS_NAME_SIZE);
            if (strcasecmp(entry_name, name) != 0)
                continue;
            // Read, change and reprogram the erase block that holds the entry.
            const uint32_t block = off - off % kEraseSize;
            std::string cells(kEraseSize, '\0');
            if (int rc = s.get(block, cells.data(), cells.size()); rc != 0)
                return rc;
            auto *p = reinterpret_cast<unsigned char *>(cells.data()) + (off - block);
            // The three fields are stored big-endian. The block is put back whole with a plain
            // write, so bits may be set as well as cleared.
            FISPutBE32(p + FIS_OFF_FLASH_BASE, rec.flash_base);
            FISPutBE32(p + FIS_OFF_SIZE, rec.size);
            FISPutBE32(p + FIS_OFF_DATA_LENGTH, rec.data_length);
            return s.put(block, cells.data(), cells.size());
        }
        // No matching entry before the end mark or the end of the node gives -ENOENT.
        return -ENOENT;
    });
}

int Flash::node_count() const
{
    Session s(root_, false);
    // Without a readable device there are zero nodes.
    return s.ok() ? static_cast<int>(s.state.extents.size()) : 0;
}

bool Flash::extent(int node, Extent &out) const
{
    Session s(root_, false);
    if (!s.ok() || node < 0 || node >= static_cast<int>(s.state.extents.size()))
        return false;
    out = s.state.extents[static_cast<size_t>(node)];
    return true;
}

Snapshot Flash::snapshot() const
{
    Snapshot snap;
    Session s(root_, false);
    // An absent device gives an empty snapshot; a failed read clears only the bytes, keeping
    // extents and locks.
    if (!s.ok())
        return snap;
    snap.bytes.assign(kFlashSize, '\0');
    if (s.get(0, snap.bytes.data(), kFlashSize) != 0)
        snap.bytes.clear();
    snap.extents = s.state.extents;
    snap.locks = s.state.locks;
    return snap;
}

int Flash::program_raw(uint32_t offset, std::string_view data)
{
    // Bounds are checked against the whole flash before the lock is taken. The bytes are put as
    // given, bypassing bit clearing, locks, counts and the plan.
    if (uint64_t{offset} + data.size() > kFlashSize)
        return -EINVAL;
    Session s(root_, true);
    return s.ok() ? s.put(offset, data.data(), data.size()) : -ENODEV;
}

int Flash::set_locked(int node, bool locked)
{
    Session s(root_, true);
    if (!s.ok() || node < 0 || node >= static_cast<int>(s.state.extents.size()))
        return -ENODEV;
    const Extent e = s.state.extents[node];
    // Every block from the one holding the extent's start up to, but not including, the one
    // holding its end is marked: an extent at offset 0 spanning 1.5 erase blocks marks only block
    // 0.
    for (uint32_t b = flash_offset(e) / kEraseSize; b < (flash_offset(e) + e.size) / kEraseSize; ++b)
        s.state.locks[b] = locked ? '1' : '0';
    return s.save();
}

int Flash::set_faults(std::string_view plan, std::string *error)
{
    // The plan is parsed with the NOR names, so the kind names and vendor are accepted.
    return replace_fault_plan<Session>(root_, dir_, op_names(), plan, error);
}

Counts Flash::counts() const { return stored_counts<Session>(root_); }

}  // namespace tavo::sim::nor
