// Request counts and the fault plan of the simulated NOR flash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::sim::nor {

constexpr int kMaxNodes = 16;

// Requests the flash counts, per device node.
enum class Op { Info, Read, Write, Erase, Lock, Unlock, Place, Entry };
constexpr int kOpCount = 8;
const char *op_name(Op op);

// How many requests of each kind each node has had, and of all kinds together.
struct Counts {
    std::array<std::array<uint32_t, kMaxNodes>, kOpCount> per_node{};
    uint64_t total = 0;

    uint32_t of(Op op, int node) const { return per_node[static_cast<int>(op)][node]; }
    uint32_t of(Op op) const;  // all nodes
};

// One line of the plan:
//   fail KIND NODE N [ERRNO]   the Nth request of KIND on NODE fails (errno EIO unless given)
//   flip NODE N [BYTE]         the Nth read on NODE returns byte BYTE (default 0) with bit 0 flipped
//   die N                      the process ends (SIGKILL) at the Nth request of any kind
// KIND is info, read, write, erase, lock, unlock, place, entry, or vendor (place and entry);
// NODE is mtdK or * for any node.
struct Fault {
    enum class Kind { Fail, Flip, Die } kind = Kind::Fail;
    std::vector<Op> ops;      // Fail: the kinds it counts
    int node = -1;            // -1: any node
    uint64_t nth = 0;
    int value = 0;            // Fail: errno; Flip: byte offset
};

// Parses a whole plan (blank lines and '#' comments allowed); empty on a bad line,
// with the reason in *error.
std::optional<std::vector<Fault>> parse_faults(std::string_view text, std::string *error);

// What the plan says about the request just counted.
struct Verdict {
    bool die = false;
    int error = 0;       // errno to fail with, 0 to go on
    int flip_byte = -1;  // read data to flip, -1 for none
};
Verdict judge(const std::vector<Fault> &plan, const Counts &counts, Op op, int node);

}  // namespace tavo::sim::nor
