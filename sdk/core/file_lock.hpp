// Named file locks held for one scope.
#pragma once

#include "sdk/core/file_lock.h"

namespace tavo {

// Takes the locks of a request word in the constructor and releases exactly those bits
// once: by release(), or on leaving the scope.
class ScopedFileLock {
public:
    ScopedFileLock(int request, int timeout_seconds);
    ~ScopedFileLock() { release(); }
    ScopedFileLock(const ScopedFileLock &) = delete;
    ScopedFileLock &operator=(const ScopedFileLock &) = delete;

    // False when taking the locks failed (the error state says why).
    bool held() const { return held_; }
    // 0, or -1 when an unlock failed; does nothing when nothing is held.
    int release();

private:
    int bits_;
    bool held_;
};

}  // namespace tavo
