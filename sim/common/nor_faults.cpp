#include "sim/common/nor_faults.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tavo::sim::nor {

namespace {

constexpr const char *kOpNames[kOpCount] = {"info", "read", "write", "erase", "lock", "unlock", "place", "entry"};

bool parse_ops(const std::string &word, std::vector<Op> &ops)
{
    if (word == "vendor") {
        ops = {Op::Place, Op::Entry};
        return true;
    }
    for (int i = 0; i < kOpCount; ++i)
        if (word == kOpNames[i]) {
            ops = {static_cast<Op>(i)};
            return true;
        }
    return false;
}

bool parse_node(const std::string &word, int &node)
{
    if (word == "*") {
        node = -1;
        return true;
    }
    if (word.rfind("mtd", 0) != 0 || word.size() < 4)
        return false;
    char *end = nullptr;
    long n = strtol(word.c_str() + 3, &end, 10);
    if (*end || n < 0 || n >= kMaxNodes)
        return false;
    node = static_cast<int>(n);
    return true;
}

bool parse_number(const std::string &word, uint64_t &out)
{
    if (word.empty() || word[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    out = strtoull(word.c_str(), &end, 10);
    return !*end && errno == 0 && out > 0;
}

std::optional<Fault> parse_line(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    Fault f;
    uint64_t extra = 0;
    if (w[0] == "fail" && (w.size() == 4 || w.size() == 5)) {
        f.kind = Fault::Kind::Fail;
        f.value = EIO;
        if (!parse_ops(w[1], f.ops) || !parse_node(w[2], f.node) || !parse_number(w[3], f.nth))
            return std::nullopt;
        if (w.size() == 5) {
            if (!parse_number(w[4], extra) || extra > 4095)
                return std::nullopt;
            f.value = static_cast<int>(extra);
        }
        return f;
    }
    if (w[0] == "flip" && (w.size() == 3 || w.size() == 4)) {
        f.kind = Fault::Kind::Flip;
        f.ops = {Op::Read};
        if (!parse_node(w[1], f.node) || !parse_number(w[2], f.nth))
            return std::nullopt;
        if (w.size() == 4) {
            // Byte 0 is allowed here, so not parse_number.
            char *end = nullptr;
            long b = strtol(w[3].c_str(), &end, 10);
            if (*end || b < 0 || b > (1 << 24))
                return std::nullopt;
            f.value = static_cast<int>(b);
        }
        return f;
    }
    if (w[0] == "die" && w.size() == 2) {
        f.kind = Fault::Kind::Die;
        if (!parse_number(w[1], f.nth))
            return std::nullopt;
        return f;
    }
    return std::nullopt;
}

}  // namespace

const char *op_name(Op op) { return kOpNames[static_cast<int>(op)]; }

uint32_t Counts::of(Op op) const
{
    uint32_t sum = 0;
    for (uint32_t n : per_node[static_cast<int>(op)])
        sum += n;
    return sum;
}

std::optional<std::vector<Fault>> parse_faults(std::string_view text, std::string *error)
{
    std::vector<Fault> plan;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        auto f = parse_line(line.substr(first));
        if (!f) {
            if (error)
                *error = "bad fault line: " + line;
            return std::nullopt;
        }
        plan.push_back(*f);
    }
    return plan;
}

Verdict judge(const std::vector<Fault> &plan, const Counts &counts, Op op, int node)
{
    Verdict v;
    for (const Fault &f : plan) {
        if (f.kind == Fault::Kind::Die) {
            v.die = v.die || counts.total == f.nth;
            continue;
        }
        bool counted = false;
        uint64_t seen = 0;
        for (Op o : f.ops) {
            counted = counted || o == op;
            seen += f.node < 0 ? counts.of(o) : counts.of(o, f.node);
        }
        if (!counted || (f.node >= 0 && f.node != node) || seen != f.nth)
            continue;
        if (f.kind == Fault::Kind::Fail && v.error == 0)
            v.error = f.value;
        else if (f.kind == Fault::Kind::Flip && v.flip_byte < 0)
            v.flip_byte = f.value;
    }
    return v;
}

}  // namespace tavo::sim::nor
