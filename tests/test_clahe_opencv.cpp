// dip::clahe against OpenCV's CLAHE, every pixel, on a table of sizes, grids, clip limits and
// images. Built without OpenCV, the test fails and says why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "methods.h"

#if HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using Pixels = std::vector<unsigned char>;

enum class Kind { UNIFORM, PHOTO, CONSTANT, TWO_LEVELS };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::UNIFORM:
            return "uniform";
        case Kind::PHOTO:
            return "photo";
        case Kind::CONSTANT:
            return "constant";
        case Kind::TWO_LEVELS:
            return "two levels";
    }
    // Reached by none of the enumerators; it keeps a value outside them from running off the end
    // of the function.
    return "?";
}

// PHOTO: smooth shading with mild noise, a flat bright band and a dark disc, so that tiles hold
// narrow histograms (clipped hard) next to flat ones. TWO_LEVELS: a dark left half and a bright
// right half, with random pixels of the other level.
Pixels makeImage(int width, int height, Kind kind, std::mt19937& random) {
    // The cast comes first so that the product is computed in size_t, not int.
    Pixels p(static_cast<std::size_t>(width) * height);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char& v = p[static_cast<std::size_t>(y) * width + x];
            // u and t are pixel centres as fractions of the sides, strictly between 0 and 1, so
            // the same picture is drawn at every size.
            const double u = (x + 0.5) / width;
            const double t = (y + 0.5) / height;
            switch (kind) {
                case Kind::UNIFORM:
                    v = static_cast<unsigned char>(random());
                    break;
                case Kind::PHOTO: {
                    float level = static_cast<float>(120 + 60 * std::sin(5 * u) * std::cos(3 * t)) +
                                  noise(random);
                    if (t < 0.2) level = 245;
                    // The radius is the square root of 0.03, about 0.17 of each side, so the disc
                    // is an ellipse on an image that is not square. It starts near t = 0.43, clear
                    // of the bright band.
                    if ((u - 0.7) * (u - 0.7) + (t - 0.6) * (t - 0.6) < 0.03) level = 3;
                    // Noise is unbounded, and converting a float outside the range of unsigned
                    // char is undefined, so the level is clamped first.
                    v = static_cast<unsigned char>(level < 0 ? 0 : level > 255 ? 255 : level);
                    break;
                }
                case Kind::CONSTANT:
                    v = 77;
                    break;
                case Kind::TWO_LEVELS:
                    // The comparison works as an exclusive or: one pixel in 16 on average takes
                    // the other half's level. On the left the usual case is true != false, giving
                    // 40; on the right false != false, giving 200.
                    v = (u < 0.5) != (random() % 16 == 0) ? 40 : 200;
                    break;
            }
        }
    }
    return p;
}

TEST(ClaheAgainstOpenCv, EveryPixelEqualsOnEverySizeGridClipAndImage) {
#if !HAVE_OPENCV
    GTEST_FAIL() << "cannot run: "
                 << "OpenCV was not found when this test was built: CLAHE not compared";
#else
    cv::setNumThreads(1);
    std::mt19937 random(16);
    const std::pair<int, int> sizes[] = {{1, 1},   {1, 100},   {7, 5},
                                         {64, 64}, {641, 479}, {3000, 2001}};
    // Grids larger than the image are kept on purpose, for the refusal check: 7 x 5 accepts the
    // first two, 1 x 100 only the first.
    const std::pair<int, int> grids[] = {{1, 1}, {2, 3}, {8, 8}, {16, 16}};
    const double clips[] = {0, 1, 2, 40};
    const Kind kinds[] = {Kind::UNIFORM, Kind::PHOTO, Kind::CONSTANT, Kind::TWO_LEVELS};
    // Refused cases are not counted. Of the 384 combinations, 16 pairs of size and grid fit, times
    // 4 kinds and 4 clips: 256 comparisons.
    int compared = 0;
    for (const auto& size : sizes) {
        const int w = size.first;
        const int h = size.second;
        for (Kind kind : kinds) {
            const Pixels in = makeImage(w, h, kind, random);
            // The Mat wraps the pixels of in without copying them, so in must outlive src. The
            // constructor takes a non-const pointer, hence the cast; src serves only as input.
            const cv::Mat src(h, w, CV_8UC1, const_cast<unsigned char*>(in.data()));
            for (const auto& grid : grids) {
                for (double clip : clips) {
                    const std::string name =
                        std::to_string(w) + " x " + std::to_string(h) + ", " + kindName(kind) +
                        ", grid " + std::to_string(grid.first) + " x " +
                        std::to_string(grid.second) + ", clip " + std::to_string(clip);
                    // A known fill lets the refusal branch see whether anything was written.
                    Pixels ours(in.size(), 0xAA);
                    const bool done =
                        dip::clahe(in.data(), w, h, ours.data(), grid.first, grid.second, clip);
                    if (grid.first > w || grid.second > h) {
                        // More tiles than pixels: refused, out untouched.
                        EXPECT_FALSE(done) << name;
                        EXPECT_EQ(ours, Pixels(in.size(), 0xAA)) << name;
                        continue;
                    }
                    ASSERT_TRUE(done) << name;
                    cv::Mat theirs;
                    cv::createCLAHE(clip, cv::Size(grid.first, grid.second))->apply(src, theirs);
                    // The loop below indexes theirs.data as one run of pixels, which holds only if
                    // there are no gaps between rows.
                    ASSERT_TRUE(theirs.isContinuous());
                    std::size_t differ = 0;
                    std::size_t first = 0;
                    // Runs backwards so that first ends at the lowest index that differs. The
                    // test-then-decrement form is needed because an unsigned i never drops below
                    // 0.
                    for (std::size_t i = in.size(); i-- > 0;)
                        if (ours[i] != theirs.data[i]) ++differ, first = i;
                    EXPECT_EQ(differ, 0u)
                        << name << ": first at x " << first % w << ", y " << first / w << ", ours "
                        << int(ours[first]) << ", OpenCV " << int(theirs.data[first]);
                    ++compared;
                }
            }
        }
    }
    std::cout << compared << " cases compared with OpenCV " << CV_VERSION << '\n';
#endif
}

}  // namespace
