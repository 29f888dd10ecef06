// The crontab line grammar of the schedules (not part of the C API; the fuzz target
// and the tests use it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo::cron {

// "minute hours * * weekdays root command", each field ended by one tab (two tabs in a
// row hold an empty field); the command is the rest of the line. Other lines
// (comments, settings, other users' jobs) are not jobs.
struct JobLine {
    std::string_view minute;
    std::string_view hours;
    std::string_view weekdays;
    std::string_view command;
};
std::optional<JobLine> parse_job_line(std::string_view line);
// A minute field: a whole decimal number.
bool parse_minute(std::string_view field, int &minute);

// "*" or weekday numbers joined by ","; numbers above 6 are skipped (and those above 7
// logged). The mask of the days named.
int parse_weekdays(std::string_view field);
// "H" (at most two characters) or "F-L/S". False for another form.
bool parse_hours(std::string_view field, int &first, int &last, int &step);

// The fields the writer makes of a schedule.
std::string weekdays_field(int weekdays);
std::string hours_field(int first, int last, int step);

}  // namespace tavo::cron
