#include "histogram.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "histogram_kernels.h"

namespace {

std::size_t pixelCount(int width, int height) {
    // The count is the signed 32-bit product of the two sizes; an empty image counts nothing.
    const std::int64_t n = static_cast<std::int64_t>(width) * height;
    // A product above INT32_MAX, such as 65536 * 32768, also gives 0, so callers treat that image
    // as empty.
    return n > 0 && n <= INT32_MAX ? static_cast<std::size_t>(n) : 0;
}

// trunc(single(cum * s)) with the product formed exactly and rounded once to single precision
// (round half to even), for 0 <= cum * s < 256.
unsigned char scaleAndTruncate(std::uint32_t cum, float s) {
    int exponent = 0;
    const float mantissa = std::frexp(s, &exponent);  // s = mantissa * 2^exponent
    const std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(mantissa, 24));
    // cum * s = product * 2^(exponent - 24) exactly; product < 2^56.
    std::uint64_t product = static_cast<std::uint64_t>(cum) * m;
    // The product's significant bits, counted at once: a loop over them made the table of a
    // small image cost more than its pixels.
    const int bits = product == 0 ? 0 : 64 - __builtin_clzll(product);
    if (bits > 24) {
        const int drop = bits - 24;
        const std::uint64_t rest = product & ((std::uint64_t{1} << drop) - 1);
        const std::uint64_t half = std::uint64_t{1} << (drop - 1);
        std::uint64_t kept = product >> drop;
        if (rest > half || (rest == half && (kept & 1))) ++kept;
        product = kept << drop;
    }
    const int shift = 24 - exponent;  // s <= 255 gives exponent <= 8
    return static_cast<unsigned char>(shift >= 64 ? 0 : product >> shift);
}

}  // namespace

namespace dip {

bool getHistogram(const unsigned char* src, int width, int height, unsigned int* histo,
                  int histoSize) {
    if (!src || !histo) return false;
    std::uint32_t counts[LEVELS];
    kernels::countPixels(src, pixelCount(width, height), counts, threadCount());
    for (int v = 0; v < histoSize; ++v) histo[v] = v < LEVELS ? counts[v] : 0;
    return true;
}

bool getSumHistogram(const unsigned char* src, int width, int height, unsigned int* histo,
                     int histoSize) {
    if (!src || !histo) return false;
    std::uint32_t counts[LEVELS];
    kernels::countPixels(src, pixelCount(width, height), counts, threadCount());
    unsigned int total = 0;
    for (int v = 0; v < histoSize; ++v) {
        if (v < LEVELS) total += counts[v];
        histo[v] = total;
    }
    return true;
}

bool equalizeHistogram(const unsigned char* src, int width, int height, unsigned char* dst) {
    if (!src || !dst) return false;
    const std::size_t n = pixelCount(width, height);
    if (n == 0) return true;
    const int threads = threadCount();
    std::uint32_t counts[LEVELS];
    kernels::countPixels(src, n, counts, threads);
    unsigned char lut[LEVELS];
    getEqualizationTable(counts, width, height, lut);
    kernels::remap(src, n, lut, dst, threads);
    return true;
}

bool applyTable(const unsigned char* src, int width, int height, const unsigned char* lut,
                unsigned char* dst) {
    if (!src || !lut || !dst) return false;
    kernels::remap(src, pixelCount(width, height), lut, dst, threadCount());
    return true;
}

bool getEqualizationTable(const unsigned int* histo, int width, int height, unsigned char* lut) {
    if (!histo || !lut) return false;
    const std::size_t n = pixelCount(width, height);
    if (n == 0) {
        for (int v = 0; v < LEVELS; ++v) lut[v] = 0;
        return true;
    }
    const float scale = 255.0f / static_cast<float>(n);
    std::uint32_t cum = 0;
    for (int v = 0; v < LEVELS; ++v) {
        cum += histo[v];
        lut[v] = scaleAndTruncate(cum, scale);
    }
    return true;
}

}  // namespace dip
