// clahe_grid.h: where a pixel falls between the centres of CLAHE's tiles, as the 8- and 16-bit
// CLAHE both mix their tile tables (internal).
#ifndef DIP_CLAHE_GRID_H
#define DIP_CLAHE_GRID_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace dip {
namespace grid {

// The lower tile index of a coordinate c and its weight: t = c / tile - 0.5 in single precision,
// index floor(t) (may be -1), weight t - floor(t).
struct Split {
    std::int64_t index;
    float weight;
};

inline Split split(std::size_t c, float inverseTile) {
    const float t = static_cast<float>(c) * inverseTile - 0.5f;
    const float lower = std::floor(t);
    return {static_cast<std::int64_t>(lower), t - lower};
}

// A tile index t clamped to the grid's 0 to tiles - 1.
inline std::size_t clampIndex(std::int64_t t, std::size_t tiles) {
    return t < 0                                  ? 0
           : static_cast<std::size_t>(t) >= tiles ? tiles - 1
                                                  : static_cast<std::size_t>(t);
}

}  // namespace grid
}  // namespace dip

#endif
