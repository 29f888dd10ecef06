// Internals shared by the preload library's hooks: the re-entry guard and the lookup of
// the real functions. Not for device kinds (they see only device.hpp).
#pragma once

#include <dlfcn.h>

namespace tavo::sim::preload {

// Calls the library makes while it serves a hook (opening its state files, formatting,
// logging) must reach the real functions, as must calls made by device methods.
// A hook that finds the guard set passes its call straight through.
inline thread_local int t_hook_depth __attribute__((tls_model("initial-exec"))) = 0;

class HookScope {
public:
    HookScope() { ++t_hook_depth; }
    ~HookScope() { --t_hook_depth; }
    HookScope(const HookScope &) = delete;
    HookScope &operator=(const HookScope &) = delete;
    static bool inside() { return t_hook_depth > 0; }
};

// The next definition of a function after this library (the C library's, or a
// sanitizer's interceptor when one is loaded after us).
template <typename Fn>
Fn next_function(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace tavo::sim::preload

// The real function of a hook, looked up once: REAL(open)(path, flags, mode).
#define REAL(name)                                                                            \
    ([] {                                                                                     \
        static const auto fn = ::tavo::sim::preload::next_function<decltype(&::name)>(#name); \
        return fn;                                                                            \
    }())
