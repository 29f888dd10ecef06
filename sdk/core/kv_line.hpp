// The key="value" line grammar shared by the settings-file and line operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo {

struct KeyLine {
    std::string_view key_raw;     // text before the first '=' (the whole line without its newline when none)
    std::string_view key;         // key_raw without surrounding blanks
    bool has_eq = false;
    std::string_view value_part;  // text after the first '=', up to the newline

    // A line with no '=' or nothing after it carries no value.
    bool has_value() const { return has_eq && !value_part.empty(); }
};

inline bool is_comment_line(std::string_view line)
{
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

// Empty for comment lines; every other line is a key line.
std::optional<KeyLine> parse_key_line(std::string_view line);

// Whether key and value make exactly one key line that reads back under key: no newline
// in either (it would start another line), no '=' in the key (it would move the split)
// and no blank around the key (readers strip it). A key that starts with '#' or ';' can
// still name an indented line, but a line written for it at the start is a comment.
bool fits_one_key_line(std::string_view key, std::string_view value);

// A line format holds exactly two conversions, both "%s" ("%%" aside): key, then value.
bool is_key_line_format(const char *format);
std::string format_key_line(const char *format, const std::string &key, const std::string &value);

}  // namespace tavo
