/*
 * Writes text to a dump file. A failed write is mapped to the error state: ENOSPC in errno gives
 * ERR_DISK_FULL, anything else gives ERR_WRITE_FAILED, and the call returns false.
 */
#include "sdk/accounts/dump_file.hpp"

#include <cerrno>

#include "sdk/core/line_io.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::accounts {

namespace {

bool failed()
{
    TLIB_ERR(errno == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
    return false;
}

}  // namespace

bool write_text(FILE *out, const std::string &text) { return tavo::write_all(out, text) || failed(); }

bool write_line(FILE *out, const std::string &line)
{
    return (tavo::write_all(out, line) && fputc('\n', out) != EOF) || failed();
}

}  // namespace tavo::accounts
