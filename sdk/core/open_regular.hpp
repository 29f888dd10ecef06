// Opening a fixed name in a directory that other users can write to (/tmp).
#pragma once

#include <sys/types.h>

namespace tavo {

// open(2) of path that never follows a final symbolic link and accepts only a regular
// file: a link fails with ELOOP, any other kind of file (directory, FIFO, device) with
// EINVAL. Never blocks on a FIFO; the descriptor is close-on-exec. Returns the
// descriptor or -1 with errno set.
int open_regular(const char *path, int flags, mode_t mode = 0);

}  // namespace tavo
