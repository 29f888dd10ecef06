// The crontab line parser: any line parses or is refused without harm, a job line's
// fields come from the line, and a line the writer makes reads back as written.
#include <string>

#include "sdk/system/schedule.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One line, as the line reader hands them: up to and with its first newline.
    std::string line(reinterpret_cast<const char *>(data), size);
    if (const size_t nl = line.find('\n'); nl != std::string::npos)
        line.resize(nl + 1);
    if (auto job = tavo::cron::parse_job_line(line)) {
        FUZZ_CHECK(!job->command.empty() && line.find(job->command) != std::string::npos);
        const int mask = tavo::cron::parse_weekdays(job->weekdays);
        FUZZ_CHECK(mask >= 0 && mask <= 127);
        int first, last, step;
        if (tavo::cron::parse_hours(job->hours, first, last, step) && first >= 0 && first <= 23 && last >= first &&
            last <= 23 && step >= 0 && step <= 23 && mask != 0) {
            // Written back from what was read, the fields read the same again.
            const std::string hours = tavo::cron::hours_field(first, last, step);
            const std::string days = tavo::cron::weekdays_field(mask);
            const std::string again = std::string(job->minute) + "\t" + hours + "\t*\t*\t" + days + "\troot\t" +
                                      std::string(job->command);
            auto back = tavo::cron::parse_job_line(again);
            FUZZ_CHECK(back && back->command == job->command && back->minute == job->minute);
            FUZZ_CHECK(tavo::cron::parse_weekdays(back->weekdays) == mask);
            int f2, l2, s2;
            FUZZ_CHECK(tavo::cron::parse_hours(back->hours, f2, l2, s2) && f2 == first);
            FUZZ_CHECK(step == 0 || first == last ? l2 == first : (l2 == last && s2 == step));
        }
    }
    return 0;
}
