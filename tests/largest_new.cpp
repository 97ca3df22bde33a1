// Array new and delete replaced for the whole test program. They live in a file of their own so
// that the compiler never inlines them into a caller and mistakes their malloc and free for a
// mismatched pair.
#include "largest_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> recording{false};
std::atomic<std::size_t> largest{0};

}  // namespace

namespace testalloc {

void startRecording() {
    largest = 0;
    recording = true;
}

std::size_t stopRecording() {
    recording = false;
    return largest;
}

}  // namespace testalloc

void* operator new[](std::size_t size) {
    if (recording) {
        std::size_t seen = largest;
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
