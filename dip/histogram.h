// histogram.h: 256-bin histograms and histogram equalization of 8-bit gray images.
//
// An image is width * height bytes, one gray level per pixel; only the pixel count
// N = width * height matters, so row order is free. A histogram is an array of unsigned 32-bit
// counts, entry v the number of pixels of value v; a cumulative one holds in entry v the number of
// pixels of value at most v. Each function returns false, and writes nothing, when a pointer is
// null; N of 0 or less is an empty image. The caller owns every buffer.
#ifndef DIP_HISTOGRAM_H
#define DIP_HISTOGRAM_H

namespace dip {

// Gray levels of an 8-bit image, and so entries of every histogram table.
constexpr int LEVELS = 256;

// Fills histoSize entries of histo with the counts of the N pixels of src. Entries past 255 are
// 0; a histoSize below 256 keeps only the first histoSize counts (none if it is 0 or less).
bool getHistogram(const unsigned char* src, int width, int height, unsigned int* histo,
                  int histoSize);

// Fills histoSize entries of histo with the cumulative counts of src; entries past 255 hold N.
bool getSumHistogram(const unsigned char* src, int width, int height, unsigned int* histo,
                     int histoSize);

// Writes N equalized pixels to dst (which may be src): dst[i] = lut[src[i]] with
// lut[v] = trunc(single(cum(v) * single(255 / N))), cum(v) the count of pixels <= v, each product
// formed exactly and rounded once to single precision. The darkest level is not forced to 0.
bool equalizeHistogram(const unsigned char* src, int width, int height, unsigned char* dst);

// Writes the 256-entry lookup table that equalizeHistogram applies to an image of width * height
// pixels whose counts are the 256 entries of histo (as getHistogram gives them). For an empty
// image every entry is 0.
bool getEqualizationTable(const unsigned int* histo, int width, int height, unsigned char* lut);

// Writes N pixels to dst (which may be src): dst[i] = lut[src[i]], lut 256 entries (a table of
// getEqualizationTable, or of any method that maps each level through one table).
bool applyTable(const unsigned char* src, int width, int height, const unsigned char* lut,
                unsigned char* dst);

}  // namespace dip

#endif
