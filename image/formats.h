// formats.h: the decoders behind readPicture, one per file format (internal).
//
// Each takes an open, seekable descriptor positioned anywhere (it reads from offset 0 and may
// move the offset), fills picture whole or returns false with a one-sentence error naming the
// format; on false, picture may hold anything and readPicture empties it. A decoder checks the
// declared size against MAX_PIXELS before it allocates, and allocates rgb only when withColour
// is true and the file has colour.
#ifndef IMAGE_FORMATS_H
#define IMAGE_FORMATS_H

#include <cstdint>
#include <string>

#include "picture.h"

namespace Image {

// dip counts pixels in int.
constexpr std::int64_t MAX_PIXELS = 2147483647;

enum class Format { UNKNOWN, BMP, PNG, JPEG, TIFF, WEBP, GIF, PNM };

// The format the first `size` bytes of a file announce.
Format sniffFormat(const unsigned char* head, int size);

bool readBmpPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readPngPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readJpegPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readTiffPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readWebpPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readGifPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readPnmPicture(int fd, Picture& picture, bool withColour, std::string& error);

// The gray of an 8-bit colour: ITU-R BT.601 luma in thousandths, rounded to nearest.
inline unsigned char luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<unsigned char>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// A sample v of 0..maxval scaled to 8 bits, rounded to nearest: (v * 255 * 2 + maxval) /
// (2 * maxval) in integers; maxval is 1 to 65535, v at most maxval.
inline unsigned char scaleTo8(unsigned v, unsigned maxval) {
    return static_cast<unsigned char>((v * 510u + maxval) / (2u * maxval));
}

}  // namespace Image

#endif
