// summed_tables.h: the one-table methods' tables for the summed histogram of many images.
//
// A summed histogram is 256 unsigned 64-bit counts, entry v the pixels at level v in all the
// images together (a dataset's, as bmpequalize --stack counts it), so that its total N may pass
// the 2^31 - 1 pixels of one image. Each function writes the 256 entries of lut that dip's table
// function gives one image whose counts are those, exactly, whatever N; the caller owns both.
#ifndef APP_SUMMED_TABLES_H
#define APP_SUMMED_TABLES_H

#include <cstdint>

namespace app {

// dip::getEqualizationTable's rule: lut[v] = trunc(single(cum(v) * single(255 / single(N)))),
// cum(v) the count at or below v, the product formed exactly and rounded once to single
// precision. Every entry 0 when N is 0.
void summedEqualizationTable(const std::uint64_t* counts, unsigned char* lut);

// dip::getMatchingTable's rule: level v becomes the smallest z with cumT(z) * N >= cum(v) * T,
// in integers, T the total of the 256 entries of target. False, writing nothing, for a target
// whose entries are all 0.
bool summedMatchingTable(const std::uint64_t* counts, const unsigned int* target,
                         unsigned char* lut);

// dip::getFullEqualizationTable's rule with the counts in 64 bits: m the darkest level in use,
// lut[v] = round(single(single(cum(v) - cum(m)) * single(255 / single(N - cum(m))))), ties to
// even, 0 at and below m; the identity with one level in use or none.
void summedFullEqualizationTable(const std::uint64_t* counts, unsigned char* lut);

// dip::getStretchTable's rule: k = floor(N * saturated / 200) in double precision, low the
// smallest level with more than k pixels at or below it, high the largest with more than k at
// or above it, lut[v] = clamp(floor((v - low) * 255 / (high - low) + 1/2), 0, 255); the identity
// when low = high or N is 0. False, writing nothing, for saturated outside [0, 100) or NaN.
bool summedStretchTable(const std::uint64_t* counts, double saturated, unsigned char* lut);

}  // namespace app

#endif
