#include "sdk/accounts/dump_file.hpp"

#include <cerrno>

#include "sdk/core/line_io.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::accounts {

bool write_line(FILE *out, const std::string &line)
{
    if (tavo::write_all(out, line) && fputc('\n', out) != EOF)
        return true;
    TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
    return false;
}

}  // namespace tavo::accounts
