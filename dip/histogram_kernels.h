// histogram_kernels.h: the per-pixel loops behind dip's functions, for dip itself, its tests and
// the benchmark. Not part of dip's interface.
//
// Every loop gives the same result as the obvious one, on every path: counts[v] the number of
// pixels of value v, or dst[i] = lut[src[i]] (dst may be src, but no other overlap). Pixels are
// bytes; a block is `rows` rows of `width` bytes, `stride` bytes from the start of one to the next.
//
// Paths: the instruction sets a loop may use, listed in simd_dispatch.h, which chooses one for
// dip and the image library alike: the best this processor has, or a lower one that
// HISTVIEW_DIP_PATH names. dip's dispatch table (dispatch.cpp) has one row per path, one kernel
// per column.
#ifndef DIP_HISTOGRAM_KERNELS_H
#define DIP_HISTOGRAM_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "simd_dispatch.h"

namespace dip {
namespace kernels {

using Path = histview::simd::Path;
// "portable", "ssse3", "avx2" or "avx512".
using histview::simd::pathName;

// The ways of counting, all exact; which is fastest depends on the processor and the image:
// - EIGHT_TABLES: eight 32-bit tables in turn (1088 bytes apart, not 1024, so that one level's
//   counters do not alias at 4 KiB), one increment per pixel, a level's increments spread over
//   eight counters; the safe choice for images of few levels.
// - PAIR_TABLE: one 16-bit table of 65536 neighbour pairs (128 KiB), one increment per two pixels;
//   a counter that wraps carries into a 32-bit table allocated only then. Fast when the pairs
//   that occur fit the first-level cache and none is frequent.
// - WIDE_PAIR_TABLE: the same with 32-bit counters (256 KiB), for processors whose 32-bit
//   increments of one address follow each other quickly and whose 16-bit ones do not.
// - TWO_TABLES: two 16-bit tables interleaved (1 KiB, 16 cache lines), pixels alternating between
//   them, folded into 32-bit totals before a counter can wrap; fast where stores spread over few
//   lines are cheap.
// Every strategy adds a 32-byte block whose bytes all equal its first to one register-held run
// in one step, so that a flat area costs one addition per block.
enum class Strategy { EIGHT_TABLES, PAIR_TABLE, WIDE_PAIR_TABLE, TWO_TABLES };
constexpr int STRATEGIES = 4;

// "eight tables", "pair table", "wide pair table" or "two tables".
const char* strategyName(Strategy strategy);

// Whether dip's table has a row for path and this processor (and its operating system) has
// every feature of it.
bool hasPath(Path path);

// The highest path of dip's table that this processor has, at most ceiling.
Path bestPath(Path ceiling);

// The path of this process: bestPath of the ceiling HISTVIEW_DIP_PATH sets, decided once.
Path chosenPath();

// The running counts of one counting call, in every strategy's tables; defined with the loops.
struct Tally;

// The columns of the dispatch table: one kernel per job, as a path runs it. A later job adds a
// column here and its kernel to every row in dispatch.cpp.
struct Kernels {
    // Adds the whole 32-byte blocks of src[0, n) to tally with strategy and returns the bytes
    // counted (n rounded down to a multiple of 32); the caller counts the rest.
    std::size_t (*countBlocks)(Strategy strategy, const unsigned char* src, std::size_t n,
                               Tally& tally);
    // dst[i] = lut[src[i]] for i < n; stream: dst may be written with non-temporal stores, for
    // an image too large for the last-level cache (see remap below).
    void (*remap)(const unsigned char* src, std::size_t n, const unsigned char* lut,
                  unsigned char* dst, bool stream);
    // One output row of CLAHE's bilinear mix, width pixels. quads[offsets[x] + src[x]] packs the
    // four table entries of pixel x, byte 0 the top-left tile's, then top-right, bottom-left,
    // bottom-right; planes holds the same entries as four byte tables per 256 quads, byte k of
    // quads[q + v] at planes[4 * q + 256 * k + v], for paths that look bytes up in registers. xa
    // and xa1 are column x's right and left weights, ya and ya1 the row's bottom and top ones.
    // dst[x] = round((tl * xa1 + tr * xa) * ya1 + (bl * xa1 + br * xa) * ya), each operation in
    // single precision in that order, ties to even, clamped to 0..255.
    void (*claheRow)(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                     const unsigned char* planes, const std::int32_t* offsets, const float* xa,
                     const float* xa1, float ya, float ya1, unsigned char* dst);
    // out = clamp(rgb + result - gray, 0, 255) per channel over n pixels, R G B interleaved; out
    // may be rgb.
    void (*keepChroma)(const unsigned char* rgb, const unsigned char* gray,
                       const unsigned char* result, std::size_t n, unsigned char* out);
    // One row of 3 x 3 sums for exact matching: sums[x] the sum of up, mid and down (the rows
    // above, at and below, edge rows repeated by the caller) over columns x - 1 .. x + 1, clamped
    // to 0 .. width - 1.
    void (*squareRow3)(const unsigned char* up, const unsigned char* mid, const unsigned char* down,
                       std::size_t width, std::uint16_t* sums);
    // One row down the map of flat pixels: runs[x] becomes 0 unless row's pixels x - 5 .. x + 5
    // (clamped) all equal row[x], else 1 + runs[x] (at most 255) if row[x] equals above[x], else 1;
    // bit x of bits (32 a word, low bit first, width bits, the rest of the last word 0) is then
    // runs[x] >= need.
    void (*flatRow)(const unsigned char* row, const unsigned char* above, std::size_t width,
                    unsigned char* runs, unsigned need, std::uint32_t* bits);
    // One row of pixels of the 16-bit CLAHE's mix, all of one pair of tile columns, width
    // pixels. upper[src[x]] packs the entries of the upper left tile (low 16 bits) and the upper
    // right one (high 16 bits), lower[src[x]] those of the lower tiles; xa and xa1 are column
    // x's right and left weights, ya and ya1 the row's bottom and top ones. dst[x] =
    // round((tl * xa1 + tr * xa) * ya1 + (bl * xa1 + br * xa) * ya), each operation in single
    // precision in that order, ties to even, clamped to 0..65535.
    void (*claheRow16)(const std::uint16_t* src, std::size_t width, const std::uint32_t* upper,
                       const std::uint32_t* lower, const float* xa, const float* xa1, float ya,
                       float ya1, std::uint16_t* dst);
    // One tile's table of the 16-bit CLAHE, 2^bits entries, from its counts hist (their sum
    // below 2^31), which it zeroes: each clipped at limit, their excess E given out as batch =
    // floor(E / 2^bits) to every bin and one more to each of the first ceil((v + 1) * r / 2^bits)
    // bins up to v, r = E - batch * 2^bits; with c(v) the running sum of the result,
    // lut[v] = min(round(single(c(v)) * scale), 65535), ties to even, and pairs[v] = left[v] |
    // lut[v] << 16.
    void (*claheTable16)(std::uint32_t* hist, int bits, std::uint32_t limit, float scale,
                         const std::uint16_t* left, std::uint16_t* lut, std::uint32_t* pairs);
};

// The kernels of a path that hasPath, and those of chosenPath().
const Kernels& kernelsOf(Path path);
const Kernels& chosenKernels();

// Counts the n pixels of src into counts[256], overwriting it, on the chosen path, with the
// strategy that counts this image fastest on this processor (see countBlock). A large image is
// cut into chunks for up to `threads` threads (threads.h): each thread counts the chunks it takes
// into tallies of its own, with the strategy its first chunk calibrates, and the threads' counts
// are summed.
void countPixels(const unsigned char* src, std::size_t n, std::uint32_t* counts, int threads);

// Counts a block of rows x width pixels (rows `stride` bytes apart, stride >= width) into
// counts[256], overwriting it, on the chosen path. Blocks of fewer than CALIBRATION_PIXELS pixels
// use EIGHT_TABLES; larger ones time every strategy on a few slices spread over the block (pixels
// that are counted for the result as well) and count the rest with the fastest.
void countBlock(const unsigned char* src, std::size_t width, std::size_t rows, std::size_t stride,
                std::uint32_t* counts);
constexpr std::size_t CALIBRATION_PIXELS = std::size_t{256} << 10;

// countBlock with the strategy forced, on a path that hasPath: for tests and benchmarks.
void countBlock(Path path, Strategy strategy, const unsigned char* src, std::size_t width,
                std::size_t rows, std::size_t stride, std::uint32_t* counts);

// The strategy countBlock's calibration takes for a block, on the chosen path.
Strategy calibratedStrategy(const unsigned char* src, std::size_t width, std::size_t rows,
                            std::size_t stride);

// dst[i] = lut[src[i]] on the chosen path, in chunks for up to `threads` threads for a large
// image; an image of STREAM_BYTES or more is written with non-temporal stores, in every chunk: it
// does not fit the last-level cache of common processors, so caching the output would only evict
// the input, and the stores skip reading each destination line first.
void remap(const unsigned char* src, std::size_t n, const unsigned char* lut, unsigned char* dst,
           int threads);
constexpr std::size_t STREAM_BYTES = std::size_t{32} << 20;

}  // namespace kernels
}  // namespace dip

#endif
