// clahe.cpp: contrast-limited adaptive equalization. Built with -ffp-contract=off: a fused
// multiply-add rounds once where the reference rounds twice, and changes the last bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "clahe_grid.h"
#include "histogram.h"
#include "histogram_kernels.h"
#include "kernel_rows.h"
#include "methods.h"

#if HISTVIEW_X86
#include <immintrin.h>
#endif

namespace {

using dip::LEVELS;

// A sum with 1.5 * 2^23 keeps no fraction bits, so it rounds v to an integer, to nearest with ties
// to even in the default rounding mode, and taking it away again is exact: for |v| < 2^22,
// without a library call.
const float ROUNDER = 0x1.8p23f;

unsigned char roundToByte(float v) {
    const float r = (v + ROUNDER) - ROUNDER;
    return static_cast<unsigned char>(r < 0.0f ? 0 : r > 255.0f ? 255 : static_cast<int>(r));
}

// OpenCV's reflect-101 index of p into 0..len-1, mirrored as often as it takes.
std::size_t reflect101(std::size_t p, std::size_t len) {
    if (len == 1) return 0;
    std::int64_t q = static_cast<std::int64_t>(p);
    const std::int64_t n = static_cast<std::int64_t>(len);
    while (q < 0 || q >= n) q = q < 0 ? -q : 2 * (n - 1) - q;
    return static_cast<std::size_t>(q);
}

// The geometry of the padded image and its tiles, and the clip limit.
struct Grid {
    std::size_t width, height;  // of the image, pixels
    std::size_t tilesX, tilesY;
    std::size_t tileWidth, tileHeight;  // of the padded image's tiles, pixels
    std::int64_t limit;                 // 0: no clipping
    float scale;                        // 255 / tile area
};

// The grid of an image of width x height; false for the sizes and limits dip::clahe refuses.
bool makeGrid(int width, int height, int tilesX, int tilesY, double clipLimit, Grid& g) {
    if (std::isnan(clipLimit)) return false;
    if (tilesX < 1 || tilesY < 1 || tilesX > width || tilesY > height) return false;
    // An offset into the mix's table of pairs of tile columns must fit 32 bits.
    if ((static_cast<std::size_t>(tilesX) + 1) * LEVELS > INT32_MAX) return false;
    g.width = static_cast<std::size_t>(width);
    g.height = static_cast<std::size_t>(height);
    g.tilesX = static_cast<std::size_t>(tilesX);
    g.tilesY = static_cast<std::size_t>(tilesY);
    // Not divisible: both dimensions grow by the rest to a whole tile count, a divisible one by a
    // whole tile count.
    const bool pad = g.width % g.tilesX != 0 || g.height % g.tilesY != 0;
    g.tileWidth = (g.width + (pad ? g.tilesX - g.width % g.tilesX : 0)) / g.tilesX;
    g.tileHeight = (g.height + (pad ? g.tilesY - g.height % g.tilesY : 0)) / g.tilesY;
    const std::int64_t area = static_cast<std::int64_t>(g.tileWidth * g.tileHeight);
    g.limit = 0;
    if (clipLimit > 0) {
        // A limit of the tile area or more clips nothing, however large clipLimit is.
        const double limit = clipLimit * static_cast<double>(area) / LEVELS;
        g.limit = limit >= static_cast<double>(area) ? area
                  : limit < 1.0                      ? 1
                                                     : static_cast<std::int64_t>(limit);
    }
    g.scale = 255.0f / static_cast<float>(area);
    return true;
}

// Whether region lies within the image of g (an empty one anywhere within it).
bool regionFits(const Grid& g, const dip::Region& r) {
    return r.left >= 0 && r.top >= 0 && r.width >= 0 && r.height >= 0 &&
           static_cast<std::size_t>(r.left) + static_cast<std::size_t>(r.width) <= g.width &&
           static_cast<std::size_t>(r.top) + static_cast<std::size_t>(r.height) <= g.height;
}

// OpenCV's table of one tile's counts: clipped, the excess redistributed, then scaled.
void tileTable(const Grid& g, std::uint32_t* hist, unsigned char* lut) {
    if (g.limit > 0) {
        std::int64_t excess = 0;
        for (int v = 0; v < LEVELS; ++v) {
            if (hist[v] > g.limit) {
                excess += hist[v] - g.limit;
                hist[v] = static_cast<std::uint32_t>(g.limit);
            }
        }
        const std::int64_t batch = excess / LEVELS;
        std::int64_t residual = excess - batch * LEVELS;
        for (int v = 0; v < LEVELS; ++v) hist[v] += static_cast<std::uint32_t>(batch);
        if (residual > 0) {
            const std::int64_t step = LEVELS / residual > 1 ? LEVELS / residual : 1;
            for (std::int64_t v = 0; v < LEVELS && residual > 0; v += step, --residual) ++hist[v];
        }
    }
    std::int64_t sum = 0;
    for (int v = 0; v < LEVELS; ++v) {
        sum += hist[v];
        lut[v] = roundToByte(static_cast<float>(sum) * g.scale);
    }
}

// Adds to hist the counts that the pixels of region r give tile (i, j): the part of the tile
// inside the image that r holds, as one block of rows for dip's counting, and each padded pixel
// whose reflect-101 source r holds. pixels are r's, r.width bytes a row.
void countTile(const Grid& g, const unsigned char* pixels, const dip::Region& r, std::size_t i,
               std::size_t j, std::uint32_t* hist) {
    const std::size_t left = static_cast<std::size_t>(r.left);
    const std::size_t top = static_cast<std::size_t>(r.top);
    const std::size_t right = left + static_cast<std::size_t>(r.width);
    const std::size_t bottom = top + static_cast<std::size_t>(r.height);
    const std::size_t stride = static_cast<std::size_t>(r.width);
    const std::size_t x0 = i * g.tileWidth;
    const std::size_t x1 = x0 + g.tileWidth;
    const std::size_t y0 = j * g.tileHeight;
    const std::size_t y1 = y0 + g.tileHeight;
    const std::size_t fromX = x0 > left ? x0 : left;
    const std::size_t toX = std::min({x1, g.width, right});
    const std::size_t fromY = y0 > top ? y0 : top;
    const std::size_t toY = std::min({y1, g.height, bottom});
    if (fromX < toX && fromY < toY) {
        std::uint32_t block[LEVELS];
        dip::kernels::countBlock(pixels + (fromY - top) * stride + (fromX - left), toX - fromX,
                                 toY - fromY, stride, block);
        for (int v = 0; v < LEVELS; ++v) hist[v] += block[v];
    }
    if (x1 <= g.width && y1 <= g.height) return;  // no padded pixel
    for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t sourceY = reflect101(y, g.height);
        if (sourceY < top || sourceY >= bottom) continue;
        const unsigned char* row = pixels + (sourceY - top) * stride;
        // Inside the image's rows only the padded columns; below them every column is padded.
        const std::size_t from = y < g.height ? std::max(x0, std::min(x1, g.width)) : x0;
        for (std::size_t x = from; x < x1; ++x) {
            const std::size_t sourceX = reflect101(x, g.width);
            if (sourceX >= left && sourceX < right) ++hist[row[sourceX - left]];
        }
    }
}

// The tables of tile row j into luts (tilesX * 256 bytes), from the whole image in.
void tileRowTables(const Grid& g, const unsigned char* in, std::size_t j, unsigned char* luts) {
    const dip::Region whole{0, 0, static_cast<int>(g.width), static_cast<int>(g.height)};
    std::uint32_t hist[LEVELS];
    for (std::size_t i = 0; i < g.tilesX; ++i) {
        std::memset(hist, 0, sizeof hist);
        countTile(g, in, whole, i, j, hist);
        tileTable(g, hist, luts + i * LEVELS);
    }
}

using dip::grid::clampIndex;
using dip::grid::split;
using dip::grid::Split;

// The bilinear mix of the columns left .. left + width - 1 of an image, row by row: the weights
// and pairs of tile columns of those columns, and the packed tables of the two tile rows that the
// current rows lie between.
class Mixer {
  public:
    // False when the working tables (12 bytes a column, 2 KiB a tile column) cannot be
    // allocated.
    bool init(const Grid& g, std::size_t left, std::size_t width) {
        grid = &g;
        columns = width;
        spans = g.tilesX + 1;
        offsets.reset(new (std::nothrow) std::int32_t[width]);
        weights.reset(new (std::nothrow) float[2 * width]);
        quads.reset(new (std::nothrow) std::uint32_t[spans * LEVELS]);
        planes.reset(new (std::nothrow) unsigned char[4 * spans * LEVELS]);
        if (!offsets || !weights || !quads || !planes) return false;
        // Per column: the offset of its pair of tile columns in quads, and its two weights.
        // quads holds one 256-entry table per pair of neighbouring tile columns (tilesX + 1 of
        // them, the outer two a column with itself).
        const float inverseWidth = 1.0f / static_cast<float>(g.tileWidth);
        for (std::size_t x = 0; x < width; ++x) {
            const Split s = split(left + x, inverseWidth);
            weights[x] = s.weight;
            weights[width + x] = 1.0f - s.weight;
            offsets[x] = static_cast<std::int32_t>((clampIndex(s.index + 1, spans)) * LEVELS);
        }
        inverseHeight = 1.0f / static_cast<float>(g.tileHeight);
        row = dip::kernels::chosenKernels().claheRow;
        return true;
    }

    // The tile rows image row y lies between, and its weight.
    struct Rows {
        std::size_t upper, lower;
        float weight;
    };
    Rows rowsOf(std::size_t y) const {
        const Split s = split(y, inverseHeight);
        return {clampIndex(s.index, grid->tilesY), clampIndex(s.index + 1, grid->tilesY), s.weight};
    }

    // Whether the packed tables are those of rows r.
    bool holds(const Rows& r) const { return r.upper == upper && r.lower == lower; }

    // Packs the tables of rows r, top and bottom (tilesX * 256 bytes each).
    void pack(const Rows& r, const unsigned char* top, const unsigned char* bottom) {
        const std::size_t tilesX = grid->tilesX;
        for (std::size_t sp = 0; sp < spans; ++sp) {
            const std::size_t leftTile = sp == 0 ? 0 : sp - 1;
            const std::size_t rightTile = sp < tilesX ? sp : tilesX - 1;
            std::uint32_t* q = quads.get() + sp * LEVELS;
            unsigned char* plane = planes.get() + 4 * sp * LEVELS;
            std::memcpy(plane, top + leftTile * LEVELS, LEVELS);
            std::memcpy(plane + LEVELS, top + rightTile * LEVELS, LEVELS);
            std::memcpy(plane + 2 * LEVELS, bottom + leftTile * LEVELS, LEVELS);
            std::memcpy(plane + 3 * LEVELS, bottom + rightTile * LEVELS, LEVELS);
            for (int v = 0; v < LEVELS; ++v)
                q[v] = std::uint32_t{top[leftTile * LEVELS + v]} |
                       std::uint32_t{top[rightTile * LEVELS + v]} << 8 |
                       std::uint32_t{bottom[leftTile * LEVELS + v]} << 16 |
                       std::uint32_t{bottom[rightTile * LEVELS + v]} << 24;
        }
        upper = r.upper;
        lower = r.lower;
    }

    // Mixes one row of the columns, src, into dst with the packed tables of r.
    void mix(const Rows& r, const unsigned char* src, unsigned char* dst) const {
        row(src, columns, quads.get(), planes.get(), offsets.get(), weights.get(),
            weights.get() + columns, r.weight, 1.0f - r.weight, dst);
    }

  private:
    const Grid* grid = nullptr;
    std::size_t columns = 0;
    std::size_t spans = 0;
    float inverseHeight = 0;
    decltype(dip::kernels::Kernels::claheRow) row = nullptr;
    std::size_t upper = SIZE_MAX;  // the pair of tile rows quads was packed for; SIZE_MAX: none
    std::size_t lower = SIZE_MAX;
    std::unique_ptr<std::int32_t[]> offsets;
    std::unique_ptr<float[]> weights;  // right weights, then left weights, a column each
    std::unique_ptr<std::uint32_t[]> quads;
    std::unique_ptr<unsigned char[]> planes;
};

}  // namespace

namespace dip {
namespace kernels {
namespace rows {

void claheRowPortable(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                      const unsigned char* /* planes */, const std::int32_t* offsets,
                      const float* xa, const float* xa1, float ya, float ya1, unsigned char* dst) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t q = quads[offsets[x] + src[x]];
        const float tl = static_cast<float>(q & 0xFF);
        const float tr = static_cast<float>((q >> 8) & 0xFF);
        const float bl = static_cast<float>((q >> 16) & 0xFF);
        const float br = static_cast<float>(q >> 24);
        const float res = (tl * xa1[x] + tr * xa[x]) * ya1 + (bl * xa1[x] + br * xa[x]) * ya;
        dst[x] = roundToByte(res);
    }
}

#if HISTVIEW_X86

// Four pixels: the entries are loaded one by one (SSSE3 has no gather), the mix is vectorised.
__attribute__((target("ssse3"))) void claheRowSsse3(const unsigned char* src, std::size_t width,
                                                    const std::uint32_t* quads,
                                                    const unsigned char* planes,
                                                    const std::int32_t* offsets, const float* xa,
                                                    const float* xa1, float ya, float ya1,
                                                    unsigned char* dst) {
    const __m128 vya = _mm_set1_ps(ya);
    const __m128 vya1 = _mm_set1_ps(ya1);
    const __m128i byte = _mm_set1_epi32(0xFF);
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i q = _mm_set_epi32(static_cast<int>(quads[offsets[x + 3] + src[x + 3]]),
                                        static_cast<int>(quads[offsets[x + 2] + src[x + 2]]),
                                        static_cast<int>(quads[offsets[x + 1] + src[x + 1]]),
                                        static_cast<int>(quads[offsets[x] + src[x]]));
        const __m128 w = _mm_loadu_ps(xa + x);
        const __m128 w1 = _mm_loadu_ps(xa1 + x);
        const __m128 tl = _mm_cvtepi32_ps(_mm_and_si128(q, byte));
        const __m128 tr = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(q, 8), byte));
        const __m128 bl = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(q, 16), byte));
        const __m128 br = _mm_cvtepi32_ps(_mm_srli_epi32(q, 24));
        const __m128 top = _mm_add_ps(_mm_mul_ps(tl, w1), _mm_mul_ps(tr, w));
        const __m128 bottom = _mm_add_ps(_mm_mul_ps(bl, w1), _mm_mul_ps(br, w));
        const __m128 res = _mm_add_ps(_mm_mul_ps(top, vya1), _mm_mul_ps(bottom, vya));
        const __m128i n = _mm_cvtps_epi32(res);  // nearest, ties to even
        const __m128i words = _mm_packs_epi32(n, n);
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(dst + x, &bytes, 4);
    }
    claheRowPortable(src + x, width - x, quads, planes, offsets + x, xa + x, xa1 + x, ya, ya1,
                     dst + x);
}

// Eight pixels of the mix, from their packed entries q.
__attribute__((target("avx2"), always_inline)) inline __m256i mix8(__m256i q, const float* xa,
                                                                   const float* xa1, __m256 ya,
                                                                   __m256 ya1) {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const __m256 w = _mm256_loadu_ps(xa);
    const __m256 w1 = _mm256_loadu_ps(xa1);
    const __m256 tl = _mm256_cvtepi32_ps(_mm256_and_si256(q, byte));
    const __m256 tr = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q, 8), byte));
    const __m256 bl = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q, 16), byte));
    const __m256 br = _mm256_cvtepi32_ps(_mm256_srli_epi32(q, 24));
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(tl, w1), _mm256_mul_ps(tr, w));
    const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(bl, w1), _mm256_mul_ps(br, w));
    return _mm256_cvtps_epi32(_mm256_add_ps(_mm256_mul_ps(top, ya1), _mm256_mul_ps(bottom, ya)));
}

// The packed entries are looked up one by one into a small buffer first: on common processors
// eight scalar loads cost less than one 8-lane gather.
__attribute__((target("avx2"))) void claheRowAvx2(const unsigned char* src, std::size_t width,
                                                  const std::uint32_t* quads,
                                                  const unsigned char* planes,
                                                  const std::int32_t* offsets, const float* xa,
                                                  const float* xa1, float ya, float ya1,
                                                  unsigned char* dst) {
    const __m256 vya = _mm256_set1_ps(ya);
    const __m256 vya1 = _mm256_set1_ps(ya1);
    const std::size_t BLOCK = 64;
    alignas(32) std::uint32_t q[BLOCK];
    std::size_t x = 0;
    for (; x + BLOCK <= width; x += BLOCK) {
        if (offsets[x] == offsets[x + BLOCK - 1]) {
            // One pair of tile columns for the whole block (offsets never decrease): the bytes
            // of a little-endian word index one table.
            const std::uint32_t* table = quads + offsets[x];
            for (std::size_t k = 0; k < BLOCK; k += 8) {
                std::uint64_t levels;
                std::memcpy(&levels, src + x + k, sizeof levels);
                // Written out: -O2 does not unroll loops.
                q[k] = table[levels & 0xFF];
                q[k + 1] = table[(levels >> 8) & 0xFF];
                q[k + 2] = table[(levels >> 16) & 0xFF];
                q[k + 3] = table[(levels >> 24) & 0xFF];
                q[k + 4] = table[(levels >> 32) & 0xFF];
                q[k + 5] = table[(levels >> 40) & 0xFF];
                q[k + 6] = table[(levels >> 48) & 0xFF];
                q[k + 7] = table[levels >> 56];
            }
        } else {
            for (std::size_t k = 0; k < BLOCK; ++k) q[k] = quads[offsets[x + k] + src[x + k]];
        }
        for (std::size_t k = 0; k < BLOCK; k += 16) {
            const __m256i a = mix8(_mm256_load_si256(reinterpret_cast<const __m256i*>(q + k)),
                                   xa + x + k, xa1 + x + k, vya, vya1);
            const __m256i b = mix8(_mm256_load_si256(reinterpret_cast<const __m256i*>(q + k + 8)),
                                   xa + x + k + 8, xa1 + x + k + 8, vya, vya1);
            // packs works within 128-bit lanes: words a0 b0 a1 b1, put in order a0 a1 b0 b1.
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
            const __m128i bytes =
                _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + k), bytes);
        }
    }
    _mm256_zeroupper();  // the portable loop may be SSE code: no stale upper halves
    claheRowPortable(src + x, width - x, quads, planes, offsets + x, xa + x, xa1 + x, ya, ya1,
                     dst + x);
}

// GCC 12's AVX-512 headers pass an undefined vector through every unmasked intrinsic, which its
// own -Wmaybe-uninitialized then reports; the vectors here are all defined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Sixteen pixels of the mix from their four entries as floats, to dst.
__attribute__((target("avx512f"), always_inline)) inline void mix16(__m512 tl, __m512 tr, __m512 bl,
                                                                    __m512 br, const float* xa,
                                                                    const float* xa1, __m512 ya,
                                                                    __m512 ya1,
                                                                    unsigned char* dst) {
    const __m512 w = _mm512_loadu_ps(xa);
    const __m512 w1 = _mm512_loadu_ps(xa1);
    const __m512 top = _mm512_add_ps(_mm512_mul_ps(tl, w1), _mm512_mul_ps(tr, w));
    const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(bl, w1), _mm512_mul_ps(br, w));
    const __m512i n =
        _mm512_cvtps_epi32(_mm512_add_ps(_mm512_mul_ps(top, ya1), _mm512_mul_ps(bottom, ya)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm512_cvtusepi32_epi8(_mm512_max_epi32(n, _mm512_setzero_si512())));
}

// Sixteen pixels of the mix from their packed entries q.
__attribute__((target("avx512f"), always_inline)) inline void mixPacked16(
    __m512i q, const float* xa, const float* xa1, __m512 ya, __m512 ya1, unsigned char* dst) {
    const __m512i byte = _mm512_set1_epi32(0xFF);
    mix16(_mm512_cvtepi32_ps(_mm512_and_si512(q, byte)),
          _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(q, 8), byte)),
          _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(q, 16), byte)),
          _mm512_cvtepi32_ps(_mm512_srli_epi32(q, 24)), xa, xa1, ya, ya1, dst);
}

// Sixteen bytes from p as floats.
__attribute__((target("avx512f"), always_inline)) inline __m512 widen16(const unsigned char* p) {
    return _mm512_cvtepi32_ps(
        _mm512_cvtepu8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p))));
}

// The bytes of a 256-entry table (four registers) at the 64 indices of index.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i lookup64(
    const __m512i* table, __m512i index) {
    const __m512i low = _mm512_permutex2var_epi8(table[0], index, table[1]);
    const __m512i high = _mm512_permutex2var_epi8(table[2], index, table[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

// A block of 64 pixels of one pair of tile columns looks its four entries up in the four byte
// tables of the pair, held in registers: 8 byte permutes, where gathers or scalar loads take one
// load per pixel. A block across pairs of tile columns loads packed entries one by one.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void claheRowAvx512(
    const unsigned char* src, std::size_t width, const std::uint32_t* quads,
    const unsigned char* planes, const std::int32_t* offsets, const float* xa, const float* xa1,
    float ya, float ya1, unsigned char* dst) {
    const __m512 vya = _mm512_set1_ps(ya);
    const __m512 vya1 = _mm512_set1_ps(ya1);
    const std::size_t BLOCK = 64;
    __m512i tables[16];  // plane k's table in tables[4 * k .. 4 * k + 3]
    std::int32_t loaded = -1;
    alignas(64) unsigned char entries[4][BLOCK];
    alignas(64) std::uint32_t q[BLOCK];
    std::size_t x = 0;
    for (; x + BLOCK <= width; x += BLOCK) {
        const std::int32_t pair = offsets[x];
        if (pair != offsets[x + BLOCK - 1]) {
            for (std::size_t k = 0; k < BLOCK; ++k) q[k] = quads[offsets[x + k] + src[x + k]];
            for (std::size_t k = 0; k < BLOCK; k += 16)
                mixPacked16(_mm512_load_si512(q + k), xa + x + k, xa1 + x + k, vya, vya1,
                            dst + x + k);
            continue;
        }
        if (pair != loaded) {
            const unsigned char* table = planes + 4 * static_cast<std::size_t>(pair);
            for (int t = 0; t < 16; ++t) tables[t] = _mm512_loadu_si512(table + 64 * t);
            loaded = pair;
        }
        // Written out: -O2 does not unroll loops, and would keep the entries on the stack.
        const __m512i levels = _mm512_loadu_si512(src + x);
        _mm512_store_si512(entries[0], lookup64(tables, levels));
        _mm512_store_si512(entries[1], lookup64(tables + 4, levels));
        _mm512_store_si512(entries[2], lookup64(tables + 8, levels));
        _mm512_store_si512(entries[3], lookup64(tables + 12, levels));
        for (std::size_t k = 0; k < BLOCK; k += 16)
            mix16(widen16(entries[0] + k), widen16(entries[1] + k), widen16(entries[2] + k),
                  widen16(entries[3] + k), xa + x + k, xa1 + x + k, vya, vya1, dst + x + k);
    }
    for (; x + 16 <= width; x += 16) {
        for (std::size_t k = 0; k < 16; ++k) q[k] = quads[offsets[x + k] + src[x + k]];
        mixPacked16(_mm512_load_si512(q), xa + x, xa1 + x, vya, vya1, dst + x);
    }
    _mm256_zeroupper();  // the portable loop may be SSE code: no stale upper halves
    claheRowPortable(src + x, width - x, quads, planes, offsets + x, xa + x, xa1 + x, ya, ya1,
                     dst + x);
}
#pragma GCC diagnostic pop

#endif

}  // namespace rows
}  // namespace kernels

bool clahe(const unsigned char* in, int width, int height, unsigned char* out, int tilesX,
           int tilesY, double clipLimit) {
    Grid g{};
    if (!in || !out || !makeGrid(width, height, tilesX, tilesY, clipLimit, g)) return false;
    Mixer mixer;
    std::unique_ptr<unsigned char[]> luts(new (std::nothrow) unsigned char[2 * g.tilesX * LEVELS]);
    if (!luts || !mixer.init(g, 0, g.width)) return false;
    // The tables of two tile rows, those of the upper and the lower tiles of the current row,
    // each computed when a row first needs it.
    unsigned char* rowLuts[2] = {luts.get(), luts.get() + g.tilesX * LEVELS};
    std::size_t rowOf[2] = {g.tilesY, g.tilesY};  // the tile row each holds; tilesY: none
    for (std::size_t y = 0; y < g.height; ++y) {
        const Mixer::Rows r = mixer.rowsOf(y);
        if (!mixer.holds(r)) {
            for (std::size_t t : {r.upper, r.lower}) {
                if (rowOf[0] == t || rowOf[1] == t) continue;
                const int slot = rowOf[0] != r.upper && rowOf[0] != r.lower ? 0 : 1;
                tileRowTables(g, in, t, rowLuts[slot]);
                rowOf[slot] = t;
            }
            mixer.pack(r, rowLuts[rowOf[0] == r.upper ? 0 : 1],
                       rowLuts[rowOf[0] == r.lower ? 0 : 1]);
        }
        mixer.mix(r, in + y * g.width, out + y * g.width);
    }
    return true;
}

bool claheCounts(const unsigned char* pixels, Region region, int width, int height, int tilesX,
                 int tilesY, unsigned int* counts) {
    Grid g{};
    if (!pixels || !counts || !makeGrid(width, height, tilesX, tilesY, 0, g) ||
        !regionFits(g, region))
        return false;
    if (region.width == 0 || region.height == 0) return true;
    for (std::size_t j = 0; j < g.tilesY; ++j) {
        for (std::size_t i = 0; i < g.tilesX; ++i)
            countTile(g, pixels, region, i, j, counts + (j * g.tilesX + i) * LEVELS);
    }
    return true;
}

bool claheTables(const unsigned int* counts, int width, int height, int tilesX, int tilesY,
                 double clipLimit, unsigned char* luts) {
    Grid g{};
    if (!counts || !luts || !makeGrid(width, height, tilesX, tilesY, clipLimit, g)) return false;
    std::uint32_t hist[LEVELS];
    for (std::size_t t = 0; t < g.tilesX * g.tilesY; ++t) {
        std::memcpy(hist, counts + t * LEVELS, sizeof hist);
        tileTable(g, hist, luts + t * LEVELS);
    }
    return true;
}

bool claheApply(const unsigned char* pixels, Region region, int width, int height, int tilesX,
                int tilesY, const unsigned char* luts, unsigned char* out) {
    Grid g{};
    if (!pixels || !luts || !out || !makeGrid(width, height, tilesX, tilesY, 0, g) ||
        !regionFits(g, region))
        return false;
    if (region.width == 0 || region.height == 0) return true;
    const std::size_t columns = static_cast<std::size_t>(region.width);
    Mixer mixer;
    if (!mixer.init(g, static_cast<std::size_t>(region.left), columns)) return false;
    const std::size_t rowBytes = g.tilesX * LEVELS;
    for (std::size_t y = 0; y < static_cast<std::size_t>(region.height); ++y) {
        const Mixer::Rows r = mixer.rowsOf(static_cast<std::size_t>(region.top) + y);
        if (!mixer.holds(r)) mixer.pack(r, luts + r.upper * rowBytes, luts + r.lower * rowBytes);
        mixer.mix(r, pixels + y * columns, out + y * columns);
    }
    return true;
}

}  // namespace dip
