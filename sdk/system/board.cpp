/*
 * Decides whether the appliance is a junior board from two sources in turn: the "unique" key of
 * the info defaults file, then the kernel's hardware-version file. A unique value starting with
 * "sdkdebug" or ending in "_junior" answers yes at once. A missing key, or one under six
 * characters, answers no without the hardware file being read.
 */
#include "sdk/system/board.h"

#include <cstdio>
#include <cstring>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"

namespace {

bool ends_with(const char *s, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

// The hardware-version file names junior boards with a trailing "-j".
bool hw_version_says_junior()
{
    FILE *fp = fopen(tavo::sys_path("/proc/sys/kernel/tavo_hw_version").c_str(), "r");
    if (!fp)
        return false;
    char line[100] = "";
    bool junior = false;
    if (fgets(line, sizeof line, fp)) {
        size_t len = strlen(line);
        if (len > 0)
            line[--len] = '\0';  // the line's last character goes, newline or not
        junior = len > 1 && ends_with(line, len, "-j");
    }
    fclose(fp);
    return junior;
}

}  // namespace

extern "C" int TAVOIsJuniorBoard(void)
{
    char unique[100] = "";
    const std::string conf = tavo::sys_path(tavo::files::kInfoDefaults);
    if (TLIBFileGetKeyValue(conf.c_str(), "unique", unique, sizeof unique, 0) < 1)
        return 0;
    size_t len = strlen(unique);
    // A short value such as "abc" returns 0 here even on hardware whose version line ends in "-j".
    if (len < 6)
        return 0;
    if (strncmp(unique, "sdkdebug", 8) == 0 || ends_with(unique, len, "_junior"))
        return 1;
    return hw_version_says_junior() ? 1 : 0;
}
