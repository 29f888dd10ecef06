/*
 * Parses fault plans into Fault records, judges each counted flash request against them, and turns
 * request counts into state-file lines and back. A device calls count_request once per request
 * with its own op index. Cut lines are checked before counting, and the others after it.
 * count_request only ever increments counts, so each fail, flip or die line matches at most one
 * request.
 */
#include "sim/common/fault_plan.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <istream>
#include <sstream>

namespace tavo::sim {

namespace {

// Groups are tried before single names, so a group word shadows a kind of the same name; a match
// replaces ops with every member kind.
bool parse_ops(const std::string &word, const OpNames &names, std::vector<int> &ops)
{
    for (const auto &[group, members] : names.groups)
        if (word == group) {
            ops = members;
            return true;
        }
    for (size_t i = 0; i < names.names.size(); ++i)
        if (word == names.names[i]) {
            ops = {static_cast<int>(i)};
            return true;
        }
    return false;
}

bool parse_node(const std::string &word, int &node)
{
    // "*" becomes -1, any node. Otherwise the word must be mtd followed by a decimal number below
    // kMaxNodes, so "mtd" alone, "mtd16" and "mtd3x" are rejected.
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
    // A leading minus is refused because strtoull would accept and negate it. Zero, overflow
    // (ERANGE) and trailing characters also fail, so every count is at least 1.
    if (word.empty() || word[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    out = strtoull(word.c_str(), &end, 10);
    return !*end && errno == 0 && out > 0;
}

std::optional<Fault> parse_line(const std::string &line, const OpNames &names)
{
    // The caller passes a line with its leading blanks removed and skips blank lines, so w holds
    // at least one word.
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    Fault f;
    uint64_t extra = 0;
    if (w[0] == "fail" && (w.size() == 4 || w.size() == 5)) {
        f.kind = Fault::Kind::Fail;
        // Without a fifth word the failure is EIO; a given errno must be 1 to 4095.
        f.value = EIO;
        if (!parse_ops(w[1], names, f.ops) || !parse_node(w[2], f.node) || !parse_number(w[3], f.nth))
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
        // A flip counts only the device's read kind; its byte offset defaults to 0 from Fault.
        f.ops = {names.read};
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
    if ((w[0] == "die" || w[0] == "cut") && w.size() == 2) {
        // Die and cut take only a request number.
        f.kind = w[0] == "die" ? Fault::Kind::Die : Fault::Kind::Cut;
        if (!parse_number(w[1], f.nth))
            return std::nullopt;
        return f;
    }
    return std::nullopt;
}

Verdict judge(const std::vector<Fault> &plan, const Counts &counts, int op, int node)
{
    Verdict v;
    for (const Fault &f : plan) {
        // Cut lines are handled by count_request before counting and never reach a verdict here.
        if (f.kind == Fault::Kind::Cut)
            continue;
        if (f.kind == Fault::Kind::Die) {
            // The counts already include this request, so "die 3" fires on the third request of
            // any kind.
            v.die = v.die || counts.total == f.nth;
            continue;
        }
        bool counted = false;
        uint64_t seen = 0;
        // seen adds the counts of every kind in the line, over all nodes for *, or else on the
        // line's node. So "fail vendor mtd2 3" fires on the third place or entry request on mtd2,
        // taken together.
        for (int o : f.ops) {
            counted = counted || o == op;
            seen += f.node < 0 ? counts.of(o) : counts.of(o, f.node);
        }
        if (!counted || (f.node >= 0 && f.node != node) || seen != f.nth)
            continue;
        // The first matching fail line sets the errno and the first flip line sets the byte; later
        // matches are ignored.
        if (f.kind == Fault::Kind::Fail && v.error == 0)
            v.error = f.value;
        else if (f.kind == Fault::Kind::Flip && v.flip_byte < 0)
            v.flip_byte = f.value;
    }
    return v;
}

}  // namespace

std::optional<std::vector<Fault>> parse_faults(std::string_view text, const OpNames &names, std::string *error)
{
    std::vector<Fault> plan;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        // Leading spaces, tabs and carriage returns are skipped; the error message keeps the line
        // as written.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        auto f = parse_line(line.substr(first), names);
        if (!f) {
            if (error)
                *error = "bad fault line: " + line;
            return std::nullopt;
        }
        plan.push_back(*f);
    }
    return plan;
}

Verdict count_request(Counts &counts, const std::vector<Fault> &plan, int op, int node)
{
    // total + 1 is this request's number. With "cut 5", requests 1 to 4 are counted and the fifth
    // dies uncounted. total stays 4, so every later request dies too.
    for (const Fault &f : plan)
        if (f.kind == Fault::Kind::Cut && counts.total + 1 >= f.nth)
            return Verdict{.die = true};
    // op must be below kMaxOps and node from 0 to kMaxNodes - 1. Counting before judging lets
    // judge see the request's own number.
    counts.per_node[static_cast<size_t>(op)][static_cast<size_t>(node)]++;
    counts.total++;
    return judge(plan, counts, op, node);
}

void die_now()
{
    // SIGKILL ends the process without destructors or exit handlers running.
    raise(SIGKILL);
    _Exit(137);  // not reached: SIGKILL cannot be caught
}

std::string encode_counts(const Counts &counts, const OpNames &names)
{
    std::ostringstream out;
    out << "total " << counts.total << "\n";
    // Only nonzero per-node counts are written; total is always written.
    for (size_t op = 0; op < names.names.size(); ++op)
        for (int n = 0; n < kMaxNodes; ++n)
            if (counts.per_node[op][static_cast<size_t>(n)])
                out << "count " << names.names[op] << " " << n << " " << counts.per_node[op][static_cast<size_t>(n)]
                    << "\n";
    return out.str();
}

bool decode_counts_line(const std::string &word, std::istream &in, Counts &counts, const OpNames &names)
{
    if (word == "total")
        return static_cast<bool>(in >> counts.total);
    if (word != "count")
        return false;
    std::string op;
    int node = 0;
    uint32_t n = 0;
    // A node outside 0 to kMaxNodes - 1 makes the line bad. An op name the device does not know is
    // skipped, and the line still reports success.
    if (!(in >> op >> node >> n) || node < 0 || node >= kMaxNodes)
        return false;
    for (size_t o = 0; o < names.names.size(); ++o)
        if (op == names.names[o])
            counts.per_node[o][static_cast<size_t>(node)] = n;
    return true;
}

}  // namespace tavo::sim
