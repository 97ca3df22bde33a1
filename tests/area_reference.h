// area_reference.h: the area-averaged reduction computed output pixel by output pixel from its
// definition, as the reference for the viewer's one-pass reduction.
#ifndef TESTS_AREA_REFERENCE_H
#define TESTS_AREA_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testref {

// Overlap of source pixel k with output pixel i along an axis, when srcLength source pixels are
// laid over dstLength output pixels: source pixel k spans [k * dstLength, (k + 1) * dstLength),
// output pixel i spans [i * srcLength, (i + 1) * srcLength), in units of 1 / dstLength of a source
// pixel.
inline std::int64_t overlap(std::int64_t k, std::int64_t i, std::int64_t srcLength,
                            std::int64_t dstLength) {
    const std::int64_t lo = std::max(k * dstLength, i * srcLength);
    const std::int64_t hi = std::min((k + 1) * dstLength, (i + 1) * srcLength);
    return std::max<std::int64_t>(0, hi - lo);
}

// The dstWidth x dstHeight reduction of a srcWidth x srcHeight gray image whose row y (top row
// first) row(y) returns as a pointer to srcWidth bytes: every output pixel is the sum of the
// source pixels it covers times their covered areas, over its own area, rounded to nearest with
// halves up. Row by row, so that an image too large to hold can be generated on the fly.
template <typename RowOf>
std::vector<unsigned char> reduceByDefinition(int srcWidth, int srcHeight, int dstWidth,
                                              int dstHeight, RowOf row) {
    std::vector<unsigned char> out(static_cast<std::size_t>(dstWidth) * dstHeight);
    const std::int64_t area = static_cast<std::int64_t>(srcWidth) * srcHeight;
    std::vector<std::int64_t> sums(dstWidth);
    for (int j = 0; j < dstHeight; ++j) {
        std::fill(sums.begin(), sums.end(), 0);
        const int y0 = static_cast<int>(static_cast<std::int64_t>(j) * srcHeight / dstHeight);
        const int y1 = static_cast<int>(
            ((static_cast<std::int64_t>(j) + 1) * srcHeight + dstHeight - 1) / dstHeight);
        for (int y = y0; y < y1; ++y) {
            const std::int64_t wy = overlap(y, j, srcHeight, dstHeight);
            const unsigned char* p = row(y);
            for (int i = 0; i < dstWidth; ++i) {
                const int x0 = static_cast<int>(static_cast<std::int64_t>(i) * srcWidth / dstWidth);
                const int x1 = static_cast<int>(
                    ((static_cast<std::int64_t>(i) + 1) * srcWidth + dstWidth - 1) / dstWidth);
                std::int64_t s = 0;
                for (int x = x0; x < x1; ++x) s += p[x] * overlap(x, i, srcWidth, dstWidth);
                sums[i] += s * wy;
            }
        }
        for (int i = 0; i < dstWidth; ++i)
            out[static_cast<std::size_t>(j) * dstWidth + i] =
                static_cast<unsigned char>((2 * sums[i] + area) / (2 * area));
    }
    return out;
}

}  // namespace testref

#endif
