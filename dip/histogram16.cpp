// histogram16.cpp: the counts behind the one-table methods, at 16 bits and through a mask, and
// the tables applied.
#include <cstdint>
#include <cstring>

#include "histogram.h"
#include "histogram_kernels.h"
#include "pixel_count.h"
#include "tables.h"

namespace {

using dip::LEVELS;
using dip::LEVELS16;

// Pixels of a block whose levels are compared with its first before they are counted one by one.
const std::size_t FLAT_BLOCK = 16;

std::uint64_t load64(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The four pixels of a word, each 16 bits of it whatever the byte order. Written out, and
// always inlined: -O2 does not unroll loops.
__attribute__((always_inline)) inline void add4(std::uint32_t* counts, std::uint64_t w) {
    ++counts[w & 0xFFFF];
    ++counts[(w >> 16) & 0xFFFF];
    ++counts[(w >> 32) & 0xFFFF];
    ++counts[w >> 48];
}

// One 32-bit table of 65536 counters (256 KiB, held in the second-level cache): more tables, to
// spread a level's increments over several counters, measured no faster on noise and slower on
// smooth images, whose tables then miss that cache. A block of 16 equal pixels goes to a run held
// in a register, so that a flat area is no chain of increments of one counter in memory.
void count16(const std::uint16_t* src, std::size_t n, std::uint32_t* counts) {
    std::memset(counts, 0, LEVELS16 * sizeof *counts);
    std::uint16_t runLevel = 0;
    std::uint32_t runLength = 0;
    std::size_t i = 0;
    for (; i + FLAT_BLOCK <= n; i += FLAT_BLOCK) {
        const std::uint16_t* p = src + i;
        const std::uint64_t first = p[0] * std::uint64_t{0x0001000100010001};
        const std::uint64_t a = load64(p);
        const std::uint64_t b = load64(p + 4);
        const std::uint64_t c = load64(p + 8);
        const std::uint64_t d = load64(p + 12);
        if (((a ^ first) | (b ^ first) | (c ^ first) | (d ^ first)) == 0) {
            if (p[0] != runLevel) {
                counts[runLevel] += runLength;
                runLevel = p[0];
                runLength = 0;
            }
            runLength += FLAT_BLOCK;
            continue;
        }
        add4(counts, a);
        add4(counts, b);
        add4(counts, c);
        add4(counts, d);
    }
    counts[runLevel] += runLength;
    for (; i < n; ++i) ++counts[src[i]];
}

// A pixel out of the mask adds 0 to its level's counter: no branch on the mask, which is as
// unpredictable as the mask is.
template <class Pixel>
void countMasked(const Pixel* src, std::size_t n, const unsigned char* mask, std::uint32_t* counts,
                 std::size_t levels) {
    std::memset(counts, 0, levels * sizeof *counts);
    for (std::size_t i = 0; i < n; ++i) counts[src[i]] += mask[i] != 0;
}

// dst[i] = lut[src[i]], four pixels a word: a pixel stored to dst may alias src, so a loop of
// pixels reloads src after every store; a word is loaded whole, looked up pixel by pixel and
// stored whole.
void remap16(const std::uint16_t* src, std::size_t n, const std::uint16_t* lut,
             std::uint16_t* dst) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint64_t x = load64(src + i);
        const std::uint64_t out =
            std::uint64_t{lut[x & 0xFFFF]} | std::uint64_t{lut[(x >> 16) & 0xFFFF]} << 16 |
            std::uint64_t{lut[(x >> 32) & 0xFFFF]} << 32 | std::uint64_t{lut[x >> 48]} << 48;
        std::memcpy(dst + i, &out, sizeof out);
    }
    for (; i < n; ++i) dst[i] = lut[src[i]];
}

template <class Pixel>
void remapMasked(const Pixel* src, std::size_t n, const Pixel* lut, const unsigned char* mask,
                 Pixel* dst) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = mask[i] ? lut[src[i]] : src[i];
}

}  // namespace

namespace dip {

bool getMaskedHistogram(const unsigned char* src, int width, int height, const unsigned char* mask,
                        unsigned int* histo) {
    if (!src || !histo) return false;
    const std::size_t n = pixelCount(width, height);
    if (mask)
        countMasked(src, n, mask, histo, LEVELS);
    else
        kernels::countPixels(src, n, histo);
    return true;
}

bool getHistogram16(const std::uint16_t* src, int width, int height, const unsigned char* mask,
                    unsigned int* histo) {
    if (!src || !histo) return false;
    const std::size_t n = pixelCount(width, height);
    if (mask)
        countMasked(src, n, mask, histo, LEVELS16);
    else
        count16(src, n, histo);
    return true;
}

bool applyTable(const unsigned char* src, int width, int height, const unsigned char* lut,
                const unsigned char* mask, unsigned char* dst) {
    if (!src || !lut || !dst) return false;
    const std::size_t n = pixelCount(width, height);
    if (mask)
        remapMasked(src, n, lut, mask, dst);
    else
        kernels::remap(src, n, lut, dst);
    return true;
}

bool applyTable16(const std::uint16_t* src, int width, int height, const std::uint16_t* lut,
                  const unsigned char* mask, std::uint16_t* dst) {
    if (!src || !lut || !dst) return false;
    const std::size_t n = pixelCount(width, height);
    if (mask)
        remapMasked(src, n, lut, mask, dst);
    else
        remap16(src, n, lut, dst);
    return true;
}

}  // namespace dip
