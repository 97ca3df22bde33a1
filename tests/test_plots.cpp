// What the plot panels draw: the level of each pixel column at any plot width, the rows of a bar
// on both scales, and the statistics line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plots.h"

namespace {

using Table = std::vector<unsigned>;

// A table that is 0 but for count at level.
Table spike(int level, unsigned count = 1) {
    Table t(256, 0);
    t[level] = count;
    return t;
}

struct ColumnCase {
    int columns;
    int column;
    int level;  // worked by hand for a table with a spike at 170 and equal counts elsewhere
};

class Columns : public ::testing::TestWithParam<ColumnCase> {};

// From 256 columns up, floor(c * 256 / P); below, the tallest of
// ceil(c * 256 / P) .. ceil((c + 1) * 256 / P) - 1, the lowest of equal ones. P = 3: columns
// stand for 0 .. 85, 86 .. 170 and 171 .. 255; P = 70: column 46 for 169 .. 171 and column 47
// for 172 .. 175; P = 255: column 0 for 0 and 1, and column c for c + 1 alone.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Widths, Columns,
    ::testing::Values(
        ColumnCase{3, 0, 0},
        ColumnCase{3, 1, 170},
        ColumnCase{3, 2, 171},
        ColumnCase{70, 46, 170},
        ColumnCase{70, 47, 172},
        ColumnCase{100, 66, 170},
        ColumnCase{255, 169, 170},
        ColumnCase{255, 254, 255},
        ColumnCase{256, 0, 0},
        ColumnCase{256, 255, 255},
        ColumnCase{257, 1, 0},
        ColumnCase{257, 256, 255},
        ColumnCase{640, 2, 0},
        ColumnCase{640, 3, 1},
        ColumnCase{640, 639, 255}),
    [](const auto& info) { return std::to_string(info.param.columns) + "Column" + std::to_string(info.param.column); });
// clang-format on

TEST_P(Columns, ShowTheLevelOfTheRule) {
    const ColumnCase& c = GetParam();
    Table t(256, 5);
    t[170] = 9;
    EXPECT_EQ(plots::levelAtColumn(t.data(), c.columns, c.column), c.level);
}

// Every level shows: below 256 columns a lone spike wins exactly one column; from 256 up each
// level fills floor(P / 256) or ceil(P / 256) columns, in order.
TEST(Columns, EveryLevelShowsAtEveryWidth) {
    for (int columns = 1; columns <= 700; ++columns) {
        std::vector<int> shown(256, 0);
        for (int level = 0; level < 256; ++level) {
            const Table t = spike(level);
            for (int c = 0; c < columns; ++c)
                shown[level] += plots::levelAtColumn(t.data(), columns, c) == level &&
                                (columns >= 256 || t[level] > 0);
        }
        for (int level = 0; level < 256; ++level) {
            if (columns < 256) {
                ASSERT_EQ(shown[level], 1) << "level " << level << " in " << columns;
            } else {
                ASSERT_GE(shown[level], columns / 256) << "level " << level << " in " << columns;
                ASSERT_LE(shown[level], (columns + 255) / 256) << "level " << level;
            }
        }
    }
}

TEST(Columns, RefuseWhatIsNoColumn) {
    const Table t(256, 1);
    EXPECT_EQ(plots::levelAtColumn(nullptr, 10, 0), -1);
    EXPECT_EQ(plots::levelAtColumn(t.data(), 0, 0), -1);
    EXPECT_EQ(plots::levelAtColumn(t.data(), 10, -1), -1);
    EXPECT_EQ(plots::levelAtColumn(t.data(), 10, 10), -1);
}

TEST(BarRows, LinearAndLogScalesRoundedDown) {
    // The largest count reaches H - 1 on both scales; linear is floor(count * ((H - 1) / largest))
    // in single precision, as the 256-wide plots always lit: 100 * (100 / 400) is 25, and
    // 107 * (100 / 400) = 26.75 fills 26 rows, not 27.
    EXPECT_EQ(plots::barRows(400, 400, 101, false), 100);
    EXPECT_EQ(plots::barRows(100, 400, 101, false), 25);
    EXPECT_EQ(plots::barRows(107, 400, 101, false), 26);
    EXPECT_EQ(plots::barRows(400, 400, 101, true), 100);
    // A count of 1 among a largest of 10^6 is 1 / 20 of the log scale, 10.03 of 200 rows, and
    // nothing linearly.
    EXPECT_EQ(plots::barRows(1, 999999, 201, true), 10);
    EXPECT_EQ(plots::barRows(1, 999999, 201, false), 0);
    EXPECT_EQ(plots::barRows(0, 50, 101, true), 0);
    EXPECT_EQ(plots::barRows(5, 0, 101, false), 0);
    // A merged bin of the equalized histogram above the original's largest stops at the top.
    EXPECT_EQ(plots::barRows(4000000000u, 1, 16384, false), 16384);
    EXPECT_EQ(plots::barRows(300, 100, 101, false), 101);
}

TEST(Stats, OfAHistogram) {
    // Levels 10 (x3), 20 (x1), 40 (x4): mean 210 / 8, median where 4 of 8 are reached.
    Table t(256, 0);
    t[10] = 3;
    t[20] = 1;
    t[40] = 4;
    const plots::Stats s = plots::statsOf(t.data());
    EXPECT_DOUBLE_EQ(s.mean, 26.25);
    EXPECT_DOUBLE_EQ(s.deviation,
                     std::sqrt((3 * 16.25 * 16.25 + 6.25 * 6.25 + 4 * 13.75 * 13.75) / 8));
    EXPECT_EQ(s.median, 20);
    EXPECT_EQ(s.mode, 40);
    EXPECT_EQ(plots::statsLine(s), "mean 26.2 sd 14.1 median 20 mode 40");

    // Equal counts: the lowest level is the mode; a lone level has no spread.
    Table two(256, 0);
    two[7] = two[9] = 2;
    EXPECT_EQ(plots::statsOf(two.data()).mode, 7);
    EXPECT_EQ(plots::statsOf(two.data()).median, 7);
    EXPECT_EQ(plots::statsOf(spike(255, 4000000000u).data()).deviation, 0.0);
    EXPECT_EQ(plots::statsOf(Table(256, 0).data()).mean, 0.0);
}

// The axis: the first column of a level and the first level of a column, and the numbers that
// fit: at 128 columns 192's would overlap 255's, at 64 only 0 and 255 fit.
TEST(Axis, TicksAndTheirNumbers) {
    EXPECT_EQ(plots::columnOfLevel(256, 255), 255);
    EXPECT_EQ(plots::columnOfLevel(640, 255), 638);  // 637.5 up
    EXPECT_EQ(plots::columnOfLevel(128, 255), 127);  // 127.5 down
    EXPECT_EQ(plots::columnOfLevel(3, 128), 1);
    EXPECT_EQ(plots::firstLevelOfColumn(640, 639), 255);
    EXPECT_EQ(plots::firstLevelOfColumn(128, 1), 2);
    EXPECT_EQ(plots::firstLevelOfColumn(3, 1), 86);
    EXPECT_EQ(plots::firstLevelOfColumn(3, 3), -1);
    int x[plots::TICK_COUNT];
    plots::tickNumbers(256, 8, x);
    EXPECT_EQ(std::vector<int>(x, x + 5), (std::vector<int>{1, 57, 117, 181, 231}));
    plots::tickNumbers(128, 8, x);
    EXPECT_EQ(std::vector<int>(x, x + 5), (std::vector<int>{1, 25, 53, -1, 103}));
    plots::tickNumbers(64, 8, x);
    EXPECT_EQ(std::vector<int>(x, x + 5), (std::vector<int>{1, -1, -1, -1, 39}));
}

// A 16-bit plot over levels 812 .. 3907 (3096 of them): each column's group of levels by the
// 256-level rule with 3096 in place of 256, its bar the group's count, or on a cumulative plot the
// count at its last level. At every width the groups cover the range once, in order.
TEST(Axis16, GroupsCoverTheRangeOnceInOrder) {
    const plots::Axis axis = {812, 3096};
    std::vector<unsigned> histogram(65536, 0), cumulative(65536, 0);
    unsigned sum = 0;
    for (int v = 0; v < 65536; ++v) {
        if (v >= 812 && v <= 3907) histogram[v] = 1 + static_cast<unsigned>(v % 7);
        cumulative[v] = sum += histogram[v];
    }
    for (int columns : {1, 7, 128, 200, 533, 3095, 3096, 3097, 7000}) {
        int next = 812;
        unsigned counted = 0;
        for (int c = 0; c < columns; ++c) {
            const int first = plots::firstLevelOfColumn(columns, c, axis);
            const int end = plots::endLevelOfColumn(columns, c, axis);
            // Narrower than the range, a column's group starts where the one before ended and
            // is the first column of its first level; wider, a level spans columns.
            if (columns <= 3096) {
                ASSERT_EQ(first, next) << columns << " column " << c;
                ASSERT_EQ(plots::columnOfLevel(columns, first, axis), c);
                counted += plots::groupCount(histogram.data(), false, columns, c, axis);
            } else {
                ASSERT_TRUE(first == next || first + 1 == next) << columns << " column " << c;
                ASSERT_LE(plots::columnOfLevel(columns, first, axis), c);
            }
            ASSERT_GT(end, first);
            next = end;
            ASSERT_EQ(plots::groupCount(cumulative.data(), true, columns, c, axis),
                      cumulative[end - 1]);
        }
        EXPECT_EQ(next, 3908) << columns;
        if (columns <= 3096) {
            EXPECT_EQ(counted, sum) << columns;
        }
    }
    // 200 columns: column 0 stands for 812 .. 827 (ceil(3096 / 200) = 16 levels), the last for
    // 812 + ceil(199 * 3096 / 200) = 3893 .. 3907.
    EXPECT_EQ(plots::endLevelOfColumn(200, 0, axis), 828);
    EXPECT_EQ(plots::firstLevelOfColumn(200, 199, axis), 3893);
    EXPECT_EQ(plots::columnOfLevel(200, 3907, axis), 199);
    EXPECT_EQ(plots::groupCount(nullptr, false, 200, 0, axis), 0u);
    EXPECT_EQ(plots::groupCount(histogram.data(), false, 200, 200, axis), 0u);
}

// The levels in use, and the ticks and numbers of a 16-bit axis: its ends and its quarters, five
// digits wide.
TEST(Axis16, LevelsInUseAndTicks) {
    std::vector<unsigned> histogram(65536, 0);
    EXPECT_EQ(plots::levelsInUse(histogram.data(), 65536).count, 65536);
    histogram[812] = 3;
    EXPECT_EQ(plots::levelsInUse(histogram.data(), 65536).first, 812);
    EXPECT_EQ(plots::levelsInUse(histogram.data(), 65536).count, 1);
    histogram[62318] = 1;
    const plots::Axis axis = plots::levelsInUse(histogram.data(), 65536);
    EXPECT_EQ(axis.first, 812);
    EXPECT_EQ(axis.count, 61507);
    int levels[plots::TICK_COUNT];
    plots::tickLevels(plots::Axis(), levels);
    EXPECT_EQ(std::vector<int>(levels, levels + 5),
              std::vector<int>(plots::TICK_LEVELS, plots::TICK_LEVELS + 5));
    plots::tickLevels(axis, levels);
    EXPECT_EQ(std::vector<int>(levels, levels + 5),
              (std::vector<int>{812, 16188, 31565, 46942, 62318}));
    // 300 columns: 812 at 1, 62318 against the right edge, 31565 centred on column 149
    // (floor(30753 * 300 / 61507)), 16188 and 46942 too, their boxes clear of the others'; at 128
    // only the middle one fits between the ends.
    int x[plots::TICK_COUNT];
    plots::tickNumbers(300, 8, x, axis);
    EXPECT_EQ(std::vector<int>(x, x + 5), (std::vector<int>{1, 55, 130, 205, 259}));
    plots::tickNumbers(128, 8, x, axis);
    EXPECT_EQ(std::vector<int>(x, x + 5), (std::vector<int>{1, -1, 44, -1, 87}));
}

// The statistics of a histogram of 65536 levels.
TEST(Stats, OfA16BitHistogram) {
    std::vector<unsigned> h(65536, 0);
    h[1000] = 1;
    h[65535] = 3;
    const plots::Stats s = plots::statsOf(h.data(), 65536);
    EXPECT_DOUBLE_EQ(s.mean, (1000 + 3 * 65535) / 4.0);
    EXPECT_EQ(s.median, 65535);
    EXPECT_EQ(s.mode, 65535);
}

struct WrapCase {
    const char* name;
    const char* text;
    int columns;
    std::vector<std::string> lines;
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

// Words while they fit; a part in parentheses that fits a line starts one; one too long for a
// line breaks at its spaces; a word longer than a line is cut.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, Wrap,
    ::testing::Values(
        WrapCase{"Fits", "Original Histogram", 18, {"Original Histogram"}},
        WrapCase{"AtSpaces", "Cumulative Equalized Histogram", 24, {"Cumulative Equalized", "Histogram"}},
        WrapCase{"OneWordALine", "Cumulative Equalized Histogram", 15, {"Cumulative", "Equalized", "Histogram"}},
        WrapCase{"GroupWhole", "Enhanced Image (CLAHE 8x8, clip 2)", 31, {"Enhanced Image", "(CLAHE 8x8, clip 2)"}},
        WrapCase{"GroupTooLong", "Enhanced Image (CLAHE 8x8, clip 2)", 15, {"Enhanced Image", "(CLAHE 8x8,", "clip 2)"}},
        WrapCase{"WordCut", "Histogram", 4, {"Hist", "ogra", "m"}},
        WrapCase{"Empty", "", 10, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_P(Wrap, BreaksWithinTheColumns) {
    EXPECT_EQ(plots::wrap(GetParam().text, GetParam().columns), GetParam().lines);
}

// One line where it fits, two split before "median" where each fits, else none: from 200 pixels
// (24 characters) up, the widest statistics always show.
TEST(Stats, LinesWithinTheColumns) {
    plots::Stats s;
    s.mean = 255;
    s.deviation = 127.5;
    s.median = 255;
    s.mode = 255;
    const std::string line = "mean 255.0 sd 127.5 median 255 mode 255";
    EXPECT_EQ(plots::statsLines(s, 39), std::vector<std::string>{line});
    const std::vector<std::string> two = {"mean 255.0 sd 127.5", "median 255 mode 255"};
    EXPECT_EQ(plots::statsLines(s, 38), two);
    EXPECT_EQ(plots::statsLines(s, 24), two);
    EXPECT_EQ(plots::statsLines(s, 19), two);
    EXPECT_TRUE(plots::statsLines(s, 18).empty());
}

}  // namespace
