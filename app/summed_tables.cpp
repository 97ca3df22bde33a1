// summed_tables.cpp: dip's equalization, matching, full-range equalization and stretch tables in
// 64-bit counts, the products in 128 bits.
#include "summed_tables.h"

#include <algorithm>
#include <cmath>

namespace app {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr int LEVELS = 256;

// trunc(single(cum * s)) with the product formed exactly and rounded once to single precision
// (round half to even), for 0 <= cum * s < 256: cum * s is product * 2^(exponent - 24), the
// product of cum and s's 24-bit mantissa, below 2^88.
unsigned char scaleAndTruncate(std::uint64_t cum, float s) {
    int exponent = 0;
    const float mantissa = std::frexp(s, &exponent);
    const std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(mantissa, 24));
    Wide product = Wide{cum} * m;
    int bits = 0;
    while (bits < 128 && (product >> bits) != 0) ++bits;
    if (bits > 24) {
        const int drop = bits - 24;
        const Wide rest = product & ((Wide{1} << drop) - 1);
        const Wide half = Wide{1} << (drop - 1);
        Wide kept = product >> drop;
        if (rest > half || (rest == half && (kept & 1))) ++kept;
        product = kept << drop;
    }
    const int shift = 24 - exponent;  // s <= 255 gives exponent <= 8
    return static_cast<unsigned char>(shift >= 128 ? 0 : product >> shift);
}

}  // namespace

void summedEqualizationTable(const std::uint64_t* counts, unsigned char* lut) {
    std::uint64_t n = 0;
    for (int v = 0; v < LEVELS; ++v) n += counts[v];
    if (n == 0) {
        for (int v = 0; v < LEVELS; ++v) lut[v] = 0;
        return;
    }
    const float scale = 255.0f / static_cast<float>(n);
    std::uint64_t cum = 0;
    for (int v = 0; v < LEVELS; ++v) {
        cum += counts[v];
        lut[v] = scaleAndTruncate(cum, scale);
    }
}

bool summedMatchingTable(const std::uint64_t* counts, const unsigned int* target,
                         unsigned char* lut) {
    std::uint64_t total = 0;
    for (int z = 0; z < LEVELS; ++z) total += target[z];
    if (total == 0) return false;
    std::uint64_t n = 0;
    for (int v = 0; v < LEVELS; ++v) n += counts[v];
    std::uint64_t cumIn = 0;
    std::uint64_t cumTarget = target[0];
    int z = 0;
    // Both sides grow with v and z, so one pass over z serves every v.
    for (int v = 0; v < LEVELS; ++v) {
        cumIn += counts[v];
        while (Wide{cumTarget} * n < Wide{cumIn} * total) cumTarget += target[++z];
        lut[v] = static_cast<unsigned char>(z);
    }
    return true;
}

void summedFullEqualizationTable(const std::uint64_t* counts, unsigned char* lut) {
    std::uint64_t n = 0;
    for (int v = 0; v < LEVELS; ++v) n += counts[v];
    int m = 0;
    while (m < LEVELS && counts[m] == 0) ++m;
    if (m == LEVELS || counts[m] == n) {
        for (int v = 0; v < LEVELS; ++v) lut[v] = static_cast<unsigned char>(v);
        return;
    }
    // Each count rounded once to single precision, as dip's 32-bit ones are exactly, so that a
    // total past 2^31 keeps the rule.
    const float scale = 255.0f / static_cast<float>(n - counts[m]);
    std::uint64_t sum = 0;
    for (int v = 0; v <= m; ++v) lut[v] = 0;
    for (int v = m + 1; v < LEVELS; ++v) {
        sum += counts[v];
        const float level = std::nearbyint(static_cast<float>(sum) * scale);
        lut[v] = static_cast<unsigned char>(level > 255.0f ? 255 : static_cast<int>(level));
    }
}

bool summedStretchTable(const std::uint64_t* counts, double saturated, unsigned char* lut) {
    if (!(saturated >= 0 && saturated < 100)) return false;
    std::uint64_t n = 0;
    for (int v = 0; v < LEVELS; ++v) n += counts[v];
    const std::uint64_t k =
        static_cast<std::uint64_t>(std::floor(static_cast<double>(n) * saturated / 200.0));
    int low = 0;
    for (std::uint64_t cum = counts[0]; cum <= k && low + 1 < LEVELS; cum += counts[++low]) {
    }
    int high = LEVELS - 1;
    for (std::uint64_t above = counts[high]; above <= k && high > 0; above += counts[--high]) {
    }
    if (n == 0 || low >= high) {
        for (int v = 0; v < LEVELS; ++v) lut[v] = static_cast<unsigned char>(v);
        return true;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(high - low);
    for (int v = 0; v < LEVELS; ++v) {
        const std::uint64_t d = static_cast<std::uint64_t>(std::clamp(v, low, high) - low);
        // floor(d * 255 / span + 1/2) = floor((2 d 255 + span) / (2 span))
        lut[v] = static_cast<unsigned char>((2 * d * 255 + span) / (2 * span));
    }
    return true;
}

}  // namespace app
