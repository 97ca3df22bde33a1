// pixel_count.h: the number of pixels of an image of width * height, as dip's functions count
// them. Internal to dip.
#ifndef DIP_PIXEL_COUNT_H
#define DIP_PIXEL_COUNT_H

#include <cstddef>
#include <cstdint>

namespace dip {

// The signed 32-bit product of the two sizes; an empty image (a size of 0 or less), or one past
// 2^31 - 1 pixels, counts nothing.
inline std::size_t pixelCount(int width, int height) {
    const std::int64_t n = static_cast<std::int64_t>(width) * height;
    return n > 0 && n <= INT32_MAX ? static_cast<std::size_t>(n) : 0;
}

}  // namespace dip

#endif
