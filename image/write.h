// write.h: 8-bit gray or R G B images written to an open descriptor as PNG, PGM/PPM or BMP.
//
// pixels: width * height * channels bytes (channels 1 = gray, 3 = R G B), top row first, rows
// packed. Each function writes the whole file to fd from its current offset, does not close it,
// and returns false with a one-sentence message in error when a write fails (the system's reason
// included) or the arguments are invalid.
#ifndef IMAGE_WRITE_H
#define IMAGE_WRITE_H

#include <string>

namespace Image {

// An 8-bit gray (channels 1) or 8-bit RGB (channels 3) PNG, not interlaced.
bool writePng(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error);
// Binary PNM: P5 with maxval 255 for channels 1, P6 for channels 3.
bool writePnm(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error);
// Uncompressed BMP: 8-bit with a gray palette for channels 1, 24-bit for channels 3; the bytes
// Image::Bmp::save writes for the same pixels.
bool writeBmp(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error);

// Whether writeBmp takes an image of width x height pixels (both positive) of channels bytes:
// the file's sizes are signed 32-bit numbers. False with writeBmp's refusal in error when not, so
// that a caller can refuse an image before it has made it.
bool fitsBmp(int width, int height, int channels, std::string& error);

}  // namespace Image

#endif
