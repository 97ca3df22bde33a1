// luma_kernels.h: the kernels of the luma columns of the image library's dispatch table
// (pixel_kernels.cpp), lumaRgb, lumaBgr and lumaBgrx, whose contracts the columns state in
// pixel_kernels.h. A path's kernel may be called only where hasPath(path). Not part of the image
// library's interface.
#ifndef IMAGE_LUMA_KERNELS_H
#define IMAGE_LUMA_KERNELS_H

#include <cstddef>

#include "simd_dispatch.h"

namespace Image {
namespace kernels {

// One pixel at a time.
void lumaRgbPortable(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);
void lumaBgrPortable(const unsigned char* bgr, unsigned char* gray, std::size_t pixels);
void lumaBgrxPortable(const unsigned char* bgrx, unsigned char* gray, std::size_t pixels);

#if HISTVIEW_X86
// Sixteen pixels a step.
void lumaRgbSsse3(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);
void lumaBgrSsse3(const unsigned char* bgr, unsigned char* gray, std::size_t pixels);
void lumaBgrxSsse3(const unsigned char* bgrx, unsigned char* gray, std::size_t pixels);
#endif

}  // namespace kernels
}  // namespace Image

#endif
