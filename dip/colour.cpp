// colour.cpp: keepChroma.
#include "colour.h"

#include <cstdint>

#include "histogram.h"
#include "histogram_kernels.h"
#include "kernel_rows.h"
#include "threads.h"

#if HISTVIEW_X86
#include <immintrin.h>
#endif

namespace {

// The pixels a thread must have to repay its start (see COUNT_GRAIN in histogram_kernels.cpp).
// Measured with oneTBB's threads asleep since the last call, other programs running: 256 Ki
// pixels took 166 us on one thread and 136 on two, 1 Mi pixels 562 and 347.
const std::size_t CHROMA_GRAIN = std::size_t{512} << 10;

}  // namespace

namespace dip {
namespace kernels {
namespace rows {

void keepChromaPortable(const unsigned char* rgb, const unsigned char* gray,
                        const unsigned char* result, std::size_t n, unsigned char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const int shift = result[i] - gray[i];
        for (std::size_t c = 0; c < 3; ++c) {
            const int v = rgb[3 * i + c] + shift;
            out[3 * i + c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

#if HISTVIEW_X86

// The shift Y' - Y of a pixel splits into its positive part up = Y' -sat Y and its negative part
// down = Y -sat Y', one of them 0; clamp(c + Y' - Y, 0, 255) is then (c +sat up) -sat down, all in
// unsigned saturating bytes. The parts of 16 pixels are spread to their 48 channel bytes by three
// byte shuffles each.
__attribute__((target("ssse3"))) void keepChromaSsse3(const unsigned char* rgb,
                                                      const unsigned char* gray,
                                                      const unsigned char* result, std::size_t n,
                                                      unsigned char* out) {
    const __m128i spread[3] = {
        _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
        _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
        _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + i));
        const __m128i y2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(result + i));
        const __m128i up = _mm_subs_epu8(y2, y);
        const __m128i down = _mm_subs_epu8(y, y2);
        for (int k = 0; k < 3; ++k) {
            const __m128i c =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i + 16 * k));
            const __m128i v = _mm_subs_epu8(_mm_adds_epu8(c, _mm_shuffle_epi8(up, spread[k])),
                                            _mm_shuffle_epi8(down, spread[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 16 * k), v);
        }
    }
    keepChromaPortable(rgb + 3 * i, gray + i, result + i, n - i, out + 3 * i);
}

// 32 pixels, 96 channel bytes in three vectors. A byte shuffle stays inside its 128-bit lane, so
// each vector first gets the 16 pixels its two lanes draw from: the first vector pixels 0 to 10
// (both lanes from the low 16), the second 10 to 21 (low lane, high lane as they are), the third
// 21 to 31 (both from the high 16).
__attribute__((target("avx2"))) void keepChromaAvx2(const unsigned char* rgb,
                                                    const unsigned char* gray,
                                                    const unsigned char* result, std::size_t n,
                                                    unsigned char* out) {
    const __m256i spread[3] = {
        _mm256_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7, 8,
                         8, 8, 9, 9, 9, 10, 10),
        _mm256_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15, 0, 0, 0, 1,
                         1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
        _mm256_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12,
                         12, 13, 13, 13, 14, 14, 14, 15, 15, 15)};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gray + i));
        const __m256i y2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(result + i));
        const __m256i parts[2] = {_mm256_subs_epu8(y2, y), _mm256_subs_epu8(y, y2)};
        __m256i lanes[2][3];
        for (int s = 0; s < 2; ++s) {
            lanes[s][0] = _mm256_permute4x64_epi64(parts[s], 0x44);  // low, low
            lanes[s][1] = parts[s];                                  // low, high
            lanes[s][2] = _mm256_permute4x64_epi64(parts[s], 0xEE);  // high, high
        }
        for (int k = 0; k < 3; ++k) {
            const __m256i c =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgb + 3 * i + 32 * k));
            const __m256i v =
                _mm256_subs_epu8(_mm256_adds_epu8(c, _mm256_shuffle_epi8(lanes[0][k], spread[k])),
                                 _mm256_shuffle_epi8(lanes[1][k], spread[k]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i + 32 * k), v);
        }
    }
    _mm256_zeroupper();  // the portable loop may be SSE code: no stale upper halves
    keepChromaPortable(rgb + 3 * i, gray + i, result + i, n - i, out + 3 * i);
}

#endif

}  // namespace rows
}  // namespace kernels

bool keepChroma(const unsigned char* rgb, const unsigned char* gray, const unsigned char* result,
                int width, int height, unsigned char* out) {
    if (!rgb || !gray || !result || !out) return false;
    if (width <= 0 || height <= 0) return true;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const auto kernel = kernels::chosenKernels().keepChroma;
    const int team = threads::forWork(threadCount(), n, CHROMA_GRAIN);
    threads::forChunks(team, n, threads::chunkOf(n, team, CHROMA_GRAIN, 64),
                       [&](std::size_t, threads::Chunks& chunks) {
                           std::size_t from, to;
                           while (chunks.next(from, to))
                               kernel(rgb + 3 * from, gray + from, result + from, to - from,
                                      out + 3 * from);
                       });
    return true;
}

}  // namespace dip
