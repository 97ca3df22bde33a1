// clahe16.cpp: contrast-limited adaptive equalization at 16 bits, and at 8 bits through a mask.
// Built with -ffp-contract=off, as clahe.cpp: the mix rounds after every product and sum.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>

#include "clahe_grid.h"
#include "histogram_kernels.h"
#include "kernels16.h"
#include "methods.h"
#include "methods16.h"

namespace {

// A sum with 1.5 * 2^23 keeps no fraction bits, so it rounds v to an integer, to nearest with ties
// to even in the default rounding mode, as cvRound does; taking it away again is exact. For
// |v| < 2^22.
const float ROUNDER = 0x1.8p23f;

// OpenCV's reflect-101 index of p into 0..len-1, mirrored as often as it takes.
std::size_t reflect101(std::size_t p, std::size_t len) {
    if (len == 1) return 0;
    std::int64_t q = static_cast<std::int64_t>(p);
    const std::int64_t n = static_cast<std::int64_t>(len);
    while (q < 0 || q >= n) q = q < 0 ? -q : 2 * (n - 1) - q;
    return static_cast<std::size_t>(q);
}

// How the counts clipped off a tile's histogram and not given out in equal batches, the rest,
// are handed out. At 8 bits as OpenCV does, so that claheMasked with every pixel in the mask is
// clahe: one each at a step of max(bins / rest, 1) bins from bin 0, which leaves the top of the
// range without any when the rest is no divisor of the bins. At 16 bits over the whole range:
// one each to bins floor(k * bins / rest), k = 0 .. rest - 1.
template <class Pixel>
constexpr bool SPREAD = sizeof(Pixel) == 2;

// Two table entries side by side: the left tile's in the low half, the right one's in the high.
template <class Pixel>
using Pair = std::conditional_t<sizeof(Pixel) == 1, std::uint16_t, std::uint32_t>;

// The image, its mask, the padded grid's tiles and the tables' rule.
template <class Pixel>
struct Grid {
    const Pixel* in;
    const unsigned char* mask;  // null: every pixel
    std::size_t width, height;  // of the image, pixels
    std::size_t tilesX, tilesY;
    std::size_t tileWidth, tileHeight;  // of the padded image's tiles, pixels
    int bits;                           // the bins are the 2^bits levels in use
    std::size_t bins;
    float top;         // the brightest output level
    double clipLimit;  // <= 0: no clipping
};

// The table of one tile from its counts of `count` pixels, hist (zeroed here for the next
// tile): lut[v] = round(single(cum(v)) * single(top / count)), cum(v) the counts to v once
// clipped and the excess handed out (at 16 bits by the dispatch table's kernel). Each entry also
// goes to pairs, its own pair as the high half beside left[v] (the entry of the tile to the left)
// as the low half. The running sums stay below 2^31 (a tile's count does), so each turns to single
// precision in one step.
template <class Pixel>
void tileTable(const Grid<Pixel>& g, std::uint32_t* hist, std::uint64_t count, const Pixel* left,
               Pixel* lut, Pair<Pixel>* pairs) {
    const unsigned shift = 8 * sizeof(Pixel);
    if (count == 0) {
        // No pixel of the tile is in the mask (and hist is all 0): the levels as they are, on
        // the output's scale.
        const double step = static_cast<double>(g.top) / static_cast<double>(g.bins - 1);
        for (std::size_t v = 0; v < g.bins; ++v) {
            lut[v] = static_cast<Pixel>(std::floor(static_cast<double>(v) * step + 0.5));
            pairs[v] = static_cast<Pair<Pixel>>(left[v] | Pair<Pixel>{lut[v]} << shift);
        }
        return;
    }
    // A limit of the tile's count or more clips nothing, however large clipLimit is; none
    // clips nothing as well.
    const double wanted = g.clipLimit * static_cast<double>(count) / static_cast<double>(g.bins);
    const std::uint32_t limit = g.clipLimit <= 0 || wanted >= static_cast<double>(count)
                                    ? static_cast<std::uint32_t>(count)
                                : wanted < 1.0 ? 1
                                               : static_cast<std::uint32_t>(wanted);
    const float scale = g.top / static_cast<float>(count);
    if constexpr (SPREAD<Pixel>) {
        dip::kernels::chosenKernels().claheTable16(hist, g.bits, limit, scale, left, lut, pairs);
    } else {
        std::uint32_t excess = 0;
        for (std::size_t v = 0; v < g.bins; ++v) excess += hist[v] > limit ? hist[v] - limit : 0;
        const std::uint32_t batch = static_cast<std::uint32_t>(excess / g.bins);
        const std::uint32_t rest = static_cast<std::uint32_t>(excess - batch * g.bins);
        const std::uint32_t step = rest == 0 ? 1 : g.bins / rest > 1 ? g.bins / rest : 1;
        std::uint32_t given = 0;
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v < g.bins; ++v) {
            sum += hist[v] < limit ? hist[v] : limit;
            hist[v] = 0;
            given += given < rest && v % step == 0;
            const std::uint32_t c = sum + batch * static_cast<std::uint32_t>(v + 1) + given;
            const float r =
                (static_cast<float>(static_cast<std::int32_t>(c)) * scale + ROUNDER) - ROUNDER;
            lut[v] = static_cast<Pixel>(r > g.top ? g.top : r);
            pairs[v] = static_cast<Pair<Pixel>>(left[v] | Pair<Pixel>{lut[v]} << shift);
        }
    }
}

// Adds the pixels x0 .. x1 - 1 of a row (its pixels and mask) to hist and their count to count.
template <class Pixel>
void countRow(const Pixel* pixels, const unsigned char* mask, std::size_t x0, std::size_t x1,
              std::uint32_t* hist, std::uint64_t& count) {
    if (mask) {
        for (std::size_t x = x0; x < x1; ++x) {
            const unsigned in = mask[x] != 0;
            hist[pixels[x]] += in;
            count += in;
        }
        return;
    }
    if constexpr (sizeof(Pixel) == 2) {
        dip::kernels::addCounts16(pixels + x0, x1 - x0, hist);
    } else {
        for (std::size_t x = x0; x < x1; ++x) ++hist[pixels[x]];
    }
    count += x1 - x0;
}

// The tables of tile row j as pairs: (tilesX + 1) * bins of them, pair p of level v holding the
// entries of tiles max(p - 1, 0) and min(p, tilesX - 1), so that a pixel between two tile
// centres (or beyond the outer ones) finds both with one load. hist holds bins counters, all 0;
// luts two tables. A padded row or column reads its reflect-101 source, pixel and mask alike.
template <class Pixel>
void tileRowTables(const Grid<Pixel>& g, std::size_t j, std::uint32_t* hist, Pixel* luts,
                   Pair<Pixel>* pairs) {
    const std::size_t y0 = j * g.tileHeight;
    for (std::size_t i = 0; i < g.tilesX; ++i) {
        const std::size_t x0 = i * g.tileWidth;
        const std::size_t x1 = x0 + g.tileWidth;
        const std::size_t inside = x1 < g.width ? x1 : x0 < g.width ? g.width : x0;
        std::uint64_t count = 0;
        for (std::size_t r = y0; r < y0 + g.tileHeight; ++r) {
            const std::size_t row = reflect101(r, g.height) * g.width;
            const Pixel* pixels = g.in + row;
            const unsigned char* mask = g.mask ? g.mask + row : nullptr;
            countRow(pixels, mask, x0, inside, hist, count);
            for (std::size_t x = inside; x < x1; ++x) {
                const std::size_t c = reflect101(x, g.width);
                const unsigned in = !mask || mask[c];
                hist[pixels[c]] += in;
                count += in;
            }
        }
        // Tile i is the right one of pair i and the left one of pair i + 1; tile 0 is both of
        // pair 0, so its own table stands for the one to its left.
        Pixel* lut = luts + i % 2 * g.bins;
        const Pixel* left = i == 0 ? lut : luts + (i + 1) % 2 * g.bins;
        tileTable(g, hist, count, left, lut, pairs + i * g.bins);
    }
    const Pixel* last = luts + (g.tilesX - 1) % 2 * g.bins;
    Pair<Pixel>* outer = pairs + g.tilesX * g.bins;
    for (std::size_t v = 0; v < g.bins; ++v)
        outer[v] = static_cast<Pair<Pixel>>(last[v] | Pair<Pixel>{last[v]} << 8 * sizeof(Pixel));
}

using dip::grid::clampIndex;
using dip::grid::split;
using dip::grid::Split;

// width pixels of a row, all of one pair of tile columns: dst[x] = round((tl * xa1 + tr * xa) *
// ya1 + (bl * xa1 + br * xa) * ya) for the pixels in the mask, each operation in single precision
// in that order, as OpenCV mixes; tl and tr from upper[src[x]], bl and br from lower[src[x]].
template <class Pixel>
void mixRow(const Pixel* src, const unsigned char* mask, std::size_t width,
            const Pair<Pixel>* upper, const Pair<Pixel>* lower, const float* xa, const float* xa1,
            float ya, float ya1, float top, Pixel* dst) {
    const unsigned shift = 8 * sizeof(Pixel);
    const unsigned low = (1u << shift) - 1;
    for (std::size_t x = 0; x < width; ++x) {
        const Pixel v = src[x];
        const std::uint32_t up = upper[v];
        const std::uint32_t down = lower[v];
        const float tl = static_cast<float>(static_cast<std::int32_t>(up & low));
        const float tr = static_cast<float>(static_cast<std::int32_t>(up >> shift));
        const float bl = static_cast<float>(static_cast<std::int32_t>(down & low));
        const float br = static_cast<float>(static_cast<std::int32_t>(down >> shift));
        const float res = (tl * xa1[x] + tr * xa[x]) * ya1 + (bl * xa1[x] + br * xa[x]) * ya;
        const float r = (res + ROUNDER) - ROUNDER;
        const Pixel mixed = static_cast<Pixel>(r < 0.0f ? 0.0f : r > top ? top : r);
        dst[x] = !mask || mask[x] ? mixed : v;
    }
}

// Rows ahead whose pixels of the span are prefetched, the input's and the output's: a band goes
// span by span, so each row's part of a span is a short run that the processor's own prefetch
// does not foresee (it cost a photo-like image a sixth of the call).
const std::size_t PREFETCH_ROWS = 2;
const std::size_t CACHE_LINE = 64;  // bytes

template <class Pixel>
bool adaptive(const Pixel* in, int width, int height, Pixel* out, int tilesX, int tilesY,
              double clipLimit, int bits, const unsigned char* mask) {
    if (!in || !out || std::isnan(clipLimit)) return false;
    if (tilesX < 1 || tilesY < 1 || tilesX > width || tilesY > height) return false;
    if (bits < 1 || bits > static_cast<int>(8 * sizeof(Pixel))) return false;
    Grid<Pixel> g{};
    g.in = in;
    g.mask = mask;
    g.width = static_cast<std::size_t>(width);
    g.height = static_cast<std::size_t>(height);
    g.tilesX = static_cast<std::size_t>(tilesX);
    g.tilesY = static_cast<std::size_t>(tilesY);
    g.bits = bits;
    g.bins = std::size_t{1} << bits;
    g.top = static_cast<float>((std::size_t{1} << (8 * sizeof(Pixel))) - 1);
    g.clipLimit = clipLimit;
    // Not divisible: both dimensions grow by the rest to a whole tile count, a divisible one by a
    // whole tile count.
    const bool pad = g.width % g.tilesX != 0 || g.height % g.tilesY != 0;
    g.tileWidth = (g.width + (pad ? g.tilesX - g.width % g.tilesX : 0)) / g.tilesX;
    g.tileHeight = (g.height + (pad ? g.tilesY - g.height % g.tilesY : 0)) / g.tilesY;
    // A tile's running sums are 32-bit signed integers, as OpenCV's are.
    if (g.tileWidth * g.tileHeight > INT32_MAX) return false;
    const std::size_t n = g.width * g.height;
    if (g.bins < (std::size_t{1} << (8 * sizeof(Pixel)))) {
        // Every level must have its bin: a pixel at 2^bits or above is refused before anything
        // is written.
        unsigned any = 0;
        for (std::size_t i = 0; i < n; ++i) any |= in[i];
        if (any >> bits) return false;
    }

    // Per column: the offset of its pair in a tile row's pairs, and its two weights. The pairs
    // of two tile rows, those above and below the current output rows.
    const std::size_t spans = g.tilesX + 1;
    if (spans * g.bins > UINT32_MAX) return false;  // an offset into the pairs must fit 32 bits
    std::unique_ptr<std::uint32_t[]> offsets(new (std::nothrow) std::uint32_t[g.width]);
    std::unique_ptr<float[]> weights(new (std::nothrow) float[2 * g.width]);
    std::unique_ptr<std::uint32_t[]> hist(new (std::nothrow) std::uint32_t[g.bins]());
    std::unique_ptr<Pixel[]> luts(new (std::nothrow) Pixel[2 * g.bins]);
    std::unique_ptr<Pair<Pixel>[]> pairs(new (std::nothrow) Pair<Pixel>[2 * spans * g.bins]);
    if (!offsets || !weights || !hist || !luts || !pairs) return false;
    float* xa = weights.get();
    float* xa1 = xa + g.width;
    const float inverseWidth = 1.0f / static_cast<float>(g.tileWidth);
    for (std::size_t x = 0; x < g.width; ++x) {
        const Split s = split(x, inverseWidth);
        xa[x] = s.weight;
        xa1[x] = 1.0f - s.weight;
        offsets[x] = static_cast<std::uint32_t>(clampIndex(s.index + 1, spans) * g.bins);
    }
    Pair<Pixel>* rowPairs[2] = {pairs.get(), pairs.get() + spans * g.bins};
    std::size_t rowOf[2] = {g.tilesY, g.tilesY};  // the tile row each holds; tilesY: none
    const float inverseHeight = 1.0f / static_cast<float>(g.tileHeight);
    const auto claheRow16 = dip::kernels::chosenKernels().claheRow16;
    // A band of rows between the same two tile rows goes span by span, each span's rows before
    // the next span: a span's two tables of pairs (512 KiB at 16 bits) then stay in the
    // second-level cache while its pixels look them up, where a whole row's pairs would not.
    for (std::size_t y0 = 0, y1 = 0; y0 < g.height; y0 = y1) {
        const Split first = split(y0, inverseHeight);
        const std::size_t upper = clampIndex(first.index, g.tilesY);
        const std::size_t lower = clampIndex(first.index + 1, g.tilesY);
        for (y1 = y0 + 1; y1 < g.height; ++y1) {
            const Split s = split(y1, inverseHeight);
            if (clampIndex(s.index, g.tilesY) != upper ||
                clampIndex(s.index + 1, g.tilesY) != lower)
                break;
        }
        for (std::size_t t : {upper, lower}) {
            if (rowOf[0] == t || rowOf[1] == t) continue;
            const int slot = rowOf[0] != upper && rowOf[0] != lower ? 0 : 1;
            tileRowTables(g, t, hist.get(), luts.get(), rowPairs[slot]);
            rowOf[slot] = t;
        }
        const Pair<Pixel>* up = rowPairs[rowOf[0] == upper ? 0 : 1];
        const Pair<Pixel>* down = rowPairs[rowOf[0] == lower ? 0 : 1];
        for (std::size_t x0 = 0, x1 = 0; x0 < g.width; x0 = x1) {
            for (x1 = x0 + 1; x1 < g.width && offsets[x1] == offsets[x0];) ++x1;
            const Pair<Pixel>* spanUp = up + offsets[x0];
            const Pair<Pixel>* spanDown = down + offsets[x0];
            for (std::size_t y = y0; y < y1; ++y) {
                const float ya = split(y, inverseHeight).weight;
                const std::size_t at = y * g.width + x0;
                if (y + PREFETCH_ROWS < y1) {
                    const std::size_t ahead = at + PREFETCH_ROWS * g.width;
                    const char* from = reinterpret_cast<const char*>(in + ahead);
                    const char* to = reinterpret_cast<const char*>(out + ahead);
                    for (std::size_t b = 0; b < (x1 - x0) * sizeof(Pixel); b += CACHE_LINE) {
                        __builtin_prefetch(from + b);
                        __builtin_prefetch(to + b, 1);
                    }
                }
                if constexpr (sizeof(Pixel) == 2) {
                    if (!mask) {
                        claheRow16(in + at, x1 - x0, spanUp, spanDown, xa + x0, xa1 + x0, ya,
                                   1.0f - ya, out + at);
                        continue;
                    }
                }
                mixRow(in + at, mask ? mask + at : nullptr, x1 - x0, spanUp, spanDown, xa + x0,
                       xa1 + x0, ya, 1.0f - ya, g.top, out + at);
            }
        }
    }
    return true;
}

}  // namespace

namespace dip {

bool clahe16(const std::uint16_t* in, int width, int height, std::uint16_t* out, int tilesX,
             int tilesY, double clipLimit, int bits, const unsigned char* mask) {
    return adaptive(in, width, height, out, tilesX, tilesY, clipLimit, bits, mask);
}

bool claheMasked(const unsigned char* in, int width, int height, unsigned char* out, int tilesX,
                 int tilesY, double clipLimit, const unsigned char* mask) {
    if (!mask) return clahe(in, width, height, out, tilesX, tilesY, clipLimit);
    return adaptive(in, width, height, out, tilesX, tilesY, clipLimit, 8, mask);
}

}  // namespace dip
