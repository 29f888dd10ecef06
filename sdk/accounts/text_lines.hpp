// Reading the text files that the mirrors are built from.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::accounts {

inline std::string_view chomp(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return line;
}

// Reads every line of an appliance text file (without its newline); each gets its line
// number. Stops at the first line for which per_line returns non-zero. A file that an
// older build does not have yet may be missing: it has no lines.
template <class PerLine>
int read_lines(const char *abs_path, PerLine per_line, bool may_be_missing = false)
{
    const std::string path = tavo::sys_path(abs_path);
    std::unique_ptr<FILE, tavo::FileCloser> fp(fopen(path.c_str(), "re"));
    if (!fp && errno == ENOENT && may_be_missing)
        return 0;
    if (!fp) {
        TLIB_LOG(LOG_ERR, "fail to open file[%s]", path.c_str());
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    tavo::LineReader reader(fp.get());
    std::string_view line;
    for (int n = 1; reader.next(line); ++n)
        if (per_line(chomp(line), n) != 0)
            return -1;
    if (reader.failed()) {
        TLIB_LOG(LOG_ERR, "Fail to read the end of the file. errno=%d/%m", errno);
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    return 0;
}

// The next dump writes only what the mirrors hold: say which lines it will not keep.
inline void log_dropped(const char *abs_path, int n, const char *what)
{
    TLIB_LOG(LOG_NOTICE, "%s line %d is not kept in the %s database; the next dump drops it", abs_path, n, what);
}

}  // namespace tavo::accounts
