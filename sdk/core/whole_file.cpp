#include "sdk/core/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "sdk/core/line_io.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo {

int replace_whole_file(const char *path, int fd, const std::function<bool(int out)> &produce)
{
    // The rewrite takes the owner and mode from its input stream and hands each line to
    // a callback: given the file read from its end there are no lines, and the whole new
    // content is written where the rewrite finishes.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<FILE, FileCloser> in(copy >= 0 ? fdopen(copy, "r") : nullptr);
    if (!in) {
        if (copy >= 0)
            close(copy);
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    if (fseeko(in.get(), 0, SEEK_END) != 0) {
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    auto no_lines = [](std::string_view, FILE *) { return true; };
    auto write_content = [&](FILE *out, bool) {
        if (fflush(out) != 0) {
            TLIB_ERR(ERR_WRITE_FAILED);
            return false;
        }
        return produce(fileno(out));
    };
    return rewrite_file(path, in.get(), no_lines, write_content, ERR_READ_FAILED);
}

}  // namespace tavo
