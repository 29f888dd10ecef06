// Schedules in /etc/crontab: read, set and remove the line of a job, then make crond
// reload. A job is the line whose command field is the given command, exactly: a
// command that merely contains it (a longer program name) is another job.
#include "sdk/system/schedule.h"

#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/schedule.hpp"

namespace tavo::cron {

namespace {

// A built job line must fit in this buffer; a longer one fails rather than being cut.
constexpr size_t kLineSize = 1024;

bool parse_int(std::string_view s, int &out)
{
    // The whole text must be the number: "5" passes, while "5x" and "" fail; a leading minus sign
    // is accepted.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// atoi: the leading number, 0 when there is none.
int leading_int(std::string_view s)
{
    int v = 0;
    // "3abc" gives 3 and "abc" gives 0, because v is left untouched when no digits are found.
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

}  // namespace

std::optional<JobLine> parse_job_line(std::string_view line)
{
    // Only a '#' in the first column makes a comment line.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.front() == '#')
        return std::nullopt;
    // Each tab ends one field: two in a row hold an empty field, which is still a field
    // of this job's line. The command is the rest of the line.
    std::string_view fields[6];
    for (std::string_view &field : fields) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return std::nullopt;
        field = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    if (fields[2] != "*" || fields[3] != "*" || fields[5] != "root" || line.empty())
        return std::nullopt;
    return JobLine{fields[0], fields[1], fields[4], line};
}

bool parse_minute(std::string_view field, int &minute) { return parse_int(field, minute); }

int parse_weekdays(std::string_view field)
{
    // 127 sets bits 0 to 6, one per weekday.
    if (field == "*")
        return 127;
    int mask = 0;
    while (!field.empty()) {
        const size_t comma = field.find(',');
        std::string_view item = field.substr(0, comma);
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
        if (item.empty())
            continue;
        // "1-5" is read as day 1 only. Day 7 is accepted but sets no bit, other values out of
        // range are only logged, and empty items from ",," are skipped.
        const int day = leading_int(item);
        if (day > 7 || day < 0)
            syslog(LOG_ERR, "%s(%d): wday field exceeded. : %d", __func__, __LINE__, day);
        else if (day < 7)
            mask |= 1 << day;
    }
    return mask;
}

bool parse_hours(std::string_view field, int &first, int &last, int &step)
{
    const size_t dash = field.find('-'), slash = field.find('/');
    if (dash != std::string_view::npos && slash != std::string_view::npos) {
        // "2-20/6" gives first 2, last 20 and step 6; the dash must come before the slash.
        return dash < slash && parse_int(field.substr(0, dash), first) &&
               parse_int(field.substr(dash + 1, slash - dash - 1), last) &&
               parse_int(field.substr(slash + 1), step);
    }
    // Without both signs only one or two characters are read, with leading_int: "7" gives 7, 7, 0,
    // a text without a leading number gives 0, and "2-20" fails.
    if (field.size() > 2)
        return false;
    first = last = leading_int(field);
    step = 0;
    return true;
}

std::string weekdays_field(int weekdays)
{
    // Bits above 6 are ignored, and all seven low bits give "*". Weekdays 10 (bits 1 and 3) gives
    // "1,3".
    if ((weekdays & 127) == 127)
        return "*";
    std::string out;
    for (int d = 0; d < 7; ++d) {
        if (!(weekdays & (1 << d)))
            continue;
        if (!out.empty())
            out += ',';
        out += static_cast<char>('0' + d);
    }
    return out;
}

std::string hours_field(int first, int last, int step)
{
    // With step 0 or a one-hour range only the first hour is written: 5, 5, 6 gives "5", while 2,
    // 20, 6 gives "2-20/6".
    if (step == 0 || first == last)
        return std::to_string(first);
    return std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(step);
}

}  // namespace tavo::cron

namespace {

using tavo::cron::JobLine;


// A control character (a tab aside, which separates fields) in a command or line: a
// line end would start another job, run as root.
bool has_control(std::string_view s)
{
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return true;
    return false;
}

bool is_job_of(std::string_view line, std::string_view command)
{
    std::optional<JobLine> job = tavo::cron::parse_job_line(line);
    return job && job->command == command;
}

void hup_crond()
{
    // The pid is read by a backquoted cat in the shell; only the exit status of the whole command
    // is checked.
    const std::string cmd = tavo::sys_path("/bin/kill") + " -HUP `" + tavo::sys_path("/bin/cat") + " " +
                            tavo::sys_path("/var/run/crond.pid") + "` > /dev/null 2>&1";
    const int status = system(cmd.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        syslog(LOG_ERR, "%s (%d) Failed to hup crond", __FILE_NAME__, __LINE__);
}

// Replaces (or, with a null line, deletes) the job's line, or appends line when the job
// has none: one pass through the atomic rewrite. A missing crontab is created with the
// line. 0 or -1; *found tells whether the job had a line.
int edit_crontab(const char *command, const char *line, bool *found)
{
    *found = false;
    const std::string path = tavo::sys_path(tavo::files::kCrontab);
    // Every line written through here gets its own newline.
    auto write_line = [](FILE *out, std::string_view text) {
        if (tavo::write_all(out, text) && fputc('\n', out) != EOF)
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path.c_str(), "r"));
    if (!in) {
        // Only a missing file leads to creating one. A delete with no crontab succeeds without
        // creating a file.
        if (errno != ENOENT) {
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        // Made whole, with its mode, or not at all: a crash leaves no empty crontab.
        return !line || tavo::create_file(path.c_str(), [&](FILE *out) { return write_line(out, line); }) == 0
                   ? 0
                   : -1;
    }
    auto per_line = [&](std::string_view text, FILE *out) {
        // Only the first job line is replaced, or dropped when line is null; later lines of the
        // same job are copied unchanged.
        if (!*found && is_job_of(text, command)) {
            *found = true;
            return !line || write_line(out, line);
        }
        // Every other line is copied as read.
        if (tavo::write_all(out, text))
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    bool unchanged = false;
    auto finish = [&](FILE *out, bool ended_with_newline) {
        if (*found)
            return true;
        if (!line) {
            unchanged = true;  // nothing to delete: the rewrite is dropped
            return false;
        }
        // When the job was not found, a newline is added first if the last line lacks one, so the
        // new line does not join it.
        if (!ended_with_newline && fputc('\n', out) == EOF) {
            TLIB_ERR(ERR_WRITE_FAILED);
            return false;
        }
        return write_line(out, line);
    };
    if (tavo::rewrite_file(path.c_str(), in.get(), per_line, finish, ERR_READ_FAILED) == 0)
        return 0;
    // unchanged tells a delete of a job without a line, which succeeds, from a real failure of the
    // rewrite.
    return unchanged ? 0 : -1;
}

int update_crontab(const char *command, const char *line)
{
    // A null line means delete. Both texts are checked for control characters before anything is
    // read.
    if (!command || has_control(command) || (line && has_control(line))) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool found;
    // found picks the log message: a replace failed, or an append did.
    if (edit_crontab(command, line, &found) != 0) {
        if (!line)
            syslog(LOG_ERR, "%s (%d) Failed to remove line in crontab (0x%x)", __FILE_NAME__, __LINE__,
                   TLIBErrGet());
        else if (found)
            syslog(LOG_ERR, "%s (%d) Failed to set line in crontab (0x%x)", __FILE_NAME__, __LINE__,
                   TLIBErrGet());
        else
            syslog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", __FILE_NAME__, __LINE__,
                   TLIBErrGet());
        return -1;
    }
    // crond is signalled only after a successful edit, and a failed signal does not change the
    // result.
    hup_crond();
    return 0;
}

// Valid hours are 0 to 23; the step is held to the same range.
bool in_hours(int h) { return h >= 0 && h <= 23; }

// The job's line, whole; 1, 0 when there is none, -1 (a line longer than the
// record's buffer is a failure, not a cut).
int find_job(const char *command, std::string &line)
{
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(tavo::sys_path(tavo::files::kCrontab).c_str(), "r"));
    if (!in) {
        TLIB_ERR(errno == ENOENT ? ERR_FILE_NOT_FOUND : ERR_OPEN_FAILED);
        return -1;
    }
    tavo::LineReader reader(in.get());
    std::string_view text;
    while (reader.next(text)) {
        if (!is_job_of(text, command))
            continue;
        if (text.back() == '\n')
            text.remove_suffix(1);
        if (text.size() >= sizeof(TAVOSCHEDULE::command)) {
            TLIB_ERR(ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        line.assign(text);
        return 1;
    }
    if (reader.failed()) {
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    return 0;
}

int schedule_get(const char *command, PTAVOSCHEDULE out)
{
    std::string line;
    const int found = find_job(command, line);
    if (found < 0) {
        syslog(LOG_ERR, "%s(%d): fail to get schedule line from /etc/crontab", __func__, __LINE__);
        return -1;
    }
    if (found == 0) {
        TLIB_ERR(ERR_NOT_FOUND);
        return 0;
    }
    // find_job returned a line for which is_job_of held, so parsing it again cannot give nullopt.
    const JobLine job = *tavo::cron::parse_job_line(line);
    // Consecutive tabs leave an empty field, which parse_job_line accepts but this record cannot.
    if (job.hours.empty() || job.weekdays.empty()) {
        syslog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ", __func__, __LINE__);
        TLIB_ERR(ERR_BAD_FORMAT);
        return -1;
    }
    int minute;
    if (!tavo::cron::parse_minute(job.minute, minute)) {
        syslog(LOG_ERR, "%s(%d): minute field format error. : %.*s", __func__, __LINE__,
               static_cast<int>(job.minute.size()), job.minute.data());
        TLIB_ERR(ERR_BAD_FORMAT);
        return -1;
    }
    int first, last, step;
    if (!tavo::cron::parse_hours(job.hours, first, last, step)) {
        syslog(LOG_ERR, "%s(%d): hour field format error. : %.*s", __func__, __LINE__,
               static_cast<int>(job.hours.size()), job.hours.data());
        TLIB_ERR(ERR_BAD_FORMAT);
        return -1;
    }
    if (!in_hours(first) || !in_hours(last) || !in_hours(step)) {
        syslog(LOG_ERR, "%s(%d): hour field exceeded. : ", __func__, __LINE__);
        TLIB_ERR(ERR_BAD_FORMAT);
        return -1;
    }
    memset(out, 0, sizeof *out);
    out->weekdays = tavo::cron::parse_weekdays(job.weekdays);
    out->hourFirst = first;
    out->hourLast = last;
    out->hourStep = step;
    out->minute = minute;
    // For 2-20/6 the count is (20 - 2) / 6 + 1 = 4 (hours 2, 8, 14 and 20); step 0 means one run.
    out->runsPerDay = step == 0 ? 1 : (last - first) / step + 1;
    // find_job kept the whole line shorter than this buffer and the memset zeroed it, so the
    // copied command stays terminated.
    memcpy(out->command, job.command.data(), job.command.size());
    return 1;
}

int schedule_set(const TAVOSCHEDULE *s)
{
    // strnlen stops at the buffer end, so an unterminated command gets the full size and is
    // refused.
    const size_t command_length = strnlen(s->command, sizeof s->command);
    const bool command_ok = command_length > 0 && command_length < sizeof s->command &&
                            !has_control(std::string_view(s->command, command_length));
    // At least one weekday in bits 0 to 6 must be set, the hour range must not run backwards, and
    // the minute must be 0 to 59.
    if ((s->weekdays & 127) == 0 || !in_hours(s->hourFirst) || !in_hours(s->hourLast) ||
        s->hourLast < s->hourFirst || !in_hours(s->hourStep) || s->minute < 0 || s->minute > 59 ||
        !command_ok) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%s", __func__, __LINE__, s->hourFirst,
               s->minute, s->hourStep, s->hourLast, command_length < sizeof s->command ? s->command : "");
        return -1;
    }
    char line[tavo::cron::kLineSize];
    const int n = snprintf(line, sizeof line, "%d\t%s\t*\t*\t%s\troot\t%s", s->minute,
                           tavo::cron::hours_field(s->hourFirst, s->hourLast, s->hourStep).c_str(),
                           tavo::cron::weekdays_field(s->weekdays).c_str(), s->command);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);  // a cut line would run another command
    } else if (update_crontab(s->command, line) == 0) {
        return 0;
    }
    syslog(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab", __func__, __LINE__);
    return -1;
}

}  // namespace

extern "C" {

int TAVOScheduleGet(const char *command, PTAVOSCHEDULE out)
{
    if (!command || !out) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return schedule_get(command, out); });
}

int TAVOScheduleSet(const TAVOSCHEDULE *schedule)
{
    if (!schedule) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s(%d): PTAVOSCHEDULE is NULL", __func__, __LINE__);
        return -1;
    }
    return tlib_guarded([&] { return schedule_set(schedule); });
}

int TAVOScheduleRemove(const char *command)
{
    if (!command) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Only a failed allocation is caught here, and it is recorded as out of memory.
    try {
        if (update_crontab(command, nullptr) == 0)
            return 0;
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
    }
    syslog(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", __func__, __LINE__);
    return -1;
}

int crontab_update_crontab(const char *command, const char *line)
{
    // Arguments are checked by update_crontab; a null line removes the command's job.
    return tlib_guarded([&] { return update_crontab(command, line); });
}

}  // extern "C"
