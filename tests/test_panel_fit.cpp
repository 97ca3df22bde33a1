// The panel size the viewer chooses for a screen, its notice line, and the area-averaged
// reduction against its definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "area_reference.h"
#include "cases.h"
#include "panel_fit.h"

// Found by argument-dependent lookup, so that failures print sizes, not bytes.
namespace panelfit {
void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << " x " << s.height;
}
}  // namespace panelfit

namespace {

using panelfit::Size;
using Pixels = std::vector<unsigned char>;
using testcases::operator<<;

const Size MESA_VIEWPORT = {16384, 16384};

struct FitCase {
    const char* name;
    Size image, screen, viewport;
    Size panel;          // the panel size chosen
    const char* notice;  // the console line, empty when the image is shown at full size
};

class Fit : public ::testing::TestWithParam<FitCase> {};

// Expected sizes worked by hand: for a reduced image, s runs up to just below
// min((limit.width + 1) / W, (limit.height + 1) / H), and each side is floor(side * s), at least 1.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Fit,
    ::testing::Values(
        FitCase{"FitsALargeScreen", {1024, 768}, {3840, 2160}, MESA_VIEWPORT, {1024, 768}, ""},
        // 3 x 640 = 1920 across, 2 x 480 = 1080 - 120 down: exactly the room there is.
        FitCase{"FillsTheScreen", {640, 480}, {1920, 1080}, MESA_VIEWPORT, {640, 480}, ""},
        // s < 641 / 641: the width shrinks by one column, the height 480 * s to 479.
        FitCase{"OneColumnTooWide", {641, 480}, {1920, 1080}, MESA_VIEWPORT, {640, 479}, "Shown at 1/1.002 scale: a 3 x 2 grid of 641 x 480 panels does not fit the 1920 x 1080 screen."},
        FitCase{"Photo", {4000, 3000}, {1920, 1080}, MESA_VIEWPORT, {640, 480}, "Shown at 1/6.25 scale: a 3 x 2 grid of 4000 x 3000 panels does not fit the 1920 x 1080 screen."},
        // s < 342 / 1024, and 768 * 342 / 1024 = 256.5.
        FitCase{"SmallScreen", {1024, 768}, {1024, 768}, MESA_VIEWPORT, {341, 256}, "Shown at 1/3.003 scale: a 3 x 2 grid of 1024 x 768 panels does not fit the 1024 x 768 screen."},
        FitCase{"WideStrip", {16384, 16}, {1920, 1080}, MESA_VIEWPORT, {640, 1}, "Shown at 1/25.6 scale: a 3 x 2 grid of 16384 x 16 panels does not fit the 1920 x 1080 screen."},
        FitCase{"WiderThan16Bits", {40000, 4}, {1920, 1080}, MESA_VIEWPORT, {640, 1}, "Shown at 1/62.5 scale: a 3 x 2 grid of 40000 x 4 panels does not fit the 1920 x 1080 screen."},
        FitCase{"TallStrip", {16, 20000}, {1920, 1080}, MESA_VIEWPORT, {1, 480}, "Shown at 1/41.667 scale: a 3 x 2 grid of 16 x 20000 panels does not fit the 1920 x 1080 screen."},
        // s < 481 / 16000: 16383 * 481 / 16000 = 492.5.
        FitCase{"LargestSquareish", {16383, 16000}, {1920, 1080}, MESA_VIEWPORT, {492, 480}, "Shown at 1/33.333 scale: a 3 x 2 grid of 16383 x 16000 panels does not fit the 1920 x 1080 screen."},
        // A GL with a smaller viewport than the screen: s < 4097 / 5000, 100 * 4097 / 5000 = 81.9.
        FitCase{"ViewportBinds", {5000, 100}, {30000, 2000}, {4096, 4096}, {4096, 81}, "Shown at 1/1.221 scale: a 3 x 2 grid of 5000 x 100 panels exceeds the largest GL viewport, 4096 x 4096."},
        // A screen wider than X coordinates reach: 3 x 10922 is the widest grid below 32768.
        FitCase{"WindowCoordinatesBind", {12000, 10}, {40000, 3000}, MESA_VIEWPORT, {10922, 9}, "Shown at 1/1.099 scale: a 3 x 2 grid of 12000 x 10 panels passes the X window coordinate limit of 32767."},
        // A screen lower than the margin still gets panels one pixel high.
        FitCase{"ScreenBelowTheMargin", {300, 300}, {600, 100}, MESA_VIEWPORT, {1, 1}, "Shown at 1/300 scale: a 3 x 2 grid of 300 x 300 panels does not fit the 600 x 100 screen."}),
    testcases::byName);
// clang-format on

TEST_P(Fit, ChoosesThePanelSizeAndSaysSo) {
    const FitCase& c = GetParam();
    EXPECT_EQ(panelfit::choosePanelSize(c.image, panelfit::panelLimit(c.screen, c.viewport)),
              c.panel);
    EXPECT_EQ(panelfit::reductionNotice(c.image, c.screen, c.viewport), c.notice);
}

// floor(length * p / q), the side at scale p / q.
int at(int length, std::int64_t p, std::int64_t q) {
    return static_cast<int>(length * p / q);
}

// Against a search over every scale: the panel sides, as functions of s, change only where
// W * s or H * s is an integer, so the largest fitting s lies in the interval that starts at the
// largest such breakpoint whose panels fit.
TEST(FitSearch, IsTheLargestScaleWhosePanelsFit) {
    std::mt19937 random(9);
    for (int trial = 0; trial < 2000; ++trial) {
        const Size image = {1 + static_cast<int>(random() % 120),
                            1 + static_cast<int>(random() % 120)};
        const Size limit = {1 + static_cast<int>(random() % 60),
                            1 + static_cast<int>(random() % 60)};
        const Size chosen = panelfit::choosePanelSize(image, limit);
        ASSERT_LE(chosen.width, limit.width);
        ASSERT_LE(chosen.height, limit.height);
        if (image.width <= limit.width && image.height <= limit.height) {
            ASSERT_EQ(chosen, image);
            continue;
        }
        // Breakpoints k / W and k / H below 1, the largest fitting one kept.
        std::int64_t bestP = 0, bestQ = 1;
        for (const int q : {image.width, image.height}) {
            for (int p = 1; p < q; ++p) {
                const bool fits = std::max(1, at(image.width, p, q)) <= limit.width &&
                                  std::max(1, at(image.height, p, q)) <= limit.height;
                if (fits && p * bestQ > bestP * q) {
                    bestP = p;
                    bestQ = q;
                }
            }
        }
        const Size expected = {std::max(1, at(image.width, bestP, bestQ)),
                               std::max(1, at(image.height, bestP, bestQ))};
        ASSERT_EQ(chosen, expected) << image.width << " x " << image.height << " under "
                                    << limit.width << " x " << limit.height;
    }
}

struct ReduceCase {
    const char* name;
    Size src;
    Pixels pixels;
    Size dst;
    Pixels expected;
};

class Reduce : public ::testing::TestWithParam<ReduceCase> {};

// Worked by hand: an output pixel covers 3/2 source pixels across, so the middle one counts half
// to each; a centre pixel in 3 x 3 -> 2 x 2 covers a quarter of each output pixel's 9/4.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Reduce,
    ::testing::Values(
        ReduceCase{"ThirdsAcross", {3, 1}, {0, 90, 255}, {2, 1}, {30, 200}},
        ReduceCase{"HalfRoundsUp", {2, 1}, {0, 1}, {1, 1}, {1}},
        ReduceCase{"HalfRoundsUpAtTheTop", {2, 1}, {254, 255}, {1, 1}, {255}},
        ReduceCase{"BelowHalfRoundsDown", {3, 1}, {0, 0, 1}, {1, 1}, {0}},
        ReduceCase{"CentrePixel", {3, 3}, {0, 0, 0, 0, 255, 0, 0, 0, 0}, {2, 2}, {28, 28, 28, 28}},
        ReduceCase{"RowsOnly", {2, 4}, {10, 20, 30, 40, 50, 60, 70, 80}, {2, 2}, {20, 30, 60, 70}},
        ReduceCase{"SameSize", {2, 2}, {1, 2, 3, 4}, {2, 2}, {1, 2, 3, 4}},
        ReduceCase{"ToOnePixel", {4, 1}, {255, 255, 255, 254}, {1, 1}, {255}}),
    testcases::byName);
// clang-format on

TEST_P(Reduce, AveragesByCoveredArea) {
    const ReduceCase& c = GetParam();
    Pixels out(c.expected.size(), 0xAA);
    ASSERT_TRUE(panelfit::reduceArea(c.pixels.data(), c.src, out.data(), c.dst));
    EXPECT_EQ(out, c.expected);
}

// Random images of many shapes, ratios that are whole, nearly whole and far from it, one-pixel
// sides, and a wide all-white image whose sums are the largest.
TEST(ReduceArea, EqualsTheDefinitionOnRandomImages) {
    std::mt19937 random(42);
    const Size shapes[][2] = {{{7, 5}, {3, 2}},       {{100, 1}, {33, 1}},   {{1, 100}, {1, 7}},
                              {{64, 64}, {32, 32}},   {{65, 63}, {64, 62}},  {{97, 41}, {96, 13}},
                              {{255, 3}, {1, 1}},     {{31, 200}, {31, 17}}, {{1000, 9}, {999, 2}},
                              {{513, 257}, {37, 19}}, {{5, 5}, {5, 5}}};
    for (const auto& shape : shapes) {
        const Size src = shape[0], dst = shape[1];
        Pixels image(static_cast<std::size_t>(src.width) * src.height);
        for (unsigned char& v : image) v = static_cast<unsigned char>(random());
        Pixels out(static_cast<std::size_t>(dst.width) * dst.height, 0xAA);
        ASSERT_TRUE(panelfit::reduceArea(image.data(), src, out.data(), dst));
        EXPECT_EQ(out, testref::reduceByDefinition(src.width, src.height, dst.width, dst.height,
                                                   [&](int y) { return &image[y * src.width]; }))
            << src.width << " x " << src.height << " -> " << dst.width << " x " << dst.height;
    }
    const Size wide = {40000, 4};
    const Pixels white(static_cast<std::size_t>(wide.width) * wide.height, 255);
    Pixels out(640, 0);
    ASSERT_TRUE(panelfit::reduceArea(white.data(), wide, out.data(), {640, 1}));
    EXPECT_EQ(out, Pixels(640, 255));
}

TEST(ReduceArea, RefusesWithoutWriting) {
    const Pixels image(4, 9);
    Pixels out(4, 0xAA);
    EXPECT_FALSE(panelfit::reduceArea(nullptr, {2, 2}, out.data(), {1, 1}));
    EXPECT_FALSE(panelfit::reduceArea(image.data(), {2, 2}, nullptr, {1, 1}));
    EXPECT_FALSE(panelfit::reduceArea(image.data(), {2, 2}, out.data(), {3, 1}));
    EXPECT_FALSE(panelfit::reduceArea(image.data(), {2, 2}, out.data(), {1, 3}));
    EXPECT_FALSE(panelfit::reduceArea(image.data(), {2, 2}, out.data(), {0, 1}));
    EXPECT_EQ(out, Pixels(4, 0xAA));
}

// Each channel of an R G B image reduces as a gray image of that channel alone.
TEST(ReduceArea, ReducesEachChannelAsGray) {
    std::mt19937 random(7);
    for (const auto& shape : {std::pair<Size, Size>{{7, 5}, {3, 2}},
                              {{97, 41}, {96, 13}},
                              {{1, 9}, {1, 4}},
                              {{6, 6}, {6, 6}}}) {
        const Size src = shape.first, dst = shape.second;
        const std::size_t count = static_cast<std::size_t>(src.width) * src.height;
        Pixels rgb(3 * count);
        for (unsigned char& v : rgb) v = static_cast<unsigned char>(random());
        Pixels out(3 * static_cast<std::size_t>(dst.width) * dst.height, 0xAA);
        ASSERT_TRUE(panelfit::reduceArea(rgb.data(), src, out.data(), dst, 3));
        for (int ch = 0; ch < 3; ++ch) {
            Pixels channel(count), gray(out.size() / 3), reduced(out.size() / 3);
            for (std::size_t i = 0; i < count; ++i) channel[i] = rgb[3 * i + ch];
            for (std::size_t i = 0; i < reduced.size(); ++i) reduced[i] = out[3 * i + ch];
            ASSERT_TRUE(panelfit::reduceArea(channel.data(), src, gray.data(), dst));
            EXPECT_EQ(reduced, gray)
                << "channel " << ch << " of " << src.width << " x " << src.height;
        }
    }
    Pixels out(4, 0xAA);
    EXPECT_FALSE(panelfit::reduceArea(out.data(), {2, 2}, out.data(), {1, 1}, 2));
    EXPECT_EQ(out, Pixels(4, 0xAA));
}

struct ZoomCase {
    Size image, limit;
    int zoom;
};

// min(256 / W, 256 / H) up to 128 x 128, lowered to fit the limit; 1 beyond.
TEST(Magnification, IsTheLargestWholeZoomTowards256) {
    const ZoomCase cases[] = {
        // clang-format off
        {{3, 3}, {533, 540}, 85},
        {{70, 46}, {533, 540}, 3},
        {{128, 128}, {533, 540}, 2},
        {{129, 10}, {533, 540}, 1},
        {{10, 129}, {533, 540}, 1},
        {{1, 1000}, {533, 540}, 1},
        {{60, 40}, {213, 180}, 3},
        {{100, 100}, {150, 150}, 1},
        {{128, 1}, {533, 540}, 2},
        {{100, 100}, {50, 50}, 1},
        // clang-format on
    };
    for (const ZoomCase& c : cases)
        EXPECT_EQ(panelfit::magnification(c.image, c.limit), c.zoom)
            << c.image.width << " x " << c.image.height;
}

// Each output pixel the rounded mean of its block, a smaller block at the right and bottom edges;
// channels apart; the refusals write nothing.
TEST(ReduceBlocks, MeansOfBlocksToTheEdges) {
    // 5 x 3 by 2: blocks of 2 x 2, 1 x 2 at the right, 2 x 1 and 1 x 1 along the bottom.
    const Pixels src = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 255, 0, 7, 8, 9};
    Pixels out(6, 99);
    ASSERT_TRUE(panelfit::reduceBlocks(src.data(), {5, 3}, out.data(), 1));
    EXPECT_EQ(panelfit::blocksSize({5, 3}, 1), (Size{3, 2}));
    // (0 + 1 + 10 + 11) / 4 = 5.5 up; (2 + 3 + 12 + 13) / 4 = 7.5 up; (4 + 14) / 2; 255 / 2 up;
    // 15 / 2 up; 9.
    EXPECT_EQ(out, (Pixels{6, 8, 9, 128, 8, 9}));
    const Pixels rgb = {10, 20, 30, 11, 21, 31};
    Pixels one(3, 0);
    ASSERT_TRUE(panelfit::reduceBlocks(rgb.data(), {2, 1}, one.data(), 3, 3));
    EXPECT_EQ(one, (Pixels{11, 21, 31}));  // 10.5, 20.5 and 30.5, halves up
    Pixels untouched(4, 7);
    EXPECT_FALSE(panelfit::reduceBlocks(src.data(), {5, 3}, untouched.data(), 0));
    EXPECT_FALSE(panelfit::reduceBlocks(nullptr, {5, 3}, untouched.data(), 1));
    EXPECT_FALSE(panelfit::reduceBlocks(src.data(), {5, 3}, untouched.data(), 1, 2));
    EXPECT_EQ(untouched, Pixels(4, 7));
}

// The mean of each block by its definition, on random images of shapes with whole and partial
// blocks, in one and three channels; and any part of the output, made from the rows' covered
// columns alone, the same bytes, with nothing outside the part written.
TEST(ReduceBlocks, EqualsTheDefinitionWholeAndInParts) {
    std::mt19937 random(3);
    struct Shape {
        Size src;
        int halvings;
    };
    for (const Shape& shape : {Shape{{7, 5}, 1}, Shape{{64, 33}, 2}, Shape{{97, 41}, 3},
                               Shape{{1, 100}, 4}, Shape{{300, 2}, 5}, Shape{{5, 3}, 30}}) {
        const Size src = shape.src, dst = panelfit::blocksSize(src, shape.halvings);
        const int side = 1 << std::min(shape.halvings, 20);
        for (int channels : {1, 3}) {
            const std::size_t stride = static_cast<std::size_t>(src.width) * channels;
            Pixels image(stride * src.height);
            for (unsigned char& v : image) v = static_cast<unsigned char>(random());
            Pixels expected(static_cast<std::size_t>(dst.width) * dst.height * channels);
            for (int j = 0; j < dst.height; ++j)
                for (int i = 0; i < dst.width; ++i)
                    for (int ch = 0; ch < channels; ++ch) {
                        std::uint64_t sum = 0, count = 0;
                        for (int y = j * side; y < std::min(src.height, (j + 1) * side); ++y)
                            for (int x = i * side; x < std::min(src.width, (i + 1) * side); ++x) {
                                sum += image[y * stride + x * channels + ch];
                                ++count;
                            }
                        expected[(static_cast<std::size_t>(j) * dst.width + i) * channels + ch] =
                            static_cast<unsigned char>((2 * sum + count) / (2 * count));
                    }
            Pixels whole(expected.size(), 0xAA);
            ASSERT_TRUE(
                panelfit::reduceBlocks(image.data(), src, whole.data(), shape.halvings, channels));
            EXPECT_EQ(whole, expected) << src.width << " x " << src.height << " by 2^"
                                       << shape.halvings << ", " << channels << " channels";

            const panelfit::Part part = {dst.width / 3, dst.height / 2, dst.width - dst.width / 4,
                                         dst.height};
            const std::int64_t x0 = static_cast<std::int64_t>(part.x0) << shape.halvings;
            std::vector<int> asked(src.height, 0);
            const auto row = [&](int y) {
                ++asked[y];
                return image.data() + y * stride + x0 * channels;
            };
            Pixels made(expected.size(), 0xAA);
            ASSERT_TRUE(
                panelfit::reduceBlocksPart(row, src, made.data(), shape.halvings, channels, part));
            for (int j = 0; j < dst.height; ++j)
                for (int i = 0; i < dst.width; ++i)
                    for (int ch = 0; ch < channels; ++ch) {
                        const std::size_t k =
                            (static_cast<std::size_t>(j) * dst.width + i) * channels + ch;
                        const bool in = i >= part.x0 && i < part.x1 && j >= part.y0 && j < part.y1;
                        ASSERT_EQ(made[k], in ? expected[k] : 0xAA)
                            << src.width << " x " << src.height << ", part, pixel " << i << ", "
                            << j;
                    }
            for (int y = 0; y < src.height; ++y)
                ASSERT_EQ(
                    asked[y],
                    part.x0 < part.x1 && y >= (part.y0 << std::min(shape.halvings, 20)) ? 1 : 0)
                    << "row " << y;
        }
    }
    Pixels untouched(4, 7);
    const Pixels src(15, 1);
    const auto row = [&](int y) { return src.data() + 5 * y; };
    EXPECT_FALSE(panelfit::reduceBlocksPart(row, {5, 3}, untouched.data(), 1, 1, {0, 0, 4, 2}));
    EXPECT_FALSE(panelfit::reduceBlocksPart(row, {5, 3}, untouched.data(), 1, 1, {2, 0, 1, 2}));
    EXPECT_FALSE(panelfit::reduceBlocksPart(row, {5, 3}, untouched.data(), 1, 1, {0, -1, 1, 2}));
    EXPECT_EQ(untouched, Pixels(4, 7));
}

// Columns of more than 2^32 / 255 rows: the column sums of the area and the block reductions in
// 64 bits, where 32 would wrap.
TEST(ReduceArea, SumsTallColumnsIn64Bits) {
    const Size tall = {1, static_cast<int>(UINT32_MAX / 255) + 2};
    const Pixels white(static_cast<std::size_t>(tall.height), 255);
    Pixels out(2, 0);
    ASSERT_TRUE(panelfit::reduceArea(white.data(), tall, out.data(), {1, 2}));
    EXPECT_EQ(out, Pixels(2, 255));
    Pixels one(1, 0);
    ASSERT_TRUE(panelfit::reduceBlocks(white.data(), tall, one.data(), 25));
    EXPECT_EQ(one, Pixels(1, 255));
}

// In bands of output rows, from rows given one by one, the same bytes as in one call: each band
// carries in the share of the row it starts in.
TEST(ReduceArea, InBandsFromRowsAsInOne) {
    const Size src = {37, 29}, dst = {11, 7};
    Pixels image(static_cast<std::size_t>(src.width) * src.height * 3);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 131 % 251);
    for (int channels : {1, 3}) {
        Pixels whole(static_cast<std::size_t>(dst.width) * dst.height * channels, 0);
        ASSERT_TRUE(panelfit::reduceArea(image.data(), src, whole.data(), dst, channels));
        Pixels banded(whole.size(), 0);
        const std::size_t stride = static_cast<std::size_t>(src.width) * channels;
        const auto row = [&](int y) { return image.data() + y * stride; };
        for (auto [first, end] : {std::pair{0, 2}, std::pair{2, 3}, std::pair{3, 7}})
            ASSERT_TRUE(
                panelfit::reduceAreaRows(row, src, banded.data(), dst, channels, first, end));
        EXPECT_EQ(banded, whole) << channels << " channels";
        EXPECT_FALSE(panelfit::reduceAreaRows(row, src, banded.data(), dst, channels, 3, 8));
    }
}

// At least 128 on each side where the limit has room, the limit's side where it has not; the
// status line's rows come off the screen's height before the grid's two rows share it.
TEST(PanelFor, IsAtLeast128WithinTheLimit) {
    const Size limit = panelfit::panelLimit({1920, 1080}, {16384, 16384}, 28);
    EXPECT_EQ(limit, (Size{640, 466}));
    EXPECT_EQ(panelfit::panelFor({640, 9}, limit), (Size{640, 128}));
    EXPECT_EQ(panelfit::panelFor({1, 466}, limit), (Size{128, 466}));
    EXPECT_EQ(panelfit::panelFor({300, 200}, limit), (Size{300, 200}));
    EXPECT_EQ(panelfit::panelFor({60, 40}, {100, 90}), (Size{100, 90}));
}

}  // namespace
