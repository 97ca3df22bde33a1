// write.cpp: the PNG, PNM and BMP writers of write.h, and the BMP bytes Image::Bmp::save shares.
#include "write.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Bmp.h"
#include "formats.h"
#include "pixel_kernels.h"

namespace {

// Writes count bytes to fd; false with errno set unless all of them went out.
bool writeAll(int fd, const unsigned char* src, std::int64_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, src, static_cast<std::size_t>(count));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        src += put;
        count -= put;
    }
    return true;
}

void putU16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void putU32(unsigned char* p, std::uint32_t v) {
    putU16(p, v);
    putU16(p + 2, v >> 16);
}

bool validImage(int width, int height, int channels, const unsigned char* pixels,
                std::string& error) {
    if (!pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 3)) {
        error = "The image to write is invalid.";
        return false;
    }
    return true;
}

std::string systemReason(const char* what, int savedErrno) {
    return std::string("Failed to write the ") + what + " file: " + std::strerror(savedErrno) + ".";
}

// BMP file header (14 bytes) and BITMAPINFOHEADER (40 bytes); 1024 bytes of gray palette for
// 8-bit files.
const int BMP_HEADERS = 14 + 40;
const int GRAY_PALETTE_BYTES = 1024;
// Bytes of stored rows written at a time: a buffer that stays in the second-level cache.
const std::int64_t BMP_CHUNK_BYTES = 64 * 1024;

// Where libpng's writes go and why the encoding stopped. Plain data: it lives across setjmp.
struct PngSink {
    int fd;
    int savedErrno;     // errno of the failed write, 0 when libpng itself stopped
    char message[160];  // libpng's reason otherwise
};

void pngWrite(png_structp png, png_bytep data, std::size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    if (!writeAll(sink->fd, data, static_cast<std::int64_t>(length))) {
        sink->savedErrno = errno;
        png_error(png, "write failed");
    }
}

void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// The PNG encoding itself, with no C++ object alive across its setjmp; false when it stopped.
bool encodePng(PngSink* sink, int width, int height, int channels, const unsigned char* pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    for (int y = 0; y < height; ++y) png_write_row(png, pixels + y * rowBytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

namespace Image {

void copyRowRGB(const unsigned char* src, unsigned char* dst, std::int64_t length,
                int bytesPerPixel) {
    if (bytesPerPixel == 3) {
        kernels::copySwapped24(src, dst, static_cast<std::size_t>(length / 3));
    } else if (bytesPerPixel == 4) {
        for (std::int64_t k = 0; k < length; k += 4) {
            dst[k] = src[k + 2];
            dst[k + 1] = src[k + 1];
            dst[k + 2] = src[k];
            dst[k + 3] = src[k + 3];
        }
    } else {
        std::memcpy(dst, src, length);
    }
}

bool bmpFits(int w, int h, int channelCount) {
    // A reader takes the file length and the header sizes as signed 32-bit numbers, and
    // biBitCount is a 16-bit field. The row length, below 2^62, is bounded before it is
    // multiplied by h, so that no product overflows even in 64 bits.
    const std::int64_t rowLength = static_cast<std::int64_t>(w) * channelCount;
    const std::int64_t stride = (rowLength + 3) / 4 * 4;
    const std::int64_t offset = BMP_HEADERS + (channelCount == 1 ? GRAY_PALETTE_BYTES : 0);
    return channelCount <= INT16_MAX / 8 && rowLength <= INT32_MAX &&
           stride * h <= INT32_MAX - offset;
}

bool emitBmp(int fd, int w, int h, int channelCount, const unsigned char* pixels) {
    const std::int64_t rowLength = static_cast<std::int64_t>(w) * channelCount;
    const std::int64_t stride = (rowLength + 3) / 4 * 4;
    const std::int64_t offset = BMP_HEADERS + (channelCount == 1 ? GRAY_PALETTE_BYTES : 0);
    const std::int64_t storedSize = stride * h;

    unsigned char header[BMP_HEADERS + GRAY_PALETTE_BYTES] = {};
    header[0] = 0x42;
    header[1] = 0x4D;
    putU32(header + 2, static_cast<std::uint32_t>(offset + storedSize));
    putU32(header + 10, static_cast<std::uint32_t>(offset));
    putU32(header + 14, 40);
    putU32(header + 18, static_cast<std::uint32_t>(w));
    putU32(header + 22, static_cast<std::uint32_t>(h));
    putU16(header + 26, 1);
    putU16(header + 28, static_cast<std::uint32_t>(8 * channelCount));
    putU32(header + 30, 0);  // BI_RGB
    putU32(header + 34, static_cast<std::uint32_t>(storedSize));
    putU32(header + 38, 2835);  // 72 dpi in pixels per metre
    putU32(header + 42, 2835);
    putU32(header + 46, channelCount == 1 ? 256 : 0);
    if (channelCount == 1) Bmp::buildGrayScalePalette(header + BMP_HEADERS, GRAY_PALETTE_BYTES);

    // Stored order: bottom row first, each row padded with zeros to a multiple of 4 bytes, pixels
    // B G R (X) for 3 and 4 channels. The rows go out through a buffer of whole stored rows, 64 KiB
    // or one row if that is longer; its pad bytes stay zero.
    const std::int64_t rowsPerChunk = stride < BMP_CHUNK_BYTES ? BMP_CHUNK_BYTES / stride : 1;
    const std::int64_t bufferRows = rowsPerChunk < h ? rowsPerChunk : h;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferRows * stride]());
    if (!writeAll(fd, header, offset)) return false;
    for (std::int64_t first = 0; first < h; first += bufferRows) {
        const std::int64_t count = h - first < bufferRows ? h - first : bufferRows;
        for (std::int64_t s = 0; s < count; ++s)
            copyRowRGB(pixels + (h - 1 - first - s) * rowLength, buffer.get() + s * stride,
                       rowLength, channelCount);
        if (!writeAll(fd, buffer.get(), count * stride)) return false;
    }
    return true;
}

bool writePng(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    PngSink sink = {fd, 0, ""};
    if (encodePng(&sink, width, height, channels, pixels)) return true;
    if (sink.savedErrno != 0)
        error = systemReason("PNG", sink.savedErrno);
    else
        error = std::string("Failed to encode the PNG file: ") + sink.message + ".";
    return false;
}

bool writePnm(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P%d\n%d %d\n255\n",
                                     channels == 1 ? 5 : 6, width, height);
    const std::int64_t bytes = std::int64_t{width} * height * channels;
    if (!writeAll(fd, reinterpret_cast<const unsigned char*>(header), length) ||
        !writeAll(fd, pixels, bytes)) {
        error = systemReason("PNM", errno);
        return false;
    }
    return true;
}

bool writeBmp(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    if (!fitsBmp(width, height, channels, error)) return false;
    if (!emitBmp(fd, width, height, channels, pixels)) {
        error = systemReason("BMP", errno);
        return false;
    }
    return true;
}

bool fitsBmp(int width, int height, int channels, std::string& error) {
    if (bmpFits(width, height, channels)) return true;
    error = "Image is too large for a BMP file.";
    return false;
}

}  // namespace Image
