// histogram_kernels.h: the per-pixel loops behind histogram.h, for dip itself and its tests.
// Not part of dip's interface.
//
// Every function takes n pixels (bytes) and gives the same results as the obvious loop: counts[v]
// the number of pixels of value v, or dst[i] = lut[src[i]] (dst may be src, but no other overlap).
#ifndef DIP_HISTOGRAM_KERNELS_H
#define DIP_HISTOGRAM_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace dip {
namespace kernels {

// Counts into counts[256], overwriting it, with whichever of the two counters below suits src.
void countPixels(const unsigned char* src, std::size_t n, std::uint32_t* counts);

// Eight tables in turn, so that a run of one level spreads its increments over eight counters.
// About one increment per cycle: an increment is a load and a store to a cache line of its own.
void countSingles(const unsigned char* src, std::size_t n, std::uint32_t* counts);

// One increment per two neighbouring pixels, in a table of 65536 pairs (256 KiB). Fast when the
// pairs that occur fit in the first-level cache (few levels); uniform noise spills it to L2.
void countPairs(const unsigned char* src, std::size_t n, std::uint32_t* counts);

// Whether countPixels takes countPairs for src: a sample of its pixels shows few enough levels.
bool prefersPairs(const unsigned char* src, std::size_t n);

// dst[i] = lut[src[i]]: the remap of equalization, on the fastest path this processor has.
void remap(const unsigned char* src, std::size_t n, const unsigned char* lut, unsigned char* dst);

// The same, one byte at a time, on any processor.
void remapPortable(const unsigned char* src, std::size_t n, const unsigned char* lut,
                   unsigned char* dst);

#if defined(__x86_64__) || defined(__i386__)
// Byte shuffles over the 16 slices of 16 entries of lut, 16 (SSSE3) or 32 (AVX2) pixels at a
// time. Call only when the processor has the instruction set (hasSsse3, hasAvx2).
bool hasSsse3();
bool hasAvx2();
void remapSsse3(const unsigned char* src, std::size_t n, const unsigned char* lut,
                unsigned char* dst);
void remapAvx2(const unsigned char* src, std::size_t n, const unsigned char* lut,
               unsigned char* dst);
#endif

}  // namespace kernels
}  // namespace dip

#endif
