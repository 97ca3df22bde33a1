// histogram16.cpp: the counts behind the one-table methods, at 16 bits and through a mask, and
// the tables applied.
#include <cstdint>
#include <cstring>

#include "histogram.h"
#include "histogram_kernels.h"
#include "kernels16.h"
#include "pixel_count.h"
#include "tables.h"

namespace {

using dip::LEVELS;
using dip::LEVELS16;

// A pixel out of the mask adds 0 to its level's counter: no branch on the mask, which is as
// unpredictable as the mask is.
template <class Pixel>
void countMasked(const Pixel* src, std::size_t n, const unsigned char* mask, std::uint32_t* counts,
                 std::size_t levels) {
    // The loop below only adds, so every counter must start at 0. The caller's table needs an
    // entry for each value a Pixel can hold, since src[i] indexes it unchecked.
    std::memset(counts, 0, levels * sizeof *counts);
    // The comparison makes any nonzero mask byte count once: a mask of 255 adds 1, not 255.
    for (std::size_t i = 0; i < n; ++i) counts[src[i]] += mask[i] != 0;
}

// Pixels out of the mask are copied, so dst is complete even as a separate buffer: src {5, 9} with
// mask {0, 1} and lut[9] = 200 gives {5, 200}. Each pixel is read before its own place is written,
// so dst may be src.
template <class Pixel>
void remapMasked(const Pixel* src, std::size_t n, const Pixel* lut, const unsigned char* mask,
                 Pixel* dst) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = mask[i] ? lut[src[i]] : src[i];
}

}  // namespace

namespace dip {

bool getMaskedHistogram(const unsigned char* src, int width, int height, const unsigned char* mask,
                        unsigned int* histo) {
    // A null mask is no error: it selects every pixel.
    if (!src || !histo) return false;
    const std::size_t n = pixelCount(width, height);
    // Only the unmasked count is given the thread count; the masked loop runs on the calling
    // thread.
    if (mask)
        countMasked(src, n, mask, histo, LEVELS);
    else
        kernels::countPixels(src, n, histo, threadCount());
    return true;
}

bool getHistogram16(const std::uint16_t* src, int width, int height, const unsigned char* mask,
                    unsigned int* histo) {
    if (!src || !histo) return false;
    const std::size_t n = pixelCount(width, height);
    if (mask)
        countMasked(src, n, mask, histo, LEVELS16);
    else {
        // countMasked clears the table itself, so only this branch clears it here.
        std::memset(histo, 0, LEVELS16 * sizeof *histo);
        kernels::addCounts16(src, n, histo);
    }
    return true;
}

bool applyTable(const unsigned char* src, int width, int height, const unsigned char* lut,
                const unsigned char* mask, unsigned char* dst) {
    if (!src || !lut || !dst) return false;
    const std::size_t n = pixelCount(width, height);
    if (mask)
        remapMasked(src, n, lut, mask, dst);
    else
        kernels::remap(src, n, lut, dst, threadCount());
    return true;
}

bool applyTable16(const std::uint16_t* src, int width, int height, const std::uint16_t* lut,
                  const unsigned char* mask, std::uint16_t* dst) {
    if (!src || !lut || !dst) return false;
    const std::size_t n = pixelCount(width, height);
    if (mask)
        remapMasked(src, n, lut, mask, dst);
    else
        kernels::remap16(src, n, lut, dst);
    return true;
}

}  // namespace dip
