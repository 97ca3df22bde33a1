// pixel_kernels.h: the per-pixel loops behind Image::Bmp, for the class itself and its tests. Not
// part of the image library's interface.
#ifndef IMAGE_PIXEL_KERNELS_H
#define IMAGE_PIXEL_KERNELS_H

#include <cstddef>

namespace Image {
namespace kernels {

// Copies pixels 3-byte pixels from src to dst (no overlap) with bytes 0 and 2 of each exchanged:
// B G R to R G B and back. On the fastest path this processor has.
void copySwapped24(const unsigned char* src, unsigned char* dst, std::size_t pixels);

// The same, one pixel at a time, on any processor.
void copySwapped24Portable(const unsigned char* src, unsigned char* dst, std::size_t pixels);

#if defined(__x86_64__) || defined(__i386__)
// Four pixels per byte shuffle. Call only when the processor has SSSE3 (hasSsse3).
bool hasSsse3();
void copySwapped24Ssse3(const unsigned char* src, unsigned char* dst, std::size_t pixels);
#endif

}  // namespace kernels
}  // namespace Image

#endif
