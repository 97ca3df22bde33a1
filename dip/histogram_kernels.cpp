#include "histogram_kernels.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#define DIP_X86 1
#include <immintrin.h>
#else
#define DIP_X86 0
#endif

namespace {

using dip::kernels::Path;

const int BINS = 256;
const int SINGLE_TABLES = 8;
// Words from one single table to the next: 256 plus one 64-byte line, so that the eight counters
// of one level lie 1088 bytes apart and never share their address bits below 4 KiB (a load that
// seems to alias an older store at 4 KiB waits for it).
const int SINGLE_STRIDE = 272;
const std::size_t PAIRS = 65536;

// Below this many pixels the pair table's 256 KiB (allocated, zeroed and folded once per call)
// costs more than it saves.
const std::size_t PAIRS_MIN_PIXELS = std::size_t{1} << 20;
// Blocks of 32 pixels looked at to judge an image; the cache lines (64 bytes, 16 pairs each) of
// the pair table that their pairs may touch for countPairs to stay in a 32 KiB first-level cache
// with room for the pixels; and the share of the sampled pixels that one level may have, above
// which the counter of its pair (a, a) becomes a chain of dependent increments, one per store
// forwarding latency, slower than countSingles.
const std::size_t SAMPLE_BLOCKS = 256;
const int PAIR_LINES_MAX = 384;
const int LEVEL_SHARE_MAX = 8;  // at most 1 / LEVEL_SHARE_MAX of the pixels

// The images at or above this size (bytes) are written with non-temporal stores: they are larger
// than the last-level cache of common processors, so caching the output would only evict the
// input, and the stores skip reading each destination line first.
const std::size_t STREAM_BYTES = std::size_t{32} << 20;

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether the 32 bytes at p all equal p[0].
bool flatBlock(const unsigned char* p) {
    const std::uint64_t first = p[0] * std::uint64_t{0x0101010101010101};
    return ((load64(p) ^ first) | (load64(p + 8) ^ first) | (load64(p + 16) ^ first) |
            (load64(p + 24) ^ first)) == 0;
}

// The tests for flat blocks: whether the Block bytes at p all equal p[0]. Block is 32 bytes, or 64
// on AVX-512.
struct FlatPortable {
    static const std::size_t BLOCK = 32;
    static bool test(const unsigned char* p) { return flatBlock(p); }
};

#if DIP_X86

struct FlatSsse3 {
    static const std::size_t BLOCK = 32;
    __attribute__((target("ssse3"))) static bool test(const unsigned char* p) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i first = _mm_shuffle_epi8(a, _mm_setzero_si128());
        return _mm_movemask_epi8(
                   _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, first))) == 0xFFFF;
    }
};

struct FlatAvx2 {
    static const std::size_t BLOCK = 32;
    __attribute__((target("avx2"))) static bool test(const unsigned char* p) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i first = _mm256_broadcastb_epi8(_mm256_castsi256_si128(x));
        return _mm256_movemask_epi8(_mm256_cmpeq_epi8(x, first)) == -1;
    }
};

struct FlatAvx512 {
    static const std::size_t BLOCK = 64;
    __attribute__((target("avx512f,avx512bw"))) static bool test(const unsigned char* p) {
        // The level from memory, not from x: GCC 12's broadcast from a register trips
        // -Wuninitialized in its own header.
        const __m512i x = _mm512_loadu_si512(p);
        return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(p[0]))) ==
               ~std::uint64_t{0};
    }
};

#endif

// The 32 pixels at p into counter, written out: -O2 does not unroll a loop over them. Always
// inlined, also into the loops compiled for an instruction set of their own.
template <class Counter>
__attribute__((always_inline)) inline void add32(Counter& counter, const unsigned char* p) {
    counter.add8(load64(p));
    counter.add8(load64(p + 8));
    counter.add8(load64(p + 16));
    counter.add8(load64(p + 24));
}

// countSingles' tables: pixel k of every 8 goes to table k.
struct Singles {
    std::uint32_t table[SINGLE_TABLES][SINGLE_STRIDE] = {};

    // The bytes of a 32-bit half come out with byte moves and shifts.
    void add8(std::uint64_t word) {
        const std::uint32_t low = static_cast<std::uint32_t>(word);
        const std::uint32_t high = static_cast<std::uint32_t>(word >> 32);
        ++table[0][low & 0xFF];
        ++table[1][(low >> 8) & 0xFF];
        ++table[2][(low >> 16) & 0xFF];
        ++table[3][low >> 24];
        ++table[4][high & 0xFF];
        ++table[5][(high >> 8) & 0xFF];
        ++table[6][(high >> 16) & 0xFF];
        ++table[7][high >> 24];
    }

    void addTo(std::uint32_t* counts) const {
        for (int v = 0; v < BINS; ++v)
            for (int t = 0; t < SINGLE_TABLES; ++t) counts[v] += table[t][v];
    }
};

// countPairs' table: entry p counts the neighbours whose two bytes, read as one little- or
// big-endian 16-bit word, make p; either way both bytes of p are counted. An entry holds at most
// n / 2.
struct Pairs {
    const std::unique_ptr<std::uint32_t[]> table{new std::uint32_t[PAIRS]()};

    void add8(std::uint64_t word) {
        std::uint32_t* p = table.get();
        ++p[word & 0xFFFF];
        ++p[(word >> 16) & 0xFFFF];
        ++p[(word >> 32) & 0xFFFF];
        ++p[word >> 48];
    }

    void addTo(std::uint32_t* counts) const {
        const std::uint32_t* p = table.get();
        for (std::size_t w = 0; w < PAIRS; ++w) {
            counts[w & 0xFF] += p[w];
            counts[w >> 8] += p[w];
        }
    }
};

// Counts the whole blocks of src into counter and, for its flat blocks, into runs, and returns the
// bytes counted. A flat block adds its length to a run kept in a register while the level stays
// the same, so that a flat area is no chain of increments of one counter in memory. A block of
// noise nearly always fails the first comparison, which costs next to nothing.
template <class Flat, class Counter>
std::size_t countBlocks(const unsigned char* src, std::size_t n, Counter& counter,
                        std::uint32_t* runs) {
    const std::size_t block = Flat::BLOCK;
    unsigned char runLevel = 0;
    std::uint32_t runLength = 0;
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        const unsigned char* p = src + i;
        if (p[0] == p[block - 1] && Flat::test(p)) {
            if (p[0] != runLevel) {
                runs[runLevel] += runLength;
                runLevel = p[0];
                runLength = 0;
            }
            runLength += block;
        } else {
            add32(counter, p);
            if (block == 64) add32(counter, p + 32);
        }
    }
    runs[runLevel] += runLength;
    return i;
}

#if DIP_X86

// countBlocks compiled for each instruction set, its test inlined (flatten) into the loop.
template <class Counter>
__attribute__((target("ssse3"), flatten)) std::size_t countBlocksSsse3(const unsigned char* src,
                                                                       std::size_t n,
                                                                       Counter& counter,
                                                                       std::uint32_t* runs) {
    return countBlocks<FlatSsse3>(src, n, counter, runs);
}

template <class Counter>
__attribute__((target("avx2"), flatten)) std::size_t countBlocksAvx2(const unsigned char* src,
                                                                     std::size_t n,
                                                                     Counter& counter,
                                                                     std::uint32_t* runs) {
    return countBlocks<FlatAvx2>(src, n, counter, runs);
}

template <class Counter>
__attribute__((target("avx512f,avx512bw"), flatten)) std::size_t countBlocksAvx512(
    const unsigned char* src, std::size_t n, Counter& counter, std::uint32_t* runs) {
    return countBlocks<FlatAvx512>(src, n, counter, runs);
}

#endif

template <class Counter>
void countOn(Path path, const unsigned char* src, std::size_t n, std::uint32_t* counts) {
    Counter counter;
    std::uint32_t sum[BINS] = {};
    std::size_t i = 0;
    switch (path) {
#if DIP_X86
        case Path::AVX512:
            i = countBlocksAvx512(src, n, counter, sum);
            break;
        case Path::AVX2:
            i = countBlocksAvx2(src, n, counter, sum);
            break;
        case Path::SSSE3:
            i = countBlocksSsse3(src, n, counter, sum);
            break;
#endif
        default:
            i = countBlocks<FlatPortable>(src, n, counter, sum);
            break;
    }
    for (; i < n; ++i) ++sum[src[i]];
    counter.addTo(sum);
    std::memcpy(counts, sum, sizeof sum);
}

// Eight pixels a word: a byte stored to dst may alias src, so a loop of bytes reloads src after
// every store; a word is loaded whole, looked up byte by byte (each byte in its place, whatever
// the byte order) and stored whole.
void remapPortable(const unsigned char* src, std::size_t n, const unsigned char* lut,
                   unsigned char* dst) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = load64(src + i);
        const std::uint64_t out =
            std::uint64_t{lut[x & 0xFF]} | std::uint64_t{lut[(x >> 8) & 0xFF]} << 8 |
            std::uint64_t{lut[(x >> 16) & 0xFF]} << 16 |
            std::uint64_t{lut[(x >> 24) & 0xFF]} << 24 |
            std::uint64_t{lut[(x >> 32) & 0xFF]} << 32 |
            std::uint64_t{lut[(x >> 40) & 0xFF]} << 40 |
            std::uint64_t{lut[(x >> 48) & 0xFF]} << 48 | std::uint64_t{lut[x >> 56]} << 56;
        std::memcpy(dst + i, &out, sizeof out);
    }
    for (; i < n; ++i) dst[i] = lut[src[i]];
}

#if DIP_X86

// The number of bytes before the first Align-byte aligned one of dst, at most n.
std::size_t headBytes(const unsigned char* dst, std::size_t n, std::size_t align) {
    const std::size_t head = (align - reinterpret_cast<std::uintptr_t>(dst) % align) % align;
    return head < n ? head : n;
}

// A byte shuffle reads one of 16 entries by the low nibble of each index byte and gives 0 where
// the index has bit 7 set. Adding 0x70 - 16 k with unsigned saturation leaves the low nibble of
// x and clears bit 7 exactly when x lies in slices 0 to k, so XOR-ing the shuffles of the
// differences L(k) ^ L(k + 1) over k = 0..7 leaves L(x >> 4) for x below 128. The upper half does
// the same with x ^ 0x80 and slices 8 to 15; each half gives 0 for the other's pixels.
// xorSlices adds the terms of k to both halves; written out eight times below, and always
// inlined, so that -O2 keeps the whole sum in registers.
__attribute__((target("ssse3"), always_inline)) inline void xorSlices(__m128i& low, __m128i& high,
                                                                      __m128i x, __m128i xUpper,
                                                                      const __m128i* diff, int k) {
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x70 - 16 * k));
    low = _mm_xor_si128(low, _mm_shuffle_epi8(diff[k], _mm_adds_epu8(x, bias)));
    high = _mm_xor_si128(high, _mm_shuffle_epi8(diff[k + 8], _mm_adds_epu8(xUpper, bias)));
}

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
        xorSlices(low, high, x, xUpper, diff, 0);
        xorSlices(low, high, x, xUpper, diff, 1);
        xorSlices(low, high, x, xUpper, diff, 2);
        xorSlices(low, high, x, xUpper, diff, 3);
        xorSlices(low, high, x, xUpper, diff, 4);
        xorSlices(low, high, x, xUpper, diff, 5);
        xorSlices(low, high, x, xUpper, diff, 6);
        xorSlices(low, high, x, xUpper, diff, 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(low, high));
    }
    remapPortable(src + i, n - i, lut, dst + i);
}

// The entries of the four slices (64 entries) at slice for the low nibbles in index: a shuffle per
// slice, then blends by bit 4 and bit 5 of each pixel, each moved to bit 7, where a blend looks.
// Written out, and always inlined, so that the tree stays whole in registers at -O2 too, where
// loops over an array of slices are neither unrolled nor kept out of memory.
__attribute__((target("avx2"), always_inline)) inline __m256i lookup64(const __m256i* slice,
                                                                       __m256i index, __m256i bit4,
                                                                       __m256i bit5) {
    const __m256i low = _mm256_blendv_epi8(_mm256_shuffle_epi8(slice[0], index),
                                           _mm256_shuffle_epi8(slice[1], index), bit4);
    const __m256i high = _mm256_blendv_epi8(_mm256_shuffle_epi8(slice[2], index),
                                            _mm256_shuffle_epi8(slice[3], index), bit4);
    return _mm256_blendv_epi8(low, high, bit5);
}

// 16 shuffles look x's low nibble up in every slice of 16 entries; a tree of blends then picks the
// slice by bits 4, 5, 6 and 7 of x, each moved to bit 7 by doubling bytewise.
// Stream: non-temporal stores, from the first 32-byte aligned byte of dst.
template <bool Stream>
__attribute__((target("avx2"))) void remapAvx2Loop(const unsigned char* src, std::size_t n,
                                                   const unsigned char* lut, unsigned char* dst) {
    __m256i slice[16];
    for (int k = 0; k < 16; ++k)
        slice[k] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 16 * k)));
    const __m256i lowNibble = _mm256_set1_epi8(0x0F);
    std::size_t i = Stream ? headBytes(dst, n, 32) : 0;
    remapPortable(src, i, lut, dst);
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i index = _mm256_and_si256(x, lowNibble);
        const __m256i bit6 = _mm256_add_epi8(x, x);
        const __m256i bit5 = _mm256_add_epi8(bit6, bit6);
        const __m256i bit4 = _mm256_add_epi8(bit5, bit5);
        const __m256i low = _mm256_blendv_epi8(lookup64(slice, index, bit4, bit5),
                                               lookup64(slice + 4, index, bit4, bit5), bit6);
        const __m256i high = _mm256_blendv_epi8(lookup64(slice + 8, index, bit4, bit5),
                                                lookup64(slice + 12, index, bit4, bit5), bit6);
        const __m256i out = _mm256_blendv_epi8(low, high, x);
        if (Stream)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), out);
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), out);
    }
    if (Stream) _mm_sfence();
    remapPortable(src + i, n - i, lut, dst + i);
}

// vpermi2b looks up 128 entries by the low 7 bits of each byte, so two of them cover the table
// and bit 7 picks between them. Stream: non-temporal stores, from the first 64-byte aligned byte.
template <bool Stream>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void remapAvx512Loop(
    const unsigned char* src, std::size_t n, const unsigned char* lut, unsigned char* dst) {
    const __m512i lut0 = _mm512_loadu_si512(lut);
    const __m512i lut1 = _mm512_loadu_si512(lut + 64);
    const __m512i lut2 = _mm512_loadu_si512(lut + 128);
    const __m512i lut3 = _mm512_loadu_si512(lut + 192);
    std::size_t i = Stream ? headBytes(dst, n, 64) : 0;
    remapPortable(src, i, lut, dst);
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(src + i);
        const __m512i low = _mm512_permutex2var_epi8(lut0, x, lut1);
        const __m512i high = _mm512_permutex2var_epi8(lut2, x, lut3);
        const __m512i out = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
        if (Stream)
            _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i), out);
        else
            _mm512_storeu_si512(dst + i, out);
    }
    if (Stream) _mm_sfence();
    remapPortable(src + i, n - i, lut, dst + i);
}

#endif

Path bestPath() {
    for (Path path : {Path::AVX512, Path::AVX2, Path::SSSE3})
        if (dip::kernels::hasPath(path)) return path;
    return Path::PORTABLE;
}

}  // namespace

namespace dip {
namespace kernels {

bool hasPath(Path path) {
#if DIP_X86
    __builtin_cpu_init();
    // Each path needs the one below it too, so that a lower path than the best always runs.
    switch (path) {
        case Path::AVX512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   hasPath(Path::AVX2);
        case Path::AVX2:
            return __builtin_cpu_supports("avx2") && hasPath(Path::SSSE3);
        case Path::SSSE3:
            return __builtin_cpu_supports("ssse3");
        case Path::PORTABLE:
            return true;
    }
    return false;
#else
    return path == Path::PORTABLE;
#endif
}

bool hasAvx512Remap() {
#if DIP_X86
    return hasPath(Path::AVX512) && __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

const char* pathName(Path path) {
    switch (path) {
        case Path::AVX512:
            return "avx512";
        case Path::AVX2:
            return "avx2";
        case Path::SSSE3:
            return "ssse3";
        case Path::PORTABLE:
            return "portable";
    }
    return "portable";
}

Path resolvePath(const char* request, Path best) {
    if (!request) return best;
    for (Path path : {Path::PORTABLE, Path::SSSE3, Path::AVX2, Path::AVX512})
        if (std::strcmp(request, pathName(path)) == 0) return path < best ? path : best;
    return best;
}

Path chosenPath() {
    static const Path path = resolvePath(std::getenv("HISTVIEW_DIP_PATH"), bestPath());
    return path;
}

void countSingles(Path path, const unsigned char* src, std::size_t n, std::uint32_t* counts) {
    countOn<Singles>(path, src, n, counts);
}

void countPairs(Path path, const unsigned char* src, std::size_t n, std::uint32_t* counts) {
    countOn<Pairs>(path, src, n, counts);
}

bool prefersPairs(const unsigned char* src, std::size_t n) {
    if (n < PAIRS_MIN_PIXELS) return false;
    // Pair p = (a, b) lies in line p / 16 of the table; flat blocks never reach the table.
    std::uint64_t lines[PAIRS / 16 / 64] = {};
    std::uint32_t levels[BINS] = {};
    std::uint32_t pixels = 0;
    const std::size_t step = n / SAMPLE_BLOCKS;
    for (std::size_t s = 0; s < SAMPLE_BLOCKS; ++s) {
        const unsigned char* block = src + s * step;
        if (flatBlock(block)) continue;
        for (int k = 0; k < 32; k += 2) {
            std::uint16_t pair;
            std::memcpy(&pair, block + k, sizeof pair);
            lines[pair / 16 / 64] |= std::uint64_t{1} << (pair / 16 % 64);
            ++levels[block[k]];
            ++levels[block[k + 1]];
        }
        pixels += 32;
    }
    int used = 0;
    for (std::uint64_t word : lines) used += __builtin_popcountll(word);
    std::uint32_t common = 0;
    for (std::uint32_t count : levels) common = count > common ? count : common;
    return pixels > 0 && used <= PAIR_LINES_MAX && common * LEVEL_SHARE_MAX <= pixels;
}

void countPixels(const unsigned char* src, std::size_t n, std::uint32_t* counts) {
    if (prefersPairs(src, n))
        countPairs(chosenPath(), src, n, counts);
    else
        countSingles(chosenPath(), src, n, counts);
}

void remap(Path path, const unsigned char* src, std::size_t n, const unsigned char* lut,
           unsigned char* dst) {
#if DIP_X86
    const bool stream = n >= STREAM_BYTES;
    if (path == Path::AVX512 && hasAvx512Remap())
        return (stream ? remapAvx512Loop<true> : remapAvx512Loop<false>)(src, n, lut, dst);
    if (path >= Path::AVX2)
        return (stream ? remapAvx2Loop<true> : remapAvx2Loop<false>)(src, n, lut, dst);
    if (path == Path::SSSE3) return remapSsse3(src, n, lut, dst);
#else
    (void)path;
#endif
    remapPortable(src, n, lut, dst);
}

void remap(const unsigned char* src, std::size_t n, const unsigned char* lut, unsigned char* dst) {
    remap(chosenPath(), src, n, lut, dst);
}

}  // namespace kernels
}  // namespace dip
