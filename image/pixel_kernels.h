// pixel_kernels.h: the per-pixel loops of the image library, behind Image::Bmp and the readers of
// colour formats, for the library itself and its tests. Not part of its interface.
//
// Paths: the instruction sets a loop may use, listed in simd_dispatch.h, which chooses one for
// the image library and dip alike: the best this processor has, or a lower one that
// HISTVIEW_DIP_PATH names. The image library's dispatch table (pixel_kernels.cpp) has one row per
// path it has, one kernel per column: a new kernel adds a column to Kernels and its kernel to
// every row; a new path adds a row.
#ifndef IMAGE_PIXEL_KERNELS_H
#define IMAGE_PIXEL_KERNELS_H

#include <cstddef>

#include "simd_dispatch.h"

namespace Image {
namespace kernels {

using Path = histview::simd::Path;
// "portable", "ssse3", "avx2" or "avx512".
using histview::simd::pathName;

// The columns of the dispatch table.
struct Kernels {
    // Copies `pixels` 3-byte pixels from src to dst (no overlap) with bytes 0 and 2 of each
    // exchanged: B G R to R G B and back.
    void (*copySwapped24)(const unsigned char* src, unsigned char* dst, std::size_t pixels);
    // Writes to gray the BT.601 luma (299 R + 587 G + 114 B + 500) / 1000 of `pixels` R G B
    // pixels of 3 bytes each (no overlap), exactly.
    void (*lumaRgb)(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);
    // The same luma of B G R pixels of 3 bytes, and of B G R X pixels of 4 bytes whose fourth is
    // ignored: the rows of 24- and 32-bit BMP files as stored.
    void (*lumaBgr)(const unsigned char* bgr, unsigned char* gray, std::size_t pixels);
    void (*lumaBgrx)(const unsigned char* bgrx, unsigned char* gray, std::size_t pixels);
};

// Whether the image library's table has a row for path and this processor runs it.
bool hasPath(Path path);

// The highest path of the image library's table that this processor has, at most ceiling.
Path bestPath(Path ceiling);

// The path of this process: bestPath of the ceiling HISTVIEW_DIP_PATH sets, decided once.
Path chosenPath();

// The kernels of a path that hasPath.
const Kernels& kernelsOf(Path path);

// The kernels on the chosen path.
void copySwapped24(const unsigned char* src, unsigned char* dst, std::size_t pixels);
void lumaRgb(const unsigned char* rgb, unsigned char* gray, std::size_t pixels);
void lumaBgr(const unsigned char* bgr, unsigned char* gray, std::size_t pixels);
void lumaBgrx(const unsigned char* bgrx, unsigned char* gray, std::size_t pixels);

}  // namespace kernels
}  // namespace Image

#endif
