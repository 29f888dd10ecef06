// Lines of the text files that the dumps regenerate from the mirrors.
#pragma once

#include <cstdio>
#include <string>

namespace tavo::accounts {

// One line and its newline; false with ERR_DISK_FULL or ERR_WRITE_FAILED.
bool write_line(FILE *out, const std::string &line);

}  // namespace tavo::accounts
