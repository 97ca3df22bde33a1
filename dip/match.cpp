// match.cpp: histogram matching through one table.
#include <cstdint>

#include "histogram.h"
#include "histogram_kernels.h"
#include "methods.h"

namespace dip {

bool getMatchingTable(const unsigned int* histo, int width, int height, const unsigned int* target,
                      unsigned char* lut) {
    if (!histo || !target || !lut) return false;
    // T is at most 256 * (2^32 - 1) and N below 2^31: the products need more than 64 bits.
    __extension__ typedef unsigned __int128 Wide;
    std::uint64_t total = 0;
    for (int z = 0; z < LEVELS; ++z) total += target[z];
    if (total == 0) return false;
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    const std::uint64_t n = width <= 0 || height <= 0 ? 0 : static_cast<std::uint64_t>(count);
    std::uint64_t cumIn = 0;
    std::uint64_t cumTarget = target[0];
    int z = 0;
    // Both sides grow with v and z, so one pass over z serves every v. With N = 0 the first z
    // already holds for every v.
    for (int v = 0; v < LEVELS; ++v) {
        cumIn += histo[v];
        while (Wide{cumTarget} * n < Wide{cumIn} * total) cumTarget += target[++z];
        lut[v] = static_cast<unsigned char>(z);
    }
    return true;
}

bool matchHistogram(const unsigned char* in, int width, int height, const unsigned int* target,
                    unsigned char* out) {
    if (!in || !target || !out) return false;
    std::uint32_t counts[LEVELS] = {};
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    const bool empty = width <= 0 || height <= 0;
    const std::size_t n = empty ? 0 : static_cast<std::size_t>(count);
    const int threads = threadCount();
    if (!empty) kernels::countPixels(in, n, counts, threads);
    unsigned char lut[LEVELS];
    if (!getMatchingTable(counts, width, height, target, lut)) return false;
    if (!empty) kernels::remap(in, n, lut, out, threads);
    return true;
}

}  // namespace dip
