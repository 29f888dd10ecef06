// A plain model of the settings-file grammar, written from its rules and not from the
// library, for the fuzz targets to hold the library's answers against.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.hpp"

namespace model {

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::string_view strip_blanks(std::string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

inline bool quoted(std::string_view s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

// Blanks off, then one enclosing pair of double quotes.
inline std::string_view strip_value(std::string_view s)
{
    s = strip_blanks(s);
    return quoted(s) ? s.substr(1, s.size() - 2) : s;
}

inline bool comment(std::string_view line) { return !line.empty() && (line[0] == '#' || line[0] == ';'); }

inline std::string_view without_newline(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return line;
}

// A key line: the key is the text before the first "=" (the whole line without one),
// stripped of blanks; nothing after the "=" means no value.
struct KeyLine {
    bool is_key_line = false;
    std::string_view key;
    bool has_value = false;
    std::string_view value;  // stripped
};

inline KeyLine key_line(std::string_view line)
{
    KeyLine kl;
    if (comment(line))
        return kl;
    line = without_newline(line);
    kl.is_key_line = true;
    const size_t eq = line.find('=');
    kl.key = strip_blanks(line.substr(0, eq));
    if (eq != std::string_view::npos && eq + 1 < line.size()) {
        kl.has_value = true;
        kl.value = strip_value(line.substr(eq + 1));
    }
    return kl;
}

inline bool is_line_of(std::string_view line, std::string_view key)
{
    KeyLine kl = key_line(line);
    return kl.is_key_line && kl.key == key;
}

// The getter: the first line of the key decides (a valueless one makes the key absent);
// in last-match mode the last line of the key decides.
inline std::optional<std::string> value_of(std::string_view text, std::string_view key, bool last)
{
    std::optional<std::string> result;
    for (std::string_view line : fuzz::lines_of(text)) {
        KeyLine kl = key_line(line);
        if (!kl.is_key_line || kl.key != key)
            continue;
        result = kl.has_value ? std::optional<std::string>(kl.value) : std::nullopt;
        if (!last)
            break;
    }
    return result;
}

// The writers refuse what would not make one key line that reads back under its key.
inline bool writable_pair(std::string_view key, std::string_view value)
{
    return key.find_first_of("=\n") == std::string_view::npos && strip_blanks(key) == key &&
           value.find('\n') == std::string_view::npos;
}

// The writers of tables put every key at the start of a line, and their readers strip
// keys like values (and, in a section, stop at a line that starts with "[").
inline bool writable_table_pair(std::string_view key, std::string_view value, bool in_section)
{
    return writable_pair(key, value) && !comment(key) && !key.starts_with('"') &&
           !(in_section && key.starts_with('['));
}

// The white space that may follow a section header.
inline std::string_view strip_trailing_space(std::string_view s)
{
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
        s.remove_suffix(1);
    return s;
}

inline bool is_header(std::string_view line)
{
    std::string_view s = strip_trailing_space(line);
    return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

inline bool names_section(std::string_view line, std::string_view section)
{
    std::string_view s = strip_trailing_space(line);
    return s.size() == section.size() + 2 && s.front() == '[' && s.back() == ']' &&
           s.substr(1, section.size()) == section;
}

using Pairs = std::map<std::string, std::string>;

// The pairs of the first section of that name: its lines up to the next line that starts
// with "[", each split at its first "=" (the library sees a line up to a zero byte).
inline Pairs section_pairs(std::string_view text, std::string_view section)
{
    Pairs pairs;
    bool inside = false;
    for (std::string_view line : fuzz::lines_of(text)) {
        if (!inside) {
            inside = names_section(line, section);
            continue;
        }
        if (line[0] == '[')
            break;
        const std::string c = fuzz::c_text(std::string(line));
        const size_t eq = c.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key(strip_value(std::string_view(c).substr(0, eq)));
        if (!key.empty())
            pairs[key] = strip_value(std::string_view(c).substr(eq + 1));
    }
    return pairs;
}

}  // namespace model
