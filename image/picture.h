// picture.h: any supported image file as the gray image it shows, and on request its colour.
//
//     Image::Picture picture;
//     std::string error;
//     if (!Image::readPicture("photo.jpg", picture, false, error)) puts(error.c_str());
//
// The format is known from the file's first bytes, never from its name: BMP, PNG, JPEG, TIFF
// (and BigTIFF), WebP, GIF and PNM/PAM (P1 to P7), as formatNames lists them. The gray of a pixel
// is the ITU-R BT.601 luma (299 R + 587 G + 114 B + 500) / 1000 of the colour the file shows, each
// channel first scaled to 8 bits; JPEG gives its own luma channel instead. Alpha is never applied.
//
// Pixel layout: gray is width * height bytes, rgb width * height * 3 bytes R G B; both top row
// first, rows packed, no padding.
#ifndef IMAGE_PICTURE_H
#define IMAGE_PICTURE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Image {

struct Picture {
    int width = 0;   // pixels, at least 1 after a successful read
    int height = 0;  // pixels; width * height is at most 2^31 - 1
    std::unique_ptr<unsigned char[]> gray;
    // Null unless colour was asked for and the file's pixels have colour (hasColour).
    std::unique_ptr<unsigned char[]> rgb;
    // The file stores colour pixels (RGB, a palette with a non-gray entry, YCbCr, ...).
    bool hasColour = false;
    // The file's own format in a few words, e.g. "JPEG, 4:2:0, progressive" or
    // "PNG, 16-bit RGB, interlaced".
    std::string storedAs;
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
// first), before the pixels are decoded: declared holds width, height, hasColour and storedAs,
// no pixels. Returns true to go on, or false with a one-sentence reason in error, which
// readPicture then fails with.
using SizeCheck = std::function<bool(const Picture& declared, std::string& error)>;

// readPicture with check asked as above; an empty check takes every image.
bool readPicture(const char* path, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error);
bool readPicture(int fd, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error);
bool readPicture(const void* bytes, std::size_t size, Picture& picture, bool withColour,
                 const SizeCheck& check, std::string& error);

// The formats readPicture reads, by the names help texts give them ("BMP", "PNG", ...,
// "PNM/PAM"), in the order a file's first bytes are tried against them; with writtenOnly, only
// those that write.h also writes.
std::vector<std::string> formatNames(bool writtenOnly = false);
// The same names as a list for a sentence: "BMP, PNG, JPEG, TIFF, WebP, GIF or PNM/PAM".
std::string formatList(bool writtenOnly = false);

}  // namespace Image

#endif
