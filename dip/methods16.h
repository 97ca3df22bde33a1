// methods16.h: the methods that are not one table (CLAHE, exact matching) at 16 bits, and at 8
// bits through a mask.
//
// An image is width * height pixels, top row first, rows packed: one byte each at 8 bits, one
// std::uint16_t (native byte order) each at 16 bits. A mask is width * height bytes in the same
// order, nonzero for a pixel that is in; a null mask takes every pixel. Only the pixels in the
// mask are counted and only they change: out holds every other pixel as in has it. out must not
// overlap in. Each function returns false, writing nothing, for a null pointer (a mask excepted)
// or an argument it names. The caller owns every buffer.
#ifndef DIP_METHODS16_H
#define DIP_METHODS16_H

#include <cstdint>

namespace dip {

// Contrast-limited adaptive equalization at 16 bits, OpenCV's CLAHE on CV_16U with two mends,
// over L = 2^bits bins for data of `bits` bits (every pixel below 2^bits):
// - the grid, its reflect-101 padding and the tiles as clahe's (methods.h); a tile's count A is
//   its pixels in the mask (the mask padded as the image is), its histogram L counts of them;
// - the clip limit max(1, trunc(clipLimit * A / L)) (none for clipLimit <= 0), the excess given
//   to every bin in equal batches and the r counts left one each to bins floor(k * L / r),
//   k = 0 .. r - 1, over the whole range (OpenCV gives them to the lowest bins only, at a step
//   of max(L / r, 1), leaving the top of the range short);
// - its table lut[v] = round(single(cum(v)) * single(65535 / A)), ties to even: the output spans
//   0..65535 whatever bits is (OpenCV bins 12-bit data among 65536 levels and darkens it); a
//   tile with no pixel in the mask has lut[v] = round(v * 65535 / (L - 1));
// - each pixel the mix of the tables of its four nearest tile centres as clahe's, rounded to
//   nearest, ties to even. With bits = 16 and no residual, or r a divisor of 65536, it is
//   OpenCV's result pixel for pixel.
// False also for tilesX or tilesY below 1 or above the image's size in that dimension, a NaN
// clipLimit, bits outside 1..16, a pixel at 2^bits or above, and when the working tables
// (2 * tilesX * L entries of 2 bytes, and 4 * L bytes) cannot be allocated.
bool clahe16(const std::uint16_t* in, int width, int height, std::uint16_t* out, int tilesX,
             int tilesY, double clipLimit, int bits, const unsigned char* mask);

// clahe (methods.h) through a mask: each tile's count A and histogram are its pixels in the mask,
// its table lut[v] = round(single(cum(v)) * single(255 / A)) after clahe's clipping and
// redistribution (OpenCV's step rule), lut[v] = v for a tile with no pixel in the mask; only the
// pixels in the mask are mixed and written. A null mask, or one of every pixel, gives clahe's
// result. False also for tilesX or tilesY below 1 or above the image's size in that dimension, a
// NaN clipLimit, and when the working tables (2 * tilesX * 256 bytes, and 1 KiB) cannot be
// allocated.
bool claheMasked(const unsigned char* in, int width, int height, unsigned char* out, int tilesX,
                 int tilesY, double clipLimit, const unsigned char* mask);

// Exact histogram matching at 16 bits, by specifyHistogramExact's rule (methods.h) over 65536
// levels and the pixels in the mask: the output histogram of those N pixels is the target (65536
// weights) scaled to N exactly, its counts handed out in the order of (gray, S3, S5, S7, S9, S11,
// row-major index), Sk the sum of the k x k square centred on the pixel over the whole image,
// mask or not, edge pixels replicated. Working memory: 8 bytes a pixel whose level is tied
// across output levels (16 with the sort's spares), and 3 MiB. False also for a target whose
// entries are all 0, for more than 2^32 - 1 pixels, and when the working memory cannot be
// allocated.
bool specifyHistogramExact16(const std::uint16_t* in, int width, int height,
                             const unsigned int* target, std::uint16_t* out,
                             const unsigned char* mask);

// specifyHistogramExact (methods.h) through a mask, the same rule over the pixels in it (the
// sums over the whole image, as at 16 bits). A null mask gives specifyHistogramExact's result
// and its working memory; with a mask, memory as at 16 bits. False as at 16 bits.
bool specifyHistogramExactMasked(const unsigned char* in, int width, int height,
                                 const unsigned int* target, unsigned char* out,
                                 const unsigned char* mask);

}  // namespace dip

#endif
