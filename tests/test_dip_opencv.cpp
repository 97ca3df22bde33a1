// dip's methods that follow OpenCV against OpenCV itself, every pixel: full-range equalization
// against cv::equalizeHist, and the 16-bit CLAHE against cv::CLAHE on CV_16U where OpenCV's
// faults do not arise, and where they do. Built without OpenCV, the tests are skipped and say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "methods16.h"
#include "tables.h"

#if HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using Pixels = std::vector<unsigned char>;
using Pixels16 = std::vector<std::uint16_t>;

#if HAVE_OPENCV

// Applies dip's full-range table to in and compares it with cv::equalizeHist's output.
void expectFullAsOpenCv(const Pixels& in, int w, int h, const std::string& name) {
    unsigned int histo[256];
    unsigned char lut[256];
    ASSERT_TRUE(dip::getMaskedHistogram(in.data(), w, h, nullptr, histo)) << name;
    ASSERT_TRUE(dip::getFullEqualizationTable(histo, lut)) << name;
    Pixels ours(in.size());
    ASSERT_TRUE(dip::applyTable(in.data(), w, h, lut, nullptr, ours.data())) << name;
    cv::Mat theirs;
    cv::equalizeHist(cv::Mat(h, w, CV_8UC1, const_cast<unsigned char*>(in.data())), theirs);
    ASSERT_TRUE(theirs.isContinuous());
    std::size_t differ = 0;
    std::size_t first = 0;
    for (std::size_t i = in.size(); i-- > 0;)
        if (ours[i] != theirs.data[i]) ++differ, first = i;
    EXPECT_EQ(differ, 0u) << name << ": first at " << first << ", level " << int(in[first])
                          << ", ours " << int(ours[first]) << ", OpenCV "
                          << int(theirs.data[first]);
}

#endif

TEST(FullAgainstOpenCv, EqualizeHistOnEveryKindAndSize) {
#if !HAVE_OPENCV
    GTEST_SKIP() << "OpenCV was not found when this test was built: full-range equalization not "
                    "compared";
#else
    cv::setNumThreads(1);
    std::mt19937 random(6);
    const struct {
        const char* name;
        unsigned char (*pixel)(std::mt19937&, std::size_t i, std::size_t n);
    } kinds[] = {
        {"uniform",
         [](std::mt19937& r, std::size_t, std::size_t) { return static_cast<unsigned char>(r()); }},
        {"narrow", [](std::mt19937& r, std::size_t,
                      std::size_t) { return static_cast<unsigned char>(100 + r() % 7); }},
        {"constant",
         [](std::mt19937&, std::size_t, std::size_t) { return static_cast<unsigned char>(93); }},
        {"black and one white",
         [](std::mt19937&, std::size_t i, std::size_t n) {
             return static_cast<unsigned char>(i + 1 == n ? 255 : 0);
         }},
        {"white and one black",
         [](std::mt19937&, std::size_t i, std::size_t) {
             return static_cast<unsigned char>(i == 0 ? 0 : 255);
         }},
        {"ramp", [](std::mt19937&, std::size_t i,
                    std::size_t n) { return static_cast<unsigned char>(i * 256 / n); }},
        {"two levels, darkest frequent",
         [](std::mt19937& r, std::size_t, std::size_t) {
             return static_cast<unsigned char>(r() % 10 ? 3 : 250);
         }},
    };
    // One pixel, a few, sizes whose scale 255 / (N - cum(m)) is no exact fraction, and an image of
    // more than 2^24 pixels, whose running sums lose their low bits in single precision.
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 1}, {3, 3}, {7, 13}, {641, 479}, {4200, 4000}};
    for (const auto& size : sizes) {
        const std::size_t n = static_cast<std::size_t>(size.first) * size.second;
        for (const auto& kind : kinds) {
            Pixels in(n);
            for (std::size_t i = 0; i < n; ++i) in[i] = kind.pixel(random, i, n);
            expectFullAsOpenCv(in, size.first, size.second,
                               std::string(kind.name) + ", " + std::to_string(size.first) + " x " +
                                   std::to_string(size.second));
        }
    }
    // Every count of two levels up to 300 pixels, the darker first or second: each scale and sum
    // the rounding meets on small images.
    for (int n = 2; n <= 300; ++n) {
        for (int dark = 1; dark < n; dark += 1 + n / 40) {
            Pixels in(n, 200);
            for (int i = 0; i < dark; ++i) in[i] = 10;
            in[n - 1] = 128;
            expectFullAsOpenCv(in, n, 1, std::to_string(n) + " pixels, " + std::to_string(dark));
        }
    }
#endif
}

#if HAVE_OPENCV

Pixels16 openCvClahe(const Pixels16& in, int w, int h, int tilesX, int tilesY, double clip) {
    cv::Mat theirs;
    cv::createCLAHE(clip, cv::Size(tilesX, tilesY))
        ->apply(cv::Mat(h, w, CV_16UC1, const_cast<std::uint16_t*>(in.data())), theirs);
    const std::uint16_t* p = theirs.ptr<std::uint16_t>(0);
    return Pixels16(p, p + in.size());
}

#endif

TEST(Clahe16AgainstOpenCv, EveryPixelEqualsWhereNoRestIsHandedOut) {
#if !HAVE_OPENCV
    GTEST_SKIP() << "OpenCV was not found when this test was built: the 16-bit CLAHE not compared";
#else
    cv::setNumThreads(1);
    std::mt19937 random(13);
    // Full 16-bit data with no clipping, clipping too high to cut any bin, clipping of noise whose
    // bins all stay below the limit, and constant tiles whose excess leaves a rest that divides
    // 65536 (OpenCV's step then lands on the bins of the spread): the same pixels.
    const struct {
        const char* name;
        int w, h, tilesX, tilesY;
        double clip;
        bool constant;
    } cases[] = {
        {"noise, no clipping", 641, 479, 8, 8, 0, false},
        {"noise, clip 40, no bin over the limit", 4000, 3000, 8, 8, 40, false},
        {"noise, grid 3 x 5, clip 1e6", 333, 250, 3, 5, 1e6, false},
        {"smooth, no clipping, grid 16 x 16", 1000, 700, 16, 16, 0, false},
        {"constant, rest 2048", 128, 64, 2, 1, 32768, true},
        {"constant, rest 16384", 256, 128, 2, 2, 32768, true},
    };
    for (const auto& c : cases) {
        Pixels16 in(static_cast<std::size_t>(c.w) * c.h);
        std::normal_distribution<double> noise(0, 500);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double x = static_cast<double>(i % c.w) / c.w;
            double v = c.constant ? 40000 : static_cast<double>(random() % 65536);
            if (std::string(c.name).rfind("smooth", 0) == 0)
                v = 30000 + 20000 * std::sin(6 * x) + noise(random);
            in[i] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
        }
        Pixels16 ours(in.size());
        ASSERT_TRUE(
            dip::clahe16(in.data(), c.w, c.h, ours.data(), c.tilesX, c.tilesY, c.clip, 16, nullptr))
            << c.name;
        const Pixels16 theirs = openCvClahe(in, c.w, c.h, c.tilesX, c.tilesY, c.clip);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < in.size(); ++i) differ += ours[i] != theirs[i];
        EXPECT_EQ(differ, 0u) << c.name;
    }
#endif
}

TEST(Clahe16AgainstOpenCv, TheRestGoesOverEveryBinAndTwelveBitsSpanTheRange) {
#if !HAVE_OPENCV
    GTEST_SKIP() << "OpenCV was not found when this test was built: the 16-bit CLAHE not compared";
#else
    cv::setNumThreads(1);
    // One tile at level 40000, clipped to 1 count: the rest, 40000 counts, is nearly the whole
    // tile. OpenCV gives it to bins 0 .. 39999, so that the level becomes white; spread over
    // every bin it leaves a flat histogram, whose table keeps the level (40002).
    const Pixels16 flat(40001, 40000);
    Pixels16 ours(flat.size());
    ASSERT_TRUE(dip::clahe16(flat.data(), 40001, 1, ours.data(), 1, 1, 1e-4, 16, nullptr));
    EXPECT_EQ(openCvClahe(flat, 40001, 1, 1, 1, 1e-4)[0], 65535);
    EXPECT_EQ(ours[0], 40002);

    // 12-bit data, shading and noise over levels 0..4095, with OpenCV's default clip: OpenCV
    // bins it among 65536 levels, and the excess it clips goes mostly to levels no pixel has, so
    // its result is dark; with bits = 12 the result spans the output range.
    std::mt19937 random(14);
    const int w = 800;
    const int h = 600;
    Pixels16 in(static_cast<std::size_t>(w) * h);
    std::normal_distribution<double> noise(0, 60);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint16_t>(std::clamp(
            2000 + 1500 * std::sin(4.0 * (i % w) / w) * std::cos(3.0 * (i / w) / h) + noise(random),
            0.0, 4095.0));
    const Pixels16 theirs = openCvClahe(in, w, h, 8, 8, 40);
    Pixels16 twelve(in.size());
    ASSERT_TRUE(dip::clahe16(in.data(), w, h, twelve.data(), 8, 8, 40, 12, nullptr));
    EXPECT_LT(*std::max_element(theirs.begin(), theirs.end()), 40000);
    EXPECT_GT(*std::max_element(twelve.begin(), twelve.end()), 64000);
    EXPECT_LT(*std::min_element(twelve.begin(), twelve.end()), 1500);
#endif
}

}  // namespace
