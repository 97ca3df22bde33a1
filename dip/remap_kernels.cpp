// The remaps of dip's dispatch table: dst[i] = lut[src[i]], one kernel per path, and the remap
// that runs the chosen one in chunks on threads.
#include <cstdint>
#include <cstring>

#include "kernel_rows.h"
#include "threads.h"

#if HISTVIEW_X86
#include <immintrin.h>
#endif

namespace {

// The pixels a thread of a remap must have to repay its start (see COUNT_GRAIN in
// histogram_kernels.cpp): one thread remaps 1 Mi pixels in about 80 us, less than waking
// oneTBB's sleeping threads can take on a busy host.
const std::size_t REMAP_GRAIN = std::size_t{1} << 20;

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight pixels a word: a byte stored to dst may alias src, so a loop of bytes reloads src after
// every store; a word is loaded whole, looked up byte by byte (each byte in its place, whatever
// the byte order) and stored whole.
void remapWords(const unsigned char* src, std::size_t n, const unsigned char* lut,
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

#if HISTVIEW_X86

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
    remapWords(src, i, lut, dst);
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
    // The upper halves of the vector registers are cleared, so that SSE code after this kernel
    // does not pay for keeping them.
    _mm256_zeroupper();
    remapWords(src + i, n - i, lut, dst + i);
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
    remapWords(src, i, lut, dst);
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
    _mm256_zeroupper();
    remapWords(src + i, n - i, lut, dst + i);
}

#endif

}  // namespace

namespace dip {
namespace kernels {
namespace rows {

void remapPortable(const unsigned char* src, std::size_t n, const unsigned char* lut,
                   unsigned char* dst, bool /* stream */) {
    remapWords(src, n, lut, dst);
}

#if HISTVIEW_X86

__attribute__((target("ssse3"))) void remapSsse3(const unsigned char* src, std::size_t n,
                                                 const unsigned char* lut, unsigned char* dst,
                                                 bool /* stream */) {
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
    remapWords(src + i, n - i, lut, dst + i);
}

void remapAvx2(const unsigned char* src, std::size_t n, const unsigned char* lut,
               unsigned char* dst, bool stream) {
    (stream ? remapAvx2Loop<true> : remapAvx2Loop<false>)(src, n, lut, dst);
}

void remapAvx512(const unsigned char* src, std::size_t n, const unsigned char* lut,
                 unsigned char* dst, bool stream) {
    (stream ? remapAvx512Loop<true> : remapAvx512Loop<false>)(src, n, lut, dst);
}

#endif

}  // namespace rows

void remap(const unsigned char* src, std::size_t n, const unsigned char* lut, unsigned char* dst,
           int threads) {
    const auto kernel = chosenKernels().remap;
    const bool stream = n >= STREAM_BYTES;
    const int team = threads::forWork(threads, n, REMAP_GRAIN);
    // Chunks of whole pages: a streamed chunk starts on a cache line of its own when src and dst
    // are aligned alike.
    threads::forChunks(team, n, threads::chunkOf(n, team, REMAP_GRAIN, 4096),
                       [&](std::size_t, threads::Chunks& chunks) {
                           std::size_t from, to;
                           while (chunks.next(from, to))
                               kernel(src + from, to - from, lut, dst + from, stream);
                       });
}

}  // namespace kernels
}  // namespace dip
