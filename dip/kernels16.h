// kernels16.h: the per-pixel loops behind dip's 16-bit functions, for dip itself, its tests and
// the benchmark. Not part of dip's interface. Pixels are std::uint16_t; each loop gives the
// result of the obvious one.
#ifndef DIP_KERNELS16_H
#define DIP_KERNELS16_H

#include <cstddef>
#include <cstdint>

namespace dip {
namespace kernels {

// Adds the counts of the n pixels of src to counts[65536].
void addCounts16(const std::uint16_t* src, std::size_t n, std::uint32_t* counts);

// dst[i] = lut[src[i]] for i < n; dst may be src, no other overlap.
void remap16(const std::uint16_t* src, std::size_t n, const std::uint16_t* lut, std::uint16_t* dst);

}  // namespace kernels
}  // namespace dip

#endif
