// gray.h: gray levels of colour pixels, for programs that equalize colour images.
#ifndef DIP_GRAY_H
#define DIP_GRAY_H

namespace dip {

// Writes width * height gray levels to dst from pixels of bitCount bits in the byte order of a
// BMP file, rows packed: 8 (copied as they are), 16 (little-endian x1r5g5b5, each 5-bit value
// widened to 8 bits by bit replication, 31 -> 255), 24 (B G R) or 32 (B G R X, X ignored).
// Gray is ITU-R BT.601 luma rounded to nearest: (299 R + 587 G + 114 B + 500) / 1000.
// Returns false, writing nothing, for a null pointer or another bitCount.
bool convertToGray(const unsigned char* src, int width, int height, int bitCount,
                   unsigned char* dst);

}  // namespace dip

#endif
