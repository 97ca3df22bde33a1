// kernel_rows.h: the kernels of dip's dispatch table (dispatch.cpp), one per path and column;
// their contracts are the columns' in histogram_kernels.h. A path's kernel may be called only
// where hasPath(path). Internal to dip.
#ifndef DIP_KERNEL_ROWS_H
#define DIP_KERNEL_ROWS_H

#include <cstddef>
#include <cstdint>

#include "histogram_kernels.h"

namespace dip {
namespace kernels {
namespace rows {

// Gives the remap, CLAHE, chroma and other per-row loops one fixed signature per column, so that a
// chosen kernel can be called through a pointer without knowing its path. In remap the pointer
// comes from chosenKernels() once, and each thread then runs it on its own chunks of src and dst.
// Only the remap and 8-bit CLAHE row columns have a kernel of their own for all four paths. The
// x86 kernels are declared only where HISTVIEW_X86 is nonzero.
std::size_t countPortable(Strategy strategy, const unsigned char* src, std::size_t n, Tally& tally);
// Ignores stream, which is a hint about stores and never changes the bytes written.
void remapPortable(const unsigned char* src, std::size_t n, const unsigned char* lut,
                   unsigned char* dst, bool stream);
// The mix is claheRow's: entries 10, 20 above and 30, 40 below with xa = 0.5 and ya = 0.25 give 15
// and 35, then 15 * 0.75 + 35 * 0.25 = 20.
void claheRowPortable(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                      const unsigned char* planes, const std::int32_t* offsets, const float* xa,
                      const float* xa1, float ya, float ya1, unsigned char* dst);
// Clamping belongs after the whole sum: rgb 250, result 210, gray 200 make 260, stored as 255,
// whereas saturating 250 + 210 first would end at 55.
void keepChromaPortable(const unsigned char* rgb, const unsigned char* gray,
                        const unsigned char* result, std::size_t n, unsigned char* out);
void squareRow3Portable(const unsigned char* up, const unsigned char* mid,
                        const unsigned char* down, std::size_t width, std::uint16_t* sums);
void flatRowPortable(const unsigned char* row, const unsigned char* above, std::size_t width,
                     unsigned char* runs, unsigned need, std::uint32_t* bits);
void claheRow16Portable(const std::uint16_t* src, std::size_t width, const std::uint32_t* upper,
                        const std::uint32_t* lower, const float* xa, const float* xa1, float ya,
                        float ya1, std::uint16_t* dst);
// By clahe16's table rule, 4096 counted pixels give a scale of 65535 / 4096, so a cumulative count
// of 2048 lands on 32767.5 and rounds to the even 32768.
void claheTable16Portable(std::uint32_t* hist, int bits, std::uint32_t limit, float scale,
                          const std::uint16_t* left, std::uint16_t* lut, std::uint32_t* pairs);

#if HISTVIEW_X86
std::size_t countSsse3(Strategy strategy, const unsigned char* src, std::size_t n, Tally& tally);
std::size_t countAvx2(Strategy strategy, const unsigned char* src, std::size_t n, Tally& tally);
// Also ignores stream. For pixel 0x25 the shuffles of k = 0 and 1 give 0, and those of k = 2 to 7
// XOR down to slice 2's entry 5, which is lut[0x25].
void remapSsse3(const unsigned char* src, std::size_t n, const unsigned char* lut,
                unsigned char* dst, bool stream);
// With stream set, remapWords first writes up to 31 bytes, because a streaming store faults on an
// unaligned address: a dst 5 bytes past a 32-byte boundary gets 27. The closing fence orders those
// stores before any later ones.
void remapAvx2(const unsigned char* src, std::size_t n, const unsigned char* lut,
               unsigned char* dst, bool stream);
// Needs AVX-512 VBMI for its byte permutes, besides the F and BW sets.
void remapAvx512(const unsigned char* src, std::size_t n, const unsigned char* lut,
                 unsigned char* dst, bool stream);
void claheRowSsse3(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                   const unsigned char* planes, const std::int32_t* offsets, const float* xa,
                   const float* xa1, float ya, float ya1, unsigned char* dst);
void claheRowAvx2(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                  const unsigned char* planes, const std::int32_t* offsets, const float* xa,
                  const float* xa1, float ya, float ya1, unsigned char* dst);
// Fusing a multiply with an add would skip one rounding and could change a byte against the other
// paths.
void claheRowAvx512(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                    const unsigned char* planes, const std::int32_t* offsets, const float* xa,
                    const float* xa1, float ya, float ya1, unsigned char* dst);
void keepChromaSsse3(const unsigned char* rgb, const unsigned char* gray,
                     const unsigned char* result, std::size_t n, unsigned char* out);
void keepChromaAvx2(const unsigned char* rgb, const unsigned char* gray,
                    const unsigned char* result, std::size_t n, unsigned char* out);
void squareRow3Avx2(const unsigned char* up, const unsigned char* mid, const unsigned char* down,
                    std::size_t width, std::uint16_t* sums);
void flatRowAvx2(const unsigned char* row, const unsigned char* above, std::size_t width,
                 unsigned char* runs, unsigned need, std::uint32_t* bits);
void claheRow16Avx2(const std::uint16_t* src, std::size_t width, const std::uint32_t* upper,
                    const std::uint32_t* lower, const float* xa, const float* xa1, float ya,
                    float ya1, std::uint16_t* dst);
void claheTable16Avx2(std::uint32_t* hist, int bits, std::uint32_t limit, float scale,
                      const std::uint16_t* left, std::uint16_t* lut, std::uint32_t* pairs);
void claheRow16Avx512(const std::uint16_t* src, std::size_t width, const std::uint32_t* upper,
                      const std::uint32_t* lower, const float* xa, const float* xa1, float ya,
                      float ya1, std::uint16_t* dst);
void claheTable16Avx512(std::uint32_t* hist, int bits, std::uint32_t limit, float scale,
                        const std::uint16_t* left, std::uint16_t* lut, std::uint32_t* pairs);
#endif

}  // namespace rows
}  // namespace kernels
}  // namespace dip

#endif
