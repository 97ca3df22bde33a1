// plots.h: what the viewer's plot panels draw and say, as pure functions: which level each pixel
// column of a plot shows, how many rows its bar fills, and the statistics line of a histogram.
//
// A table is dip::LEVELS counts indexed by gray level (a histogram or a cumulative histogram), or
// at 16 bits dip::LEVELS16 of them. An 8-bit plot spans the levels 0 .. 255, a 16-bit one the
// levels its axis gives, the range in use of what it plots.
#ifndef VIEWER_PLOTS_H
#define VIEWER_PLOTS_H

#include <string>
#include <vector>

namespace plots {

// The levels a plot spans, first .. first + count - 1 (count at least 1): all 256 of an 8-bit
// table by default. The column rules below are those of any axis, count in place of 256.
struct Axis {
    int first = 0;
    int count = 256;
};

// The levels in use of a histogram of levels entries: its lowest to its highest level with a
// count; all of them for a null histogram or one of no count.
Axis levelsInUse(const unsigned int* histogram, int levels);

// The level whose bar fills pixel column column (0 .. columns - 1, left to right) of a plot
// columns pixels wide. From 256 columns up, column c shows level floor(c * 256 / columns), so
// each level is floor or ceil of columns / 256 columns wide. Below 256, column c stands for levels
// ceil(c * 256 / columns) .. ceil((c + 1) * 256 / columns) - 1 and shows the one with the largest
// count, the lowest of equal ones. Returns -1 for a null table, columns below 1 or a column
// outside the plot.
int levelAtColumn(const unsigned int* table, int columns, int column);

// The first level pixel column column of a plot columns pixels wide stands for: the one it shows
// from 256 columns up, floor(c * 256 / columns); below, ceil(c * 256 / columns). The gray of the
// level axis under the bars. -1 for columns below 1 or a column outside the plot. Over an axis,
// its first level plus that, count in place of 256.
int firstLevelOfColumn(int columns, int column, const Axis& axis = Axis());

// One past the last level column column stands for: its first plus one from axis.count columns
// up; below, the next column's first (the axis's end for the last column). -1 as above.
int endLevelOfColumn(int columns, int column, const Axis& axis = Axis());

// The first pixel column that stands for level (0 .. 255) in a plot columns pixels wide (at least
// 1): ceil(level * columns / 256) from 256 columns up, floor(level * columns / 256) below. Over
// an axis, the same of level - axis.first, count in place of 256.
int columnOfLevel(int columns, int level, const Axis& axis = Axis());

// The count pixel column column of a 16-bit plot over axis shows: of a histogram the sum of the
// counts of the levels it stands for, since where a column stands for hundreds of levels one
// level's count says little; of a cumulative histogram the count at its last level. 0 for a null
// table or what is no column.
unsigned int groupCount(const unsigned int* table, bool cumulative, int columns, int column,
                        const Axis& axis);

// The levels the level axis marks, and the left edges of their numbers, TICK_COUNT each: a number
// of n characters GLYPH pixels wide is centred on its tick's column, held within the plot, and
// left out (x -1) where it would touch one that comes before it in TICK_ORDER: 0 and 255 always
// show, then 128, 64 and 192 as the width allows. Over an axis the marks are its first and last
// levels and first + k * count / 4 between them (k = 2, 1, 3 in that order), which are the five
// levels above for 0 .. 255.
constexpr int TICK_COUNT = 5;
constexpr int TICK_LEVELS[TICK_COUNT] = {0, 64, 128, 192, 255};
void tickLevels(const Axis& axis, int levels[TICK_COUNT]);
void tickNumbers(int columns, int glyph, int x[TICK_COUNT], const Axis& axis = Axis());

// The pixel rows, from the bottom edge up, that the bar of count fills in a plot of panelHeight
// rows whose largest count (largest, above 0) stands panelHeight - 1 high: floor(h), at most
// panelHeight, of the height h = count * ((panelHeight - 1) / largest) in single precision, or on
// a log scale h = log(1 + count) / log(1 + largest) * (panelHeight - 1), so that a count of 1
// still shows. floor(h) is what the 256-wide plots always lit, one line through each column's
// centre; a whole number of rows is lit alike by every rasterizer. 0 when largest is 0.
int barRows(unsigned int count, unsigned int largest, int panelHeight, bool logScale);

struct Stats {
    double mean = 0;
    double deviation = 0;  // standard deviation of the levels over all pixels
    int median = 0;        // the lowest level that half of the pixels or more are at or below
    int mode = 0;          // the level with the largest count, the lowest of equal ones
};

// The statistics of the pixels counted by histogram, of levels entries; all zero for a null or
// empty histogram.
Stats statsOf(const unsigned int* histogram, int levels = 256);

// One line such as "mean 127.5 sd 73.9 median 127 mode 40".
std::string statsLine(const Stats& stats);

// text in lines of at most columns characters (at least 1), broken at spaces, each line as long
// as it can be, except that a part in parentheses that fits a line starts one rather than be
// broken; a word longer than a line is cut. None for an empty text.
std::vector<std::string> wrap(const std::string& text, int columns);

// The statistics line in lines of at most columns characters: the one line where it fits, else
// "mean M sd D" over "median V mode W" where both fit, else none.
std::vector<std::string> statsLines(const Stats& stats, int columns);

}  // namespace plots

#endif
