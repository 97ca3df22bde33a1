// methods.h: contrast methods beyond global equalization, on 8-bit gray images.
//
// An image is width * height bytes, one gray level per pixel, top row first, rows packed. A
// target histogram is 256 unsigned 32-bit counts, entry v the weight of level v (for example the
// histogram of a reference image). Each function returns false, writing nothing, for a null
// pointer or an argument it names below; an empty image (width or height 0 or less) is otherwise
// accepted and gives no pixel. out holds width * height bytes and must not overlap in. The caller
// owns every buffer.
#ifndef DIP_METHODS_H
#define DIP_METHODS_H

namespace dip {

// Contrast-limited adaptive equalization, byte for byte as OpenCV 4's CLAHE computes it on x86:
// - a grid of tilesX * tilesY tiles; when width or height is not divisible the image is extended
//   right and bottom by reflect-101 (c b | a b c), by one whole tile count in both dimensions;
// - each tile's histogram is clipped at max(1, trunc(clipLimit * tileArea / 256)) (none for
//   clipLimit <= 0), its excess given to every bin in equal batches and the rest one count each
//   at a step of max(256 / rest, 1) bins from bin 0;
// - its table is lut[v] = round(single(cum(v)) * single(255 / tileArea)), ties to even;
// - each pixel is the bilinear mix of the tables of its four nearest tile centres, in single
//   precision, weights (x / tileWidth - 0.5 - floor) and tile indices clamped to the grid.
// False also for tilesX or tilesY below 1 or above the image's size in that dimension, tilesX
// above 2^23 - 2, a NaN clipLimit, and when the working tables cannot be allocated: 12 bytes a
// column, and per tile column 2 KiB for each thread that mixes rows and 256 bytes for each tile
// row of tables held (two on one thread; on several, as many as fit 1 MiB, or a tile per thread).
// Any other clipLimit is taken: a limit at or past the tile area clips nothing.
bool clahe(const unsigned char* in, int width, int height, unsigned char* out, int tilesX,
           int tilesY, double clipLimit);

// A rectangle of an image, in the image's pixels: columns left .. left + width - 1, rows top ..
// top + height - 1. Its pixels are width * height bytes, top row first, rows packed.
struct Region {
    int left, top, width, height;
};

// clahe in its two stages, for an image held in pieces (regions of any shape, each read once):
// 1. claheCounts adds to counts the levels that region's pixels give each tile of the grid of
//    clahe for a width x height image, its reflect-101 padding included; counts holds
//    tilesX * tilesY * 256 entries, tile (i, j) from entry (j * tilesX + i) * 256, zeroed by the
//    caller once. Summed over regions that cover the image once, they are the tiles' histograms.
// 2. claheTables turns those histograms into the tiles' tables, luts (tilesX * tilesY * 256
//    bytes, in the same order), clipped at clipLimit.
// 3. claheApply writes to out (region.width * region.height bytes) the mix of region's pixels
//    from luts: the bytes clahe gives those pixels of the whole image.
// Each returns false, writing nothing, for a null pointer, the grid or limit clahe refuses, a
// region outside the image (an empty one is no work), and when claheApply's working tables (as
// clahe's) cannot be allocated.
bool claheCounts(const unsigned char* pixels, Region region, int width, int height, int tilesX,
                 int tilesY, unsigned int* counts);
bool claheTables(const unsigned int* counts, int width, int height, int tilesX, int tilesY,
                 double clipLimit, unsigned char* luts);
bool claheApply(const unsigned char* pixels, Region region, int width, int height, int tilesX,
                int tilesY, const unsigned char* luts, unsigned char* out);

// Histogram matching through one table: level v becomes the smallest level z with
// cumT(z) * N >= cumI(v) * T, where cumT and cumI are the cumulative target and input counts, N
// the pixel count and T the target's total, compared exactly in integers. False also for a
// target whose entries are all 0.
bool matchHistogram(const unsigned char* in, int width, int height, const unsigned int* target,
                    unsigned char* out);

// Writes the 256-entry table that matchHistogram applies to an image of width * height pixels
// whose counts are the 256 entries of histo (as getHistogram gives them). A level no pixel has
// maps as the level below it, so below the darkest level in use to 0; for an empty image every
// entry is 0. False also for a target whose entries are all 0.
bool getMatchingTable(const unsigned int* histo, int width, int height, const unsigned int* target,
                      unsigned char* lut);

// Exact histogram matching: the output histogram is the target scaled to N exactly.
// - scaled counts: floor(target[z] * N / T), the remaining counts one each to the levels of the
//   largest remainders, the lower level first among equal remainders;
// - pixels are ranked by (gray, S3, S5, S7, S9, S11, row-major index) ascending, Sk the sum of the
//   k x k square centred on the pixel with edge pixels replicated; the scaled counts are then
//   handed out in rank order, level 0 first. A uniform target equalizes exactly.
// Working memory: at most 14.2 bytes a pixel and 4 MiB. False also for a target whose entries are
// all 0 (no histogram to scale), for more than 2^32 - 1 pixels, and when the working memory
// cannot be allocated.
bool specifyHistogramExact(const unsigned char* in, int width, int height,
                           const unsigned int* target, unsigned char* out);

}  // namespace dip

#endif
