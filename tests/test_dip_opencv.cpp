// dip's methods that follow OpenCV against OpenCV itself, every pixel: full-range equalization
// against cv::equalizeHist. Built without OpenCV, the tests are skipped and say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tables.h"

#if HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using Pixels = std::vector<unsigned char>;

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

}  // namespace
