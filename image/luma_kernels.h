// luma_kernels.h: the gray of packed R G B pixels, for the readers of colour formats and their
// tests. Not part of the image library's interface.
#ifndef IMAGE_LUMA_KERNELS_H
#define IMAGE_LUMA_KERNELS_H

#include <cstddef>

namespace Image {
namespace kernels {

// Writes to gray the BT.601 luma (299 R + 587 G + 114 B + 500) / 1000 of pixels R G B pixels of
// 3 bytes each (no overlap), exactly, on the fastest path this processor has.
void lumaRgb(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);

// The same, one pixel at a time, on any processor.
void lumaRgbPortable(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels a step. Call only when the processor has SSSE3 (hasSsse3 of pixel_kernels.h).
void lumaRgbSsse3(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);
#endif

}  // namespace kernels
}  // namespace Image

#endif
