/*
 * Builds shell commands from a format and a list of values. shell_command walks the format
 * character by character, tracking whether the shell is bare, inside double quotes or inside
 * single quotes. It passes each %s value, with that state, to append_quoted. is_plain_path decides
 * which values need no quoting at all. A placeholder count mismatch, a zero byte, a non-plain
 * plain_word value or an over-long result gives "".
 */
#include "updater/shell_command.hpp"

#include <syslog.h>

#include <cctype>
#include <cstring>

namespace tavo {

namespace {

// Where a value lands in the command, as the shell reads the text before it.
enum class Place { Bare, DoubleQuoted, SingleQuoted };

void append_quoted(std::string &out, std::string_view value, Place place)
{
    if (is_plain_path(value)) {
        out += value;
        return;
    }
    switch (place) {
    // Outside quotes the value is wrapped in single quotes, and each quote in it becomes '\''
    // (close, escaped quote, reopen). For example, it's becomes 'it'\''s'.
    case Place::Bare:
        out += '\'';
        for (char c : value)
            out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
        out += '\'';
        break;
    // Inside double quotes only ", \, $ and ` stay special, so each of them gets a backslash.
    case Place::DoubleQuoted:
        for (char c : value) {
            if (strchr("\"\\$`", c))
                out += '\\';
            out += c;
        }
        break;
    // Single quotes allow no escape, so a quote closes them, adds an escaped quote and reopens.
    // The format's own quotes surround the value.
    case Place::SingleQuoted:
        for (char c : value)
            out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
        break;
    }
}

}  // namespace

bool is_plain_path(std::string_view s)
{
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || (c != '\0' && strchr("/._-+@,:=", c))))
            return false;
    return !s.empty();
}

std::string shell_command(const char *op, size_t capacity, const char *fmt, std::initializer_list<ShellArg> args)
{
    std::string out;
    const ShellArg *next = args.begin();
    Place place = Place::Bare;
    for (const char *p = fmt; *p; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == '%')) {
            ++p;
            if (*p == '%') {
                out += '%';
                continue;
            }
            if (next == args.end()) {
                syslog(LOG_ERR, "%s: too few values for [%s]", op, fmt);
                return {};
            }
            // A zero byte would end the command there, wherever the quoting stands.
            if (next->text().find('\0') != std::string::npos) {
                syslog(LOG_ERR, "%s: a value with a zero byte for [%s]", op, fmt);
                return {};
            }
            if (next->plain_only() && !is_plain_path(next->text())) {
                syslog(LOG_ERR, "%s: [%s] is not a plain word in [%s]", op, next->text().c_str(), fmt);
                return {};
            }
            append_quoted(out, next->text(), place);
            ++next;
            continue;
        }
        // The quoting state the shell is in after this character of the format.
        if (place == Place::SingleQuoted) {
            if (*p == '\'')
                place = Place::Bare;
        } else if (*p == '\\' && p[1]) {
            out += *p++;
        } else if (*p == '"') {
            place = place == Place::Bare ? Place::DoubleQuoted : Place::Bare;
        } else if (*p == '\'' && place == Place::Bare) {
            place = Place::SingleQuoted;
        }
        out += *p;
    }
    if (next != args.end()) {
        syslog(LOG_ERR, "%s: too many values for [%s]", op, fmt);
        return {};
    }
    // capacity counts the terminating zero, so a capacity of 1024 allows at most 1023 characters.
    if (out.size() >= capacity) {
        syslog(LOG_ERR, "%s: command longer than %zu bytes: [%s]", op, capacity - 1, out.c_str());
        return {};
    }
    return out;
}

}  // namespace tavo
