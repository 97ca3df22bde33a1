// luma_kernels.h: the kernels of the lumaRgb column of the dispatch table (pixel_kernels.h), which
// the readers of colour formats call through it. Not part of the image library's interface.
#ifndef IMAGE_LUMA_KERNELS_H
#define IMAGE_LUMA_KERNELS_H

#include <cstddef>

namespace Image {
namespace kernels {

// The BT.601 luma of R G B pixels one pixel at a time, on any processor.
void lumaRgbPortable(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);

#if defined(__x86_64__) || defined(__i386__)
// The same sixteen pixels a step; only where the processor has SSSE3.
void lumaRgbSsse3(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);
#endif

}  // namespace kernels
}  // namespace Image

#endif
