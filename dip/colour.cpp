// colour.cpp: keepChroma.
#include "colour.h"

#include <cstdint>

namespace dip {

bool keepChroma(const unsigned char* rgb, const unsigned char* gray, const unsigned char* result,
                int width, int height, unsigned char* out) {
    if (!rgb || !gray || !result || !out) return false;
    if (width <= 0 || height <= 0) return true;
    const std::int64_t n = static_cast<std::int64_t>(width) * height;
    for (std::int64_t i = 0; i < n; ++i) {
        const int shift = result[i] - gray[i];
        for (int c = 0; c < 3; ++c) {
            const int v = rgb[3 * i + c] + shift;
            out[3 * i + c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return true;
}

}  // namespace dip
