// bmp_pixels.h: the gray and the colour of BMP pixels as stored, a run of them at a time, by the
// rules convertToGray states: for convertToGray and for readPicture's BMP decoder, which hands it
// the rows of a file as they are read (internal).
#ifndef IMAGE_BMP_PIXELS_H
#define IMAGE_BMP_PIXELS_H

#include <cstddef>

#include "Bmp.h"

namespace Image {
namespace bmp {

// Pixels of one stored layout, by their bits: 1, 2, 4 or 8 are palette indices packed from the
// most significant bit, 16 is x1r5g5b5 little-endian, 24 is B G R and 32 is B G R X (or A).
class StoredPixels {
  public:
    // palette: entries of 4 bytes B G R X (copied; null when entries is 0). An index past the
    // palette shows black; with grayAsStored (an 8-bit file without a palette) an index is its
    // own gray level.
    StoredPixels(int bits, const unsigned char* palette, int entries, bool grayAsStored);
    // The layout of bmp.getData(): one index per byte for every indexed image, as Bmp keeps them.
    static StoredPixels of(const Bmp& bmp);

    // The gray of count pixels from src on (src at the first bit of a byte) to gray.
    void gray(const unsigned char* src, std::size_t count, unsigned char* gray) const;
    // Their colour to rgb, 3 bytes R G B each.
    void colour(const unsigned char* src, std::size_t count, unsigned char* rgb) const;
    // Whether the layout gives colour: not indices, or a palette with an entry that is not gray.
    bool hasColour() const { return colourful; }

  private:
    int bits;
    bool colourful = false;
    bool grayIsIndex = true;            // grayOf[k] == k for every k
    unsigned char grayOf[256] = {};     // of each index
    unsigned char rgbOf[3 * 256] = {};  // of each index, R G B
};

}  // namespace bmp
}  // namespace Image

#endif
