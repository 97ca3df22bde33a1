// clahe16_kernels.cpp: the rows of the 16-bit CLAHE, one per path: a tile's table and pairs from
// its clipped counts, and the mix. Built with -ffp-contract=off, as clahe.cpp: both round after
// every product and sum.
#include <cstdint>
#include <cstring>

#include "kernel_rows.h"

#if HISTVIEW_X86
#include <immintrin.h>
#endif

namespace {

// A sum with 1.5 * 2^23 keeps no fraction bits, so it rounds v to an integer, to nearest with ties
// to even in the default rounding mode, as the vector conversions do; taking it away again is
// exact. For |v| < 2^22.
const float ROUNDER = 0x1.8p23f;

#if HISTVIEW_X86

// The pairs of a block of pixels are loaded one by one into a small buffer first, the mix then
// vectorised: on this kind of processor a gather costs more than its lanes' scalar loads (an
// Ice Lake server measured 1.3 ns an element gathered from a table in the first-level cache).
// A pixel's two pairs go to one 64-bit word, the upper one in its low half: one store a pixel,
// where a store to each of two buffers, two cache lines, took a third longer.
const std::size_t BLOCK = 64;

// A block's inputs: the pairs looked up, and the weights. A whole block reads the weights in
// place; the last, partial, one copies what it has into these buffers and pads them with 0, so
// that the vector loops never read or write past the row.
struct Block {
    alignas(64) std::uint64_t pairs[BLOCK];
    alignas(64) float xa[BLOCK];
    alignas(64) float xa1[BLOCK];
    alignas(64) std::uint16_t out[BLOCK];
};

// The pairs of the BLOCK pixels at src into b, four pixels a 64-bit load, the first pixel in its
// low 16 bits (x86 is little-endian). Written out four at a time: -O2 does not unroll loops.
__attribute__((always_inline)) inline void loadPairs(const std::uint16_t* src,
                                                     const std::uint32_t* upper,
                                                     const std::uint32_t* lower, Block& b) {
    for (std::size_t k = 0; k < BLOCK; k += 4) {
        std::uint64_t w;
        std::memcpy(&w, src + k, sizeof w);
        const std::uint32_t v0 = w & 0xFFFF;
        const std::uint32_t v1 = (w >> 16) & 0xFFFF;
        const std::uint32_t v2 = (w >> 32) & 0xFFFF;
        const std::uint32_t v3 = static_cast<std::uint32_t>(w >> 48);
        b.pairs[k] = upper[v0] | std::uint64_t{lower[v0]} << 32;
        b.pairs[k + 1] = upper[v1] | std::uint64_t{lower[v1]} << 32;
        b.pairs[k + 2] = upper[v2] | std::uint64_t{lower[v2]} << 32;
        b.pairs[k + 3] = upper[v3] | std::uint64_t{lower[v3]} << 32;
    }
}

// The pairs and weights of the last `count` pixels of a row (count < BLOCK) into b, the rest of
// each buffer 0.
void loadPartial(const std::uint16_t* src, std::size_t count, const std::uint32_t* upper,
                 const std::uint32_t* lower, const float* xa, const float* xa1, Block& b) {
    for (std::size_t k = 0; k < BLOCK; ++k) {
        const bool in = k < count;
        b.pairs[k] = in ? upper[src[k]] | std::uint64_t{lower[src[k]]} << 32 : 0;
        b.xa[k] = in ? xa[k] : 0.0f;
        b.xa1[k] = in ? xa1[k] : 0.0f;
    }
}

// Where a block's weights and output are: in place for a whole block, in b for the partial one,
// whose inputs it loads (its output is copied out by finish).
struct Place {
    const float* xa;
    const float* xa1;
    std::uint16_t* out;
    std::size_t count;
};

__attribute__((always_inline)) inline Place load(const std::uint16_t* src, std::size_t left,
                                                 const std::uint32_t* upper,
                                                 const std::uint32_t* lower, const float* xa,
                                                 const float* xa1, std::uint16_t* dst, Block& b) {
    if (left >= BLOCK) {
        loadPairs(src, upper, lower, b);
        return {xa, xa1, dst, BLOCK};
    }
    loadPartial(src, left, upper, lower, xa, xa1, b);
    return {b.xa, b.xa1, b.out, left};
}

__attribute__((always_inline)) inline void finish(const Place& p, const Block& b,
                                                  std::uint16_t* dst) {
    if (p.count < BLOCK) std::memcpy(dst, b.out, p.count * sizeof *dst);
}

#endif

}  // namespace

namespace dip {
namespace kernels {
namespace rows {

void claheRow16Portable(const std::uint16_t* src, std::size_t width, const std::uint32_t* upper,
                        const std::uint32_t* lower, const float* xa, const float* xa1, float ya,
                        float ya1, std::uint16_t* dst) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t up = upper[src[x]];
        const std::uint32_t down = lower[src[x]];
        const float tl = static_cast<float>(static_cast<std::int32_t>(up & 0xFFFF));
        const float tr = static_cast<float>(static_cast<std::int32_t>(up >> 16));
        const float bl = static_cast<float>(static_cast<std::int32_t>(down & 0xFFFF));
        const float br = static_cast<float>(static_cast<std::int32_t>(down >> 16));
        const float res = (tl * xa1[x] + tr * xa[x]) * ya1 + (bl * xa1[x] + br * xa[x]) * ya;
        const float r = (res + ROUNDER) - ROUNDER;
        dst[x] = static_cast<std::uint16_t>(r < 0.0f ? 0.0f : r > 65535.0f ? 65535.0f : r);
    }
}

void claheTable16Portable(std::uint32_t* hist, int bits, std::uint32_t limit, float scale,
                          const std::uint16_t* left, std::uint16_t* lut, std::uint32_t* pairs) {
    const std::uint32_t bins = std::uint32_t{1} << bits;
    std::uint32_t excess = 0;
    for (std::uint32_t v = 0; v < bins; ++v) {
        const std::uint32_t h = hist[v];
        excess += h > limit ? h - limit : 0;
    }
    const std::uint32_t batch = excess >> bits;
    const std::uint32_t rest = excess & (bins - 1);
    std::uint32_t sum = 0;
    for (std::uint32_t v = 0; v < bins; ++v) {
        sum += hist[v] < limit ? hist[v] : limit;
        hist[v] = 0;
        // (v + 1) * rest + bins - 1 < 2^32: rest < bins <= 65536.
        const std::uint32_t next = v + 1;
        const std::uint32_t c = sum + batch * next + ((next * rest + bins - 1) >> bits);
        const float r =
            (static_cast<float>(static_cast<std::int32_t>(c)) * scale + ROUNDER) - ROUNDER;
        lut[v] = static_cast<std::uint16_t>(r > 65535.0f ? 65535.0f : r);
        pairs[v] = left[v] | std::uint32_t{lut[v]} << 16;
    }
}

#if HISTVIEW_X86

// Eight pixels of the mix from their words of pairs, in single precision in the portable loop's
// order, rounded by the conversion (nearest, ties to even).
__attribute__((target("avx2"), always_inline)) inline __m256i mix8(const std::uint64_t* pairs,
                                                                   const float* xa,
                                                                   const float* xa1, __m256 ya,
                                                                   __m256 ya1) {
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m256 first = _mm256_load_ps(reinterpret_cast<const float*>(pairs));
    const __m256 second = _mm256_load_ps(reinterpret_cast<const float*>(pairs + 4));
    // The low halves of the eight words, then the high ones: shuffles within 128-bit lanes, and
    // the 64-bit quarters put in order.
    const __m256i a = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8);
    const __m256i b = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8);
    const __m256 w = _mm256_loadu_ps(xa);
    const __m256 w1 = _mm256_loadu_ps(xa1);
    const __m256 tl = _mm256_cvtepi32_ps(_mm256_and_si256(a, low));
    const __m256 tr = _mm256_cvtepi32_ps(_mm256_srli_epi32(a, 16));
    const __m256 bl = _mm256_cvtepi32_ps(_mm256_and_si256(b, low));
    const __m256 br = _mm256_cvtepi32_ps(_mm256_srli_epi32(b, 16));
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(tl, w1), _mm256_mul_ps(tr, w));
    const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(bl, w1), _mm256_mul_ps(br, w));
    return _mm256_cvtps_epi32(_mm256_add_ps(_mm256_mul_ps(top, ya1), _mm256_mul_ps(bottom, ya)));
}

__attribute__((target("avx2"))) void claheRow16Avx2(const std::uint16_t* src, std::size_t width,
                                                    const std::uint32_t* upper,
                                                    const std::uint32_t* lower, const float* xa,
                                                    const float* xa1, float ya, float ya1,
                                                    std::uint16_t* dst) {
    const __m256 vya = _mm256_set1_ps(ya);
    const __m256 vya1 = _mm256_set1_ps(ya1);
    Block b;
    for (std::size_t x = 0; x < width; x += BLOCK) {
        const Place p = load(src + x, width - x, upper, lower, xa + x, xa1 + x, dst + x, b);
        for (std::size_t k = 0; k < BLOCK; k += 8) {
            const __m256i n = mix8(b.pairs + k, p.xa + k, p.xa1 + k, vya, vya1);
            // packus saturates to 0..65535 but works within 128-bit lanes: the two halves of n
            // side by side.
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(p.out + k),
                _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1)));
        }
        finish(p, b, dst + x);
    }
    _mm256_zeroupper();  // the caller may run SSE code: no stale upper halves
}

// Eight bins a step: the excess summed in eight lanes, then the running sums within each step
// (two shifts within 128-bit lanes and the low lane's last sum carried to the high one) plus the
// sum of the steps before, broadcast.
__attribute__((target("avx2"))) void claheTable16Avx2(std::uint32_t* hist, int bits,
                                                      std::uint32_t limit, float scale,
                                                      const std::uint16_t* left, std::uint16_t* lut,
                                                      std::uint32_t* pairs) {
    const std::uint32_t bins = std::uint32_t{1} << bits;
    if (bins < 8) {
        claheTable16Portable(hist, bits, limit, scale, left, lut, pairs);
        return;
    }
    const __m256i vlimit = _mm256_set1_epi32(static_cast<int>(limit));
    __m256i over = _mm256_setzero_si256();
    for (std::uint32_t v = 0; v < bins; v += 8) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hist + v));
        over = _mm256_add_epi32(over, _mm256_sub_epi32(h, _mm256_min_epu32(h, vlimit)));
    }
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), over);
    std::uint32_t excess = 0;
    for (std::uint32_t lane : lanes) excess += lane;
    const __m256i batch = _mm256_set1_epi32(static_cast<int>(excess >> bits));
    const __m256i rest = _mm256_set1_epi32(static_cast<int>(excess & (bins - 1)));
    const __m256i round = _mm256_set1_epi32(static_cast<int>(bins - 1));
    const __m128i shift = _mm_cvtsi32_si128(bits);
    const __m256 vscale = _mm256_set1_ps(scale);
    const __m256 most = _mm256_set1_ps(65535.0f);
    const __m256i eight = _mm256_set1_epi32(8);
    const __m256i last = _mm256_set1_epi32(7);
    __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
    __m256i carry = _mm256_setzero_si256();
    for (std::uint32_t v = 0; v < bins; v += 8, next = _mm256_add_epi32(next, eight)) {
        __m256i* at = reinterpret_cast<__m256i*>(hist + v);
        __m256i sum = _mm256_min_epu32(_mm256_loadu_si256(at), vlimit);
        _mm256_storeu_si256(at, _mm256_setzero_si256());
        sum = _mm256_add_epi32(sum, _mm256_slli_si256(sum, 4));
        sum = _mm256_add_epi32(sum, _mm256_slli_si256(sum, 8));
        sum = _mm256_add_epi32(
            sum, _mm256_shuffle_epi32(_mm256_permute2x128_si256(sum, sum, 0x08), 0xFF));
        sum = _mm256_add_epi32(sum, carry);
        carry = _mm256_permutevar8x32_epi32(sum, last);
        const __m256i given =
            _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(next, rest), round), shift);
        const __m256i c =
            _mm256_add_epi32(_mm256_add_epi32(sum, _mm256_mullo_epi32(next, batch)), given);
        const __m256i e =
            _mm256_cvtps_epi32(_mm256_min_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(c), vscale), most));
        const __m128i words =
            _mm_packus_epi32(_mm256_castsi256_si128(e), _mm256_extracti128_si256(e, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lut + v), words);
        const __m256i l =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + v)));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(pairs + v),
            _mm256_or_si256(l, _mm256_slli_epi32(_mm256_cvtepu16_epi32(words), 16)));
    }
    _mm256_zeroupper();  // the caller may run SSE code: no stale upper halves
}

// GCC 12's AVX-512 headers pass an undefined vector through every unmasked intrinsic, which its
// own -Wmaybe-uninitialized then reports; the vectors here are all defined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Sixteen pixels a step of the mix, as the AVX2 row's eight.
__attribute__((target("avx512f,avx512bw"))) void claheRow16Avx512(
    const std::uint16_t* src, std::size_t width, const std::uint32_t* upper,
    const std::uint32_t* lower, const float* xa, const float* xa1, float ya, float ya1,
    std::uint16_t* dst) {
    const __m512 vya = _mm512_set1_ps(ya);
    const __m512 vya1 = _mm512_set1_ps(ya1);
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    // The low halves of sixteen words of pairs, and their high halves.
    const __m512i lows =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i highs =
        _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    Block b;
    for (std::size_t x = 0; x < width; x += BLOCK) {
        const Place p = load(src + x, width - x, upper, lower, xa + x, xa1 + x, dst + x, b);
        for (std::size_t k = 0; k < BLOCK; k += 16) {
            const __m512i first = _mm512_load_si512(b.pairs + k);
            const __m512i second = _mm512_load_si512(b.pairs + k + 8);
            const __m512i up = _mm512_permutex2var_epi32(first, lows, second);
            const __m512i down = _mm512_permutex2var_epi32(first, highs, second);
            const __m512 w = _mm512_loadu_ps(p.xa + k);
            const __m512 w1 = _mm512_loadu_ps(p.xa1 + k);
            const __m512 tl = _mm512_cvtepi32_ps(_mm512_and_si512(up, low));
            const __m512 tr = _mm512_cvtepi32_ps(_mm512_srli_epi32(up, 16));
            const __m512 bl = _mm512_cvtepi32_ps(_mm512_and_si512(down, low));
            const __m512 br = _mm512_cvtepi32_ps(_mm512_srli_epi32(down, 16));
            const __m512 top = _mm512_add_ps(_mm512_mul_ps(tl, w1), _mm512_mul_ps(tr, w));
            const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(bl, w1), _mm512_mul_ps(br, w));
            const __m512i n = _mm512_cvtps_epi32(
                _mm512_add_ps(_mm512_mul_ps(top, vya1), _mm512_mul_ps(bottom, vya)));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(p.out + k),
                _mm512_cvtusepi32_epi16(_mm512_max_epi32(n, _mm512_setzero_si512())));
        }
        finish(p, b, dst + x);
    }
    _mm256_zeroupper();  // the caller may run SSE code: no stale upper halves
}

// Sixteen bins a step, as the AVX2 row's eight; the running sums within a step by four shifts
// across the whole register.
__attribute__((target("avx512f,avx512bw"))) void claheTable16Avx512(
    std::uint32_t* hist, int bits, std::uint32_t limit, float scale, const std::uint16_t* left,
    std::uint16_t* lut, std::uint32_t* pairs) {
    const std::uint32_t bins = std::uint32_t{1} << bits;
    if (bins < 16) {
        claheTable16Portable(hist, bits, limit, scale, left, lut, pairs);
        return;
    }
    const __m512i vlimit = _mm512_set1_epi32(static_cast<int>(limit));
    __m512i over = _mm512_setzero_si512();
    for (std::uint32_t v = 0; v < bins; v += 16) {
        const __m512i h = _mm512_loadu_si512(hist + v);
        over = _mm512_add_epi32(over, _mm512_sub_epi32(h, _mm512_min_epu32(h, vlimit)));
    }
    const std::uint32_t excess = static_cast<std::uint32_t>(_mm512_reduce_add_epi32(over));
    const __m512i batch = _mm512_set1_epi32(static_cast<int>(excess >> bits));
    const __m512i rest = _mm512_set1_epi32(static_cast<int>(excess & (bins - 1)));
    const __m512i round = _mm512_set1_epi32(static_cast<int>(bins - 1));
    const __m128i shift = _mm_cvtsi32_si128(bits);
    const __m512 vscale = _mm512_set1_ps(scale);
    const __m512 most = _mm512_set1_ps(65535.0f);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i sixteen = _mm512_set1_epi32(16);
    const __m512i last = _mm512_set1_epi32(15);
    __m512i next = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    __m512i carry = zero;
    for (std::uint32_t v = 0; v < bins; v += 16, next = _mm512_add_epi32(next, sixteen)) {
        __m512i sum = _mm512_min_epu32(_mm512_loadu_si512(hist + v), vlimit);
        _mm512_storeu_si512(hist + v, zero);
        // Lane i gets lane i - k added, the lanes below k nothing: k = 1, 2, 4, 8.
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 15));
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 14));
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 12));
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 8));
        sum = _mm512_add_epi32(sum, carry);
        carry = _mm512_permutexvar_epi32(last, sum);
        const __m512i given =
            _mm512_srl_epi32(_mm512_add_epi32(_mm512_mullo_epi32(next, rest), round), shift);
        const __m512i c =
            _mm512_add_epi32(_mm512_add_epi32(sum, _mm512_mullo_epi32(next, batch)), given);
        const __m512i e =
            _mm512_cvtps_epi32(_mm512_min_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(c), vscale), most));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lut + v), _mm512_cvtepi32_epi16(e));
        const __m512i l =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + v)));
        _mm512_storeu_si512(pairs + v, _mm512_or_si512(l, _mm512_slli_epi32(e, 16)));
    }
    _mm256_zeroupper();  // the caller may run SSE code: no stale upper halves
}
#pragma GCC diagnostic pop

#endif

}  // namespace rows
}  // namespace kernels
}  // namespace dip
