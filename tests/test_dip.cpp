/*
 * Checks the 8-bit histogram, cumulative histogram and equalization functions against fixed
 * expected pixels and against a reference table computed in higher precision. The mapping expected
 * throughout is that a level becomes the count of pixels at or below it times the single-precision
 * scale 255 / N, truncated, so float rounding decides between 254 and 255. Many output buffers
 * start filled with 99 or 0xAA, which shows whether a call cleared, filled or left them alone. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "cases.h"
#include "histogram.h"

namespace {

using Pixels = std::vector<unsigned char>;
using testcases::operator<<;

struct EqualizeCase {
    const char* name;
    int width;
    int height;
    Pixels src;
    // One value per pixel of src, in the same order; src holds width * height pixels.
    Pixels expected;
};

// Only the TEST_P cases use this fixture and run as Cases/Equalize; the plain TESTs named Equalize
// form a separate suite.
class Equalize : public ::testing::TestWithParam<EqualizeCase> {};

TEST_P(Equalize, MapsThroughScaledCumulativeCounts) {
    const EqualizeCase& c = GetParam();
    Pixels dst(c.src.size(), 0xAA);
    ASSERT_TRUE(dip::equalizeHistogram(c.src.data(), c.width, c.height, dst.data()));
    EXPECT_EQ(dst, c.expected);

    // Source and destination may be the same buffer, so the counts must be complete before the
    // first pixel is overwritten.
    Pixels inPlace = c.src;
    ASSERT_TRUE(dip::equalizeHistogram(inPlace.data(), c.width, c.height, inPlace.data()));
    EXPECT_EQ(inPlace, c.expected);

    // The table from the histogram is the one the equalization applied.
    unsigned int histo[256];
    unsigned char lut[256];
    ASSERT_TRUE(dip::getHistogram(c.src.data(), c.width, c.height, histo, 256));
    ASSERT_TRUE(dip::getEqualizationTable(histo, c.width, c.height, lut));
    // Looks up only levels that occur in the image; table entries for absent levels are not
    // compared here.
    for (size_t i = 0; i < c.src.size(); ++i) EXPECT_EQ(lut[c.src[i]], c.expected[i]) << i;
    Pixels mapped(c.src.size(), 0xAA);
    ASSERT_TRUE(dip::applyTable(c.src.data(), c.width, c.height, lut, mapped.data()));
    EXPECT_EQ(mapped, c.expected);
}

TEST(EqualizationTable, EmptyImageAndNulls) {
    unsigned int histo[256] = {};
    unsigned char lut[256];
    std::fill(lut, lut + 256, 0xAA);
    EXPECT_FALSE(dip::getEqualizationTable(nullptr, 2, 2, lut));
    EXPECT_FALSE(dip::getEqualizationTable(histo, 2, 2, nullptr));
    EXPECT_EQ(lut[0], 0xAA);
    // A zero width means N = 0, for which 255 / N has no usable value: the call still succeeds and
    // must replace the 0xAA fill with zeros.
    ASSERT_TRUE(dip::getEqualizationTable(histo, 0, 5, lut));
    EXPECT_EQ(Pixels(lut, lut + 256), Pixels(256, 0));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Equalize,
    ::testing::Values(
        // 2 * 63.75 = 127.5 truncates to 127.
        EqualizeCase{"TwoLevels", 2, 2, {0, 0, 255, 255}, {127, 127, 255, 255}},
        // The darkest level present is not forced to 0.
        EqualizeCase{"FourLevels", 4, 1, {10, 20, 30, 40}, {63, 127, 191, 255}},
        EqualizeCase{"ConstantFour", 2, 2, {9, 9, 9, 9}, {255, 255, 255, 255}},
        // 255 / 7 rounds down in single precision, so the brightest level becomes 254.
        EqualizeCase{"ConstantSeven", 7, 1, Pixels(7, 80), Pixels(7, 254)},
        EqualizeCase{"SevenLevels", 7, 1, {0, 1, 2, 3, 4, 5, 6}, {36, 72, 109, 145, 182, 218, 254}},
        EqualizeCase{"MergedDark", 1, 4, {5, 5, 5, 200}, {191, 191, 191, 255}}),
    testcases::byName);
// clang-format on

TEST(Equalize, ConstantImageGives254ExactlyForTheCountsWhereTheScaleRoundsDown) {
    // In a constant image the one level has count n, so the result is n * (255.0f / n). For n = 7
    // the product lands just below 255 and truncates to 254; for n = 8 the scale 31.875 is exact
    // and gives 255.
    const std::vector<int> gives254 = {7, 14, 28, 41, 56, 63, 82, 91, 101, 112};
    for (int n = 1; n <= 112; ++n) {
        Pixels img(n, 33);
        ASSERT_TRUE(dip::equalizeHistogram(img.data(), n, 1, img.data()));
        const bool expect254 = std::count(gives254.begin(), gives254.end(), n) > 0;
        EXPECT_EQ(img[0], expect254 ? 254 : 255) << "N = " << n;
    }
    // Larger constant images, at common sizes, must reach full white.
    for (const auto& size : std::vector<std::pair<int, int>>{
             {256, 256}, {512, 512}, {320, 240}, {640, 480}, {800, 600}, {1024, 768}}) {
        Pixels img(static_cast<size_t>(size.first) * size.second, 1);
        ASSERT_TRUE(dip::equalizeHistogram(img.data(), size.first, size.second, img.data()));
        EXPECT_EQ(img.back(), 255) << size.first << " x " << size.second;
    }
}

// Reference lookup table with the product formed in extended precision, where the platform has a
// 64-bit significand: 32-bit count times 24-bit scale is then exact before the one rounding.
Pixels referenceLut(const Pixels& src) {
    unsigned long long counts[256] = {};
    for (unsigned char v : src) ++counts[v];
    // The division stays in single precision on purpose: its rounding is part of the expected
    // result, and only the product below is widened. src must not be empty.
    const float scale = 255.0f / static_cast<float>(src.size());
    Pixels lut(256);
    unsigned int cum = 0;
    for (int v = 0; v < 256; ++v) {
        cum += static_cast<unsigned int>(counts[v]);
        // The cast to float is the single rounding, and the cast to unsigned char then truncates.
        // Multiplying in float would first round cum itself once it passed 2^24.
        lut[v] = static_cast<unsigned char>(
            static_cast<float>(static_cast<long double>(cum) * static_cast<long double>(scale)));
    }
    return lut;
}

TEST(Equalize, MatchesExtendedPrecisionReferenceOnRandomImages) {
    if (std::numeric_limits<long double>::digits < 64)
        GTEST_SKIP() << "long double has no 64-bit significand here";
    std::mt19937 rng(7);
    for (int n : {1, 3, 7, 100, 255, 1000, 4097, 65536, 99991, 1 << 20}) {
        Pixels src(n);
        std::normal_distribution<double> narrow(100.0, 12.0);
        // Clamped first, because converting a double outside the range of unsigned char is
        // undefined.
        for (auto& p : src) p = static_cast<unsigned char>(std::clamp(narrow(rng), 0.0, 255.0));
        const Pixels lut = referenceLut(src);
        Pixels dst(n);
        ASSERT_TRUE(dip::equalizeHistogram(src.data(), n, 1, dst.data()));
        // ASSERT stops at the first mismatch, instead of reporting up to a million pixels.
        for (int i = 0; i < n; ++i) ASSERT_EQ(dst[i], lut[src[i]]) << "N = " << n << ", i = " << i;
    }
}

TEST(Histogram, CountsAndCumulativeCounts) {
    const Pixels img = {0, 0, 255, 255};
    std::vector<unsigned int> histo(256, 99), sum(256, 99);
    ASSERT_TRUE(dip::getHistogram(img.data(), 2, 2, histo.data(), 256));
    ASSERT_TRUE(dip::getSumHistogram(img.data(), 2, 2, sum.data(), 256));
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(histo[v], v == 0 || v == 255 ? 2u : 0u) << v;
        // Levels 0 to 254 all see the two black pixels; the two white ones join only at 255,
        // making 4.
        EXPECT_EQ(sum[v], v == 255 ? 4u : 2u) << v;
    }
    // A second call on the same table clears it first.
    ASSERT_TRUE(dip::getHistogram(img.data(), 2, 2, histo.data(), 256));
    EXPECT_EQ(histo[0], 2u);
}

TEST(Histogram, TableSizesOtherThan256) {
    const Pixels img = {1, 2, 2, 250, 250, 250};
    std::vector<unsigned int> histo(300, 99), sum(300, 99);
    ASSERT_TRUE(dip::getHistogram(img.data(), 3, 2, histo.data(), 300));
    ASSERT_TRUE(dip::getSumHistogram(img.data(), 3, 2, sum.data(), 300));
    // No byte reaches these levels, so their counts are 0 and the running sum stays at the total
    // of 6 pixels.
    for (int v = 256; v < 300; ++v) {
        EXPECT_EQ(histo[v], 0u);
        EXPECT_EQ(sum[v], 6u);
    }
    // A short table gets only its own entries; nothing past it is written.
    std::vector<unsigned int> shortTable(8, 99);
    // With 3 entries, the three pixels of level 250 have no bin and are skipped, leaving 0, 1 and
    // 2 counts.
    ASSERT_TRUE(dip::getHistogram(img.data(), 3, 2, shortTable.data(), 3));
    EXPECT_EQ(shortTable, (std::vector<unsigned int>{0, 1, 2, 99, 99, 99, 99, 99}));
    // A negative size is accepted too, and entry 0 still reads the 0 from the call before.
    ASSERT_TRUE(dip::getSumHistogram(img.data(), 3, 2, shortTable.data(), -1));
    EXPECT_EQ(shortTable[0], 0u);
}

TEST(Histogram, EmptyImagesCountNothingAndWriteNoPixel) {
    const Pixels img = {7, 7, 7, 7};
    // A zero or negative dimension counts as an empty image, not as an error: the tables are
    // cleared and dst keeps its fill.
    for (const auto& size : std::vector<std::pair<int, int>>{{0, 4}, {4, 0}, {-2, 2}, {0, 0}}) {
        std::vector<unsigned int> histo(256, 99), sum(256, 99);
        Pixels dst(4, 0xAA);
        EXPECT_TRUE(dip::getHistogram(img.data(), size.first, size.second, histo.data(), 256));
        EXPECT_TRUE(dip::getSumHistogram(img.data(), size.first, size.second, sum.data(), 256));
        EXPECT_TRUE(dip::equalizeHistogram(img.data(), size.first, size.second, dst.data()));
        EXPECT_EQ(histo, std::vector<unsigned int>(256, 0));
        EXPECT_EQ(sum, std::vector<unsigned int>(256, 0));
        EXPECT_EQ(dst, Pixels(4, 0xAA));
    }
}

TEST(Histogram, NullPointersChangeNothing) {
    const Pixels img = {1, 2, 3, 4};
    // Both buffers are reused by the calls below and compared once at the end, so a write by any
    // of them shows up.
    std::vector<unsigned int> histo(256, 99);
    Pixels dst(4, 0xAA);
    EXPECT_FALSE(dip::getHistogram(nullptr, 2, 2, histo.data(), 256));
    EXPECT_FALSE(dip::getHistogram(img.data(), 2, 2, nullptr, 256));
    EXPECT_FALSE(dip::getSumHistogram(nullptr, 2, 2, histo.data(), 256));
    EXPECT_FALSE(dip::getSumHistogram(img.data(), 2, 2, nullptr, 256));
    EXPECT_FALSE(dip::equalizeHistogram(nullptr, 2, 2, dst.data()));
    EXPECT_FALSE(dip::equalizeHistogram(img.data(), 2, 2, nullptr));
    // Applying this table would turn dst to 0, which the final comparison with 0xAA would reveal.
    const unsigned char lut[256] = {};
    EXPECT_FALSE(dip::applyTable(nullptr, 2, 2, lut, dst.data()));
    EXPECT_FALSE(dip::applyTable(img.data(), 2, 2, nullptr, dst.data()));
    EXPECT_FALSE(dip::applyTable(img.data(), 2, 2, lut, nullptr));
    EXPECT_EQ(histo, std::vector<unsigned int>(256, 99));
    EXPECT_EQ(dst, Pixels(4, 0xAA));
}

}  // namespace
