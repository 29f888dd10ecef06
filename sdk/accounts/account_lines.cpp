/*
 * Reads and writes the account file lines. The parse() of each colon-separated type hands its line
 * to split, which cuts it at every ':' into the struct's string_view fields in order and returns
 * how many fields the line had. Its format() hands the same fields, in the same order, to join.
 * Group member lists are cut and joined at ',' in the same way, and the group description line
 * splits only at its first ':'. Index lines are found by their "#$name$" marker, and their number
 * is read up to a closing '$'.
 */
#include "sdk/accounts/account_lines.hpp"

#include <cstdlib>
#include <initializer_list>

namespace tavo::accounts {

namespace {

// Splits at every ':' into the given fields (in order); a line with more fields keeps
// the first ones. The number of fields the line has.
size_t split(std::string_view line, std::initializer_list<std::string_view *> out)
{
    // count keeps running past the given fields, so a line with extra fields reports more than
    // kFields and complete() is false; "a:b" into seven fields gives 2, with the other five left
    // empty.
    size_t count = 0;
    auto next = out.begin();
    while (true) {
        const size_t colon = line.find(':');
        // substr with npos takes the rest of the line, so the last field ends at the line's end.
        if (next != out.end())
            **next++ = line.substr(0, colon);
        ++count;
        if (colon == std::string_view::npos)
            return count;
        line.remove_prefix(colon + 1);
    }
}

std::string join(std::initializer_list<std::string_view> fields)
{
    std::string out;
    bool first = true;
    for (std::string_view f : fields) {
        // A ':' goes only between fields, so "a", "" and "b" join to "a::b", and one empty field
        // joins to "".
        if (!first)
            out += ':';
        out += f;
        first = false;
    }
    return out;
}

}  // namespace

std::optional<std::string_view> line_name(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return line.substr(0, colon);
}

int field_number(std::string_view field, int otherwise)
{
    if (field.empty())
        return otherwise;
    // strtol in base 10 skips leading spaces and stops at the first non-digit: "12x" gives 12, and
    // "x" gives 0.
    return static_cast<int>(strtol(std::string(field).c_str(), nullptr, 10));
}

PasswdLine PasswdLine::parse(std::string_view line)
{
    PasswdLine l;
    l.fields = split(line, {&l.name, &l.password, &l.uid, &l.gid, &l.description, &l.home, &l.shell});
    return l;
}

std::string PasswdLine::format() const { return join({name, password, uid, gid, description, home, shell}); }

ShadowLine ShadowLine::parse(std::string_view line)
{
    ShadowLine l;
    l.fields = split(line, {&l.name, &l.hash, &l.last_change, &l.min_age, &l.max_age, &l.warn, &l.inactive, &l.expire,
                            &l.reserved});
    return l;
}

std::string ShadowLine::format() const
{
    return join({name, hash, last_change, min_age, max_age, warn, inactive, expire, reserved});
}

SmbLine SmbLine::parse(std::string_view line)
{
    SmbLine l;
    l.fields = split(line, {&l.name, &l.uid, &l.lm_hash, &l.nt_hash, &l.flags, &l.last_change, &l.reserved});
    return l;
}

std::string SmbLine::format() const { return join({name, uid, lm_hash, nt_hash, flags, last_change, reserved}); }

PrivilegeLine PrivilegeLine::parse(std::string_view line)
{
    PrivilegeLine l;
    l.fields = split(line, {&l.name, &l.privilege, &l.mail});
    return l;
}

std::string PrivilegeLine::format() const { return join({name, privilege, mail}); }

GroupLine GroupLine::parse(std::string_view line)
{
    GroupLine l;
    l.fields = split(line, {&l.name, &l.password, &l.gid, &l.members});
    return l;
}

std::string GroupLine::format() const { return join({name, password, gid, members}); }

std::vector<std::string_view> GroupLine::member_list() const
{
    std::vector<std::string_view> out;
    // An empty field gives no members rather than one empty name, while "a,,b" keeps its empty
    // middle entry.
    if (members.empty())
        return out;
    for (std::string_view rest = members;;) {
        const size_t comma = rest.find(',');
        out.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos)
            return out;
        rest.remove_prefix(comma + 1);
    }
}

std::string GroupLine::join_members(const std::vector<std::string_view> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out.append(i ? "," : "").append(names[i]);
    return out;
}

GroupDescLine GroupDescLine::parse(std::string_view line)
{
    GroupDescLine l;
    const size_t colon = line.find(':');
    // Without a ':' the whole line is the name, and format() writes it back without a colon.
    l.has_description = colon != std::string_view::npos;
    l.name = line.substr(0, colon);
    if (l.has_description)
        l.description = line.substr(colon + 1);
    return l;
}

std::string GroupDescLine::format() const
{
    std::string out(name);
    if (has_description)
        out.append(":").append(description);
    return out;
}

std::string IndexLine::marker(const char *index_name) { return std::string("#$") + index_name + "$"; }

std::string IndexLine::format(const char *index_name, long id) { return marker(index_name) + std::to_string(id) + "$"; }

bool IndexLine::holds(std::string_view line, const char *index_name)
{
    // The marker may sit anywhere in the line, not only at its start.
    return line.find(marker(index_name)) != std::string_view::npos;
}

std::optional<long> IndexLine::value(std::string_view line, const char *index_name)
{
    const std::string m = marker(index_name);
    const size_t at = line.find(m);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string rest(line.substr(at + m.size()));
    char *end = nullptr;
    const long v = strtol(rest.c_str(), &end, 10);
    // A value with no digits, or digits not closed by '$', is refused: "#$x$12$" gives 12, and
    // "#$x$12" gives nullopt.
    if (end == rest.c_str() || *end != '$')
        return std::nullopt;
    return v;
}

}  // namespace tavo::accounts
