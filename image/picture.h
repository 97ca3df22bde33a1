// picture.h: any supported image file as the gray image it shows, and on request its colour, at
// 8 or 16 bits, and its alpha.
//
//     Image::Picture picture;
//     std::string error;
//     if (!Image::readPicture("photo.jpg", picture, false, error)) puts(error.c_str());
//     // 16 bits, with the alpha: picture.gray16, picture.bits, picture.alpha.
//     Image::readPicture("scan.png", picture, {false, Image::Depth::SIXTEEN, true}, {}, error);
//
// The format is known from the file's first bytes, never from its name: BMP, PNG, JPEG, TIFF
// (and BigTIFF), WebP, GIF and PNM/PAM (P1 to P7), as formatNames lists them. The gray of a pixel
// is the ITU-R BT.601 luma (299 R + 587 G + 114 B + 500) / 1000 of the colour the file shows, each
// channel first scaled to 8 bits; JPEG gives its own luma channel instead. Alpha is never applied.
//
// At 16 bits (ReadOptions::depth) the same luma is taken of the channels at 16 bits: a sample v
// of 0..m, m the channel's largest value (2^depth - 1, a PNM file's maxval), becomes
// (v * 65535 * 2 + m) / (2 * m), so that 16-bit samples stay as stored and 8-bit v becomes
// v * 257. A format of 8-bit samples only (BMP, JPEG, GIF, WebP) gives its 8-bit colour so widened
// and its luma at 16 bits (JPEG: its own luma channel widened; CMYK the luma of its colour).
//
// Pixel layout: gray is width * height bytes, rgb width * height * 3 bytes R G B; gray16 and rgb16
// the same in std::uint16_t samples of this machine's byte order; alpha width * height bytes; all
// top row first, rows packed, no padding.
#ifndef IMAGE_PICTURE_H
#define IMAGE_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Image {

struct Picture {
    int width = 0;   // pixels, at least 1 after a successful read
    int height = 0;  // pixels; width * height is at most 2^31 - 1
    // The depth of the buffers given: 8 (gray, rgb) or 16 (gray16, rgb16), as ReadOptions asked.
    int depth = 0;
    // The bits in use of a sample, 1 to 16: PNG's sBIT, TIFF's MaxSampleValue (but for
    // MinIsWhite; at depth 16, only where no sample passes it), a PNM file's maxval (4095: 12),
    // otherwise the file's own depth of a colour (8 for palette images, and for TIFF's unless an
    // entry of its 16-bit colour map is not an 8-bit value times 257).
    int bits = 0;
    // Where they lie in gray16: a pixel's level of `bits` bits is gray16[i] >> levelShift, below
    // 2^bits. 16 - bits where the samples span 0 to 65535 (scaled, or with PNG's sBIT); 16 - the
    // sample depth for TIFF's MaxSampleValue, whose samples stay low, as dark as the format says.
    int levelShift = 0;
    // The gray at depth 8; null at 16.
    std::unique_ptr<unsigned char[]> gray;
    // Null unless colour was asked for and the file's pixels have colour (hasColour), and at 16.
    std::unique_ptr<unsigned char[]> rgb;
    // The same at depth 16, null at 8.
    std::unique_ptr<std::uint16_t[]> gray16;
    std::unique_ptr<std::uint16_t[]> rgb16;
    // Null unless alpha was asked for and the file has it (hasAlpha): the alpha of each pixel
    // scaled to 8 bits (255 opaque), but only a pixel whose stored alpha is 0 is 0 (a faint
    // 16-bit alpha is at least 1), so that alpha[i] == 0 is exactly the file's transparent pixels.
    std::unique_ptr<unsigned char[]> alpha;
    // The file stores colour pixels (RGB, a palette with a non-gray entry, YCbCr, ...).
    bool hasColour = false;
    // The file has an alpha channel or transparency: PNG (alpha, or tRNS: a palette entry's
    // alpha, or the one colour that is transparent), TIFF (an extra sample of alpha), WebP, GIF
    // (the transparent index of the first frame, the background around the frame opaque), PAM
    // (its _ALPHA types, or DEPTH 2 and 4) and BMP (bit fields with an alpha mask).
    bool hasAlpha = false;
    // The file's own format in a few words, e.g. "JPEG, 4:2:0, progressive" or
    // "PNG, 16-bit RGB, interlaced".
    std::string storedAs;
};

// How deep a read is.
enum class Depth {
    EIGHT,    // gray and rgb
    SIXTEEN,  // gray16 and rgb16
    AS_FILE,  // SIXTEEN where the file has more than 8 bits in use (Picture::bits), else EIGHT
};

// What a read gives besides the size and the description.
struct ReadOptions {
    bool colour = false;  // rgb (rgb16), where the file has colour
    Depth depth = Depth::EIGHT;
    bool alpha = false;  // alpha, where the file has it
};

// Reads the image file at path into picture, with its colour when withColour is true. On
// failure picture is empty, nothing partial is kept, and error holds one sentence naming the
// format (or, when the file cannot be opened, the system's reason). Never throws except
// std::bad_alloc.
bool readPicture(const char* path, Picture& picture, bool withColour, std::string& error);

// The same from an open descriptor, which it does not close. One that can seek (a regular file)
// is read from offset 0 whatever its offset; one that cannot (a pipe, a socket, a terminal) is
// read from where it is to its end into memory first, and refused when that is more than an
// image at the pixel limit can take (8 bytes a pixel, 16 GiB).
bool readPicture(int fd, Picture& picture, bool withColour, std::string& error);

// The same from size bytes of a whole file held in memory (bytes may be null when size is 0),
// decoded where they are; the bytes are only read, and may be released once it returns.
bool readPicture(const void* bytes, std::size_t size, Picture& picture, bool withColour,
                 std::string& error);

// A caller's limit on the images it takes, so that one it cannot use (too large for the file it
// will write, say) costs no decoding. Asked once the file's header is read, before any pixel
// buffer is allocated and, but for RLE and bit-field BMP files (which Image::Bmp reads whole
// first), before the pixels are decoded: declared holds width, height, depth, bits, levelShift,
// hasColour, hasAlpha and storedAs, no pixels, so that a check can count the bytes of the buffers
// the read will make. Returns true to go on, or false with a one-sentence reason in error, which
// readPicture then fails with.
using SizeCheck = std::function<bool(const Picture& declared, std::string& error)>;

// readPicture with check asked as above; an empty check takes every image.
bool readPicture(const char* path, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error);
bool readPicture(int fd, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error);
bool readPicture(const void* bytes, std::size_t size, Picture& picture, bool withColour,
                 const SizeCheck& check, std::string& error);

// readPicture with what options ask for: withColour is options.colour, and the depth and alpha as
// they say. At depth 16 gray and rgb are null. A read at 8 bits gives the bytes of the calls
// above.
bool readPicture(const char* path, Picture& picture, const ReadOptions& options,
                 const SizeCheck& check, std::string& error);
bool readPicture(int fd, Picture& picture, const ReadOptions& options, const SizeCheck& check,
                 std::string& error);
bool readPicture(const void* bytes, std::size_t size, Picture& picture, const ReadOptions& options,
                 const SizeCheck& check, std::string& error);

// The formats readPicture reads, by the names help texts give them ("BMP", "PNG", ...,
// "PNM/PAM"), in the order a file's first bytes are tried against them; with writtenOnly, only
// those that write.h also writes.
std::vector<std::string> formatNames(bool writtenOnly = false);
// The same names as a list for a sentence: "BMP, PNG, JPEG, TIFF, WebP, GIF or PNM/PAM".
std::string formatList(bool writtenOnly = false);

}  // namespace Image

#endif
