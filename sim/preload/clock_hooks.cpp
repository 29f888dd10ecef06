// The simulated appliance's clock (virtual_clock.hpp): with "clock=" set under the root,
// the time a program reads is the virtual one and its sleeps move that time on at once.
// Other clocks (the monotonic one that timers of test frameworks use) stay the machine's.
#include <sched.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "sim/common/sim_config.hpp"
#include "sim/common/virtual_clock.hpp"
#include "sim/preload/hook_support.hpp"

namespace {

using namespace tavo::sim;
using namespace tavo::sim::preload;

bool is_real_time(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

std::optional<ClockTime> simulated_now()
{
    if (HookScope::inside())
        return std::nullopt;
    HookScope scope;
    const int saved = errno;
    const std::string root = current_root();
    std::optional<ClockTime> now = root.empty() ? std::nullopt : virtual_clock(root);
    errno = saved;
    return now;
}

// True when the sleep was taken on the virtual clock. Other processes of the
// simulation get the processor, as they would while this one slept.
bool simulated_sleep(int64_t sec, int64_t nsec)
{
    if (HookScope::inside())
        return false;
    HookScope scope;
    const int saved = errno;
    const std::string root = current_root();
    const bool done = !root.empty() && advance_virtual_clock(root, sec, nsec);
    if (done)
        sched_yield();
    errno = saved;
    return done;
}

}  // namespace

extern "C" {

time_t time(time_t *out) noexcept
{
    if (std::optional<ClockTime> now = simulated_now()) {
        if (out)
            *out = static_cast<time_t>(now->sec);
        return static_cast<time_t>(now->sec);
    }
    return REAL(time)(out);
}

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept
{
    if (std::optional<ClockTime> now = simulated_now()) {
        tv->tv_sec = static_cast<time_t>(now->sec);
        tv->tv_usec = now->nsec / 1000;
        return 0;
    }
    return REAL(gettimeofday)(tv, tz);
}

int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
    if (is_real_time(id)) {
        if (std::optional<ClockTime> now = simulated_now()) {
            ts->tv_sec = static_cast<time_t>(now->sec);
            ts->tv_nsec = now->nsec;
            return 0;
        }
    }
    return REAL(clock_gettime)(id, ts);
}

unsigned int sleep(unsigned int seconds)
{
    if (simulated_sleep(seconds, 0))
        return 0;
    return REAL(sleep)(seconds);
}

int usleep(useconds_t usec)
{
    if (simulated_sleep(0, static_cast<int64_t>(usec) * 1000))
        return 0;
    return REAL(usleep)(usec);
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (req && req->tv_sec >= 0 && req->tv_nsec >= 0 && req->tv_nsec < 1000000000 &&
        simulated_sleep(req->tv_sec, req->tv_nsec)) {
        if (rem)
            *rem = {};
        return 0;
    }
    return REAL(nanosleep)(req, rem);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem)
{
    // Relative sleeps only: an absolute one waits for a time, which the caller read.
    if (flags == 0 && req && req->tv_sec >= 0 && req->tv_nsec >= 0 && req->tv_nsec < 1000000000 &&
        simulated_sleep(req->tv_sec, req->tv_nsec)) {
        if (rem)
            *rem = {};
        return 0;
    }
    return REAL(clock_nanosleep)(id, flags, req, rem);
}

}  // extern "C"
