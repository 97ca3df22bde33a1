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
#include "threads.h"

#if HISTVIEW_X86
#include <immintrin.h>
#endif

namespace {

using dip::LEVELS;

// A sum with 1.5 * 2^23 keeps no fraction bits, so it rounds v to an integer, to nearest with ties
// to even in the default rounding mode, and taking it away again is exact: for |v| < 2^22,
// without a library call.
const float ROUNDER = 0x1.8p23f;

// The pixels a thread must have to repay its start, for the tile tables of a step and for the mix
// of a chunk of rows (see COUNT_GRAIN in histogram_kernels.cpp): CLAHE does four times the work
// of a count per pixel. Measured with oneTBB's threads asleep since the last call, other programs
// running, 8 x 8 tiles: 256 Ki pixels took 457 us on one thread and 451 on two, 512 Ki pixels 754
// and 581.
const std::size_t TABLE_GRAIN = std::size_t{256} << 10;
const std::size_t MIX_GRAIN = std::size_t{256} << 10;
// The tile tables a step of several threads computes at most, bytes: 4096 tiles.
const std::size_t TABLE_BUDGET = std::size_t{1} << 20;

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

// The table of tile (i, j), column i of tile row j, into lut, from the whole image in.
void tileTableAt(const Grid& g, const unsigned char* in, std::size_t i, std::size_t j,
                 unsigned char* lut) {
    const dip::Region whole{0, 0, static_cast<int>(g.width), static_cast<int>(g.height)};
    std::uint32_t hist[LEVELS] = {};
    countTile(g, in, whole, i, j, hist);
    tileTable(g, hist, lut);
}

using dip::grid::clampIndex;
using dip::grid::split;
using dip::grid::Split;

// The columns left .. left + width - 1 of an image as the bilinear mix sees them: per column the
// offset of its pair of tile columns in a Mixer's quads, and its two weights. Made once and
// shared by every thread that mixes rows of them.
struct Columns {
    const Grid* grid = nullptr;
    std::size_t width = 0;
    // Pairs of neighbouring tile columns, the outer two a column with itself.
    std::size_t spans = 0;
    float inverseHeight = 0;
    std::unique_ptr<std::int32_t[]> offsets;
    std::unique_ptr<float[]> weights;  // right weights, then left weights, a column each

    // False when the tables (12 bytes a column) cannot be allocated.
    bool init(const Grid& g, std::size_t left, std::size_t columns) {
        grid = &g;
        width = columns;
        spans = g.tilesX + 1;
        offsets.reset(new (std::nothrow) std::int32_t[width]);
        weights.reset(new (std::nothrow) float[2 * width]);
        if (!offsets || !weights) return false;
        const float inverseWidth = 1.0f / static_cast<float>(g.tileWidth);
        for (std::size_t x = 0; x < width; ++x) {
            const Split s = split(left + x, inverseWidth);
            weights[x] = s.weight;
            weights[width + x] = 1.0f - s.weight;
            offsets[x] = static_cast<std::int32_t>((clampIndex(s.index + 1, spans)) * LEVELS);
        }
        inverseHeight = 1.0f / static_cast<float>(g.tileHeight);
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
};

// One thread's bilinear mix of Columns, row by row: the packed tables of the two tile rows that
// its current rows lie between. quads holds one 256-entry table per pair of neighbouring tile
// columns, planes the same entries as byte planes (see claheRow in histogram_kernels.h).
class Mixer {
  public:
    // False when the tables (2 KiB a tile column) cannot be allocated.
    bool init(const Columns& c) {
        columns = &c;
        quads.reset(new (std::nothrow) std::uint32_t[c.spans * LEVELS]);
        planes.reset(new (std::nothrow) unsigned char[4 * c.spans * LEVELS]);
        row = dip::kernels::chosenKernels().claheRow;
        return quads && planes;
    }

    // Whether the packed tables are those of rows r.
    bool holds(const Columns::Rows& r) const { return r.upper == upper && r.lower == lower; }

    // Packs the tables of rows r, top and bottom (tilesX * 256 bytes each).
    void pack(const Columns::Rows& r, const unsigned char* top, const unsigned char* bottom) {
        const std::size_t tilesX = columns->grid->tilesX;
        for (std::size_t sp = 0; sp < columns->spans; ++sp) {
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
    void mix(const Columns::Rows& r, const unsigned char* src, unsigned char* dst) const {
        const float* weights = columns->weights.get();
        row(src, columns->width, quads.get(), planes.get(), columns->offsets.get(), weights,
            weights + columns->width, r.weight, 1.0f - r.weight, dst);
    }

  private:
    const Columns* columns = nullptr;
    decltype(dip::kernels::Kernels::claheRow) row = nullptr;
    std::size_t upper = SIZE_MAX;  // the pair of tile rows quads was packed for; SIZE_MAX: none
    std::size_t lower = SIZE_MAX;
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

    // The work goes in steps down the image: the tables of the next tile rows, tile by tile,
    // then the output rows that need no later tile row, in chunks of rows, each thread with mix
    // tables of its own. On one thread a step computes one tile row, so that the image's rows
    // are still in the last-level cache when they are mixed. On several, a step computes all the
    // tile rows whose tables fit TABLE_BUDGET (every one, for grids of up to 4096 tiles), and at
    // least a tile per thread: each step waits for its slowest thread twice. Slot t % slots holds
    // tile row t: the rows a step computes replace only rows above the upper tile row of its first
    // output row, which no later output row needs.
    const int most = threadCount();
    const int mixers = threads::forWork(most, g.width * g.height, MIX_GRAIN);
    const std::size_t rowBytes = g.tilesX * LEVELS;
    const std::size_t forThreads = (static_cast<std::size_t>(mixers) + g.tilesX - 1) / g.tilesX;
    const std::size_t perStep = mixers == 1                            ? 1
                                : TABLE_BUDGET / rowBytes > forThreads ? TABLE_BUDGET / rowBytes
                                                                       : forThreads;
    const std::size_t slots = perStep + 1 < g.tilesY ? perStep + 1 : g.tilesY;

    Columns columns;
    std::unique_ptr<Mixer[]> mix(new (std::nothrow) Mixer[mixers]);
    std::unique_ptr<unsigned char[]> luts(new (std::nothrow) unsigned char[slots * rowBytes]);
    if (!mix || !luts || !columns.init(g, 0, g.width)) return false;
    for (int k = 0; k < mixers; ++k)
        if (!mix[k].init(columns)) return false;
    auto slot = [&](std::size_t t) { return luts.get() + t % slots * rowBytes; };

    const std::size_t tileArea = g.tileWidth * g.tileHeight;
    std::size_t computed = 0;  // tile rows 0 .. computed - 1 have been
    for (std::size_t y = 0; y < g.height;) {
        const std::size_t upper = columns.rowsOf(y).upper;
        const std::size_t last = upper + 1 + perStep < g.tilesY ? upper + 1 + perStep : g.tilesY;
        const std::size_t tiles = (last - computed) * g.tilesX;
        // A chunk of one tile: a tile is a large piece of work, and one at a time the threads end
        // the step together.
        const int tableTeam = threads::forWork(mixers, tiles * tileArea, TABLE_GRAIN);
        threads::forChunks(tableTeam, tiles, 1, [&](std::size_t, threads::Chunks& chunks) {
            std::size_t from, to;
            while (chunks.next(from, to))
                for (std::size_t k = from; k < to; ++k) {
                    const std::size_t j = computed + k / g.tilesX;
                    const std::size_t i = k % g.tilesX;
                    tileTableAt(g, in, i, j, slot(j) + i * LEVELS);
                }
        });
        computed = last;
        std::size_t end = y;
        while (end < g.height && columns.rowsOf(end).lower < computed) ++end;
        const std::size_t first = y;
        const std::size_t rows = end - first;
        const int mixTeam = threads::forWork(mixers, rows * g.width, MIX_GRAIN);
        // Sixteen chunks of rows a thread, of MIX_GRAIN pixels at least: rows cost alike, and
        // small chunks let the threads end the step together. A thread packs its tables again
        // only where its next row needs other tile rows (2304 entries for 8 tile columns, about
        // 1 % of a chunk of 8192 x 64).
        const std::size_t grainRows = (MIX_GRAIN + g.width - 1) / g.width;
        const std::size_t perThread = rows / (16 * static_cast<std::size_t>(mixTeam));
        threads::forChunks(mixTeam, rows, perThread > grainRows ? perThread : grainRows,
                           [&](std::size_t k, threads::Chunks& chunks) {
                               Mixer& m = mix[k];
                               std::size_t from, to;
                               while (chunks.next(from, to))
                                   for (std::size_t r = first + from; r < first + to; ++r) {
                                       const Columns::Rows rt = columns.rowsOf(r);
                                       if (!m.holds(rt)) m.pack(rt, slot(rt.upper), slot(rt.lower));
                                       m.mix(rt, in + r * g.width, out + r * g.width);
                                   }
                           });
        y = end;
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
    Columns mixed;
    Mixer mixer;
    if (!mixed.init(g, static_cast<std::size_t>(region.left), columns) || !mixer.init(mixed))
        return false;
    const std::size_t rowBytes = g.tilesX * LEVELS;
    for (std::size_t y = 0; y < static_cast<std::size_t>(region.height); ++y) {
        const Columns::Rows r = mixed.rowsOf(static_cast<std::size_t>(region.top) + y);
        if (!mixer.holds(r)) mixer.pack(r, luts + r.upper * rowBytes, luts + r.lower * rowBytes);
        mixer.mix(r, pixels + y * columns, out + y * columns);
    }
    return true;
}

}  // namespace dip
