// Request counts and fault plans of the simulated flash devices. Each device kind names
// its own request kinds; the plan grammar, the counting and the verdicts are shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::sim {

constexpr int kMaxNodes = 16;
constexpr int kMaxOps = 8;

// The request kinds of one device kind, indexed by the kind's own enum, as plans and
// listings name them; groups are words that stand for several kinds; read is the kind
// whose data a "flip" changes.
struct OpNames {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    int read = 0;
};

// How many requests of each kind each node has had, and of all kinds together.
struct Counts {
    std::array<std::array<uint32_t, kMaxNodes>, kMaxOps> per_node{};
    uint64_t total = 0;

    template <typename Op>
    uint32_t of(Op op, int node) const
    {
        return per_node[static_cast<size_t>(op)][static_cast<size_t>(node)];
    }
    template <typename Op>
    uint32_t of(Op op) const  // all nodes
    {
        uint32_t sum = 0;
        for (uint32_t n : per_node[static_cast<size_t>(op)])
            sum += n;
        return sum;
    }
};

// One line of a plan:
//   fail KIND NODE N [ERRNO]   the Nth request of KIND on NODE fails (errno EIO unless given)
//   flip NODE N [BYTE]         the Nth read on NODE returns byte BYTE (default 0) with bit 0 flipped
//   die N                      the process ends (SIGKILL) at the Nth request of any kind
//   cut N                      a power cut before the Nth request: every process that makes
//                              it or any later request ends (SIGKILL); only the requests
//                              before it are counted
// KIND is a name or a group of the device's OpNames; NODE is mtdK or * for any node.
struct Fault {
    enum class Kind { Fail, Flip, Die, Cut } kind = Kind::Fail;
    std::vector<int> ops;     // Fail and Flip: the kinds it counts
    int node = -1;            // -1: any node
    uint64_t nth = 0;
    int value = 0;            // Fail: errno; Flip: byte offset
};

// Parses a whole plan (blank lines and '#' comments allowed); empty on a bad line, with
// the reason in *error.
std::optional<std::vector<Fault>> parse_faults(std::string_view text, const OpNames &names, std::string *error);

// What the plan says about a request.
struct Verdict {
    bool die = false;
    int error = 0;       // errno to fail with, 0 to go on
    int flip_byte = -1;  // read data to flip, -1 for none
};

// Counts a request of kind op on node and judges it. The caller stores the counts
// before it acts on the verdict, so that a process that dies is counted too.
Verdict count_request(Counts &counts, const std::vector<Fault> &plan, int op, int node);

// Ends the process as a plan's "die" asks: no exit handler runs.
[[noreturn]] void die_now();

// The counts as lines of a state file ("total N", "count KIND NODE N"), and back:
// decode_counts_line reads the rest of a line that began with word, false when the
// word is neither or the line is bad.
std::string encode_counts(const Counts &counts, const OpNames &names);
bool decode_counts_line(const std::string &word, std::istream &in, Counts &counts, const OpNames &names);

}  // namespace tavo::sim
