#include "pixel_kernels.h"

#include "luma_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#define IMAGE_X86 1
#include <immintrin.h>
#else
#define IMAGE_X86 0
#endif

namespace {

using Image::kernels::Kernels;
using Image::kernels::Path;

void copySwapped24Portable(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
    for (std::size_t k = 0; k < 3 * pixels; k += 3) {
        dst[k] = src[k + 2];
        dst[k + 1] = src[k + 1];
        dst[k + 2] = src[k];
    }
}

#if IMAGE_X86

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

// Processor features, one bit each.
enum Feature : unsigned { SSSE3 = 1u << 0 };

struct Row {
    Path path;
    unsigned needs;
    Kernels kernels;
};

// clang-format off
const Row TABLE[] = {
    // path          needs   copySwapped24          lumaRgb
    {Path::PORTABLE, 0,      {copySwapped24Portable, Image::kernels::lumaRgbPortable}},
#if IMAGE_X86
    {Path::SSSE3,    SSSE3,  {copySwapped24Ssse3,    Image::kernels::lumaRgbSsse3}},
#endif
};
// clang-format on
const int ROWS = sizeof TABLE / sizeof TABLE[0];

unsigned features() {
    static const unsigned present = [] {
        unsigned f = 0;
#if IMAGE_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("ssse3")) f |= SSSE3;
#endif
        return f;
    }();
    return present;
}

const Row* rowOf(Path path) {
    for (const Row& row : TABLE)
        if (row.path == path) return &row;
    return nullptr;
}

// The highest row this processor runs, chosen once.
const Kernels& best() {
    static const Kernels& chosen = []() -> const Kernels& {
        for (int r = ROWS - 1; r > 0; --r)
            if ((TABLE[r].needs & ~features()) == 0) return TABLE[r].kernels;
        return TABLE[0].kernels;
    }();
    return chosen;
}

}  // namespace

namespace Image {
namespace kernels {

const char* pathName(Path path) {
    return path == Path::SSSE3 ? "ssse3" : "portable";
}

bool hasPath(Path path) {
    const Row* row = rowOf(path);
    return row && (row->needs & ~features()) == 0;
}

const Kernels& kernelsOf(Path path) {
    return rowOf(path)->kernels;
}

void copySwapped24(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
    best().copySwapped24(src, dst, pixels);
}

void lumaRgb(const unsigned char* rgb, unsigned char* gray, std::size_t pixels) {
    best().lumaRgb(rgb, gray, pixels);
}

}  // namespace kernels
}  // namespace Image
