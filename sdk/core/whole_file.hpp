// Binary files replaced whole (event logs, the auto-block list) through the library's
// one atomic rewrite.
#pragma once

#include <functional>

namespace tavo {

// Replaces the file at path, which fd has open, by what produce writes to the
// temporary file's descriptor: synced, with the file's owner and mode, renamed over it.
// produce returns false after setting the error state. 0, or -1 with the temporary
// file removed and the file untouched.
int replace_whole_file(const char *path, int fd, const std::function<bool(int out)> &produce);

}  // namespace tavo
