// tables.h: the methods that map each gray level through one table, at 8 bits (256 levels) and at
// 16 bits (65536 levels), on a whole image or on the pixels of a mask; and the histograms they
// start from.
//
// An image is width * height pixels, top row first, rows packed: one byte each at 8 bits, one
// std::uint16_t (native byte order) each at 16 bits. A mask is width * height bytes in the same
// order, nonzero for a pixel that is in; a null mask takes every pixel. A histogram is 256 or 65536
// unsigned 32-bit counts, entry v the number of pixels of level v that are in; N is the sum of
// its entries and cum(v) the sum of entries 0..v, so a table made from a masked histogram is the
// mask's. A table has one entry per level (256 bytes, or 65536 std::uint16_t), entry v the level
// that v becomes. Each function returns false, writing nothing, for a null pointer (a mask
// excepted) or an argument it names; width or height of 0 or less is an empty image, which has
// no pixel. The caller owns every buffer.
#ifndef DIP_TABLES_H
#define DIP_TABLES_H

#include <cstdint>

namespace dip {

// Gray levels of a 16-bit image, and so entries of its histograms and tables.
constexpr int LEVELS16 = 65536;

// The share of pixels the stretch saturates by default, in percent: 0.35, half at each end.
constexpr double DEFAULT_SATURATED = 0.35;

// Overwrites histo (256 entries) with the counts of the pixels of src that are in mask.
bool getMaskedHistogram(const unsigned char* src, int width, int height, const unsigned char* mask,
                        unsigned int* histo);

// Overwrites histo (65536 entries) with the counts of the pixels of src that are in mask.
bool getHistogram16(const std::uint16_t* src, int width, int height, const unsigned char* mask,
                    unsigned int* histo);

// dst[i] = lut[src[i]] for a pixel in mask, src[i] for any other. dst may be src; no other
// overlap.
bool applyTable(const unsigned char* src, int width, int height, const unsigned char* lut,
                const unsigned char* mask, unsigned char* dst);
bool applyTable16(const std::uint16_t* src, int width, int height, const std::uint16_t* lut,
                  const unsigned char* mask, std::uint16_t* dst);

// Global equalization at 16 bits: lut[v] = floor(cum(v) * 65535 / N), in exact integers. Every
// entry is 0 when N is 0. (At 8 bits, getEqualizationTable in histogram.h, whose N is
// width * height: give a mask's N as width and 1 as height.)
bool getEqualizationTable16(const unsigned int* histo, std::uint16_t* lut);

// Full-range equalization, the darkest level in use, m, going to 0, as cv::equalizeHist maps it:
// lut[v] = round(single(single(cum(v) - cum(m)) * single(255 / single(N - cum(m))))), ties to
// even, clamped to 0..255, and 0 below m. With one level in use, or none, the table is the
// identity (cv::equalizeHist leaves a constant image as it is).
bool getFullEqualizationTable(const unsigned int* histo, unsigned char* lut);

// The same at 16 bits, rounded exactly rather than in single precision: lut[v] the integer
// nearest (cum(v) - cum(m)) * 65535 / (N - cum(m)), ties to even; 0 below m; the identity for one
// level in use or none.
bool getFullEqualizationTable16(const unsigned int* histo, std::uint16_t* lut);

// Percentile contrast stretch, `saturated` percent of the pixels saturated, half at each end:
// with k = floor(N * saturated / 200) (in double precision, in that order), low the smallest
// level with more than k pixels at or below it and high the largest with more than k at or above
// it, lut[v] = clamp(floor((v - low) * 255 / (high - low) + 1/2), 0, 255), in exact integers;
// the identity when low = high or N is 0. False also for saturated outside [0, 100) or NaN.
bool getStretchTable(const unsigned int* histo, double saturated, unsigned char* lut);

// The same at 16 bits, 65535 in place of 255.
bool getStretchTable16(const unsigned int* histo, double saturated, std::uint16_t* lut);

// Gamma: lut[v] = floor(255 * (v / 255)^gamma + 1/2), in double precision. False also for a gamma
// that is not a finite number above 0.
bool getGammaTable(double gamma, unsigned char* lut);

// The same at 16 bits, 65535 in place of 255.
bool getGammaTable16(double gamma, std::uint16_t* lut);

// Histogram matching at 16 bits, defined as matchHistogram's at 8 bits (methods.h): level v
// becomes the smallest level z with cumT(z) * N >= cum(v) * T, cumT the cumulative counts of
// target (65536 weights) and T their total, compared exactly. A level no pixel has maps as the
// level below it; every entry is 0 when N is 0. False also for a target whose entries are all 0.
bool getMatchingTable16(const unsigned int* histo, const unsigned int* target, std::uint16_t* lut);

}  // namespace dip

#endif
