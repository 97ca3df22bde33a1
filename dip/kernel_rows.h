// kernel_rows.h: the kernels that fill the cells of dip's dispatch table (dispatch.cpp), one per
// path and column; their contracts are the columns' in histogram_kernels.h. A path's kernel may
// be called only where hasPath(path). Internal to dip.
#ifndef DIP_KERNEL_ROWS_H
#define DIP_KERNEL_ROWS_H

#include <cstddef>
#include <cstdint>

#include "histogram_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#define DIP_X86 1
#else
#define DIP_X86 0
#endif

namespace dip {
namespace kernels {
namespace rows {

std::size_t countPortable(Strategy strategy, const unsigned char* src, std::size_t n, Tally& tally);
// Also finishes the vector remaps, taking the tail shorter than one vector and any unaligned head,
// so it must accept n = 0.
void remapPortable(const unsigned char* src, std::size_t n, const unsigned char* lut,
                   unsigned char* dst);
void claheRowPortable(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                      const std::int32_t* offsets, const float* xa, const float* xa1, float ya,
                      float ya1, unsigned char* dst);
// One shift per pixel serves all three channels: gray 100 and result 120 add 20, and a channel of
// 250 stops at 255.
void keepChromaPortable(const unsigned char* rgb, const unsigned char* gray,
                        const unsigned char* result, std::size_t n, unsigned char* out);

#if DIP_X86
std::size_t countSsse3(Strategy strategy, const unsigned char* src, std::size_t n, Tally& tally);
std::size_t countAvx2(Strategy strategy, const unsigned char* src, std::size_t n, Tally& tally);
// For x = 0x25 the terms k = 2 to 7 survive, and their XOR telescopes to slice 2, entry 5, which
// is lut[0x25].
void remapSsse3(const unsigned char* src, std::size_t n, const unsigned char* lut,
                unsigned char* dst);
// From 32 MiB up it streams, which needs an aligned dst: 5 bytes past a 32-byte boundary, 27
// pixels go through remapPortable first.
void remapAvx2(const unsigned char* src, std::size_t n, const unsigned char* lut,
               unsigned char* dst);
// Needs AVX-512 F, BW and VBMI. For x = 195 the low seven bits give 67, and bit 7 picks the upper
// half: lut[128 + 67].
void remapAvx512(const unsigned char* src, std::size_t n, const unsigned char* lut,
                 unsigned char* dst);
void claheRowSsse3(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                   const std::int32_t* offsets, const float* xa, const float* xa1, float ya,
                   float ya1, unsigned char* dst);
void claheRowAvx2(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                  const std::int32_t* offsets, const float* xa, const float* xa1, float ya,
                  float ya1, unsigned char* dst);
void claheRowAvx512(const unsigned char* src, std::size_t width, const std::uint32_t* quads,
                    const std::int32_t* offsets, const float* xa, const float* xa1, float ya,
                    float ya1, unsigned char* dst);
void keepChromaSsse3(const unsigned char* rgb, const unsigned char* gray,
                     const unsigned char* result, std::size_t n, unsigned char* out);
void keepChromaAvx2(const unsigned char* rgb, const unsigned char* gray,
                    const unsigned char* result, std::size_t n, unsigned char* out);
#endif

}  // namespace rows
}  // namespace kernels
}  // namespace dip

#endif
