// The simulated appliance's clock. While ROOT/.sim/kernel.conf holds "clock=SECONDS" or
// "clock=SECONDS.NANOSECONDS", the programs inside read that time (time, gettimeofday,
// clock_gettime of the real-time clock) and their sleeps advance it instead of waiting,
// so retry loops and expiry rules run at once; a test steps it between calls. Without
// the setting time is the machine's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavo::sim {

struct ClockTime {
    int64_t sec = 0;
    int32_t nsec = 0;  // 0 to 999999999
    bool operator==(const ClockTime &) const = default;
};

// The clock's setting text and back; nullopt for a text that is not a time.
std::string format_clock(ClockTime t);
std::optional<ClockTime> parse_clock(std::string_view text);

// The virtual time, or nullopt when the clock is the machine's.
std::optional<ClockTime> virtual_clock(const std::string &root);
// Makes the clock virtual, starting at t.
bool set_virtual_clock(const std::string &root, ClockTime t);
// Moves a virtual clock on by the given time (a sleep); false when the clock is the
// machine's, so the caller waits for real.
bool advance_virtual_clock(const std::string &root, int64_t sec, int64_t nsec);

}  // namespace tavo::sim
