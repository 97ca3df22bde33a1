/*
 * Reduces a decoded BMP to one luma byte per pixel, picking the loop by the bit depth of the
 * decoded data. Indexed pixels go through a table of grays built once from the palette; deeper
 * pixels are computed one by one.
 */
#include "gray.h"

#include <cstdint>
#include <cstring>

#include "formats.h"

namespace {

// A 5-bit channel widened to 8 bits by repeating its top bits: 0 -> 0, 31 -> 255.
unsigned widen5(unsigned v) {
    return (v << 3) | (v >> 2);
}

}  // namespace

namespace Image {

bool convertToGray(const Bmp& bmp, unsigned char* dst) {
    const unsigned char* src = bmp.getData();
    if (!src || !dst) return false;
    const std::int64_t n = static_cast<std::int64_t>(bmp.getWidth()) * bmp.getHeight();
    if (n <= 0) return true;
    switch (bmp.getBitCount()) {
        case 8: {
            const int entries = bmp.getPaletteSize();
            // With no palette, only a file stored at 8 bits is copied as gray; at another stored
            // depth the bytes stay indices, and the empty table below turns them black.
            if (entries == 0 && bmp.getFileBitCount() == 8) {
                std::memcpy(dst, src, n);
                return true;
            }
            unsigned char lut[256] = {};  // indices without an entry stay black
            const unsigned char* palette = bmp.getPalette();
            for (int k = 0; k < entries; ++k)
                lut[k] = luma(palette[4 * k + 2], palette[4 * k + 1], palette[4 * k]);
            for (std::int64_t i = 0; i < n; ++i) dst[i] = lut[src[i]];
            return true;
        }
        case 16:
            for (std::int64_t i = 0; i < n; ++i) {
                // Low byte first: bytes 00 7C give 0x7C00, so red is 31, widened to 255, and the
                // gray is 76745 / 1000 = 76.
                const unsigned v = src[2 * i] | (src[2 * i + 1] << 8);
                dst[i] = luma(widen5((v >> 10) & 31), widen5((v >> 5) & 31), widen5(v & 31));
            }
            return true;
        case 24:
        case 32: {
            const int step = bmp.getBitCount() / 8;  // B G R or B G R X
            for (std::int64_t i = 0; i < n; ++i) {
                const unsigned char* p = src + i * step;
                dst[i] = luma(p[2], p[1], p[0]);
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace Image
