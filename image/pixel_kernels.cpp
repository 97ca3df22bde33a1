#include "pixel_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Image {
namespace kernels {

void copySwapped24Portable(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
    for (std::size_t k = 0; k < 3 * pixels; k += 3) {
        dst[k] = src[k + 2];
        dst[k + 1] = src[k + 1];
        dst[k + 2] = src[k];
    }
}

#if defined(__x86_64__) || defined(__i386__)

bool hasSsse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

// Each step loads 16 bytes, reverses the three bytes of each of the first four pixels and stores
// 16 bytes; the last 4 are the next pixel's as loaded, rewritten by the next step, which starts
// 12 bytes on. Steps stop while 16 bytes are left, so nothing past the row is read or written.
__attribute__((target("ssse3"))) void copySwapped24Ssse3(const unsigned char* src,
                                                         unsigned char* dst, std::size_t pixels) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    const std::size_t bytes = 3 * pixels;
    std::size_t k = 0;
    for (; k + 16 <= bytes; k += 12) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_shuffle_epi8(in, order));
    }
    copySwapped24Portable(src + k, dst + k, (bytes - k) / 3);
}

#endif

namespace {

using CopyFunction = void (*)(const unsigned char*, unsigned char*, std::size_t);

CopyFunction bestCopy() {
#if defined(__x86_64__) || defined(__i386__)
    if (hasSsse3()) return copySwapped24Ssse3;
#endif
    return copySwapped24Portable;
}

}  // namespace

void copySwapped24(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
    static const CopyFunction best = bestCopy();
    best(src, dst, pixels);
}

}  // namespace kernels
}  // namespace Image
