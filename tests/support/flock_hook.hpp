// The unit-test program's own flock: every call of the code under test passes through it,
// so a test can count lock attempts or read a file the moment its writer lets go.
#pragma once

#include <functional>

namespace tavo::test {

// Called after each flock call with its descriptor, operation and result; errno is kept
// for the caller. Empty by default; a test that sets it clears it again.
std::function<void(int fd, int operation, int result)> &flock_observer();

}  // namespace tavo::test
