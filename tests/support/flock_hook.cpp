/*
 * Replaces flock for the whole test program: each call runs the next flock in symbol lookup order,
 * then the test's observer if one is set.
 */
#include "tests/support/flock_hook.hpp"

#include <dlfcn.h>

#include <cerrno>

namespace tavo::test {

std::function<void(int, int, int)> &flock_observer()
{
    static std::function<void(int, int, int)> observer;
    return observer;
}

}  // namespace tavo::test

extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    const int rc = real(fd, operation);
    if (auto &observe = tavo::test::flock_observer()) {
        // errno is saved because the observer may change it.
        const int err = errno;
        observe(fd, operation, rc);
        errno = err;
    }
    return rc;
}
