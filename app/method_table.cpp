// method_table.cpp: the rows of the contrast methods, each through its dip function.
#include "method_table.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <iterator>

#include "colour.h"
#include "histogram.h"
#include "methods.h"
#include "methods16.h"
#include "summed_tables.h"
#include "tables.h"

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
using Table = bool (*)(Counts histogram, int width, int height, const Settings& settings,
                       unsigned char* lut);

bool globalTable(Counts histogram, int w, int h, const Settings&, unsigned char* lut) {
    return dip::getEqualizationTable(histogram, w, h, lut);
}

bool matchTable(Counts histogram, int w, int h, const Settings& s, unsigned char* lut) {
    return dip::getMatchingTable(histogram, w, h, s.target, lut);
}

bool fullTable(Counts histogram, int, int, const Settings&, unsigned char* lut) {
    return dip::getFullEqualizationTable(histogram, lut);
}

bool stretchTable(Counts histogram, int, int, const Settings& s, unsigned char* lut) {
    return histogram && dip::getStretchTable(histogram, s.saturated, lut);
}

bool gammaTable(Counts histogram, int, int, const Settings& s, unsigned char* lut) {
    return histogram && dip::getGammaTable(s.gamma, lut);
}

// A one-table method's apply: the table of the counts of the pixels in the mask (all of them
// without one), applied to those pixels. out may be in.
bool byTable(Table table, Gray in, int w, int h, const Settings& s, unsigned char* out) {
    unsigned int histogram[dip::LEVELS];
    unsigned char lut[dip::LEVELS];
    if (!in || !out || !dip::getMaskedHistogram(in, w, h, s.mask, histogram)) return false;
    std::uint64_t n = 0;
    for (unsigned int count : histogram) n += count;
    // Through a mask the table's pixel count is the mask's, given as width n and height 1.
    if (s.mask && n > INT_MAX) return false;
    const bool made =
        s.mask ? table(histogram, static_cast<int>(n), 1, s, lut) : table(histogram, w, h, s, lut);
    return made && dip::applyTable(in, w, h, lut, s.mask, out);
}

// clang-format off
const Method METHODS[] = {
    {"global", "global equalization",
     "histogram equalization, one table for the whole image (the default)",
     0, {}, Reference::NONE, true,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return s.mask ? byTable(globalTable, in, w, h, s, out)
                       : dip::equalizeHistogram(in, w, h, out);
     },
     globalTable,
     [](const std::uint64_t* counts, const Settings&, unsigned char* lut) {
         summedEqualizationTable(counts, lut);
         return true;
     }},
    {"clahe", "CLAHE",
     "contrast-limited adaptive equalization, as OpenCV's CLAHE computes it: a\n"
     "table per tile, each tile's histogram clipped, the tables mixed bilinearly",
     GRID | CLIP, {8, 8, 2.0, nullptr}, Reference::NONE, false,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return dip::claheMasked(in, w, h, out, s.tilesX, s.tilesY, s.clipLimit, s.mask);
     },
     nullptr, nullptr},
    {"match", "histogram matching",
     "one table that gives IN the gray histogram of REF: level v becomes the\n"
     "smallest level whose cumulative share of REF reaches v's share of IN",
     0, {}, Reference::NEEDED, false,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return s.mask ? byTable(matchTable, in, w, h, s, out)
                       : dip::matchHistogram(in, w, h, s.target, out);
     },
     matchTable,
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
         return dip::specifyHistogramExactMasked(in, w, h, s.target ? s.target : flatTarget(),
                                                 out, s.mask);
     },
     nullptr, nullptr},
    {"full", "full-range equalization",
     "equalization to the full range, as OpenCV's equalizeHist computes it:\n"
     "the darkest level in use becomes 0, each other level 255 times the share\n"
     "of the pixels above the darkest that are at or below it, rounded",
     0, {}, Reference::NONE, true,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return byTable(fullTable, in, w, h, s, out);
     },
     fullTable,
     [](const std::uint64_t* counts, const Settings&, unsigned char* lut) {
         summedFullEqualizationTable(counts, lut);
         return true;
     }},
    {"stretch", "stretch",
     "contrast stretch: S percent of the pixels saturated, half at each end;\n"
     "the darkest level left becomes 0, the brightest 255, those between in\n"
     "proportion, rounded",
     SATURATED, {0, 0, 0, nullptr, dip::DEFAULT_SATURATED}, Reference::NONE, true,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return byTable(stretchTable, in, w, h, s, out);
     },
     stretchTable,
     [](const std::uint64_t* counts, const Settings& s, unsigned char* lut) {
         return summedStretchTable(counts, s.saturated, lut);
     }},
    // The default brightens: gamma 1 would leave the image as it is.
    {"gamma", "gamma",
     "gamma correction: level v becomes 255 (v / 255)^G, rounded; G below 1\n"
     "brightens, above 1 darkens",
     GAMMA, {0, 0, 0, nullptr, 0, 0.5}, Reference::NONE, true,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return byTable(gammaTable, in, w, h, s, out);
     },
     gammaTable,
     [](const std::uint64_t* counts, const Settings& s, unsigned char* lut) {
         return counts && dip::getGammaTable(s.gamma, lut);
     }},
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

std::string labelWith(const Method& method, const Settings& settings) {
    std::string label = method.label;
    char text[64];
    if (method.parameters & GRID) {
        std::snprintf(text, sizeof text, " %dx%d", settings.tilesX, settings.tilesY);
        label += text;
    }
    if (method.parameters & CLIP) {
        std::snprintf(text, sizeof text, ", clip %g", settings.clipLimit);
        label += text;
    }
    if (method.parameters & SATURATED) {
        std::snprintf(text, sizeof text, " %g%%", settings.saturated);
        label += text;
    }
    if (method.parameters & GAMMA) {
        std::snprintf(text, sizeof text, " %g", settings.gamma);
        label += text;
    }
    return label;
}

bool applyToColour(const Method& method, const unsigned char* rgb, const unsigned char* gray,
                   int width, int height, const Settings& settings, unsigned char* result,
                   unsigned char* rgbOut) {
    return method.apply(gray, width, height, settings, result) &&
           dip::keepChroma(rgb, gray, result, width, height, rgbOut);
}

}  // namespace app
