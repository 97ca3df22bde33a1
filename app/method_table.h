// method_table.h: the contrast methods the programs offer, one row each.
//
// A row names a method, says what it takes and applies it through its dip function. The programs
// read the rows and nothing else of a method: bmpequalize its options, help, checks and CSV, the
// viewer the methods it cycles through, their labels and defaults. A method is added as a row of
// method_table.cpp and its dip function.
//
// A gray image is width * height levels, one byte per pixel; a colour one width * height * 3
// bytes R G B; both top row first, rows packed. At 16 bits the same in std::uint16_t samples of
// this machine's byte order, levels 0 to 65535. The caller owns every buffer.
#ifndef APP_METHOD_TABLE_H
#define APP_METHOD_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace app {

// What a method is applied with. A method reads the fields of the parameters its row names, and
// target when it takes a reference.
struct Settings {
    int tilesX = 0;  // GRID: tile columns, 1 to the image's width
    int tilesY = 0;  // GRID: tile rows, 1 to the image's height
    // CLIP: a multiple of a tile's mean count per level, any finite value; 0 or less clips nothing.
    double clipLimit = 0;
    // 256 counts, entry v the weight of level v (a reference's histogram); null for none, which a
    // method whose reference is optional takes as one count per level, a flat histogram.
    const unsigned int* target = nullptr;
    // SATURATED: the percent of the pixels the stretch saturates, half at each end, 0 to below 100.
    double saturated = 0;
    // GAMMA: the exponent of (v / 255), a finite number above 0.
    double gamma = 0;
    // Every method: width * height bytes, nonzero for a pixel that is in; only the pixels in are
    // counted and only they change, the others written as they are. Null takes every pixel. At
    // most 2^31 - 1 pixels in (apply is false past that).
    const unsigned char* mask = nullptr;
    // At 16 bits, target's place: 65536 counts, a reference's 16-bit histogram, or null.
    const unsigned int* target16 = nullptr;
    // At 16 bits: the bits in use of the samples and where they lie, as Image::Picture gives
    // them: a pixel's level of `bits` bits (1 to 16) is its sample >> levelShift. CLAHE takes its
    // 2^bits bins over those levels; the other methods take the samples themselves.
    int bits = 16;
    int levelShift = 0;
};

// The settings a method reads besides target and mask, as flags of Method::parameters.
enum Parameter : unsigned { GRID = 1u << 0, CLIP = 1u << 1, SATURATED = 1u << 2, GAMMA = 1u << 3 };

// Whether a method takes a reference image's histogram as Settings::target.
enum class Reference { NONE, OPTIONAL, NEEDED };

struct Method {
    const char* name;   // on command lines and as a keyword: "clahe"
    const char* label;  // in the viewer, which gives no reference: "CLAHE", "exact equalization"
    // Its description in bmpequalize's help, IN being the image and REF the reference: lines of
    // at most 62 characters, joined by '\n'.
    const char* help;
    unsigned parameters;  // Parameter flags
    Settings defaults;    // of its parameters; target and mask are always null
    Reference reference;
    bool inPlace;  // apply may write out over in
    // Writes the method's levels for the width * height image in to out, in may be out only when
    // inPlace; false only when its working memory cannot be allocated (or a pointer is null), the
    // settings being checked before.
    bool (*apply)(const unsigned char* in, int width, int height, const Settings& settings,
                  unsigned char* out);
    // For a method that maps every level through one table, null for the others: writes the 256
    // entries apply uses for an image of width * height pixels whose counts are histogram (as
    // dip::getHistogram gives them; through a mask, the counts of its pixels, their number as
    // width and 1 as height). False only for a pointer that is null.
    bool (*table)(const unsigned int* histogram, int width, int height, const Settings& settings,
                  unsigned char* lut);
    // Null where table is: the same table for many images at once, from 256 64-bit counts that
    // are the sum of their histograms (summed_tables.h), as bmpequalize --stack applies one table
    // to a dataset. False as table is.
    bool (*summedTable)(const std::uint64_t* counts, const Settings& settings, unsigned char* lut);
    // apply at 16 bits, through dip's 16-bit function: the method's levels of 0 to 65535 for the
    // 16-bit image in, written to out (which may be in only when inPlace), settings.target16 for
    // target; false as apply is.
    bool (*apply16)(const std::uint16_t* in, int width, int height, const Settings& settings,
                    std::uint16_t* out);
    // table at 16 bits, null where table is: the 65536 entries apply16 uses for the pixels whose
    // counts are histogram (65536 entries, as dip::getHistogram16 gives them through the mask).
    // False only for a pointer that is null.
    bool (*table16)(const unsigned int* histogram, const Settings& settings, std::uint16_t* lut);
};

// The rows in their order, for (const Method& m : methods()). The first is the default.
struct MethodRange {
    const Method* first;
    const Method* last;  // one past the final row
    const Method* begin() const { return first; }
    const Method* end() const { return last; }
    std::size_t size() const { return static_cast<std::size_t>(last - first); }
};
MethodRange methods();

// The row named name, or null when no method has that name.
const Method* findMethod(const std::string& name);

// The row's defaults for an image of width x height pixels (at least 1 x 1): its default grid
// made no finer than the image, one tile per pixel at most, so that an 8x8 grid is 5x3 on a 5x3
// image.
Settings defaultsFor(const Method& method, int width, int height);

// The label of the method with its parameters' values, as the viewer names what it shows: the
// row's label, then " CxR" for GRID, ", clip L" for CLIP, " S%" for SATURATED and " G" for GAMMA,
// each number as %g prints it: "CLAHE 8x8, clip 2", "stretch 0.35%", "gamma 0.5".
std::string labelWith(const Method& method, const Settings& settings);

// Applies method to a colour image rgb whose BT.601 luma is gray, its chroma kept: result gets
// the method's levels for gray, as apply writes them, and rgbOut the colour, each channel c of a
// pixel c + Y' - Y within 0 to 255, Y its gray and Y' its result (dip::keepChroma). rgbOut may
// be rgb; result is another buffer than gray. False as apply is, rgbOut then untouched.
bool applyToColour(const Method& method, const unsigned char* rgb, const unsigned char* gray,
                   int width, int height, const Settings& settings, unsigned char* result,
                   unsigned char* rgbOut);

// The same at 16 bits: apply16's levels for gray in result, each channel c of rgbOut
// c + Y' - Y within 0 to 65535 (keepChroma16).
bool applyToColour16(const Method& method, const std::uint16_t* rgb, const std::uint16_t* gray,
                     int width, int height, const Settings& settings, std::uint16_t* result,
                     std::uint16_t* rgbOut);

// dip::keepChroma at 16 bits: rgb and out width * height * 3 samples R G B, gray (Y) and result
// (Y') width * height levels; each channel c becomes clamp(c + Y' - Y, 0, 65535). out may be
// rgb. False, writing nothing, when a pointer is null.
bool keepChroma16(const std::uint16_t* rgb, const std::uint16_t* gray, const std::uint16_t* result,
                  int width, int height, std::uint16_t* out);

}  // namespace app

#endif
