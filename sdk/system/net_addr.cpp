// Dotted IPv4 address texts.
#include <cstring>
#include <string_view>

#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/ftp.h"

namespace {

constexpr size_t kFieldSize = 32;  // an address field holds 31 characters

bool is_digit_of(char c, int base)
{
    if (base == 16)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return c >= '0' && c < static_cast<char>('0' + base);
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// One number at the front of s (0x hexadecimal, 0 octal, else decimal), taken off it.
bool take_number(std::string_view &s, int &out)
{
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && s[0] == '0') {
        base = 8;
    }
    if (s.empty() || !is_digit_of(s[0], base))
        return false;
    long long v = 0;
    while (!s.empty() && is_digit_of(s[0], base)) {
        v = v * base + digit_value(s[0]);
        if (v > 0x7FFFFFFF)
            return false;
        s.remove_prefix(1);
    }
    out = static_cast<int>(v);
    return true;
}

}  // namespace

extern "C" {

int net_sep_ip(const char *text, int numbers[4])
{
    if (!text || !numbers) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    // A text longer than the field is no address: its cut-off front could be one.
    std::string_view s(text, strnlen(text, kFieldSize));
    if (s.size() >= kFieldSize) {
        TLIB_ERR(ERR_BAD_IP_ADDRESS);
        return 0;
    }
    // Numbers separated by "."; the fourth counts only when the text ends after it.
    int count = 0;
    while (count < 4) {
        int v;
        if (!take_number(s, v) || (count == 3 && !s.empty()))
            break;
        numbers[count++] = v;
        if (s.empty() || s[0] != '.')
            break;
        s.remove_prefix(1);
    }
    if (count != 4)
        TLIB_ERR(ERR_BAD_IP_ADDRESS);
    return count;
}

int net_is_ip_addr(const char *text)
{
    int n[4];
    if (net_sep_ip(text, n) != 4)
        return 0;
    if (n[0] < 1 || n[0] > 223 || n[0] == 127 || n[1] > 255 || n[2] > 255 || n[3] > 254) {
        TLIB_ERR(ERR_BAD_IP_ADDRESS);
        return 0;
    }
    return 1;
}

}  // extern "C"
