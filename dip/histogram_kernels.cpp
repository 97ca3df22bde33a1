#include "histogram_kernels.h"

#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

const int BINS = 256;
const int SINGLE_TABLES = 8;
const std::size_t PAIRS = 65536;

// Below this many pixels the pair table's 256 KiB (allocated, zeroed and folded once per call)
// costs more than it saves.
const std::size_t PAIRS_MIN_PIXELS = std::size_t{1} << 20;
// Pixels looked at to judge an image, and the cache lines (64 bytes each) of the pair table that
// may be in use for countPairs to stay in a 32 KiB first-level cache with room to spare.
const std::size_t SAMPLE_PIXELS = 4096;
const int PAIR_LINES_MAX = 256;

// The images at or above this size (bytes) are written with non-temporal stores: they are larger
// than the last-level cache of common processors, so caching the output would only evict the
// input, and the stores skip reading each destination line first.
const std::size_t STREAM_BYTES = std::size_t{32} << 20;

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

namespace dip {
namespace kernels {

void countSingles(const unsigned char* src, std::size_t n, std::uint32_t* counts) {
    std::uint32_t part[SINGLE_TABLES][BINS] = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Two words of 8 pixels, one pixel to each table; the bytes of a 32-bit half come out
        // with byte moves and shifts.
        for (int w = 0; w < 2; ++w) {
            const std::uint64_t word = load64(src + i + 8 * w);
            const std::uint32_t low = static_cast<std::uint32_t>(word);
            const std::uint32_t high = static_cast<std::uint32_t>(word >> 32);
            ++part[0][low & 0xFF];
            ++part[1][(low >> 8) & 0xFF];
            ++part[2][(low >> 16) & 0xFF];
            ++part[3][low >> 24];
            ++part[4][high & 0xFF];
            ++part[5][(high >> 8) & 0xFF];
            ++part[6][(high >> 16) & 0xFF];
            ++part[7][high >> 24];
        }
    }
    for (; i < n; ++i) ++part[0][src[i]];
    for (int v = 0; v < BINS; ++v) {
        std::uint32_t sum = 0;
        for (int t = 0; t < SINGLE_TABLES; ++t) sum += part[t][v];
        counts[v] = sum;
    }
}

void countPairs(const unsigned char* src, std::size_t n, std::uint32_t* counts) {
    // Entry p counts the neighbours whose two bytes, read as one little- or big-endian 16-bit
    // word, make p; either way both bytes of p are counted. An entry holds at most n / 2.
    const std::unique_ptr<std::uint32_t[]> pairs(new std::uint32_t[PAIRS]());
    std::uint32_t* p = pairs.get();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const std::uint64_t a = load64(src + i);
        const std::uint64_t b = load64(src + i + 8);
        ++p[a & 0xFFFF];
        ++p[(a >> 16) & 0xFFFF];
        ++p[(a >> 32) & 0xFFFF];
        ++p[a >> 48];
        ++p[b & 0xFFFF];
        ++p[(b >> 16) & 0xFFFF];
        ++p[(b >> 32) & 0xFFFF];
        ++p[b >> 48];
    }
    std::uint32_t sum[BINS] = {};
    for (; i < n; ++i) ++sum[src[i]];
    for (std::size_t w = 0; w < PAIRS; ++w) {
        sum[w & 0xFF] += p[w];
        sum[w >> 8] += p[w];
    }
    std::memcpy(counts, sum, sizeof sum);
}

bool prefersPairs(const unsigned char* src, std::size_t n) {
    if (n < PAIRS_MIN_PIXELS) return false;
    // A pair of levels (a, b) lands in row a of the table, in the line of the 16 levels around b:
    // the lines in use are at most the levels seen times the groups of 16 seen.
    bool seen[BINS] = {};
    const std::size_t step = n / SAMPLE_PIXELS;
    for (std::size_t i = 0; i < n; i += step) seen[src[i]] = true;
    int levels = 0;
    int groups = 0;
    for (int g = 0; g < BINS / 16; ++g) {
        int inGroup = 0;
        for (int v = 16 * g; v < 16 * g + 16; ++v) inGroup += seen[v];
        levels += inGroup;
        groups += inGroup > 0;
    }
    return levels * groups <= PAIR_LINES_MAX;
}

void countPixels(const unsigned char* src, std::size_t n, std::uint32_t* counts) {
    if (prefersPairs(src, n))
        countPairs(src, n, counts);
    else
        countSingles(src, n, counts);
}

void remapPortable(const unsigned char* src, std::size_t n, const unsigned char* lut,
                   unsigned char* dst) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = lut[src[i]];
}

#if defined(__x86_64__) || defined(__i386__)

bool hasSsse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// A byte shuffle reads one of 16 entries by the low nibble of each index byte and gives 0 where
// the index has bit 7 set. Adding 0x70 - 16 k with unsigned saturation leaves the low nibble of
// x and clears bit 7 exactly when x lies in slices 0 to k, so XOR-ing the shuffles of the
// differences L(k) ^ L(k + 1) over k = 0..7 leaves L(x >> 4) for x below 128. The upper half does
// the same with x ^ 0x80 and slices 8 to 15; each half gives 0 for the other's pixels.
__attribute__((target("ssse3"))) void remapSsse3(const unsigned char* src, std::size_t n,
                                                 const unsigned char* lut, unsigned char* dst) {
    __m128i diff[16];
    for (int k = 0; k < 16; ++k) {
        diff[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 16 * k));
        if (k % 8 != 7)
            diff[k] = _mm_xor_si128(
                diff[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 16 * k + 16)));
    }
    const __m128i upper = _mm_set1_epi8(static_cast<char>(0x80));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i xUpper = _mm_xor_si128(x, upper);
        __m128i low = _mm_setzero_si128();
        __m128i high = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k) {
            const __m128i bias = _mm_set1_epi8(static_cast<char>(0x70 - 16 * k));
            low = _mm_xor_si128(low, _mm_shuffle_epi8(diff[k], _mm_adds_epu8(x, bias)));
            high = _mm_xor_si128(high, _mm_shuffle_epi8(diff[k + 8], _mm_adds_epu8(xUpper, bias)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(low, high));
    }
    remapPortable(src + i, n - i, lut, dst + i);
}

namespace {

// 16 shuffles look x's low nibble up in every slice; a tree of blends then picks the slice by
// bits 4, 5, 6 and 7 of x, each moved to bit 7 (where a blend looks) by doubling bytewise.
// Stream: non-temporal stores, from the first 32-byte aligned byte of dst.
template <bool Stream>
__attribute__((target("avx2"))) void remapAvx2Loop(const unsigned char* src, std::size_t n,
                                                   const unsigned char* lut, unsigned char* dst) {
    __m256i slice[16];
    for (int k = 0; k < 16; ++k)
        slice[k] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 16 * k)));
    const __m256i lowNibble = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    if (Stream) {
        const std::size_t head = (32 - reinterpret_cast<std::uintptr_t>(dst) % 32) % 32;
        i = head < n ? head : n;
        remapPortable(src, i, lut, dst);
    }
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i index = _mm256_and_si256(x, lowNibble);
        const __m256i bit6 = _mm256_add_epi8(x, x);
        const __m256i bit5 = _mm256_add_epi8(bit6, bit6);
        const __m256i bit4 = _mm256_add_epi8(bit5, bit5);
        __m256i by16[8];
        for (int j = 0; j < 8; ++j)
            by16[j] = _mm256_blendv_epi8(_mm256_shuffle_epi8(slice[2 * j], index),
                                         _mm256_shuffle_epi8(slice[2 * j + 1], index), bit4);
        __m256i by32[4];
        for (int j = 0; j < 4; ++j)
            by32[j] = _mm256_blendv_epi8(by16[2 * j], by16[2 * j + 1], bit5);
        const __m256i by64Low = _mm256_blendv_epi8(by32[0], by32[1], bit6);
        const __m256i by64High = _mm256_blendv_epi8(by32[2], by32[3], bit6);
        const __m256i out = _mm256_blendv_epi8(by64Low, by64High, x);
        if (Stream)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), out);
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), out);
    }
    if (Stream) _mm_sfence();
    remapPortable(src + i, n - i, lut, dst + i);
}

}  // namespace

void remapAvx2(const unsigned char* src, std::size_t n, const unsigned char* lut,
               unsigned char* dst) {
    if (n >= STREAM_BYTES)
        remapAvx2Loop<true>(src, n, lut, dst);
    else
        remapAvx2Loop<false>(src, n, lut, dst);
}

#endif

namespace {

using RemapFunction = void (*)(const unsigned char*, std::size_t, const unsigned char*,
                               unsigned char*);

RemapFunction bestRemap() {
#if defined(__x86_64__) || defined(__i386__)
    if (hasAvx2()) return remapAvx2;
    if (hasSsse3()) return remapSsse3;
#endif
    return remapPortable;
}

}  // namespace

void remap(const unsigned char* src, std::size_t n, const unsigned char* lut, unsigned char* dst) {
    static const RemapFunction best = bestRemap();
    best(src, n, lut, dst);
}

}  // namespace kernels
}  // namespace dip
