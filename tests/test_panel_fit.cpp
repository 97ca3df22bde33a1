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
