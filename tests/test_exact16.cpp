// Exact matching at 16 bits and through a mask against its rule written the obvious way: every
// pixel in the mask with its whole key, sorted, the target scaled by largest remainders and
// handed out in that order; and the masked 8-bit one against specifyHistogramExact itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "methods.h"
#include "methods16.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Pixels16 = std::vector<std::uint16_t>;
using Mask = std::vector<unsigned char>;
using Target = std::vector<unsigned int>;

// The target scaled to n by the largest-remainder rule: the levels sorted by remainder, largest
// first, the lower level first among equal ones.
std::vector<std::uint64_t> scaled(const Target& target, std::uint64_t n) {
    // The total must not be zero, since both divisions below use it. It is summed in 64 bits, as
    // 65536 levels of unsigned int can pass 32.
    std::uint64_t total = 0;
    for (unsigned int t : target) total += t;
    std::vector<std::uint64_t> counts(target.size());
    std::vector<std::uint64_t> remainder(target.size());
    std::vector<std::size_t> byRemainder(target.size());
    std::uint64_t given = 0;
    for (std::size_t z = 0; z < target.size(); ++z) {
        // Whole shares, rounded down. Weights {1, 2} for n = 4 have total 3: counts 1 and 2 with
        // remainders 1 and 2, so one pixel is left over and goes to level 1, giving {1, 3}.
        counts[z] = target[z] * n / total;
        remainder[z] = target[z] * n % total;
        given += counts[z];
        byRemainder[z] = z;
    }
    // The levels start in ascending order, so a stable sort is what keeps the lower one first on
    // equal remainders.
    std::stable_sort(byRemainder.begin(), byRemainder.end(),
                     [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
    // The remainders add up to total times the pixels left over, and each is below total, so fewer
    // pixels are left than there are levels and k stays in range.
    for (std::size_t k = 0; given < n; ++k, ++given) ++counts[byRemainder[k]];
    return counts;
}

// Sum of the k x k window centred on (x, y), for odd k. Coordinates past an edge are clamped to
// it, so border pixels count several times: on a 1 x 1 image, k = 3 gives nine times the pixel.
template <class Pixel>
std::uint64_t squareSum(const std::vector<Pixel>& in, long w, long h, long x, long y, long k) {
    std::uint64_t s = 0;
    // -k / 2 is (-k) / 2 rounded towards zero, so k = 3 runs from -1 to 1.
    for (long dy = -k / 2; dy <= k / 2; ++dy)
        for (long dx = -k / 2; dx <= k / 2; ++dx)
            s += in[std::clamp(y + dy, 0L, h - 1) * w + std::clamp(x + dx, 0L, w - 1)];
    return s;
}

// A null mask takes in the whole image. Otherwise only pixels with a nonzero mask byte are ranked
// and counted in the scaled target.
template <class Pixel>
std::vector<Pixel> reference(const std::vector<Pixel>& in, long w, long h, const Target& target,
                             const Mask* mask) {
    std::vector<long> ranked;
    // Indexed by pixel, not by rank; pixels outside the mask keep an empty key that the sort does
    // not look at.
    std::vector<std::vector<std::uint64_t>> keys(in.size());
    for (long i = 0; i < w * h; ++i) {
        if (mask && !(*mask)[i]) continue;
        ranked.push_back(i);
        keys[i] = {in[i]};
        // The windows read the whole image, so neighbours outside the mask still count in the
        // sums.
        for (long k : {3, 5, 7, 9, 11}) keys[i].push_back(squareSum(in, w, h, i % w, i / w, k));
        // The position comes last and makes the keys distinct: full ties go to the earlier pixel
        // in row order, and the unstable sort below has just one possible result.
        keys[i].push_back(static_cast<std::uint64_t>(i));
    }
    std::sort(ranked.begin(), ranked.end(), [&](long a, long b) { return keys[a] < keys[b]; });
    const std::vector<std::uint64_t> counts = scaled(target, ranked.size());
    // Starting from the input leaves pixels outside the mask as they were.
    std::vector<Pixel> out = in;
    std::size_t r = 0;
    // The counts add up to ranked.size(), so r ends exactly at the end of the ranking.
    for (std::size_t z = 0; z < counts.size(); ++z)
        for (std::uint64_t c = 0; c < counts[z]; ++c) out[ranked[r++]] = static_cast<Pixel>(z);
    return out;
}

enum class Scene { FEW_LEVELS, ALL_LEVELS, FLAT_PATCHES, CHECKERBOARD, CONSTANT };

// FEW_LEVELS: three levels in stripes with strays, tied on the gray level and on several sums.
// FLAT_PATCHES: rectangles of one level over noise, tied to the end. CHECKERBOARD: two levels,
// every pixel tied on every sum with half the others.
template <class Pixel>
std::vector<Pixel> scene(long w, long h, Scene kind, std::mt19937& random) {
    const unsigned top = sizeof(Pixel) == 2 ? 65535 : 255;
    std::vector<Pixel> p(w * h);
    for (long i = 0; i < w * h; ++i) {
        unsigned v = 0;
        switch (kind) {
            case Scene::FEW_LEVELS:
                // The level number, 0 to 2, is scaled by top / 3: 0, 85 and 170 at 8 bits. One
                // pixel in four is drawn at random, the rest follow stripes of 7 in row order.
                v = (random() % 4 == 0 ? random() % 3 : (i / 7) % 3) * (top / 3);
                break;
            case Scene::ALL_LEVELS:
                v = random() % (top + 1);
                break;
            case Scene::FLAT_PATCHES:
                // Patches are 9 wide and 5 high, in odd columns and odd rows of that grid, so
                // images one pixel wide or high get noise only.
                v = (i % w) / 9 % 2 && (i / w) / 5 % 2 ? top / 2 : random() % (top + 1);
                break;
            case Scene::CHECKERBOARD:
                v = (i % w + i / w) % 2 ? top / 4 : top - 3;
                break;
            case Scene::CONSTANT:
                // 12345 at 16 bits, 57 at 8.
                v = 12345 % (top + 1);
                break;
        }
        p[i] = static_cast<Pixel>(v);
    }
    return p;
}

// About three pixels in four are in. The generator is shared with the scenes and targets, so an
// added or removed draw changes all the data after it.
Mask randomMask(std::size_t n, std::mt19937& random) {
    Mask m(n);
    for (unsigned char& b : m) b = random() % 4 != 0;
    return m;
}

// Weights 0 to 4, so some levels are to stay empty.
Target randomTarget(std::size_t levels, std::mt19937& random) {
    Target t(levels);
    for (unsigned int& v : t) v = random() % 5;
    return t;
}

const Scene SCENES[] = {Scene::FEW_LEVELS, Scene::ALL_LEVELS, Scene::FLAT_PATCHES,
                        Scene::CHECKERBOARD, Scene::CONSTANT};
// With a side of 1, all windows reach past the edges and depend on the clamping.
const std::pair<long, long> SIZES[] = {{1, 1}, {1, 40}, {40, 1}, {23, 17}, {67, 45}};

TEST(Exact16, RanksAsTheFullKeySortedWholeThroughAMaskOrNot) {
    std::mt19937 random(21);
    for (const auto& size : SIZES) {
        for (Scene kind : SCENES) {
            const Pixels16 in = scene<std::uint16_t>(size.first, size.second, kind, random);
            const Mask mask = randomMask(in.size(), random);
            // Total 9. Over 40 pixels the shares are 13, 4 and 22 with remainders 3, 4 and 2, so
            // the last pixel goes to level 40000: 13, 5 and 22.
            Target sparse(65536, 0);
            sparse[7] = 3;
            sparse[40000] = 1;
            sparse[65535] = 5;
            // The flat target has more levels than these images have pixels: all remainders tie,
            // the lowest levels get one pixel each, and the output is each pixel's rank itself.
            for (const Target& target : {Target(65536, 1), randomTarget(65536, random), sparse}) {
                // The cast gives both list elements one type, which the loop needs to deduce the
                // list.
                for (const Mask* m : {static_cast<const Mask*>(nullptr), &mask}) {
                    const std::string name =
                        std::to_string(size.first) + " x " + std::to_string(size.second) +
                        ", scene " + std::to_string(static_cast<int>(kind)) + (m ? ", masked" : "");
                    Pixels16 out(in.size(), 7);
                    ASSERT_TRUE(dip::specifyHistogramExact16(in.data(), size.first, size.second,
                                                             target.data(), out.data(),
                                                             m ? m->data() : nullptr))
                        << name;
                    EXPECT_EQ(out, reference(in, size.first, size.second, target, m)) << name;
                }
            }
        }
    }
}

TEST(ExactMasked, AsTheReferenceAndAsSpecifyHistogramExactWithEveryPixelIn) {
    std::mt19937 random(22);
    for (const auto& size : SIZES) {
        for (Scene kind : SCENES) {
            const Pixels in = scene<unsigned char>(size.first, size.second, kind, random);
            const Mask mask = randomMask(in.size(), random);
            // With all pixels in, masked and plain matching must agree, which checks the two
            // functions against each other without the reference.
            const Mask all(in.size(), 1);
            const Target target = randomTarget(256, random);
            const std::string name = std::to_string(size.first) + " x " +
                                     std::to_string(size.second) + ", scene " +
                                     std::to_string(static_cast<int>(kind));
            Pixels out(in.size(), 7);
            ASSERT_TRUE(dip::specifyHistogramExactMasked(in.data(), size.first, size.second,
                                                         target.data(), out.data(), mask.data()))
                << name;
            EXPECT_EQ(out, reference(in, size.first, size.second, target, &mask)) << name;
            Pixels plain(in.size());
            ASSERT_TRUE(dip::specifyHistogramExact(in.data(), size.first, size.second,
                                                   target.data(), plain.data()));
            ASSERT_TRUE(dip::specifyHistogramExactMasked(in.data(), size.first, size.second,
                                                         target.data(), out.data(), all.data()));
            EXPECT_EQ(out, plain) << name << ", every pixel in";
        }
    }
}

TEST(Exact16, RefusalsWriteNothingAndAnEmptyMaskChangesNothing) {
    // Input 9 and output 7 differ, so a write by a refused call shows, and so does a pixel not
    // copied in the last check.
    const Pixels16 in(12, 9);
    const Target target(65536, 1);
    const Target empty(65536, 0);
    Pixels16 out(12, 7);
    const Pixels in8(12, 9);
    Pixels out8(12, 7);
    const Mask none(12, 0);
    EXPECT_FALSE(dip::specifyHistogramExact16(nullptr, 4, 3, target.data(), out.data(), nullptr));
    EXPECT_FALSE(dip::specifyHistogramExact16(in.data(), 4, 3, nullptr, out.data(), nullptr));
    EXPECT_FALSE(dip::specifyHistogramExact16(in.data(), 4, 3, target.data(), nullptr, nullptr));
    EXPECT_FALSE(dip::specifyHistogramExact16(in.data(), 4, 3, empty.data(), out.data(), nullptr));
    // The zero target is refused even though the mask leaves no pixel to rank.
    EXPECT_FALSE(
        dip::specifyHistogramExactMasked(in8.data(), 4, 3, empty.data(), out8.data(), none.data()));
    EXPECT_EQ(out, Pixels16(12, 7));
    EXPECT_EQ(out8, Pixels(12, 7));
    // No pixel in the mask: nothing to rank, every pixel written as it was.
    ASSERT_TRUE(
        dip::specifyHistogramExact16(in.data(), 4, 3, target.data(), out.data(), none.data()));
    EXPECT_EQ(out, in);
}

}  // namespace
