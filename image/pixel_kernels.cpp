// The dispatch table of the image library's kernels: one row per path, one kernel per column,
// each the kernel that path runs. simd_dispatch.h chooses the row. The red/blue exchange is here;
// the luma kernels are in luma_kernels.cpp.
#include "pixel_kernels.h"

#include "luma_kernels.h"

#if HISTVIEW_X86
#include <immintrin.h>
#endif

namespace {

using Image::kernels::Kernels;
using Image::kernels::lumaBgrPortable;
using Image::kernels::lumaBgrxPortable;
using Image::kernels::lumaRgbPortable;
using Image::kernels::Path;
#if HISTVIEW_X86
using Image::kernels::lumaBgrSsse3;
using Image::kernels::lumaBgrxSsse3;
using Image::kernels::lumaRgbSsse3;
#endif

void copySwapped24Portable(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
    for (std::size_t k = 0; k < 3 * pixels; k += 3) {
        dst[k] = src[k + 2];
        dst[k + 1] = src[k + 1];
        dst[k + 2] = src[k];
    }
}

#if HISTVIEW_X86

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

// clang-format off
constexpr histview::simd::Row<Kernels> ROWS[] = {
    // path          copySwapped24          lumaRgb           lumaBgr           lumaBgrx
    {Path::PORTABLE, {copySwapped24Portable, lumaRgbPortable, lumaBgrPortable, lumaBgrxPortable}},
#if HISTVIEW_X86
    {Path::SSSE3,    {copySwapped24Ssse3,    lumaRgbSsse3,    lumaBgrSsse3,    lumaBgrxSsse3}},
#endif
};
// clang-format on
constexpr histview::simd::Table<Kernels> TABLE(ROWS);

const Kernels& chosenKernels() {
    static const Kernels& chosen = TABLE.kernelsOf(Image::kernels::chosenPath());
    return chosen;
}

}  // namespace

namespace Image {
namespace kernels {

bool hasPath(Path path) {
    return TABLE.has(path);
}

Path bestPath(Path ceiling) {
    return TABLE.best(ceiling);
}

Path chosenPath() {
    static const Path path = bestPath(histview::simd::processCeiling());
    return path;
}

const Kernels& kernelsOf(Path path) {
    return TABLE.kernelsOf(path);
}

void copySwapped24(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
    chosenKernels().copySwapped24(src, dst, pixels);
}

void lumaRgb(const unsigned char* rgb, unsigned char* gray, std::size_t pixels) {
    chosenKernels().lumaRgb(rgb, gray, pixels);
}

void lumaBgr(const unsigned char* bgr, unsigned char* gray, std::size_t pixels) {
    chosenKernels().lumaBgr(bgr, gray, pixels);
}

void lumaBgrx(const unsigned char* bgrx, unsigned char* gray, std::size_t pixels) {
    chosenKernels().lumaBgrx(bgrx, gray, pixels);
}

}  // namespace kernels
}  // namespace Image
