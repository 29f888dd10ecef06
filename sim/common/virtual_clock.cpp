/*
 * Keeps the virtual clock as the "clock" setting of kernel.conf: whole seconds, optionally
 * followed by a dot and one to nine fraction digits. format_clock and parse_clock convert between
 * that text and ClockTime. Advancing reparses and rewrites the setting inside update_settings, so
 * sleeps in several processes at once each add their own time.
 */
#include "sim/common/virtual_clock.hpp"

#include <charconv>

#include "sim/common/sim_config.hpp"

namespace tavo::sim {

namespace {

constexpr std::string_view kKey = "clock";
constexpr int64_t kNano = 1000000000;

}  // namespace

std::string format_clock(ClockTime t)
{
    std::string out = std::to_string(t.sec);
    if (t.nsec != 0) {
        std::string frac = std::to_string(t.nsec);
        out += '.';
        // The fraction is zero-padded to nine digits, so nsec 5000 with sec 12 gives
        // "12.000005000"; zero nanoseconds leaves out the dot.
        out.append(9 - frac.size(), '0');
        out += frac;
    }
    return out;
}

std::optional<ClockTime> parse_clock(std::string_view text)
{
    ClockTime t;
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, t.sec);
    if (ec != std::errc() || t.sec < 0)
        return std::nullopt;
    if (p == end)
        return t;
    // After the seconds, only a dot followed by one to nine digits is accepted; shorter fractions
    // are scaled up, so "7.5" gives 500000000 ns.
    if (*p != '.' || end - p < 2 || end - p > 10)
        return std::nullopt;
    int64_t frac = 0;
    int digits = 0;
    for (++p; p < end; ++p, ++digits) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        frac = frac * 10 + (*p - '0');
    }
    for (; digits < 9; ++digits)
        frac *= 10;
    t.nsec = static_cast<int32_t>(frac);
    return t;
}

std::optional<ClockTime> virtual_clock(const std::string &root)
{
    std::optional<std::string> text = get_setting(root, kKey);
    return text ? parse_clock(*text) : std::nullopt;
}

bool set_virtual_clock(const std::string &root, ClockTime t)
{
    return set_setting(root, kKey, format_clock(t));
}

bool advance_virtual_clock(const std::string &root, int64_t sec, int64_t nsec)
{
    // A look without the lock first: a real sleep must not lock and rewrite the settings.
    if (!virtual_clock(root))
        return false;
    bool advanced = false;
    bool ok = update_settings(root, [&](Settings &all) {
        auto it = all.find(kKey);
        if (it == all.end())
            return;
        std::optional<ClockTime> now = parse_clock(it->second);
        if (!now)
            return;
        // Whole seconds in nsec go to sec, and a carry from the sum moves on too. For example, 1.9
        // s plus 0.3 s gives a total of 1200000000 ns, which becomes 2 s and 200000000 ns.
        int64_t total = now->nsec + nsec % kNano;
        ClockTime next{now->sec + sec + nsec / kNano + total / kNano, static_cast<int32_t>(total % kNano)};
        it->second = format_clock(next);
        advanced = true;
    });
    // Also false when the setting vanished or became unparsable between the first look and the
    // lock.
    return ok && advanced;
}

}  // namespace tavo::sim
