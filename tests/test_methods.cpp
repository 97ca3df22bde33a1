// CLAHE's refusals and limits, histogram matching, exact matching and keepChroma, on small
// hand-checked images and on random ones against the rules as methods.h states them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "array_new_probe.h"
#include "colour.h"
#include "methods.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Target = std::vector<unsigned int>;

// A target with weight 1 at each of levels, 0 elsewhere.
Target ones(std::initializer_list<int> levels) {
    Target t(256, 0);
    for (int z : levels) t[z] = 1;
    return t;
}

Pixels randomPixels(std::size_t n, std::mt19937& random) {
    Pixels p(n);
    for (unsigned char& v : p) v = static_cast<unsigned char>(random());
    return p;
}

TEST(Refusals, NullsBadGridsNanClipAndEmptyTargetsLeaveOutUntouched) {
    const Pixels in(12, 9);
    const Target target(256, 1);
    const Target empty(256, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Pixels out(12, 0xAA);
    unsigned char* o = out.data();
    const unsigned char* i = in.data();
    const struct {
        const char* name;
        bool result;
    } cases[] = {
        // clang-format off
        {"clahe, null in", dip::clahe(nullptr, 4, 3, o, 2, 1, 2)},
        {"clahe, null out", dip::clahe(i, 4, 3, nullptr, 2, 1, 2)},
        {"clahe, 0 tiles across", dip::clahe(i, 4, 3, o, 0, 1, 2)},
        {"clahe, 0 tiles down", dip::clahe(i, 4, 3, o, 1, 0, 2)},
        {"clahe, negative tiles", dip::clahe(i, 4, 3, o, -2, 1, 2)},
        {"clahe, more tiles than columns", dip::clahe(i, 4, 3, o, 5, 1, 2)},
        {"clahe, more tiles than rows", dip::clahe(i, 4, 3, o, 1, 4, 2)},
        {"clahe, NaN clip", dip::clahe(i, 4, 3, o, 2, 1, nan)},
        {"match, null in", dip::matchHistogram(nullptr, 4, 3, target.data(), o)},
        {"match, null target", dip::matchHistogram(i, 4, 3, nullptr, o)},
        {"match, null out", dip::matchHistogram(i, 4, 3, target.data(), nullptr)},
        {"match, all-zero target", dip::matchHistogram(i, 4, 3, empty.data(), o)},
        {"match table, null histogram", dip::getMatchingTable(nullptr, 4, 3, target.data(), o)},
        {"match table, null target", dip::getMatchingTable(target.data(), 4, 3, nullptr, o)},
        {"match table, null table", dip::getMatchingTable(target.data(), 4, 3, target.data(), nullptr)},
        {"match table, all-zero target", dip::getMatchingTable(target.data(), 4, 3, empty.data(), o)},
        {"exact, null in", dip::specifyHistogramExact(nullptr, 4, 3, target.data(), o)},
        {"exact, null target", dip::specifyHistogramExact(i, 4, 3, nullptr, o)},
        {"exact, null out", dip::specifyHistogramExact(i, 4, 3, target.data(), nullptr)},
        {"exact, all-zero target", dip::specifyHistogramExact(i, 4, 3, empty.data(), o)},
        {"colour, null result", dip::keepChroma(i, i, nullptr, 2, 2, o)},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name;
    EXPECT_EQ(out, Pixels(12, 0xAA));
}

TEST(Clahe, ClipsPastTheTileAreaNegativeAndZeroAllClipNothing) {
    std::mt19937 random(1);
    const int w = 37;
    const int h = 23;
    Pixels in = randomPixels(static_cast<std::size_t>(w) * h, random);
    for (std::size_t k = 0; k < in.size() / 2; ++k) in[k] = 60;  // tall bins to clip
    Pixels unclipped(in.size());
    ASSERT_TRUE(dip::clahe(in.data(), w, h, unclipped.data(), 3, 2, 0));
    Pixels clipped(in.size());
    ASSERT_TRUE(dip::clahe(in.data(), w, h, clipped.data(), 3, 2, 2));
    EXPECT_NE(clipped, unclipped);
    for (double clip : {-1.0, -std::numeric_limits<double>::infinity(), 1e300,
                        std::numeric_limits<double>::infinity()}) {
        Pixels out(in.size());
        ASSERT_TRUE(dip::clahe(in.data(), w, h, out.data(), 3, 2, clip)) << clip;
        EXPECT_EQ(out, unclipped) << clip;
    }
}

TEST(Clahe, OnePixelBecomesWhiteAndAnEmptyImageHasTooFewPixelsForATile) {
    for (unsigned char v : {0, 1, 128, 255}) {
        for (double clip : {0.0, 1.0, 40.0}) {
            unsigned char out = 7;
            ASSERT_TRUE(dip::clahe(&v, 1, 1, &out, 1, 1, clip));
            EXPECT_EQ(out, 255) << int(v) << ", clip " << clip;
        }
    }
    const unsigned char in = 5;
    unsigned char out = 7;
    EXPECT_FALSE(dip::clahe(&in, 0, 3, &out, 1, 1, 2));
    EXPECT_FALSE(dip::clahe(&in, 3, 0, &out, 1, 1, 2));
    EXPECT_EQ(out, 7);
}

// The two stages on pieces of an image give what clahe gives the whole. Each case cuts the image
// at the given columns and rows; the grids include paddings wider than half a tile, whose
// reflections fall outside the last tile and so in other pieces, and one tile per pixel.
TEST(ClaheStages, PiecesCountedAndMixedApartGiveTheWholeImageBytes) {
    const struct {
        int width, height, tilesX, tilesY;
        double clip;
        std::vector<int> cutsX, cutsY;  // inner cuts, ascending
    } cases[] = {
        // clang-format off
        {64, 48, 8, 8, 2.0, {13, 40}, {7, 8, 30}},
        {37, 23, 3, 2, 40.0, {1}, {11, 22}},
        {9, 7, 8, 4, 2.0, {2, 5}, {3}},        // padded by 7 columns and 1 row: tiles of 2 x 2
        {5, 5, 5, 4, 0.0, {1, 2, 3, 4}, {1}},  // one tile per column, padded by 5 columns
        {40, 3, 1, 3, 1.5, {}, {1, 2}},
        {300, 200, 8, 8, 2.0, {64, 100, 257}, {25, 199}},
        // clang-format on
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        const Pixels in = randomPixels(static_cast<std::size_t>(c.width) * c.height, random);
        Pixels whole(in.size());
        ASSERT_TRUE(
            dip::clahe(in.data(), c.width, c.height, whole.data(), c.tilesX, c.tilesY, c.clip));
        std::vector<int> xs = c.cutsX;
        xs.insert(xs.begin(), 0);
        xs.push_back(c.width);
        std::vector<int> ys = c.cutsY;
        ys.insert(ys.begin(), 0);
        ys.push_back(c.height);
        auto piece = [&](const dip::Region& r) {
            Pixels p;
            for (int y = r.top; y < r.top + r.height; ++y)
                p.insert(p.end(), in.begin() + y * c.width + r.left,
                         in.begin() + y * c.width + r.left + r.width);
            return p;
        };
        std::vector<dip::Region> regions;
        for (std::size_t j = 0; j + 1 < ys.size(); ++j)
            for (std::size_t i = 0; i + 1 < xs.size(); ++i)
                regions.push_back({xs[i], ys[j], xs[i + 1] - xs[i], ys[j + 1] - ys[j]});
        std::vector<unsigned int> counts(static_cast<std::size_t>(c.tilesX) * c.tilesY * 256, 0);
        for (const dip::Region& r : regions)
            ASSERT_TRUE(dip::claheCounts(piece(r).data(), r, c.width, c.height, c.tilesX, c.tilesY,
                                         counts.data()));
        Pixels luts(counts.size());
        ASSERT_TRUE(dip::claheTables(counts.data(), c.width, c.height, c.tilesX, c.tilesY, c.clip,
                                     luts.data()));
        Pixels mixed(in.size());
        for (const dip::Region& r : regions) {
            Pixels out(static_cast<std::size_t>(r.width) * r.height);
            ASSERT_TRUE(dip::claheApply(piece(r).data(), r, c.width, c.height, c.tilesX, c.tilesY,
                                        luts.data(), out.data()));
            for (int y = 0; y < r.height; ++y)
                std::copy(out.begin() + y * r.width, out.begin() + (y + 1) * r.width,
                          mixed.begin() + (r.top + y) * c.width + r.left);
        }
        EXPECT_EQ(mixed, whole) << c.width << "x" << c.height << ", " << c.tilesX << "x" << c.tilesY
                                << " tiles";
    }
}

TEST(ClaheStages, RegionsOutsideTheImageAndClahesRefusalsAreRefused) {
    const Pixels in(12, 9);
    std::vector<unsigned int> counts(2 * 256, 0);
    Pixels luts(2 * 256, 0xAA);
    Pixels out(12, 0xAA);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const dip::Region whole{0, 0, 4, 3};
    const struct {
        const char* name;
        bool result;
    } cases[] = {
        // clang-format off
        {"counts, null pixels", dip::claheCounts(nullptr, whole, 4, 3, 2, 1, counts.data())},
        {"counts, null counts", dip::claheCounts(in.data(), whole, 4, 3, 2, 1, nullptr)},
        {"counts, region past the right edge", dip::claheCounts(in.data(), {1, 0, 4, 3}, 4, 3, 2, 1, counts.data())},
        {"counts, region past the bottom edge", dip::claheCounts(in.data(), {0, 1, 4, 3}, 4, 3, 2, 1, counts.data())},
        {"counts, negative left", dip::claheCounts(in.data(), {-1, 0, 2, 3}, 4, 3, 2, 1, counts.data())},
        {"counts, more tiles than columns", dip::claheCounts(in.data(), whole, 4, 3, 5, 1, counts.data())},
        {"tables, NaN clip", dip::claheTables(counts.data(), 4, 3, 2, 1, nan, luts.data())},
        {"tables, 0 tiles", dip::claheTables(counts.data(), 4, 3, 0, 1, 2, luts.data())},
        {"apply, null tables", dip::claheApply(in.data(), whole, 4, 3, 2, 1, nullptr, out.data())},
        {"apply, negative width", dip::claheApply(in.data(), {0, 0, -1, 3}, 4, 3, 2, 1, luts.data(), out.data())},
        {"apply, more tiles than rows", dip::claheApply(in.data(), whole, 4, 3, 2, 4, luts.data(), out.data())},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name;
    EXPECT_EQ(counts, std::vector<unsigned int>(2 * 256, 0));
    EXPECT_EQ(luts, Pixels(2 * 256, 0xAA));
    EXPECT_EQ(out, Pixels(12, 0xAA));
}

TEST(Match, HandCheckedCases) {
    Target heavy(256, 0);
    heavy[0] = heavy[255] = 0xFFFFFFFFu;  // a total past 32 bits
    const struct {
        const char* name;
        Pixels in;
        Target target;
        Pixels expected;
    } cases[] = {
        // clang-format off
        {"two levels onto the two ends", {0, 0, 1, 1}, ones({0, 255}), {0, 0, 255, 255}},
        {"three quarters to 100", {10, 20, 30, 40}, [] { Target t(256, 0); t[100] = 3; t[200] = 1; return t; }(), {100, 100, 100, 200}},
        {"a constant image onto one level", {7, 7, 7, 7}, ones({128}), {128, 128, 128, 128}},
        {"a share reached exactly keeps the lower level", {5, 6}, heavy, {0, 255}},
        {"an empty input level is skipped", {0, 2, 2, 2}, ones({50, 60, 70, 80}), {50, 80, 80, 80}},
        // clang-format on
    };
    for (const auto& c : cases) {
        Pixels out(c.in.size(), 0xAA);
        ASSERT_TRUE(dip::matchHistogram(c.in.data(), static_cast<int>(c.in.size()), 1,
                                        c.target.data(), out.data()))
            << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(Match, OwnHistogramLeavesAnImageUnchangedAndUniformGivesTheRulesTable) {
    std::mt19937 random(2);
    const int w = 301;
    const int h = 77;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::normal_distribution<double> narrow(90, 20);
    Pixels in(n);
    for (unsigned char& v : in)
        v = static_cast<unsigned char>(std::clamp(narrow(random), 0.0, 255.0));
    Target own(256, 0);
    for (unsigned char v : in) ++own[v];
    Pixels out(n);
    ASSERT_TRUE(dip::matchHistogram(in.data(), w, h, own.data(), out.data()));
    EXPECT_EQ(out, in);

    // Uniform target: cumT(z) * N >= cumI(v) * T is (z + 1) * N >= 256 * cumI(v).
    ASSERT_TRUE(dip::matchHistogram(in.data(), w, h, Target(256, 3).data(), out.data()));
    std::uint64_t cum[256] = {};
    for (unsigned char v : in) ++cum[v];
    for (int v = 1; v < 256; ++v) cum[v] += cum[v - 1];
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t z = out[i];
        ASSERT_GE((z + 1) * n, 256 * cum[in[i]]) << i;
        if (z > 0) {
            ASSERT_LT(z * n, 256 * cum[in[i]]) << i;
        }
    }
}

// The table is what each level in use becomes in matchHistogram's output; a level not in use
// maps as the one below it, or to 0 below the darkest; an empty image's table is all 0. The input
// uses a few scattered levels, the target a narrow band, so that unused levels sit on both sides.
TEST(Match, TableIsWhatEachLevelBecomes) {
    std::mt19937 random(5);
    const int w = 53;
    const int h = 19;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    Pixels in(n);
    for (unsigned char& v : in) v = static_cast<unsigned char>(40 + 13 * (random() % 12));
    Target target(256, 0);
    for (int z = 100; z < 140; ++z) target[z] = static_cast<unsigned>(random() % 1000);
    Target histogram(256, 0);
    for (unsigned char v : in) ++histogram[v];
    Pixels out(n);
    ASSERT_TRUE(dip::matchHistogram(in.data(), w, h, target.data(), out.data()));
    Pixels lut(256, 0xAA);
    ASSERT_TRUE(dip::getMatchingTable(histogram.data(), w, h, target.data(), lut.data()));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(lut[in[i]], out[i]) << "pixel " << i;
    for (int v = 0; v < 256; ++v) {
        if (histogram[v] == 0) {
            EXPECT_EQ(lut[v], v == 0 ? 0 : lut[v - 1]) << "level " << v;
        }
    }
    ASSERT_TRUE(dip::getMatchingTable(Target(256, 0).data(), 0, 7, target.data(), lut.data()));
    EXPECT_EQ(lut, Pixels(256, 0));
}

// The target scaled to n by the largest-remainder rule, written from its definition: the levels
// sorted by remainder, largest first, the lower level first among equal ones.
std::vector<std::uint64_t> scaled(const Target& target, std::uint64_t n) {
    const std::uint64_t total = std::accumulate(target.begin(), target.end(), std::uint64_t{0});
    std::vector<std::uint64_t> counts(256);
    std::vector<int> byRemainder(256);
    std::uint64_t given = 0;
    for (int z = 0; z < 256; ++z) {
        counts[z] = target[z] * n / total;
        given += counts[z];
        byRemainder[z] = z;
    }
    std::stable_sort(byRemainder.begin(), byRemainder.end(),
                     [&](int a, int b) { return target[a] * n % total > target[b] * n % total; });
    for (std::uint64_t k = 0; given < n; ++k, ++given) ++counts[byRemainder[k]];
    return counts;
}

TEST(Exact, OutputHistogramIsTheScaledTargetAndKeepsTheGrayOrder) {
    std::mt19937 random(3);
    Target randomTarget(256);
    for (unsigned int& t : randomTarget) t = random() % 1000;
    Target sparse(256, 0);
    sparse[3] = 5;
    sparse[90] = 1;
    sparse[250] = 1000000;
    const struct {
        const char* name;
        Target target;
    } targets[] = {{"uniform", Target(256, 1)},
                   {"random", randomTarget},
                   {"sparse", sparse},
                   {"one third each: the remainders tie", ones({0, 1, 2})}};
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 2}, {1, 97}, {64, 48}, {513, 301}};
    for (const auto& t : targets) {
        for (const auto& size : sizes) {
            const std::size_t n = static_cast<std::size_t>(size.first) * size.second;
            for (bool constant : {false, true}) {
                const Pixels in = constant ? Pixels(n, 42) : randomPixels(n, random);
                Pixels out(n);
                ASSERT_TRUE(dip::specifyHistogramExact(in.data(), size.first, size.second,
                                                       t.target.data(), out.data()));
                std::vector<std::uint64_t> histogram(256, 0);
                for (unsigned char v : out) ++histogram[v];
                EXPECT_EQ(histogram, scaled(t.target, n))
                    << t.name << ", " << size.first << " x " << size.second
                    << (constant ? ", constant" : "");
                // A darker input pixel never gets a brighter output level.
                unsigned char highest[256] = {};
                unsigned char lowest[256];
                std::fill(lowest, lowest + 256, 255);
                for (std::size_t i = 0; i < n; ++i) {
                    highest[in[i]] = std::max(highest[in[i]], out[i]);
                    lowest[in[i]] = std::min(lowest[in[i]], out[i]);
                }
                for (int v = 0, top = 0; v < 256; ++v) {
                    if (lowest[v] > highest[v]) continue;  // level absent
                    EXPECT_GE(lowest[v], top) << t.name << ", level " << v;
                    top = highest[v];
                }
            }
        }
    }
}

TEST(Exact, TiesAreBrokenByLocalSumsThenPosition) {
    const struct {
        const char* name;
        int width;
        int height;
        Pixels in;
        Target target;
        Pixels expected;
    } cases[] = {
        // clang-format off
        // The 100s: S3 (three times the row sum of three, rows replicated) puts position 1 (600)
        // before 0 (900) and 3 (1065).
        {"S3 decides", 5, 1, {100, 100, 0, 100, 255}, ones({10, 20, 30, 40, 50}), {30, 20, 10, 40, 50}},
        // The 100s at 2, 4 and 5 tie on S3 (3 * 250); S5 orders them 5 (350), 4 (400), 2 (550),
        // before 1 (S3 3 * 400). The 50s: S3 puts 6 before 3.
        {"S5 decides", 7, 1, {200, 100, 100, 50, 100, 100, 50}, ones({1, 2, 3, 4, 5, 6, 7}), {7, 6, 5, 2, 4, 3, 1}},
        // A constant image ties on every sum: the row-major position decides.
        {"position decides", 2, 2, {9, 9, 9, 9}, ones({60, 70, 80, 90}), {60, 70, 80, 90}},
        // The lower level gets the one count left when the remainders tie.
        {"remainders tie", 2, 2, {9, 9, 9, 9}, ones({0, 1, 2}), {0, 0, 1, 2}},
        // clang-format on
    };
    for (const auto& c : cases) {
        Pixels out(c.in.size(), 0xAA);
        ASSERT_TRUE(
            dip::specifyHistogramExact(c.in.data(), c.width, c.height, c.target.data(), out.data()))
            << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(Exact, SumsReplicateTheEdgesIn2d) {
    // A 3 x 3 image of 5s with a 1 in the top-left corner. S3 of (1, 0) and of (0, 1) counts the
    // 1 twice (the top row, or the left column, repeated): 37. S3 of (1, 1) counts it once: 41.
    // The other 5s count 45. (1, 0) and (0, 1) mirror each other, so they tie on every sum and
    // position puts (1, 0) first.
    const Pixels in = {1, 5, 5, 5, 5, 5, 5, 5, 5};
    Target t(256, 0);
    for (int z = 1; z <= 9; ++z) t[z * 10] = 1;
    Pixels out(9);
    ASSERT_TRUE(dip::specifyHistogramExact(in.data(), 3, 3, t.data(), out.data()));
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 20);
    EXPECT_EQ(out[3], 30);
    EXPECT_EQ(out[4], 40);
}

// The k x k sum at (x, y) the slow way: every pixel of the square, coordinates clamped.
int squareSum(const Pixels& in, int w, int h, int x, int y, int k) {
    int s = 0;
    for (int dy = -k / 2; dy <= k / 2; ++dy)
        for (int dx = -k / 2; dx <= k / 2; ++dx)
            s += in[std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1)];
    return s;
}

enum class Scene { FEW_LEVELS, ALL_LEVELS, FLAT_PATCHES, CHECKERBOARD };

// Flat rectangles of three levels, some against the edges, over noise of every level. Inside
// them, marks that leave a pixel of the patch's level non-flat: v - 1 left of it and v + 1 right
// of it (every sum stays k * k * v, a tie with the flat pixels on every key), some with one more
// v + 1 at 2 to 6 pixels to the right, which first shows in S5 to S11 or not at all.
Pixels flatPatches(int w, int h, std::mt19937& random) {
    Pixels in(static_cast<std::size_t>(w) * h);
    for (unsigned char& v : in) v = static_cast<unsigned char>(random());
    const unsigned char levels[] = {60, 61, 200};
    for (int patch = 0; patch < 6; ++patch) {
        const int x0 = patch == 0 ? 0 : static_cast<int>(random() % w);
        const int y0 = patch == 1 ? 0 : static_cast<int>(random() % h);
        const int x1 = std::min(w, x0 + 12 + static_cast<int>(random() % 60));
        const int y1 = std::min(h, y0 + 12 + static_cast<int>(random() % 40));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) in[y * w + x] = levels[patch % 3];
    }
    for (int mark = 0; mark < w * h / 40; ++mark) {
        const int x = 1 + static_cast<int>(random() % (w - 8));
        const int y = static_cast<int>(random() % h);
        const unsigned char v = in[y * w + x];
        if (v != in[y * w + x - 1] || v != in[y * w + x + 1] || v == 0 || v == 255) continue;
        in[y * w + x - 1] = v - 1;
        in[y * w + x + 1] = v + 1;
        if (random() % 2) in[y * w + x + 1 + random() % 6] = v + 1;
    }
    return in;
}

TEST(Exact, RanksAsTheFullKeySortedWholeOnEveryKindOfTie) {
    // Three levels in patches: many pixels tie on the gray level and on several sums. All 256
    // levels: groups of about 100 pixels whose sums spread over far more values. Flat patches:
    // pixels tied on every key with their level's flat ones, or until a later sum. A checkerboard
    // of two levels: every pixel tied to the end, the rounds summing the whole image.
    std::mt19937 random(4);
    const struct {
        int width, height;
        Scene scene;
    } sizes[] = {{1, 40, Scene::FEW_LEVELS},     {40, 1, Scene::FEW_LEVELS},
                 {6, 5, Scene::FEW_LEVELS},      {23, 17, Scene::FEW_LEVELS},
                 {64, 31, Scene::FEW_LEVELS},    {160, 160, Scene::ALL_LEVELS},
                 {150, 97, Scene::FLAT_PATCHES}, {200, 16, Scene::FLAT_PATCHES},
                 {12, 300, Scene::FLAT_PATCHES}, {67, 45, Scene::CHECKERBOARD}};
    for (const auto& size : sizes) {
        const int w = size.width;
        const int h = size.height;
        const int n = w * h;
        Pixels in(n);
        if (size.scene == Scene::FLAT_PATCHES) in = flatPatches(w, h, random);
        for (int i = 0; i < n && size.scene != Scene::FLAT_PATCHES; ++i)
            in[i] = static_cast<unsigned char>(size.scene == Scene::ALL_LEVELS ? random()
                                               : size.scene == Scene::CHECKERBOARD
                                                   ? (i % w + i / w) % 2 * 100 + 50
                                               : random() % 4 == 0 ? random() % 3
                                                                   : (i / 7) % 3);
        Target target(256);
        for (unsigned int& t : target) t = random() % 5;
        std::vector<std::vector<int>> keys(n);
        for (int i = 0; i < n; ++i) {
            keys[i] = {in[i]};
            for (int k : {3, 5, 7, 9, 11}) keys[i].push_back(squareSum(in, w, h, i % w, i / w, k));
            keys[i].push_back(i);
        }
        std::vector<int> rank(n);
        std::iota(rank.begin(), rank.end(), 0);
        std::sort(rank.begin(), rank.end(), [&](int a, int b) { return keys[a] < keys[b]; });
        const std::vector<std::uint64_t> counts = scaled(target, n);
        Pixels expected(n);
        for (int z = 0, r = 0; z < 256; ++z)
            for (std::uint64_t c = 0; c < counts[z]; ++c)
                expected[rank[r++]] = static_cast<unsigned char>(z);
        Pixels out(n);
        ASSERT_TRUE(dip::specifyHistogramExact(in.data(), w, h, target.data(), out.data()));
        EXPECT_EQ(out, expected) << w << " x " << h;
    }
}

// Exact matching with each of its allocations failing in turn, array or scalar: false, out
// untouched. Each image's clean run first counts its requests and gives the result the failing
// runs are measured against. A checkerboard ties every pixel to the end (the rounds sum the whole
// image, their table allocated last); few levels in stripes tie some pixels, summed around each.
TEST(Exact, EveryFailedAllocationGivesFalseAndWritesNothing) {
    std::mt19937 random(8);
    const int w = 67;
    const int h = 45;
    Pixels checkerboard(w * h);
    Pixels stripes(w * h);
    for (int i = 0; i < w * h; ++i) {
        checkerboard[i] = static_cast<unsigned char>((i % w + i / w) % 2 * 100 + 50);
        stripes[i] = static_cast<unsigned char>(random() % 4 == 0 ? random() % 3 : (i / 7) % 3);
    }
    Target target(256);
    for (unsigned int& t : target) t = random() % 5;
    for (const Pixels* in : {&checkerboard, &stripes}) {
        const char* name = in == &checkerboard ? "checkerboard" : "stripes";
        Pixels expected(w * h);
        testalloc::startRecording(0, true);
        const bool done =
            dip::specifyHistogramExact(in->data(), w, h, target.data(), expected.data());
        testalloc::stopRecording();
        ASSERT_TRUE(done) << name;
        const int requests = testalloc::requestCount();
        ASSERT_GT(requests, 3) << name;
        for (int failAt = 1; failAt <= requests; ++failAt) {
            Pixels out(w * h, 0xAA);
            bool matched = true;
            bool threw = false;
            testalloc::startRecording(failAt, true);
            try {
                matched = dip::specifyHistogramExact(in->data(), w, h, target.data(), out.data());
            } catch (...) {
                threw = true;
            }
            testalloc::stopRecording();
            EXPECT_FALSE(threw) << name << ", request " << failAt << " of " << requests;
            EXPECT_FALSE(matched) << name << ", request " << failAt << " of " << requests;
            EXPECT_EQ(out, Pixels(w * h, 0xAA))
                << name << ": wrote out, request " << failAt << " of " << requests;
        }
        Pixels again(w * h);
        ASSERT_TRUE(dip::specifyHistogramExact(in->data(), w, h, target.data(), again.data()));
        EXPECT_EQ(again, expected) << name;
    }
}

// The count of a large image times its strategies, and a thread lends the pair tables to them
// from its first count on, allocated then: in a new thread each time, each of those allocations
// fails in turn. The target is the image's own histogram, so no level is tied and no other
// allocation follows.
TEST(Exact, AFailedAllocationInTheCountGivesFalseAndWritesNothing) {
    const int w = 2048;
    const int h = 1024;
    std::mt19937 random(5);
    const Pixels in = randomPixels(static_cast<std::size_t>(w) * h, random);
    Target target(256, 0);
    for (unsigned char v : in) ++target[v];
    struct Run {
        bool matched = false;
        bool threw = false;
        int requests = 0;
        Pixels out;
    };
    auto runInNewThread = [&](int failAt) {
        Run run;
        run.out.assign(in.size(), 0xAA);
        std::thread thread([&] {
            testalloc::startRecording(failAt, true);
            try {
                run.matched =
                    dip::specifyHistogramExact(in.data(), w, h, target.data(), run.out.data());
            } catch (...) {
                run.threw = true;
            }
            testalloc::stopRecording();
            run.requests = testalloc::requestCount();
        });
        thread.join();
        return run;
    };
    const Run clean = runInNewThread(0);
    ASSERT_TRUE(clean.matched);
    ASSERT_GE(clean.requests, 1) << "the count allocated no table: nothing to fail";
    for (int failAt = 1; failAt <= clean.requests; ++failAt) {
        const Run run = runInNewThread(failAt);
        EXPECT_FALSE(run.threw) << "request " << failAt << " of " << clean.requests;
        EXPECT_FALSE(run.matched) << "request " << failAt << " of " << clean.requests;
        EXPECT_EQ(run.out, Pixels(in.size(), 0xAA))
            << "wrote out, request " << failAt << " of " << clean.requests;
    }
}

TEST(Colour, ClampRuleAtItsLimits) {
    const struct {
        const char* name;
        unsigned char rgb[3];
        unsigned char gray;
        unsigned char result;
        unsigned char expected[3];
    } cases[] = {
        // clang-format off
        {"white stays white", {255, 255, 255}, 255, 255, {255, 255, 255}},
        {"white to black", {255, 255, 255}, 255, 0, {0, 0, 0}},
        {"black to gray", {0, 0, 0}, 0, 200, {200, 200, 200}},
        {"saturated red up: red clamps at 255", {255, 0, 0}, 76, 200, {255, 124, 124}},
        {"saturated red down: green and blue clamp at 0", {255, 0, 0}, 76, 0, {179, 0, 0}},
        {"the largest shift up", {0, 128, 255}, 0, 255, {255, 255, 255}},
        {"the largest shift down", {0, 128, 255}, 255, 0, {0, 0, 0}},
        {"no shift", {10, 20, 30}, 18, 18, {10, 20, 30}},
        // clang-format on
    };
    for (const auto& c : cases) {
        unsigned char out[3] = {1, 2, 3};
        ASSERT_TRUE(dip::keepChroma(c.rgb, &c.gray, &c.result, 1, 1, out)) << c.name;
        EXPECT_EQ(Pixels(out, out + 3), Pixels(c.expected, c.expected + 3)) << c.name;
    }
}

}  // namespace
