// method_table.cpp: the rows of the contrast methods, each through its dip function.
#include "method_table.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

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
    // Built on the first call and kept for the rest of the program, so the pointer handed out
    // stays valid; C++ runs the initializer once even when several threads arrive together.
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

// The adapters from here to gammaTable give dip functions of different parameters the one Table
// signature, so that byTable and the rows can call them alike. This one needs the width and height
// because the pixel count reaches dip as their product.
bool globalTable(Counts histogram, int w, int h, const Settings&, unsigned char* lut) {
    return dip::getEqualizationTable(histogram, w, h, lut);
}

// The target goes on as the settings hold it; the method's row marks its reference as NEEDED, so
// the caller has to supply one.
bool matchTable(Counts histogram, int w, int h, const Settings& s, unsigned char* lut) {
    return dip::getMatchingTable(histogram, w, h, s.target, lut);
}

// The image's size is dropped: this table is made from the counts alone.
bool fullTable(Counts histogram, int, int, const Settings&, unsigned char* lut) {
    return dip::getFullEqualizationTable(histogram, lut);
}

bool stretchTable(Counts histogram, int, int, const Settings& s, unsigned char* lut) {
    return histogram && dip::getStretchTable(histogram, s.saturated, lut);
}

// The exponent alone decides the entries. The counts are tested only so that a null histogram
// gives false, as Method::table promises.
bool gammaTable(Counts histogram, int, int, const Settings& s, unsigned char* lut) {
    return histogram && dip::getGammaTable(s.gamma, lut);
}

// A one-table method's apply: the table of the counts of the pixels in the mask (all of them
// without one), applied to those pixels. out may be in.
bool byTable(Table table, Gray in, int w, int h, const Settings& s, unsigned char* out) {
    unsigned int histogram[dip::LEVELS];
    unsigned char lut[dip::LEVELS];
    if (!in || !out || !dip::getMaskedHistogram(in, w, h, s.mask, histogram)) return false;
    // Summed in 64 bits, since 256 counts of 32 bits each can add up to more than 32 bits hold.
    std::uint64_t n = 0;
    for (unsigned int count : histogram) n += count;
    // Through a mask the table's pixel count is the mask's, given as width n and height 1.
    if (s.mask && n > INT_MAX) return false;
    // For a 100x50 image with 1200 pixels in the mask, the table is made for 1200 x 1 and not for
    // 100 x 50, so its shares are of the counted pixels. The check against INT_MAX above lets the
    // cast keep the value.
    const bool made =
        s.mask ? table(histogram, static_cast<int>(n), 1, s, lut) : table(histogram, w, h, s, lut);
    // The counts are complete before the first pixel is written, which is what lets out be in.
    // When no table was made, out is not written.
    return made && dip::applyTable(in, w, h, lut, s.mask, out);
}

// ---- 16 bits ----

using Gray16 = const std::uint16_t*;
using Table16 = bool (*)(Counts histogram, const Settings& settings, std::uint16_t* lut);

// The 16-bit flat target: one count per level.
const unsigned int* flatTarget16() {
    // Held on the heap, 65536 counts of 4 bytes, and built only when a 16-bit method first asks
    // for a flat target; later calls share it.
    static const std::vector<unsigned int> ones(dip::LEVELS16, 1u);
    return ones.data();
}

// The Table16 adapters take no width or height, so byTable16 can pass a mask's counts just as it
// passes a whole image's.
bool globalTable16(Counts histogram, const Settings&, std::uint16_t* lut) {
    return dip::getEqualizationTable16(histogram, lut);
}

// Reads target16 and not target: a reference for 16 bits has 65536 counts, and the 256 of the
// 8-bit field would be too few.
bool matchTable16(Counts histogram, const Settings& s, std::uint16_t* lut) {
    return dip::getMatchingTable16(histogram, s.target16, lut);
}

bool fullTable16(Counts histogram, const Settings&, std::uint16_t* lut) {
    return dip::getFullEqualizationTable16(histogram, lut);
}

bool stretchTable16(Counts histogram, const Settings& s, std::uint16_t* lut) {
    return dip::getStretchTable16(histogram, s.saturated, lut);
}

// The 16-bit gamma function is given no counts, so a null histogram has to be turned into false
// here.
bool gammaTable16(Counts histogram, const Settings& s, std::uint16_t* lut) {
    return histogram && dip::getGammaTable16(s.gamma, lut);
}

// A one-table method's apply16: the table of the 16-bit counts of the pixels in the mask, applied
// to them. out may be in. Its 256 KiB of counts and 128 KiB of table are allocated here.
bool byTable16(Table16 table, Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
    // With nothrow a failed allocation leaves a null pointer, which the chain below turns into
    // false instead of an exception.
    const std::unique_ptr<unsigned int[]> histogram(new (std::nothrow) unsigned int[dip::LEVELS16]);
    const std::unique_ptr<std::uint16_t[]> lut(new (std::nothrow) std::uint16_t[dip::LEVELS16]);
    // The order matters: each step uses what the one before it filled, and the first that fails
    // ends the chain, so out is written only once the table is complete.
    return histogram && lut && in && out &&
           dip::getHistogram16(in, w, h, s.mask, histogram.get()) &&
           table(histogram.get(), s, lut.get()) &&
           dip::applyTable16(in, w, h, lut.get(), s.mask, out);
}

// CLAHE at 16 bits over the 2^bits levels in use: the samples shifted to their levels first
// where they lie higher (a buffer of the image's size), and the pixels out of the mask then
// written as in has them.
bool clahe16(Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
    // A shift of 15 leaves one bit of a 16-bit sample, the fewest a level can have; 16 or more
    // would leave none.
    if (!in || !out || s.levelShift < 0 || s.levelShift > 15) return false;
    // The samples are their own levels here, so in is passed on without a copy and the mask is
    // left to dip.
    if (s.levelShift == 0)
        return dip::clahe16(in, w, h, out, s.tilesX, s.tilesY, s.clipLimit, s.bits, s.mask);
    // Each side is widened before the product: 50000 x 50000 is 2,500,000,000, more than an int
    // holds.
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::unique_ptr<std::uint16_t[]> levels(new (std::nothrow) std::uint16_t[n]);
    if (!levels) return false;
    // With 12 bits in use and a shift of 4, the sample 0xABC0 becomes level 0xABC, which lies
    // within the 4096 bins that s.bits asks for.
    for (std::size_t i = 0; i < n; ++i)
        levels[i] = static_cast<std::uint16_t>(in[i] >> s.levelShift);
    if (!dip::clahe16(levels.get(), w, h, out, s.tilesX, s.tilesY, s.clipLimit, s.bits, s.mask))
        return false;
    // The call above was given levels, not samples, so it had no way to copy an unmasked pixel's
    // own value: 0xABC0 has to come from in. This reads in after out was written, so the two must
    // be different buffers, as the row's inPlace of false says. Without a mask the loop does not
    // run.
    for (std::size_t i = 0; s.mask && i < n; ++i)
        if (!s.mask[i]) out[i] = in[i];
    return true;
}

// clang-format off
const Method METHODS[] = {
    {"global", "global equalization",
     "histogram equalization, one table for the whole image (the default)",
     0, {}, Reference::NONE, true,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         // equalizeHistogram takes no mask, so a masked image goes by way of its counts and table
         // instead.
         return s.mask ? byTable(globalTable, in, w, h, s, out)
                       : dip::equalizeHistogram(in, w, h, out);
     },
     globalTable,
     [](const std::uint64_t* counts, const Settings&, unsigned char* lut) {
         summedEqualizationTable(counts, lut);
         return true;
     },
     [](Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
         return byTable16(globalTable16, in, w, h, s, out);
     },
     globalTable16},
    {"clahe", "CLAHE",
     "contrast-limited adaptive equalization, as OpenCV's CLAHE computes it: a\n"
     "table per tile, each tile's histogram clipped, the tables mixed bilinearly",
     GRID | CLIP, {8, 8, 2.0, nullptr}, Reference::NONE, false,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         return dip::claheMasked(in, w, h, out, s.tilesX, s.tilesY, s.clipLimit, s.mask);
     },
     nullptr, nullptr, clahe16, nullptr},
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
         // The target is tested before the call, so a missing reference gives false.
         return s.target && summedMatchingTable(counts, s.target, lut);
     },
     [](Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
         return byTable16(matchTable16, in, w, h, s, out);
     },
     matchTable16},
    {"exact", "exact equalization",
     "exact matching: the pixels ranked by level, then by the means of the\n"
     "3x3 to 11x11 squares around them, then by position, so that the output's\n"
     "histogram is REF's scaled to IN's pixel count exactly (without REF, a flat\n"
     "histogram: exact equalization)",
     0, {}, Reference::OPTIONAL, false,
     [](Gray in, int w, int h, const Settings& s, unsigned char* out) {
         // The flat target weighs every level alike: 512 pixels without a reference come out as 2
         // at each of the 256 levels. With a mask, the pixels in it are the ones shared out.
         return dip::specifyHistogramExactMasked(in, w, h, s.target ? s.target : flatTarget(),
                                                 out, s.mask);
     },
     nullptr, nullptr,
     [](Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
         // Only target16 decides here: a reference set in target alone would still give the flat
         // histogram.
         return dip::specifyHistogramExact16(in, w, h, s.target16 ? s.target16 : flatTarget16(),
                                             out, s.mask);
     },
     nullptr},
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
     },
     [](Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
         return byTable16(fullTable16, in, w, h, s, out);
     },
     fullTable16},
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
     },
     [](Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
         return byTable16(stretchTable16, in, w, h, s, out);
     },
     stretchTable16},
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
         // The table is the same for one image or a whole dataset, as it depends on the exponent
         // and not on the counts, which are only tested for null.
         return counts && dip::getGammaTable(s.gamma, lut);
     },
     [](Gray16 in, int w, int h, const Settings& s, std::uint16_t* out) {
         return byTable16(gammaTable16, in, w, h, s, out);
     },
     gammaTable16},
};
// clang-format on

}  // namespace

// The range points into the constant array and copies no row, so pointers to rows stay valid while
// the program runs.
MethodRange methods() {
    return {std::begin(METHODS), std::end(METHODS)};
}

// Compares the whole name, case included: "clahe" finds its row, "CLAHE" does not, being that
// row's label. The row belongs to the table and must not be freed.
const Method* findMethod(const std::string& name) {
    for (const Method& m : methods()) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

Settings defaultsFor(const Method& method, int width, int height) {
    Settings s = method.defaults;
    if (method.parameters & GRID) {
        // On a 5x3 image the default 8 columns become 5 and the 8 rows become 3. A width or height
        // of 0 would give a grid without tiles, hence the least size of 1 x 1.
        s.tilesX = std::min(s.tilesX, width);
        s.tilesY = std::min(s.tilesY, height);
    }
    return s;
}

std::string labelWith(const Method& method, const Settings& settings) {
    std::string label = method.label;
    // Reused for each parameter in turn; snprintf ends the text within its 64 bytes, and two ints
    // or one %g number fit with room to spare.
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
    // keepChroma needs both the old and the new gray levels, so result must be complete first and
    // gray must still hold its own values. A failed apply stops here, before rgbOut is touched.
    return method.apply(gray, width, height, settings, result) &&
           dip::keepChroma(rgb, gray, result, width, height, rgbOut);
}

bool applyToColour16(const Method& method, const std::uint16_t* rgb, const std::uint16_t* gray,
                     int width, int height, const Settings& settings, std::uint16_t* result,
                     std::uint16_t* rgbOut) {
    return method.apply16(gray, width, height, settings, result) &&
           keepChroma16(rgb, gray, result, width, height, rgbOut);
}

bool keepChroma16(const std::uint16_t* rgb, const std::uint16_t* gray, const std::uint16_t* result,
                  int width, int height, std::uint16_t* out) {
    if (!rgb || !gray || !result || !out) return false;
    // A width or height of 0 or less counts as no pixels: nothing is written and the answer is
    // true.
    const std::size_t n = width > 0 && height > 0
                              ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
                              : 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Both samples are promoted to int, so the shift can be negative, from -65535 to 65535.
        const int shift = result[i] - gray[i];
        // One shift for all three channels keeps their differences, except where the clamp cuts
        // in. With gray 30000 and result 40000 the shift is 10000: channels 20000, 35000 and 60000
        // become 30000, 45000 and 65535. Each sample is read before its own place is written, and
        // the shift does not come from rgb, so out may be rgb.
        for (int c = 0; c < 3; ++c)
            out[3 * i + c] =
                static_cast<std::uint16_t>(std::clamp(rgb[3 * i + c] + shift, 0, 65535));
    }
    return true;
}

}  // namespace app
