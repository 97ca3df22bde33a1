// alloc_shim.cpp: preloaded into the viewer by the window tests to make one allocation fail as it
// would under memory pressure, at a moment the test chooses: with HISTVIEW_TEST_FAIL_BYTES=N in
// the environment, the first request of exactly N bytes to the throwing operator new or new[]
// after the process receives SIGUSR1 throws std::bad_alloc. Every other request goes to the real
// operator; each SIGUSR1 arms one failure.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::size_t failBytes = 0;  // 0: no request fails

void arm(int) {
    armed = true;
}

// Runs when the library is loaded, before the viewer's main.
struct Setup {
    Setup() {
        const char* bytes = std::getenv("HISTVIEW_TEST_FAIL_BYTES");
        if (!bytes) return;
        failBytes = std::strtoull(bytes, nullptr, 10);
        struct sigaction action = {};
        action.sa_handler = arm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &action, nullptr);
    }
} setup;

// Whether this request is the one to fail; disarms when it is.
bool failsNow(std::size_t size) {
    bool expected = true;
    return failBytes != 0 && size == failBytes && armed.compare_exchange_strong(expected, false);
}

using New = void* (*)(std::size_t);

New next(const char* name) {
    return reinterpret_cast<New>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void* operator new(std::size_t size) {
    static const New real = next("_Znwm");
    if (failsNow(size)) throw std::bad_alloc();
    return real(size);
}

void* operator new[](std::size_t size) {
    static const New real = next("_Znam");
    if (failsNow(size)) throw std::bad_alloc();
    return real(size);
}
