// A text file that a dump regenerates from its mirrors: written to a temporary file
// beside it, which keeps the old file's owner and mode when it is sealed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "sdk/core/line_io.hpp"

namespace tavo::accounts {

struct DumpFile {
    std::string path;
    struct stat like {};
    bool existed = false;
    tavo::TempFile tmp;
};

// Resolves abs_path and starts its temporary file; a file that does not exist yet gets
// new_mode. The two texts name the failed look-up and the failed open in the log
// ("<text> file[<path>]").
bool open_dump_file(DumpFile &o, const char *abs_path, mode_t new_mode, const char *stat_failed,
                    const char *open_failed);

// One line and its newline (ERR_DISK_FULL or ERR_WRITE_FAILED).
bool write_line(DumpFile &o, const std::string &line);

// Flushes and syncs the temporary file with the old file's owner and mode.
inline bool seal(DumpFile &o) { return o.tmp.seal(o.existed ? &o.like : nullptr, o.like.st_mode); }

}  // namespace tavo::accounts
