/*
 * Turns stored BMP pixels into gray levels or R G B bytes. The constructor of StoredPixels builds
 * its lookup tables once from the palette, and gray() and colour() then read them for pixels of up
 * to 8 bits, while wider pixels are computed from their own bytes. convertToGray checks the image,
 * builds a StoredPixels through of() and converts all pixels in one run.
 */
#include "gray.h"

#include <cstdint>
#include <cstring>

#include "bmp_pixels.h"
#include "formats.h"
#include "pixel_kernels.h"

namespace {

// A 5-bit channel widened to 8 bits by repeating its top bits: 0 -> 0, 31 -> 255.
unsigned widen5(unsigned v) {
    return (v << 3) | (v >> 2);
}

}  // namespace

namespace Image {
namespace bmp {

StoredPixels::StoredPixels(int bitCount, const unsigned char* palette, int entries,
                           bool grayAsStored)
    : bits(bitCount) {
    // Pixels wider than 8 bits carry their own colour, so the palette is not read and they count
    // as colourful without being looked at.
    if (bits > 8) {
        colourful = true;
        return;
    }
    for (int k = 0; k < entries; ++k) {
        // Palette entries are 4 bytes in the order B, G, R, unused, hence the reversed indices.
        const unsigned char* p = palette + 4 * k;
        grayOf[k] = luma(p[2], p[1], p[0]);
        rgbOf[3 * k] = p[2];
        rgbOf[3 * k + 1] = p[1];
        rgbOf[3 * k + 2] = p[0];
        colourful = colourful || p[0] != p[1] || p[1] != p[2];
    }
    if (grayAsStored)
        for (int k = 0; k < 256; ++k) grayOf[k] = static_cast<unsigned char>(k);
    // Must come after both fills, as it tests the final table: a single level that differs from
    // its index rules out the plain copy in gray().
    for (int k = 0; k < 256; ++k) grayIsIndex = grayIsIndex && grayOf[k] == k;
}

// Hands over a palette only for 8-bit pixels; for other depths the null pointer is never read,
// since the entry count is 0.
StoredPixels StoredPixels::of(const Bmp& bmp) {
    const bool indexed = bmp.getBitCount() == 8;
    return StoredPixels(bmp.getBitCount(), indexed ? bmp.getPalette() : nullptr,
                        indexed ? bmp.getPaletteSize() : 0,
                        indexed && bmp.getPaletteSize() == 0 && bmp.getFileBitCount() == 8);
}

void StoredPixels::gray(const unsigned char* src, std::size_t count, unsigned char* dst) const {
    switch (bits) {
        case 8:
            if (grayIsIndex)
                std::memcpy(dst, src, count);
            else
                for (std::size_t i = 0; i < count; ++i) dst[i] = grayOf[src[i]];
            return;
        case 16:
            for (std::size_t i = 0; i < count; ++i) {
                // Low byte first: bytes 00 7C give 0x7C00, whose red field is 31 and whose green
                // and blue are 0.
                const unsigned v = src[2 * i] | (src[2 * i + 1] << 8);
                dst[i] = luma(widen5((v >> 10) & 31), widen5((v >> 5) & 31), widen5(v & 31));
            }
            return;
        case 24:
            kernels::lumaBgr(src, dst, count);
            return;
        case 32:
            kernels::lumaBgrx(src, dst, count);
            return;
        default: {  // 1, 2 or 4 bits
            const int perByte = 8 / bits;
            const unsigned mask = (1u << bits) - 1;
            for (std::size_t x = 0; x < count; ++x) {
                // The leftmost pixel sits in the highest bits. With 4 bits, pixel 0 is shifted by
                // 4 and pixel 1 by 0.
                const int shift = 8 - bits * static_cast<int>(x % perByte + 1);
                dst[x] = grayOf[(src[x / perByte] >> shift) & mask];
            }
            return;
        }
    }
}

// Writes 3 bytes per pixel, so rgb needs room for 3 * count.
void StoredPixels::colour(const unsigned char* src, std::size_t count, unsigned char* rgb) const {
    switch (bits) {
        case 8:
            for (std::size_t i = 0; i < count; ++i) std::memcpy(rgb + 3 * i, rgbOf + 3 * src[i], 3);
            return;
        case 16:
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned v = src[2 * i] | (src[2 * i + 1] << 8);
                const unsigned c[3] = {(v >> 10) & 31, (v >> 5) & 31, v & 31};
                for (int j = 0; j < 3; ++j)
                    rgb[3 * i + j] = static_cast<unsigned char>(widen5(c[j]));
            }
            return;
        case 24:
            kernels::copySwapped24(src, rgb, count);
            return;
        case 32:
            for (std::size_t i = 0; i < count; ++i) {
                rgb[3 * i] = src[4 * i + 2];
                rgb[3 * i + 1] = src[4 * i + 1];
                rgb[3 * i + 2] = src[4 * i];
            }
            return;
        default: {  // 1, 2 or 4 bits
            const int perByte = 8 / bits;
            const unsigned mask = (1u << bits) - 1;
            for (std::size_t x = 0; x < count; ++x) {
                // With 2 bits, pixel 5 is in byte 1 and 8 - 2 * 2 gives a shift of 4.
                const int shift = 8 - bits * static_cast<int>(x % perByte + 1);
                std::memcpy(rgb + 3 * x, rgbOf + 3 * ((src[x / perByte] >> shift) & mask), 3);
            }
            return;
        }
    }
}

}  // namespace bmp

bool convertToGray(const Bmp& bmp, unsigned char* dst) {
    const unsigned char* src = bmp.getData();
    if (!src || !dst) return false;
    const int bits = bmp.getBitCount();
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    // Widened before multiplying, so large dimensions cannot overflow int. A product of zero or
    // less writes nothing yet still returns true.
    const std::int64_t n = static_cast<std::int64_t>(bmp.getWidth()) * bmp.getHeight();
    if (n > 0) bmp::StoredPixels::of(bmp).gray(src, static_cast<std::size_t>(n), dst);
    return true;
}

}  // namespace Image
