// tables.cpp: the tables of the one-table methods: equalization and matching at 16 bits, and
// full-range equalization, the percentile stretch and gamma at both depths. Built with
// -ffp-contract=off: full-range equalization rounds its product to single precision before it
// rounds to a level, as cv::equalizeHist does, and a fused multiply-add would skip that rounding.
#include "tables.h"

#include <cmath>
#include <cstdint>

#include "histogram.h"

namespace {

using dip::LEVELS;
using dip::LEVELS16;

// A sum with 1.5 * 2^23 keeps no fraction bits, so it rounds v to an integer, to nearest with ties
// to even in the default rounding mode, as cvRound does; taking it away again is exact. For
// |v| < 2^22.
const float ROUNDER = 0x1.8p23f;

std::uint64_t total(const unsigned int* histo, int levels) {
    std::uint64_t n = 0;
    for (int v = 0; v < levels; ++v) n += histo[v];
    return n;
}

// The integer nearest num / den, ties to even; den > 0.
std::uint64_t roundedQuotient(std::uint64_t num, std::uint64_t den) {
    const std::uint64_t q = num / den;
    const std::uint64_t twice = 2 * (num % den);
    return twice > den || (twice == den && (q & 1)) ? q + 1 : q;
}

template <class Level>
void identity(Level* lut, int levels) {
    for (int v = 0; v < levels; ++v) lut[v] = static_cast<Level>(v);
}

// The darkest level in use, m, and cum(m); false when fewer than two levels are in use.
bool darkest(const unsigned int* histo, int levels, std::uint64_t n, int& m) {
    m = 0;
    while (m < levels && histo[m] == 0) ++m;
    return m < levels && histo[m] != n;
}

template <class Level>
bool stretchTable(const unsigned int* histo, double saturated, Level* lut, int levels) {
    if (!histo || !lut || !(saturated >= 0 && saturated < 100)) return false;
    const std::uint64_t n = total(histo, levels);
    // k < N / 2 for saturated below 100, so that low <= high: past 2k pixels, some level has more
    // than k at or below it and more than k at or above it.
    const std::uint64_t k =
        static_cast<std::uint64_t>(std::floor(static_cast<double>(n) * saturated / 200.0));
    int low = 0;
    for (std::uint64_t cum = histo[0]; cum <= k && low + 1 < levels; cum += histo[++low]) {
    }
    int high = levels - 1;
    for (std::uint64_t above = histo[high]; above <= k && high > 0; above += histo[--high]) {
    }
    if (n == 0 || low >= high) {
        identity(lut, levels);
        return true;
    }
    const std::uint64_t top = static_cast<std::uint64_t>(levels - 1);
    const std::uint64_t span = static_cast<std::uint64_t>(high - low);
    for (int v = 0; v < levels; ++v) {
        if (v <= low) {
            lut[v] = 0;
        } else if (v >= high) {
            lut[v] = static_cast<Level>(top);
        } else {
            // floor(d * top / span + 1/2) = floor((2 d top + span) / (2 span))
            const std::uint64_t d = static_cast<std::uint64_t>(v - low);
            lut[v] = static_cast<Level>((2 * d * top + span) / (2 * span));
        }
    }
    return true;
}

template <class Level>
bool gammaTable(double gamma, Level* lut, int levels) {
    if (!lut || !std::isfinite(gamma) || !(gamma > 0)) return false;
    const double top = levels - 1;
    for (int v = 0; v < levels; ++v)
        lut[v] = static_cast<Level>(std::floor(top * std::pow(v / top, gamma) + 0.5));
    return true;
}

}  // namespace

namespace dip {

bool getEqualizationTable16(const unsigned int* histo, std::uint16_t* lut) {
    if (!histo || !lut) return false;
    const std::uint64_t n = total(histo, LEVELS16);
    std::uint64_t cum = 0;
    for (int v = 0; v < LEVELS16; ++v) {
        cum += histo[v];
        lut[v] = static_cast<std::uint16_t>(n == 0 ? 0 : cum * (LEVELS16 - 1) / n);
    }
    return true;
}

bool getFullEqualizationTable(const unsigned int* histo, unsigned char* lut) {
    if (!histo || !lut) return false;
    const std::uint64_t n = total(histo, LEVELS);
    int m = 0;
    if (!darkest(histo, LEVELS, n, m)) {
        identity(lut, LEVELS);
        return true;
    }
    // Counts as cv::equalizeHist holds them: 32-bit signed integers, each turned to single
    // precision before its product.
    const float scale = 255.0f / static_cast<float>(static_cast<std::int32_t>(n - histo[m]));
    std::int32_t sum = 0;
    for (int v = 0; v <= m; ++v) lut[v] = 0;
    for (int v = m + 1; v < LEVELS; ++v) {
        sum += static_cast<std::int32_t>(histo[v]);
        const float r = (static_cast<float>(sum) * scale + ROUNDER) - ROUNDER;
        lut[v] = static_cast<unsigned char>(r > 255.0f ? 255 : static_cast<int>(r));
    }
    return true;
}

bool getFullEqualizationTable16(const unsigned int* histo, std::uint16_t* lut) {
    if (!histo || !lut) return false;
    const std::uint64_t n = total(histo, LEVELS16);
    int m = 0;
    if (!darkest(histo, LEVELS16, n, m)) {
        identity(lut, LEVELS16);
        return true;
    }
    const std::uint64_t rest = n - histo[m];
    std::uint64_t sum = 0;
    for (int v = 0; v <= m; ++v) lut[v] = 0;
    for (int v = m + 1; v < LEVELS16; ++v) {
        sum += histo[v];
        lut[v] = static_cast<std::uint16_t>(roundedQuotient(sum * (LEVELS16 - 1), rest));
    }
    return true;
}

bool getStretchTable(const unsigned int* histo, double saturated, unsigned char* lut) {
    return stretchTable(histo, saturated, lut, LEVELS);
}

bool getStretchTable16(const unsigned int* histo, double saturated, std::uint16_t* lut) {
    return stretchTable(histo, saturated, lut, LEVELS16);
}

bool getGammaTable(double gamma, unsigned char* lut) {
    return gammaTable(gamma, lut, LEVELS);
}

bool getGammaTable16(double gamma, std::uint16_t* lut) {
    return gammaTable(gamma, lut, LEVELS16);
}

bool getMatchingTable16(const unsigned int* histo, const unsigned int* target, std::uint16_t* lut) {
    if (!histo || !target || !lut) return false;
    // T is at most 65536 * (2^32 - 1) and N below 2^32: the products need more than 64 bits.
    __extension__ typedef unsigned __int128 Wide;
    const std::uint64_t t = total(target, LEVELS16);
    if (t == 0) return false;
    const std::uint64_t n = total(histo, LEVELS16);
    std::uint64_t cumIn = 0;
    std::uint64_t cumTarget = target[0];
    int z = 0;
    // Both sides grow with v and z, so one pass over z serves every v; at z = 65535 cumT is T,
    // which holds for every v.
    for (int v = 0; v < LEVELS16; ++v) {
        cumIn += histo[v];
        while (Wide{cumTarget} * n < Wide{cumIn} * t) cumTarget += target[++z];
        lut[v] = static_cast<std::uint16_t>(z);
    }
    return true;
}

}  // namespace dip
