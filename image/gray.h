// gray.h: the gray image a BMP file shows, as one byte per pixel.
#ifndef IMAGE_GRAY_H
#define IMAGE_GRAY_H

#include "Bmp.h"

namespace Image {

// Writes bmp.getWidth() * bmp.getHeight() gray levels to dst, top row first, rows packed: each
// pixel's colour as ITU-R BT.601 luma, (299 R + 587 G + 114 B + 500) / 1000 in integers. Indexed
// pixels take their palette entry's colour; an index past the palette is black, and an 8-bit
// image without palette entries is gray as stored. 16-bit pixels are x1r5g5b5 with each 5-bit
// value widened by repeating its bits (31 -> 255); a fourth byte (X or alpha) is ignored.
// Returns false, writing nothing, when dst is null or bmp holds no image; dst is the caller's.
bool convertToGray(const Bmp& bmp, unsigned char* dst);

}  // namespace Image

#endif
