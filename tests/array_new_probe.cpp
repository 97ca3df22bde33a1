// Array and scalar new and delete replaced for the whole test program. They live in a file of
// their own so that the compiler never inlines them into a caller and mistakes their malloc and
// free for a mismatched pair.
#include "array_new_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Sizes are kept in a fixed array: the replacement itself must not allocate.
const int KEPT = 64;

std::atomic<bool> recording{false};
std::atomic<bool> recordingScalar{false};
std::atomic<int> count{0};
int failAt = 0;
std::size_t sizes[KEPT];

}  // namespace

namespace testalloc {

void startRecording(int failRequest, bool scalarToo) {
    count = 0;
    failAt = failRequest;
    recordingScalar = scalarToo;
    recording = true;
}

void stopRecording() {
    recording = false;
    recordingScalar = false;
}

std::vector<std::size_t> requests() {
    return std::vector<std::size_t>(sizes, sizes + std::min(count.load(), KEPT));
}

int requestCount() {
    return count;
}

std::size_t largestRequest() {
    const std::vector<std::size_t> all = requests();
    return all.empty() ? 0 : *std::max_element(all.begin(), all.end());
}

}  // namespace testalloc

namespace {

// Counts the request and throws where it is the one to fail.
void record(std::size_t size) {
    if (!recording) return;
    const int index = count++;
    if (index + 1 == failAt) throw std::bad_alloc();
    if (index < KEPT) sizes[index] = size;
}

void* allocate(std::size_t size) {
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new[](std::size_t size) {
    record(size);
    return allocate(size);
}

// The nothrow forms give null where the others throw. Replaced too: a sanitizer's own would not
// pass through the probe, and its memory would come back through the delete below.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new(std::size_t size) {
    if (recordingScalar) record(size);
    return allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    record(size);
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<std::size_t>(alignment), size > 0 ? size : 1) == 0) return p;
    throw std::bad_alloc();
}

void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
