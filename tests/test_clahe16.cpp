// dip::clahe16 and dip::claheMasked against a reference written from methods16.h's rule the
// straightforward way: every tile's histogram from the padded image pixel by pixel, its table
// bin by bin, every pixel's mix. Built with -ffp-contract=off, as the library's CLAHE is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "methods.h"
#include "methods16.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Pixels16 = std::vector<std::uint16_t>;
using Mask = std::vector<unsigned char>;

// Mirrors a position about the edge pixel without repeating that pixel: with n = 5, -1 gives 1 and
// 5 gives 2 * 4 - 5 = 3.
long reflect(long p, long n) {
    // With one pixel both edges are the same, and the loop below would swing between p and -p
    // without ending.
    if (n == 1) return 0;
    while (p < 0 || p >= n) p = p < 0 ? -p : 2 * (n - 1) - p;
    // One mirroring may overshoot the other edge, hence the loop: n = 2, p = 3 gives -1, then 1.
    return p;
}

// The rule of methods16.h (16 bits: the rest spread over every bin) or of claheMasked (8 bits:
// OpenCV's step), for `bits` bits, on the pixels of mask (null: all).
template <class Pixel>
std::vector<Pixel> reference(const std::vector<Pixel>& in, long w, long h, long tilesX, long tilesY,
                             double clip, int bits, const Mask* mask) {
    const bool sixteen = sizeof(Pixel) == 2;
    const long bins = 1L << bits;
    const float top = sixteen ? 65535.0f : 255.0f;
    // One side that does not divide pads both. The side that does divide then grows by a full
    // tilesX or tilesY: 300 x 200 on 8 x 8 becomes 304 x 208, so tiles are 38 x 26, not 38 x 25.
    const bool pad = w % tilesX != 0 || h % tilesY != 0;
    const long tw = (w + (pad ? tilesX - w % tilesX : 0)) / tilesX;
    const long th = (h + (pad ? tilesY - h % tilesY : 0)) / tilesY;
    // One table per tile, row by row, indexed by level. Entries are whole numbers held as floats,
    // ready for the mix.
    std::vector<std::vector<float>> luts(tilesX * tilesY, std::vector<float>(bins));
    for (long j = 0; j < tilesY; ++j) {
        for (long i = 0; i < tilesX; ++i) {
            std::vector<long> hist(bins, 0);
            long count = 0;
            for (long y = j * th; y < (j + 1) * th; ++y) {
                for (long x = i * tw; x < (i + 1) * tw; ++x) {
                    // A padded position counts the pixel it mirrors, and that pixel's mask entry
                    // decides whether it counts.
                    const long at = reflect(y, h) * w + reflect(x, w);
                    if (mask && !(*mask)[at]) continue;
                    // Levels index the histogram and later the tables directly, so every counted
                    // or mixed pixel must be below 2^bits.
                    ++hist[in[at]];
                    ++count;
                }
            }
            std::vector<float>& lut = luts[j * tilesX + i];
            // An empty tile has no distribution and would divide by zero below. Its table
            // stretches the levels linearly to the output range instead; at 8 bits that is the
            // identity.
            if (count == 0) {
                for (long v = 0; v < bins; ++v)
                    lut[v] = static_cast<float>(std::floor(v * double(top) / (bins - 1) + 0.5));
                continue;
            }
            if (clip > 0) {
                const double wanted = clip * count / bins;
                // The limit is kept between 1 and count, and compared as a double before the
                // conversion to long. At 8 bits, clip 2 and 988 pixels, wanted is 7.72 and the
                // limit 7.
                const long limit = wanted >= count ? count : wanted < 1 ? 1 : long(wanted);
                long excess = 0;
                for (long& c : hist) {
                    excess += std::max(0L, c - limit);
                    c = std::min(c, limit);
                }
                // The clipped excess goes back in a single pass, so a bin may end above the limit.
                // Together with the rest below it keeps the histogram's total at count.
                for (long& c : hist) c += excess / bins;
                const long rest = excess % bins;
                if (sixteen) {
                    // rest is below bins, so these indices are distinct and in range: rest 3 over
                    // 512 bins raises bins 0, 170 and 341. With rest 0 the loop does not run and
                    // nothing is divided by it.
                    for (long k = 0; k < rest; ++k) ++hist[k * bins / rest];
                } else if (rest > 0) {
                    // The whole-number step can leave the upper bins without a share: rest 100
                    // over 256 bins gives step 2 and raises bins 0, 2, ... 198.
                    const long step = std::max(bins / rest, 1L);
                    for (long v = 0, left = rest; v < bins && left > 0; v += step, --left)
                        ++hist[v];
                }
            }
            // The scale is rounded to float once and then multiplied. Dividing each sum by count
            // instead could round differently, and the tests compare exactly.
            const float scale = top / static_cast<float>(count);
            long sum = 0;
            for (long v = 0; v < bins; ++v) {
                sum += hist[v];
                // nearbyint takes ties to even in the default rounding mode, so 2.5 becomes 2,
                // where the floor(x + 0.5) of an empty tile would give 3.
                lut[v] = std::min(std::nearbyint(static_cast<float>(sum) * scale), top);
            }
        }
    }
    std::vector<Pixel> out(in.size());
    const float inverseW = 1.0f / static_cast<float>(tw);
    const float inverseH = 1.0f / static_cast<float>(th);
    for (long y = 0; y < h; ++y) {
        // Position in tiles, with tile centres at whole numbers: for th = 26, y = 39 gives 1, tile
        // 1 alone, and y = 52 gives 1.5, halfway between tiles 1 and 2.
        const float ty = static_cast<float>(y) * inverseH - 0.5f;
        const long ty1 = static_cast<long>(std::floor(ty));
        const float ya = ty - std::floor(ty);
        const float ya1 = 1.0f - ya;
        // Before the first centre ty1 is -1, and past the last one ty1 + 1 is tilesY. Clamping
        // makes up and down the same tile there, and as the weights add up to 1 its table applies
        // unmixed.
        const long up = std::max(ty1, 0L);
        const long down = std::min(ty1 + 1, tilesY - 1);
        for (long x = 0; x < w; ++x) {
            const long at = y * w + x;
            if (mask && !(*mask)[at]) {
                out[at] = in[at];
                continue;
            }
            const float tx = static_cast<float>(x) * inverseW - 0.5f;
            const long tx1 = static_cast<long>(std::floor(tx));
            const float xa = tx - std::floor(tx);
            const float xa1 = 1.0f - xa;
            const long left = std::max(tx1, 0L);
            const long right = std::min(tx1 + 1, tilesX - 1);
            const long v = in[at];
            const float tl = luts[up * tilesX + left][v];
            const float tr = luts[up * tilesX + right][v];
            const float bl = luts[down * tilesX + left][v];
            const float br = luts[down * tilesX + right][v];
            // Across first, then down. Float sums depend on their grouping, and a change in the
            // last bit can turn a tie into another level.
            const float res = (tl * xa1 + tr * xa) * ya1 + (bl * xa1 + br * xa) * ya;
            out[at] = static_cast<Pixel>(std::clamp(std::nearbyint(res), 0.0f, top));
        }
    }
    return out;
}

// Smooth shading with noise and a flat band, over the levels below 2^bits, or uniform noise.
Pixels16 image16(long w, long h, int bits, bool smooth, std::mt19937& random) {
    // The flat band and the noise scale with top, so each depth gets the same picture.
    const double top = (1 << bits) - 1;
    std::normal_distribution<double> noise(0, top / 200);
    Pixels16 p(w * h);
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) {
            double v = random() % (1u << bits);
            if (smooth)
                v = y < h / 5 ? top * 0.95
                              : top * (0.5 + 0.3 * std::sin(5.0 * x / w) * std::cos(3.0 * y / h)) +
                                    noise(random);
            // Noise can pass either end, so the value is clamped before the cast, which truncates:
            // at 12 bits the band is 4095 * 0.95 = 3890.25, stored as 3890.
            p[y * w + x] = static_cast<std::uint16_t>(std::clamp(v, 0.0, top));
        }
    }
    return p;
}

// Works on the running index, in runs of 97 pixels, of which one in five is out, starting with the
// first. An image of at most 97 pixels, such as 7 x 5, therefore gets a mask that is all out.
Mask randomMask(std::size_t n, std::mt19937& random) {
    Mask m(n);
    // Blobs of rows in and out, so that whole tiles fall out of the mask too.
    for (std::size_t i = 0; i < n; ++i) m[i] = (i / 97) % 5 != 0 && random() % 7 != 0;
    return m;
}

// Returns an empty string for equal images, so a failed comparison prints one position and not two
// whole vectors. b must be at least as long as a.
template <class Pixel>
std::string firstDifference(const std::vector<Pixel>& a, const std::vector<Pixel>& b, long w) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "first at x " + std::to_string(i % w) + ", y " + std::to_string(i / w) + ": " +
                   std::to_string(a[i]) + " against " + std::to_string(b[i]);
    return "";
}

TEST(Clahe16, AsTheReferenceOnEverySizeGridClipDepthAndMask) {
    std::mt19937 random(11);
    // 1 x 1 and 64 x 48 divide evenly and need no padding; the others do, 7 x 5 on 2 x 3 becoming
    // 8 x 6 with tiles of 4 x 2.
    const struct {
        long w, h, tilesX, tilesY;
    } grids[] = {{1, 1, 1, 1}, {7, 5, 2, 3}, {64, 48, 4, 4}, {203, 117, 3, 5}, {333, 251, 8, 8}};
    // 0 turns clipping off. The others reach both ends of the limit: in the 192-pixel tiles of 64
    // x 48, clip 40 gives 40 * 192 / 65536, raised to 1, at 16 bits, but 3840, cut to 192, at 1
    // bit.
    const double clips[] = {0, 1, 3, 40};
    for (const auto& g : grids) {
        for (int bits : {16, 12, 9, 1}) {
            for (bool smooth : {false, true}) {
                const Pixels16 in = image16(g.w, g.h, bits, smooth, random);
                const Mask mask = randomMask(in.size(), random);
                for (double clip : clips) {
                    for (const Mask* m : {static_cast<const Mask*>(nullptr), &mask}) {
                        const std::string name =
                            std::to_string(g.w) + " x " + std::to_string(g.h) + ", grid " +
                            std::to_string(g.tilesX) + " x " + std::to_string(g.tilesY) +
                            ", bits " + std::to_string(bits) + (smooth ? ", smooth" : ", noise") +
                            ", clip " + std::to_string(clip) + (m ? ", masked" : "");
                        Pixels16 out(in.size(), 7);
                        ASSERT_TRUE(dip::clahe16(in.data(), g.w, g.h, out.data(), g.tilesX,
                                                 g.tilesY, clip, bits, m ? m->data() : nullptr))
                            << name;
                        const Pixels16 expected =
                            reference(in, g.w, g.h, g.tilesX, g.tilesY, clip, bits, m);
                        EXPECT_EQ(firstDifference(out, expected, g.w), "") << name;
                    }
                }
            }
        }
    }
}

TEST(ClaheMasked, AsTheReferenceAndAsClaheWithEveryPixelIn) {
    std::mt19937 random(12);
    const struct {
        long w, h, tilesX, tilesY;
    } grids[] = {{1, 1, 1, 1}, {9, 4, 3, 2}, {130, 77, 4, 3}, {300, 200, 8, 8}};
    for (const auto& g : grids) {
        Pixels in(g.w * g.h);
        // About a third of the pixels are 90, a peak far above the limit at clip 2, so there is
        // excess to spread.
        for (unsigned char& v : in) v = static_cast<unsigned char>(random() % 3 ? random() : 90);
        const Mask mask = randomMask(in.size(), random);
        const Mask all(in.size(), 1);
        for (double clip : {0.0, 2.0, 40.0}) {
            const std::string name = std::to_string(g.w) + " x " + std::to_string(g.h) + ", clip " +
                                     std::to_string(clip);
            Pixels out(in.size(), 7);
            ASSERT_TRUE(dip::claheMasked(in.data(), g.w, g.h, out.data(), g.tilesX, g.tilesY, clip,
                                         mask.data()))
                << name;
            EXPECT_EQ(firstDifference(
                          out, reference(in, g.w, g.h, g.tilesX, g.tilesY, clip, 8, &mask), g.w),
                      "")
                << name;
            Pixels plain(in.size());
            ASSERT_TRUE(dip::clahe(in.data(), g.w, g.h, plain.data(), g.tilesX, g.tilesY, clip));
            // A mask of ones and no mask must both give what the plain function gives.
            for (const Mask* m : {&all, static_cast<const Mask*>(nullptr)}) {
                ASSERT_TRUE(dip::claheMasked(in.data(), g.w, g.h, out.data(), g.tilesX, g.tilesY,
                                             clip, m ? m->data() : nullptr))
                    << name;
                EXPECT_EQ(firstDifference(out, plain, g.w), "") << name << (m ? ", all in" : "");
            }
        }
    }
}

TEST(Clahe16, RefusalsWriteNothing) {
    const Pixels16 in(12, 100);
    Pixels16 high(12, 100);
    // The bad level is in the last pixel, so out stays untouched only if the whole image is
    // checked before anything is written.
    high[11] = 4096;  // past 12 bits
    Pixels16 out(12, 7);
    const Pixels in8(12, 100);
    Pixels out8(12, 7);
    const Mask mask(12, 1);
    // Every ordered comparison with NaN is false, so a range check such as clip < 0 would let it
    // through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        bool result;
    } cases[] = {
        // clang-format off
        {"null in", dip::clahe16(nullptr, 4, 3, out.data(), 2, 1, 2, 16, nullptr)},
        {"null out", dip::clahe16(in.data(), 4, 3, nullptr, 2, 1, 2, 16, nullptr)},
        {"no tiles", dip::clahe16(in.data(), 4, 3, out.data(), 0, 1, 2, 16, nullptr)},
        {"more tiles than rows", dip::clahe16(in.data(), 4, 3, out.data(), 1, 4, 2, 16, nullptr)},
        {"NaN clip", dip::clahe16(in.data(), 4, 3, out.data(), 2, 1, nan, 16, nullptr)},
        {"0 bits", dip::clahe16(in.data(), 4, 3, out.data(), 2, 1, 2, 0, nullptr)},
        {"17 bits", dip::clahe16(in.data(), 4, 3, out.data(), 2, 1, 2, 17, nullptr)},
        {"a pixel past 12 bits", dip::clahe16(high.data(), 4, 3, out.data(), 2, 1, 2, 12, mask.data())},
        {"empty image", dip::clahe16(in.data(), 0, 3, out.data(), 1, 1, 2, 16, nullptr)},
        {"masked, null in", dip::claheMasked(nullptr, 4, 3, out8.data(), 2, 1, 2, mask.data())},
        {"masked, too many tiles", dip::claheMasked(in8.data(), 4, 3, out8.data(), 5, 1, 2, mask.data())},
        {"masked, NaN clip", dip::claheMasked(in8.data(), 4, 3, out8.data(), 2, 1, nan, mask.data())},
        // clang-format on
    };
    // The calls already ran while the table was being built, all sharing out and out8. The two
    // comparisons below thus cover every call at once, without telling which one wrote.
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name;
    EXPECT_EQ(out, Pixels16(12, 7));
    EXPECT_EQ(out8, Pixels(12, 7));
}

// A mask that leaves whole tiles out: their tables keep the levels, on the output's scale, and
// the pixels out of the mask keep theirs as they are, on the input's.
TEST(Clahe16, TilesWithoutMaskedPixelsKeepTheLevels) {
    const long w = 40;
    const long h = 10;
    Pixels16 in(w * h);
    // Levels run from 0 to 600, within the 10 bits passed below.
    for (long i = 0; i < w * h; ++i) in[i] = static_cast<std::uint16_t>(i % 7 * 100);
    Mask mask(w * h, 0);
    // Tiles are 10 x 10, so x = 35 lies at 35 / 10 - 0.5 = 3 and y = 5 at 0: the last tile's table
    // alone decides this pixel.
    mask[5 * w + 35] = 1;  // one pixel in, at the centre of the last of four tiles
    Pixels16 out(w * h);
    ASSERT_TRUE(dip::clahe16(in.data(), w, h, out.data(), 4, 1, 0, 10, mask.data()));
    for (long i = 0; i < w * h; ++i) {
        if (i != 5 * w + 35) {
            ASSERT_EQ(out[i], in[i]) << i;
        }
    }
    // Alone in its tile: cum = count, 65535, whatever its level.
    EXPECT_EQ(out[5 * w + 35], 65535);
    // Halfway between the centres of the second tile, empty, and the third, which holds only
    // this pixel: half of round(300 * 65535 / 1023) = 19218 and half of 65535, 42376.5, to even.
    mask[5 * w + 20] = 1;
    // The index is 220 and 220 % 7 = 3, hence 300. Across, 20 / 10 - 0.5 = 1.5 weighs tiles 1 and
    // 2 equally.
    ASSERT_EQ(in[5 * w + 20], 300);
    ASSERT_TRUE(dip::clahe16(in.data(), w, h, out.data(), 4, 1, 0, 10, mask.data()));
    EXPECT_EQ(out[5 * w + 20], 42376);
}

}  // namespace
