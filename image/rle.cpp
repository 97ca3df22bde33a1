// rle.cpp: Image::Bmp's decoders of RLE8 and RLE4 streams held in memory.
#include "rle.h"

#include "Bmp.h"

namespace Image {

bool Bmp::decodeRLE8(const unsigned char* encData, int encSize, unsigned char* out, int width,
                     int height) {
    // A zero width or height passes: decodeRle then returns true before taking a byte.
    if (!encData || !out || width < 0 || height < 0 || encSize < 0) return false;
    MemoryStream in(encData, encSize);
    // Pixels skipped by a delta or an early end keep what out already held.
    return decodeRle(in, false, out, width, height);
}

bool Bmp::decodeRLE4(const unsigned char* encData, int encSize, unsigned char* out, int width,
                     int height) {
    if (!encData || !out || width < 0 || height < 0 || encSize < 0) return false;
    MemoryStream in(encData, encSize);
    // Here bytes 05 12 become five indices, 1 2 1 2 1.
    return decodeRle(in, true, out, width, height);
}

}  // namespace Image
