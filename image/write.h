// write.h: 8-bit gray or R G B images written to an open descriptor as PNG, JPEG, WebP, TIFF,
// PGM/PPM or BMP, and 16-bit ones as PNG, TIFF or PGM/PPM.
//
// pixels: width * height * channels bytes (channels 1 = gray, 3 = R G B), top row first, rows
// packed; the 16-bit writers' the same in std::uint16_t samples of this machine's byte order.
// Each function writes the whole file to fd from its current offset, does not close it,
// and returns false with a one-sentence message in error when a write fails (the system's reason
// included), the encoder stops, or the arguments are invalid; the caller then discards what was
// written. The pixels are only read. Nothing is thrown but std::bad_alloc.
#ifndef IMAGE_WRITE_H
#define IMAGE_WRITE_H

#include <cstdint>
#include <string>

namespace Image {

// The choices of the compressed formats; each writer reads only its own.
struct WriteOptions {
    int quality = 90;       // JPEG and lossy WebP: 1 (smallest file) to 100 (truest picture)
    bool lossless = false;  // WebP: lossless rather than lossy
    int pngLevel = 1;       // PNG: 0 to 9, as writePng says
};

// An 8-bit gray (channels 1) or 8-bit RGB (channels 3) PNG, not interlaced. pngLevel 0 stores
// the rows unfiltered and uncompressed; 1 (the default) filters every row by the average of its
// left and upper neighbours and compresses with runs only (zlib's Z_RLE), the fastest and for
// photographs also among the smallest; 2 to 9 choose each row's filter by the least sum of
// absolute differences and use zlib's level with string matching, which pays for drawings and
// screenshots. Refuses a pngLevel outside 0 to 9.
bool writePng(int fd, int width, int height, int channels, const unsigned char* pixels,
              const WriteOptions& options, std::string& error);
// The same with the default options.
bool writePng(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error);
// Baseline JPEG of the given quality (libjpeg's scaling of its tables): one gray component for
// channels 1, YCbCr 4:2:0 for channels 3. Refuses a side past 65500 pixels (the format's
// limit) and a quality outside 1 to 100.
bool writeJpeg(int fd, int width, int height, int channels, const unsigned char* pixels,
               const WriteOptions& options, std::string& error);
// The same with the default options.
bool writeJpeg(int fd, int width, int height, int channels, const unsigned char* pixels,
               std::string& error);
// WebP, lossy of the given quality or lossless. WebP has no gray kind: a gray image is written
// as a colour one with equal channels (lossy: no chroma at all). Refuses a side past 16383
// pixels (the format's limit) and a lossy quality outside 1 to 100.
bool writeWebp(int fd, int width, int height, int channels, const unsigned char* pixels,
               const WriteOptions& options, std::string& error);
// The same with the default options.
bool writeWebp(int fd, int width, int height, int channels, const unsigned char* pixels,
               std::string& error);
// TIFF with 8-bit gray (MinIsBlack) or RGB samples, in strips compressed with Deflate after
// horizontal differencing; BigTIFF when the uncompressed samples come near TIFF's 4 GiB. The
// format seeks back to write offsets: a descriptor that cannot seek (a pipe) gets the file
// from memory once it is complete.
bool writeTiff(int fd, int width, int height, int channels, const unsigned char* pixels,
               std::string& error);
// Binary PNM: P5 with maxval 255 for channels 1, P6 for channels 3.
bool writePnm(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error);
// The same formats at 16 bits a sample: PNG of bit depth 16 (gray or RGB, its samples big-endian
// as the format stores them) with writePng's pngLevel; TIFF of 16-bit samples as writeTiff
// writes 8-bit ones; binary PNM with maxval 65535 (P5 or P6, samples big-endian).
bool writePng16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
                const WriteOptions& options, std::string& error);
bool writeTiff16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
                 std::string& error);
bool writePnm16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
                std::string& error);
// Uncompressed BMP: 8-bit with a gray palette for channels 1, 24-bit for channels 3; the bytes
// Image::Bmp::save writes for the same pixels.
bool writeBmp(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error);

// Whether writeBmp takes an image of width x height pixels (both positive) of channels bytes:
// the file's sizes are signed 32-bit numbers. False with writeBmp's refusal in error when not, so
// that a caller can refuse an image before it has made it.
bool fitsBmp(int width, int height, int channels, std::string& error);
// The same for writeJpeg and writeWebp: a side of at most 65500 and 16383 pixels.
bool fitsJpeg(int width, int height, int channels, std::string& error);
bool fitsWebp(int width, int height, int channels, std::string& error);

}  // namespace Image

#endif
