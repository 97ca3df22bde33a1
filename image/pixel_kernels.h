// pixel_kernels.h: the per-pixel loops behind Image::Bmp, for the class itself and its tests. Not
// part of the image library's interface.
//
// Paths: the instruction sets a loop may use, one row each in the dispatch table
// (pixel_kernels.cpp) with the processor features it needs and one kernel per column. A new
// kernel adds a column to Kernels and a cell to every row; a new path adds a row.
#ifndef IMAGE_PIXEL_KERNELS_H
#define IMAGE_PIXEL_KERNELS_H

#include <cstddef>

namespace Image {
namespace kernels {

enum class Path { PORTABLE, SSSE3 };

// The columns of the dispatch table.
struct Kernels {
    // Copies `pixels` 3-byte pixels from src to dst (no overlap) with bytes 0 and 2 of each
    // exchanged: B G R to R G B and back.
    void (*copySwapped24)(const unsigned char* src, unsigned char* dst, std::size_t pixels);
    // Writes to gray the BT.601 luma (299 R + 587 G + 114 B + 500) / 1000 of `pixels` R G B
    // pixels of 3 bytes each (no overlap), exactly.
    void (*lumaRgb)(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);
};

// "portable" or "ssse3".
const char* pathName(Path path);

// Whether this processor has every feature of path's row (false for a path this build lacks).
bool hasPath(Path path);

// The kernels of a path that hasPath.
const Kernels& kernelsOf(Path path);

// copySwapped24 on the best path this processor has, chosen once.
void copySwapped24(const unsigned char* src, unsigned char* dst, std::size_t pixels);
// lumaRgb on the best path this processor has, chosen once.
void lumaRgb(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);

}  // namespace kernels
}  // namespace Image

#endif
