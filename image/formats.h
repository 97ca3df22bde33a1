// formats.h: the decoders behind readPicture, one per file format (internal).
//
// Each takes an open, seekable descriptor positioned anywhere (it reads from offset 0 and may
// move the offset), fills picture whole or returns false with a one-sentence error naming the
// format; on false, picture may hold anything and readPicture empties it. A decoder checks the
// declared size against MAX_PIXELS before it allocates, and allocates rgb only when withColour
// is true and the file has colour.
#ifndef IMAGE_FORMATS_H
#define IMAGE_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "picture.h"

namespace Image {

// dip counts pixels in int. The fuzz target builds the decoders with a smaller limit of its own
// (HISTVIEW_MAX_PIXELS), so that a few bytes claiming a legitimately huge image cost megabytes,
// not gigabytes, per input; the same code runs and refuses past it.
#ifdef HISTVIEW_MAX_PIXELS
constexpr std::int64_t MAX_PIXELS = HISTVIEW_MAX_PIXELS;
#else
constexpr std::int64_t MAX_PIXELS = 2147483647;
#endif

enum class Format { UNKNOWN, BMP, PNG, JPEG, TIFF, WEBP, GIF, PNM };

// The format the first `size` bytes of a file announce.
Format sniffFormat(const unsigned char* head, int size);

bool readBmpPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readPngPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readJpegPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readTiffPicture(int fd, Picture& picture, bool withColour, std::string& error);
// The bytes the checks of TIFF files' Deflate data have inflated in this process so far, all
// reads together: the measure by which the tests bound that work.
std::uint64_t tiffDeflateCheckBytes();
bool readWebpPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readGifPicture(int fd, Picture& picture, bool withColour, std::string& error);
bool readPnmPicture(int fd, Picture& picture, bool withColour, std::string& error);

// A descriptor's bytes from offset 0 on, read through a 64 KiB buffer with pread (the
// descriptor's own offset is neither used nor moved).
class FdReader {
  public:
    explicit FdReader(int fd);
    // Copies up to count bytes to dst; fewer only at the end of the file or when a read fails.
    std::size_t read(unsigned char* dst, std::size_t count);
    // The next byte, or -1 at the end of the file or when a read fails.
    int get() { return used < held ? buffer[used++] : refillAndGet(); }
    // The errno of a read that failed; 0 when every read succeeded.
    int failure() const { return savedErrno; }
    // Whether a read or get came back short: the file ended, or a read failed.
    bool cutShort() const { return shortRead; }
    // The offset in the file of the next byte read or get gives.
    std::int64_t position() const { return offset - static_cast<std::int64_t>(held - used); }

  private:
    int refillAndGet();
    bool refill();

    int fd;
    std::int64_t offset = 0;  // of the byte after the buffer's
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t held = 0;  // bytes in the buffer
    std::size_t used = 0;  // of them already taken
    int savedErrno = 0;
    bool shortRead = false;
};

// Whether the caller of readPicture takes picture, whose width, height, hasColour and storedAs a
// decoder has set: its SizeCheck asked, if it gave one (kept for the call on its thread). Each
// decoder asks just before it allocates the pixels, and returns false, error set, when refused.
bool sizeAccepted(const Picture& picture, std::string& error);

// "PNG image is too large: more than 2147483647 pixels.": the refusal of a declared size past
// MAX_PIXELS, format naming it.
inline std::string tooLarge(const char* format) {
    return std::string(format) + " image is too large: more than " + std::to_string(MAX_PIXELS) +
           " pixels.";
}

// The gray of an 8-bit colour: ITU-R BT.601 luma in thousandths, rounded to nearest.
inline unsigned char luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<unsigned char>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// A sample v of 0..maxval scaled to 8 bits, rounded to nearest: (v * 255 * 2 + maxval) /
// (2 * maxval) in integers; maxval is 1 to 65535, v at most maxval.
inline unsigned char scaleTo8(unsigned v, unsigned maxval) {
    return static_cast<unsigned char>((v * 510u + maxval) / (2u * maxval));
}

// Shared by Image::Bmp::save and writeBmp. bmpFits: whether w x h pixels of channelCount bytes
// (all positive) fit the 32-bit sizes of a BMP file. emitBmp: the uncompressed file (8-bit
// with a gray palette for channelCount 1, else 8 * channelCount bits, R G B (X) stored as
// B G R (X)) written to fd from its offset; false with errno set when a write fails.
bool bmpFits(int w, int h, int channelCount);
bool emitBmp(int fd, int w, int h, int channelCount, const unsigned char* pixels);

// Copies length bytes of bytesPerPixel-byte pixels with bytes 0 and 2 of every pixel exchanged
// for 3 and 4 bytes per pixel (R G B (X) <-> B G R (X)), as they are otherwise.
void copyRowRGB(const unsigned char* src, unsigned char* dst, std::int64_t length,
                int bytesPerPixel);

}  // namespace Image

#endif
