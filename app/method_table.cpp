// method_table.cpp: the rows of the contrast methods, each through its dip function.
#include "method_table.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "colour.h"
#include "histogram.h"
#include "methods.h"
#include "summed_tables.h"

namespace app {
namespace {

// One count per level: the flat target of a method whose reference is optional and not given.
const unsigned int* flatTarget() {
    static const std::array<unsigned int, dip::LEVELS> ones = [] {
        std::array<unsigned int, dip::LEVELS> a{};
        a.fill(1u);
        return a;
    }();
    return ones.data();
}

using Gray = const unsigned char*;
using Counts = const unsigned int*;

// clang-format off
const Method METHODS[] = {
    {"global", "global equalization",
     "histogram equalization, one table for the whole image (the default)",
     0, {}, Reference::NONE, true,
     [](Gray in, int w, int h, const Settings&, unsigned char* out) {
         return dip::equalizeHistogram(in, w, h, out);
     },
     [](Counts histogram, int w, int h, const Settings&, unsigned char* lut) {
         return dip::getEqualizationTable(histogram, w, h, lut);
     },
     [](const std::uint64_t* counts, const Settings&, unsigned char* lut) {
         summedEqualizationTable(counts, lut);
         return true;
     }},
    {"clahe", "CLAHE",
     "contrast-limited adaptive equalization, as OpenCV's CLAHE computes it: a\n"
     "table per tile, each tile's histogram clipped, the tables mixed bilinearly",
     GRID | CLIP, {8, 8, 2.0, nullptr}, Reference::NONE, false,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return dip::clahe(in, w, h, out, s.tilesX, s.tilesY, s.clipLimit);
     },
     nullptr, nullptr},
    {"match", "histogram matching",
     "one table that gives IN the gray histogram of REF: level v becomes the\n"
     "smallest level whose cumulative share of REF reaches v's share of IN",
     0, {}, Reference::NEEDED, false,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return dip::matchHistogram(in, w, h, s.target, out);
     },
     [](Counts histogram, int w, int h, const Settings& s, unsigned char* lut) {
         return dip::getMatchingTable(histogram, w, h, s.target, lut);
     },
     [](const std::uint64_t* counts, const Settings& s, unsigned char* lut) {
         return s.target && summedMatchingTable(counts, s.target, lut);
     }},
    {"exact", "exact equalization",
     "exact matching: the pixels ranked by level, then by the means of the\n"
     "3x3 to 11x11 squares around them, then by position, so that the output's\n"
     "histogram is REF's scaled to IN's pixel count exactly (without REF, a flat\n"
     "histogram: exact equalization)",
     0, {}, Reference::OPTIONAL, false,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return dip::specifyHistogramExact(in, w, h, s.target ? s.target : flatTarget(), out);
     },
     nullptr, nullptr},
};
// clang-format on

}  // namespace

MethodRange methods() {
    return {std::begin(METHODS), std::end(METHODS)};
}

const Method* findMethod(const std::string& name) {
    for (const Method& m : methods()) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

Settings defaultsFor(const Method& method, int width, int height) {
    Settings s = method.defaults;
    if (method.parameters & GRID) {
        s.tilesX = std::min(s.tilesX, width);
        s.tilesY = std::min(s.tilesY, height);
    }
    return s;
}

bool applyToColour(const Method& method, const unsigned char* rgb, const unsigned char* gray,
                   int width, int height, const Settings& settings, unsigned char* result,
                   unsigned char* rgbOut) {
    return method.apply(gray, width, height, settings, result) &&
           dip::keepChroma(rgb, gray, result, width, height, rgbOut);
}

}  // namespace app
