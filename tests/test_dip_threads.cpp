// dip's thread count: its setting, and every function's result at 2, 3 and 8 threads against one
// thread's, byte for byte, on images of awkward sizes and kinds; with the default of 1, no thread
// is started.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "colour.h"
#include "histogram.h"
#include "methods.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Counts = std::vector<unsigned int>;
using testcases::operator<<;

// The threads of this process, as the kernel lists them.
int tasksOfProcess() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// UNIFORM: noise over every level. RUNS: flat stretches of 1 to 3000 pixels at random levels with
// a stray pixel now and then, so that bands start inside runs and flat blocks. ALTERNATING: two
// levels pixel by pixel: one neighbour pair, whose 16-bit counter wraps in a band of a large
// image.
enum class Kind { UNIFORM, RUNS, ALTERNATING };

Pixels makePixels(std::size_t n, Kind kind, std::mt19937& random) {
    Pixels p(n);
    unsigned char level = 0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            case Kind::UNIFORM:
                p[i] = static_cast<unsigned char>(random());
                break;
            case Kind::RUNS:
                if (left == 0) {
                    level = static_cast<unsigned char>(random());
                    left = 1 + random() % 3000;
                }
                --left;
                p[i] = random() % 500 == 0 ? static_cast<unsigned char>(random()) : level;
                break;
            case Kind::ALTERNATING:
                p[i] = i % 2 ? 200 : 40;
                break;
        }
    }
    return p;
}

// One function's result: its return value and its output, bytes or counts.
struct Output {
    std::string name;
    bool returned;
    Pixels bytes;
    Counts counts;
};

struct Grid {
    int tilesX, tilesY;
    double clip;
};

// OpenCV's grid; one tile; a padded grid; one tile column of many tile rows (a step takes several
// tile rows when threads outnumber the tile columns); many tile columns of few rows.
const Grid GRIDS[] = {{8, 8, 40.0}, {1, 1, 0.0}, {3, 5, 2.0}, {1, 40, 4.0}, {64, 2, 40.0}};

// Every public function of dip on one image.
std::vector<Output> runAll(const Pixels& gray, const Pixels& rgb, int w, int h) {
    const std::size_t n = gray.size();
    std::vector<Output> r;
    Counts histo(256, 0xDEAD);
    Counts sum(300, 0xDEAD);
    r.push_back(
        {"getHistogram", dip::getHistogram(gray.data(), w, h, histo.data(), 256), {}, histo});
    r.push_back(
        {"getSumHistogram", dip::getSumHistogram(gray.data(), w, h, sum.data(), 300), {}, sum});

    Pixels equalized(n, 0xAA);
    r.push_back({"equalizeHistogram",
                 dip::equalizeHistogram(gray.data(), w, h, equalized.data()),
                 equalized,
                 {}});
    Pixels inPlace = gray;
    r.push_back({"equalizeHistogram in place",
                 dip::equalizeHistogram(inPlace.data(), w, h, inPlace.data()),
                 inPlace,
                 {}});

    // A target unlike the image's histogram, and the image's own: exact matching then ties no
    // level and applies one table.
    Counts ramp(256);
    for (int z = 0; z < 256; ++z) ramp[z] = static_cast<unsigned int>(z + 1);
    for (const Counts* target : {&ramp, &histo}) {
        const std::string to = target == &ramp ? " to a ramp" : " to its own histogram";
        Pixels out(n, 0xAA);
        const bool matched = dip::matchHistogram(gray.data(), w, h, target->data(), out.data());
        r.push_back({"matchHistogram" + to, matched, out, {}});
        out.assign(n, 0xAA);
        const bool exact =
            dip::specifyHistogramExact(gray.data(), w, h, target->data(), out.data());
        r.push_back({"specifyHistogramExact" + to, exact, out, {}});
    }

    for (const Grid& grid : GRIDS) {
        Pixels out(n, 0xAA);
        const bool done =
            dip::clahe(gray.data(), w, h, out.data(), grid.tilesX, grid.tilesY, grid.clip);
        r.push_back({"clahe " + std::to_string(grid.tilesX) + " x " + std::to_string(grid.tilesY),
                     done,
                     out,
                     {}});
    }

    Pixels colour(3 * n, 0xAA);
    r.push_back({"keepChroma",
                 dip::keepChroma(rgb.data(), gray.data(), equalized.data(), w, h, colour.data()),
                 colour,
                 {}});
    colour = rgb;
    r.push_back({"keepChroma in place",
                 dip::keepChroma(colour.data(), gray.data(), equalized.data(), w, h, colour.data()),
                 colour,
                 {}});
    return r;
}

// The default comes first: each test runs in a process of its own under CTest, and first in the
// file's order when the program runs them all.
TEST(ThreadCount, IsOneByDefaultAndStartsNoThread) {
    EXPECT_EQ(dip::threadCount(), 1);
    // A large image through every function at the default: the process keeps its threads.
    std::mt19937 random(1);
    const int w = 2011;
    const int h = 1999;
    const Pixels gray = makePixels(static_cast<std::size_t>(w) * h, Kind::UNIFORM, random);
    const Pixels rgb = makePixels(3 * gray.size(), Kind::UNIFORM, random);
    const int before = tasksOfProcess();
    runAll(gray, rgb, w, h);
    EXPECT_EQ(tasksOfProcess(), before);
    // The same with four threads does start some: the count above can see them.
    ASSERT_TRUE(dip::setThreadCount(4));
    runAll(gray, rgb, w, h);
    EXPECT_GT(tasksOfProcess(), before);
    ASSERT_TRUE(dip::setThreadCount(1));
}

TEST(ThreadCount, ZeroTakesTheCpusOfTheAffinityMaskAndOutOfRangeIsRefused) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(dip::setThreadCount(0));
    EXPECT_EQ(dip::threadCount(), CPU_COUNT(&all));

    // Narrowed to one CPU (as taskset -c would), all CPUs are that one.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const bool set = dip::setThreadCount(0);
    const int count = dip::threadCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_TRUE(set);
    EXPECT_EQ(count, 1);

    ASSERT_TRUE(dip::setThreadCount(3));
    EXPECT_FALSE(dip::setThreadCount(-1));
    EXPECT_FALSE(dip::setThreadCount(dip::MAX_THREADS + 1));
    EXPECT_EQ(dip::threadCount(), 3);
    EXPECT_TRUE(dip::setThreadCount(dip::MAX_THREADS));
    EXPECT_EQ(dip::threadCount(), dip::MAX_THREADS);
    ASSERT_TRUE(dip::setThreadCount(1));
}

struct Case {
    const char* name;
    int width, height;
    Kind kind;
};

// One pixel; a prime width; fewer rows than threads (CLAHE's row bands, some empty); large: bands
// of 2 Mi pixels and more at two threads (the pair tables are candidates there), of fewer at
// eight, every band calibrated.
const Case CASES[] = {
    // clang-format off
    {"OnePixel",             1,      1,    Kind::UNIFORM},
    {"PrimeWidthUniform",    1009,   13,   Kind::UNIFORM},
    {"PrimeWidthRuns",       1009,   13,   Kind::RUNS},
    {"ThreeRowsUniform",     400009, 3,    Kind::UNIFORM},
    {"ThreeRowsRuns",        400009, 3,    Kind::RUNS},
    {"LargeUniform",         3001,   1511, Kind::UNIFORM},
    {"LargeRuns",            3001,   1511, Kind::RUNS},
    {"LargeAlternating",     3001,   1511, Kind::ALTERNATING},
    // clang-format on
};

class Threads : public ::testing::TestWithParam<Case> {};

TEST_P(Threads, EveryFunctionGivesOneThreadsBytesAtEveryCount) {
    const Case& c = GetParam();
    std::mt19937 random(7);
    const std::size_t n = static_cast<std::size_t>(c.width) * c.height;
    const Pixels gray = makePixels(n, c.kind, random);
    const Pixels rgb = makePixels(3 * n, Kind::UNIFORM, random);
    ASSERT_TRUE(dip::setThreadCount(1));
    const std::vector<Output> one = runAll(gray, rgb, c.width, c.height);
    for (int threads : {2, 3, 8}) {
        ASSERT_TRUE(dip::setThreadCount(threads));
        const std::vector<Output> many = runAll(gray, rgb, c.width, c.height);
        ASSERT_EQ(many.size(), one.size());
        for (std::size_t k = 0; k < one.size(); ++k) {
            const Output& a = one[k];
            const Output& b = many[k];
            EXPECT_TRUE(a.returned == b.returned && a.bytes == b.bytes && a.counts == b.counts)
                << a.name << ", " << threads << " threads";
        }
    }
    ASSERT_TRUE(dip::setThreadCount(1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Threads, ::testing::ValuesIn(CASES), testcases::byName);

}  // namespace
