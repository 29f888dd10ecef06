// Writing the text files that the dumps regenerate from the mirrors.
#pragma once

#include <cstdio>
#include <string>

namespace tavo::accounts {

// Text as it is; false with ERR_DISK_FULL or ERR_WRITE_FAILED.
bool write_text(FILE *out, const std::string &text);
// One line and its newline; false as write_text.
bool write_line(FILE *out, const std::string &line);

}  // namespace tavo::accounts
