#include "sdk/accounts/dump_file.hpp"

#include <cerrno>
#include <cstdio>

#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::accounts {

bool write_line(DumpFile &o, const std::string &line)
{
    if (tavo::write_all(o.tmp.out(), line) && fputc('\n', o.tmp.out()) != EOF)
        return true;
    TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
    return false;
}

bool open_dump_file(DumpFile &o, const char *abs_path, mode_t new_mode, const char *stat_failed,
                    const char *open_failed)
{
    o.path = tavo::sys_path(abs_path);
    // Only a missing file is new: one that cannot be looked at keeps its owner and mode.
    o.existed = stat(o.path.c_str(), &o.like) == 0;
    if (!o.existed && errno != ENOENT) {
        TLIB_LOG(LOG_ERR, "%s file[%s]", stat_failed, o.path.c_str());
        TLIB_ERR(ERR_STAT_FAILED);
        return false;
    }
    if (!o.existed)
        o.like.st_mode = new_mode;
    if (!o.tmp.create(o.path.c_str())) {
        TLIB_LOG(LOG_ERR, "%s file[%s]", open_failed, o.path.c_str());
        TLIB_ERR(ERR_OPEN_FAILED);
        return false;
    }
    return true;
}

}  // namespace tavo::accounts
