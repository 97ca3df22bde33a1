#include "gray.h"

#include <cstdint>
#include <cstring>

namespace {

// BT.601 weights in thousandths; rounding to nearest keeps equal R = G = B at their value.
unsigned char luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<unsigned char>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// A 5-bit channel widened to 8 bits by repeating its top bits: 0 -> 0, 31 -> 255.
unsigned widen5(unsigned v) {
    return (v << 3) | (v >> 2);
}

}  // namespace

namespace dip {

bool convertToGray(const unsigned char* src, int width, int height, int bitCount,
                   unsigned char* dst) {
    if (!src || !dst) return false;
    if (bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) return false;
    const std::int64_t n = static_cast<std::int64_t>(width) * height;
    if (n <= 0) return true;
    if (bitCount == 8) {
        std::memcpy(dst, src, n);
        return true;
    }
    if (bitCount == 16) {
        for (std::int64_t i = 0; i < n; ++i) {
            const unsigned v = src[2 * i] | (src[2 * i + 1] << 8);
            dst[i] = luma(widen5((v >> 10) & 31), widen5((v >> 5) & 31), widen5(v & 31));
        }
        return true;
    }
    const int step = bitCount / 8;  // B G R or B G R X
    for (std::int64_t i = 0; i < n; ++i) {
        const unsigned char* p = src + i * step;
        dst[i] = luma(p[2], p[1], p[0]);
    }
    return true;
}

}  // namespace dip
