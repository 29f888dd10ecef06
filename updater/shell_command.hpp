// The shell commands the updater runs: formatted in one place, each value quoted for
// where it stands in the command, and refused when it would be cut off.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavo {

// True when the shell reads the text as one word with no special meaning.
bool is_plain_path(std::string_view s);

// One value of a command: a text, or a number written in decimal.
class ShellArg {
public:
    ShellArg(std::string_view text) : text_(text) {}
    ShellArg(const char *text) : text_(text ? text : "") {}
    ShellArg(const std::string &text) : text_(text) {}
    template <std::integral T>
    ShellArg(T number) : text_(std::to_string(number))
    {
    }

    const std::string &text() const { return text_; }
    bool plain_only() const { return plain_only_; }

private:
    friend ShellArg plain_word(std::string_view text);
    std::string text_;
    bool plain_only_ = false;
};

// A value that a second shell reads again (the command of "su -c"): quoting for the
// first shell would not protect it, so anything but a plain word refuses the command.
inline ShellArg plain_word(std::string_view text)
{
    ShellArg arg(text);
    arg.plain_only_ = true;
    return arg;
}

// The command fmt with each "%s" replaced by the next argument ("%%" is a percent sign).
// A value that the shell reads as one plain word goes in as it is, so the commands keep
// their appliance text; any other value is quoted for its place in fmt (bare, inside
// double quotes or inside single quotes) so that it stays data. A command of capacity
// bytes or more (the buffer it ran from, with its terminating zero), or arguments that
// do not match fmt, give "" with a log line naming the operation op; "" is never run.
std::string shell_command(const char *op, size_t capacity, const char *fmt, std::initializer_list<ShellArg> args);

}  // namespace tavo
