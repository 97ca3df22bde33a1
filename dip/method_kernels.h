// method_kernels.h: the per-pixel loops behind methods.h and colour.h, for dip itself, its tests
// and the benchmark. Not part of dip's interface. Each takes a path of histogram_kernels.h that
// hasPath, and gives the same bytes on every path.
#ifndef DIP_METHOD_KERNELS_H
#define DIP_METHOD_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "histogram_kernels.h"

namespace dip {
namespace kernels {

// One output row of CLAHE's bilinear mix, width pixels. quads[offsets[x] + src[x]] packs the four
// table entries of pixel x, byte 0 the top-left tile's, then top-right, bottom-left, bottom-right;
// xa and xa1 are column x's right and left weights, ya and ya1 the row's bottom and top ones.
// dst[x] = round((tl * xa1 + tr * xa) * ya1 + (bl * xa1 + br * xa) * ya), every operation in
// single precision in that order, ties to even, clamped to 0..255.
void claheRow(Path path, const unsigned char* src, std::size_t width, const std::uint32_t* quads,
              const std::int32_t* offsets, const float* xa, const float* xa1, float ya, float ya1,
              unsigned char* dst);

// keepChroma over n pixels: out = clamp(rgb + result - gray, 0, 255) per channel, R G B
// interleaved. out may be rgb.
void keepChroma(Path path, const unsigned char* rgb, const unsigned char* gray,
                const unsigned char* result, std::size_t n, unsigned char* out);

}  // namespace kernels
}  // namespace dip

#endif
