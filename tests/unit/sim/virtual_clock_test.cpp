/*
 * Tests the simulated clock. parse_clock reads a clock setting's text and format_clock writes it
 * back. A program running with the simulator preloaded reads that setting through the standard
 * time calls, and its sleeps advance the setting instead of waiting.
 */
#include "sim/common/virtual_clock.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "sim/common/sim_config.hpp"
#include "sim/common/sim_files.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::sim;

namespace {

TEST(VirtualClock, SettingTextRoundTrips)
{
    struct Case {
        const char *text;
        std::optional<ClockTime> time;
    } cases[] = {
        {"0", ClockTime{0, 0}},
        {"1700000000", ClockTime{1700000000, 0}},
        {"12.5", ClockTime{12, 500000000}},
        {"12.000000001", ClockTime{12, 1}},
        {"12.", std::nullopt},
        {"12.0000000001", std::nullopt},
        {"-3", std::nullopt},
        {"1x", std::nullopt},
        {"", std::nullopt},
    };
    // Text is whole seconds with at most nine fraction digits; a trailing dot, a tenth digit, a
    // sign, other characters or empty text all fail.
    for (const Case &c : cases) {
        EXPECT_EQ(parse_clock(c.text), c.time) << c.text;
        if (c.time) {
            // Every value that parses survives format and then parse unchanged.
            EXPECT_EQ(parse_clock(format_clock(*c.time)), c.time) << c.text;
        }
    }
}

// The test process runs with the simulator preloaded.
TEST(VirtualClock, ProgramsReadItAndTheirSleepsMoveItOn)
{
    const std::string root = tavo::sys_root();
    ASSERT_TRUE(set_virtual_clock(root, {1000, 0}));
    EXPECT_EQ(time(nullptr), 1000);
    // 30 s + 0.5 s + 0.25 s of sleeps move the clock from 1000 to 1030.75, and clock_gettime and
    // gettimeofday both show it.
    EXPECT_EQ(sleep(30), 0u);
    struct timespec half = {0, 500000000};
    EXPECT_EQ(nanosleep(&half, nullptr), 0);
    EXPECT_EQ(usleep(250000), 0);
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    EXPECT_EQ(now.tv_sec, 1030);
    EXPECT_EQ(now.tv_nsec, 750000000);
    struct timeval tv;
    ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, 1030);
    EXPECT_EQ(tv.tv_usec, 750000);
    ASSERT_TRUE(advance_virtual_clock(root, 86400, 0));
    EXPECT_EQ(time(nullptr), 1030 + 86400);

    // Without the setting the clock is the machine's, and cannot be moved.
    ASSERT_TRUE(set_setting(root, "clock", ""));
    // 1600000000 is only a lower bound, far above the virtual 87430 the clock showed just before.
    EXPECT_GT(time(nullptr), 1600000000);
    EXPECT_FALSE(advance_virtual_clock(root, 1, 0));
}

}  // namespace
