/*
 * Parses and formats the single key=value lines that the settings readers and writers share.
 */
#include "sdk/core/kv_line.hpp"

#include <cstdio>

#include "sdk/core/line_io.hpp"

namespace tavo {

std::optional<KeyLine> parse_key_line(std::string_view line)
{
    if (is_comment_line(line))
        return std::nullopt;
    std::string_view body = line;
    if (!body.empty() && body.back() == '\n')
        body.remove_suffix(1);
    KeyLine kl;
    // Only the first "=" splits, so a value may hold more: "  A = b=c" gives key_raw "  A ", key
    // "A" and value_part " b=c".
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) {
        kl.key_raw = body;
    } else {
        kl.key_raw = body.substr(0, eq);
        kl.has_eq = true;
        kl.value_part = body.substr(eq + 1);
    }
    kl.key = strip_blanks(kl.key_raw);
    return kl;
}

bool fits_one_key_line(std::string_view key, std::string_view value)
{
    // A key with surrounding blanks is refused because the parser strips them when reading, so it
    // would never match.
    return key.find_first_of("=\n") == std::string_view::npos && strip_blanks(key) == key &&
           value.find('\n') == std::string_view::npos;
}

bool is_key_line_format(const char *format)
{
    int conversions = 0;
    for (const char *p = format; *p; ++p) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        // Any conversion but %s fails, including a lone trailing %. Exactly two %s make snprintf
        // consume just the key and the value.
        if (p[1] != 's')
            return false;
        ++conversions;
        ++p;
    }
    return conversions == 2;
}

std::string format_key_line(const char *format, const std::string &key, const std::string &value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(nullptr, 0, format, key.c_str(), value.c_str());
    if (n < 0)
        return {};
    // The measured length plus one leaves room for the terminator snprintf writes, which pop_back
    // then drops.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(out.data(), out.size(), format, key.c_str(), value.c_str());
#pragma GCC diagnostic pop
    out.pop_back();
    return out;
}

}  // namespace tavo
