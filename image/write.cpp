// write.cpp: the PNM and BMP writers of write.h, the BMP bytes Image::Bmp::save shares, and the
// helpers of write_common.h.
#include "write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Bmp.h"
#include "formats.h"
#include "pixel_kernels.h"
#include "write_common.h"

namespace {

void putU16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void putU32(unsigned char* p, std::uint32_t v) {
    putU16(p, v);
    putU16(p + 2, v >> 16);
}

// BMP file header (14 bytes) and BITMAPINFOHEADER (40 bytes); 1024 bytes of gray palette for
// 8-bit files.
const int BMP_HEADERS = 14 + 40;
const int GRAY_PALETTE_BYTES = 1024;
// Bytes of stored rows written at a time: a buffer that stays in the second-level cache.
const std::int64_t BMP_CHUNK_BYTES = 64 * 1024;
// 16-bit PNM samples turned big-endian at a time: 64 KiB.
const std::int64_t PNM_CHUNK_SAMPLES = 32 * 1024;

}  // namespace

namespace Image {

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

bool validImage(int width, int height, int channels, const void* pixels, std::string& error) {
    if (!pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 3)) {
        error = "The image to write is invalid.";
        return false;
    }
    return true;
}

std::string writeFailure(const char* what, int savedErrno) {
    return std::string("Failed to write the ") + what + " file: " + std::strerror(savedErrno) + ".";
}

std::string encodeFailure(const char* what, const std::string& reason) {
    return std::string("Failed to encode the ") + what + " file: " + reason + ".";
}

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

bool writePnm(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P%d\n%d %d\n255\n",
                                     channels == 1 ? 5 : 6, width, height);
    const std::int64_t bytes = std::int64_t{width} * height * channels;
    if (!writeAll(fd, reinterpret_cast<const unsigned char*>(header), length) ||
        !writeAll(fd, pixels, bytes)) {
        error = writeFailure("PNM", errno);
        return false;
    }
    return true;
}

bool writePnm16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
                std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P%d\n%d %d\n65535\n",
                                     channels == 1 ? 5 : 6, width, height);
    bool ok = writeAll(fd, reinterpret_cast<const unsigned char*>(header), length);
    // The samples big-endian, a piece of PNM_CHUNK_SAMPLES at a time.
    const std::int64_t samples = std::int64_t{width} * height * channels;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[2 * PNM_CHUNK_SAMPLES]);
    for (std::int64_t first = 0; ok && first < samples; first += PNM_CHUNK_SAMPLES) {
        const std::int64_t count = std::min(samples - first, PNM_CHUNK_SAMPLES);
        for (std::int64_t i = 0; i < count; ++i) {
            buffer[2 * i] = static_cast<unsigned char>(pixels[first + i] >> 8);
            buffer[2 * i + 1] = static_cast<unsigned char>(pixels[first + i]);
        }
        ok = writeAll(fd, buffer.get(), 2 * count);
    }
    if (!ok) error = writeFailure("PNM", errno);
    return ok;
}

bool writeBmp(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    if (!fitsBmp(width, height, channels, error)) return false;
    if (!emitBmp(fd, width, height, channels, pixels)) {
        error = writeFailure("BMP", errno);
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
