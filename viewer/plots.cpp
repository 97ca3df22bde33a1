/*
 * Turns tables of counts per gray level into what a plot draws and says. firstLevelOfColumn and
 * endLevelOfColumn give the half-open range of levels a pixel column stands for; levelAtColumn and
 * groupCount reduce that range to one level or one count, and columnOfLevel maps back from level
 * to column to place the axis numbers. Their roundings must agree, so a change to one needs the
 * matching change in the others. The statistics run from statsOf through statsLine to statsLines.
 * Nothing is kept between calls.
 */
#include "plots.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace plots {

Axis levelsInUse(const unsigned int* histogram, int levels) {
    if (!histogram) return {0, levels};
    int low = 0, high = levels - 1;
    while (low < levels && histogram[low] == 0) ++low;
    // Must come before the downward scan, which has no bound of its own and relies on a nonzero
    // count to stop it.
    if (low == levels) return {0, levels};
    while (histogram[high] == 0) --high;
    return {low, high - low + 1};
}

int firstLevelOfColumn(int columns, int column, const Axis& axis) {
    if (columns < 1 || column < 0 || column >= columns) return -1;
    // 64 bits, since 40000 columns times 65536 levels is past a 32-bit int.
    const std::int64_t c = column, levels = axis.count;
    if (columns >= levels) return axis.first + static_cast<int>(c * levels / columns);
    // Rounded up: with 100 columns over 256 levels, column 1 starts at (256 + 99) / 100 = 3, so
    // column 0 stands for levels 0 to 2.
    return axis.first + static_cast<int>((c * levels + columns - 1) / columns);
}

int endLevelOfColumn(int columns, int column, const Axis& axis) {
    if (columns < 1 || column < 0 || column >= columns) return -1;
    if (columns >= axis.count) return firstLevelOfColumn(columns, column, axis) + 1;
    // ceil((c + 1) * count / P), the next column's first: at least one level each, since P < count.
    const std::int64_t next = static_cast<std::int64_t>(column) + 1;
    return axis.first + static_cast<int>((next * axis.count + columns - 1) / columns);
}

int levelAtColumn(const unsigned int* table, int columns, int column) {
    if (!table || columns < 1 || column < 0 || column >= columns) return -1;
    // The default axis applies here, so table needs 256 entries. From 256 columns up the range is
    // a single level and the loop below does not run.
    const int end = endLevelOfColumn(columns, column);
    int best = firstLevelOfColumn(columns, column);
    for (int v = best + 1; v < end; ++v)
        if (table[v] > table[best]) best = v;
    return best;
}

int columnOfLevel(int columns, int level, const Axis& axis) {
    const std::int64_t levels = axis.count;
    const std::int64_t product =
        static_cast<std::int64_t>(level - axis.first) * std::max(1, columns);
    // Rounds the opposite way to firstLevelOfColumn so as to invert it: at 512 columns level 1
    // gives 2, the first column showing it; at 100 columns level 3 gives 300 / 256 = 1.
    if (columns >= levels) return static_cast<int>((product + levels - 1) / levels);
    return static_cast<int>(product / levels);
}

unsigned int groupCount(const unsigned int* table, bool cumulative, int columns, int column,
                        const Axis& axis) {
    const int first = firstLevelOfColumn(columns, column, axis);
    if (!table || first < 0) return 0;
    const int end = endLevelOfColumn(columns, column, axis);
    // The last level's entry already includes the levels before it, so summing would count them
    // repeatedly.
    if (cumulative) return table[end - 1];
    unsigned int sum = 0;
    for (int v = first; v < end; ++v) sum += table[v];
    return sum;
}

void tickLevels(const Axis& axis, int levels[TICK_COUNT]) {
    for (int k = 0; k + 1 < TICK_COUNT; ++k)
        levels[k] = axis.first +
                    static_cast<int>(static_cast<std::int64_t>(k) * axis.count / (TICK_COUNT - 1));
    // Set apart because the formula at k = 4 would give first + count, one past the axis.
    levels[TICK_COUNT - 1] = axis.first + axis.count - 1;
}

void tickNumbers(int columns, int glyph, int x[TICK_COUNT], const Axis& axis) {
    // Indexes into the tick levels, in the order in which their numbers claim room.
    constexpr int ORDER[TICK_COUNT] = {0, 4, 2, 1, 3};
    int levels[TICK_COUNT];
    tickLevels(axis, levels);
    int left[TICK_COUNT], right[TICK_COUNT];  // the columns each shown number's box takes
    // -1 marks a number not placed; left and right hold values only where x is not -1.
    for (int i = 0; i < TICK_COUNT; ++i) x[i] = -1;
    for (int i : ORDER) {
        const int width = glyph * static_cast<int>(std::to_string(levels[i]).size());
        const int centred = columnOfLevel(columns, levels[i], axis) + 1 - width / 2;
        // With 256 columns and a glyph of 8, level 255 is 24 wide and centred at 244, then held to
        // 231. A placed number starts at 1 or later, so it can't be mistaken for -1.
        const int at = std::max(1, std::min(centred, columns - 1 - width));
        // Its box, a column wider on each side, may not touch another's.
        bool clear = true;
        // On a short axis several ticks may share a level; their boxes overlap, so the number is
        // shown once.
        for (int j = 0; j < TICK_COUNT; ++j)
            if (x[j] >= 0 && at - 1 <= right[j] && at + width >= left[j]) clear = false;
        if (!clear) continue;
        x[i] = at;
        left[i] = at - 1;
        right[i] = at + width;
    }
}

int barRows(unsigned int count, unsigned int largest, int panelHeight, bool logScale) {
    if (largest == 0) return 0;
    float h = 0;
    if (logScale) {
        // For 101 rows and a largest count of 1000, a count of 1 reaches 10.03, so 10 rows, where
        // the linear scale gives 0.1 and no row.
        h = static_cast<float>(std::log1p(static_cast<double>(count)) /
                               std::log1p(static_cast<double>(largest)) * (panelHeight - 1));
    } else {
        const float scale = static_cast<float>(panelHeight - 1) / static_cast<float>(largest);
        h = static_cast<float>(count) * scale;
    }
    // Cut at the panel's top before the conversion, which a count far above largest would
    // overflow.
    return static_cast<int>(std::floor(std::min(h, static_cast<float>(panelHeight))));
}

Stats statsOf(const unsigned int* histogram, int levels) {
    Stats s;
    if (!histogram) return s;
    std::uint64_t total = 0, sum = 0, squares = 0;
    for (int v = 0; v < levels; ++v) {
        const std::uint64_t n = histogram[v];
        total += n;
        sum += n * static_cast<std::uint64_t>(v);
        // Even 2^32 pixels at level 65535 keep this sum below 2^64.
        squares += n * static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(v);
        if (histogram[v] > histogram[s.mode]) s.mode = v;
    }
    if (total == 0) return Stats();
    const double n = static_cast<double>(total);
    s.mean = static_cast<double>(sum) / n;
    const double variance = static_cast<double>(squares) / n - s.mean * s.mean;
    // Rounding in the subtraction can leave a variance just below zero, whose root would be NaN.
    s.deviation = std::sqrt(variance > 0 ? variance : 0.0);
    std::uint64_t below = 0;
    for (int v = 0; v < levels; ++v) {
        below += histogram[v];
        // Doubling avoids halving an odd total. For pixels 10, 10, 20, 30, below is 2 at level 10
        // and 4 >= 4, so the median is 10.
        if (2 * below >= total) {
            s.median = v;
            break;
        }
    }
    return s;
}

std::string statsLine(const Stats& stats) {
    char line[96];
    std::snprintf(line, sizeof line, "mean %.1f sd %.1f median %d mode %d", stats.mean,
                  stats.deviation, stats.median, stats.mode);
    return line;
}

std::vector<std::string> wrap(const std::string& text, int columns) {
    const std::size_t width = static_cast<std::size_t>(std::max(1, columns));
    // The units a line takes whole: words, and each part in parentheses that fits a line.
    std::vector<std::string> units;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = text.find(' ', at);
        if (text[at] == '(') {
            const std::size_t close = text.find(')', at);
            const bool ends =
                close != std::string::npos && (close + 1 == text.size() || text[close + 1] == ' ');
            // "(a b)" is one unit at 5 columns; at 4 it splits at its space like other words.
            if (ends && close - at + 1 <= width) end = close + 1;
        }
        if (end == std::string::npos) end = text.size();
        units.push_back(text.substr(at, end - at));
        at = end;
    }
    std::vector<std::string> lines;
    std::string line;
    for (std::string& unit : units) {
        if (!line.empty() && line.size() + 1 + unit.size() <= width) {
            line += ' ' + unit;
            continue;
        }
        if (!line.empty()) lines.push_back(line);
        // A part in parentheses that fits a line starts one, and so breaks no more below.
        for (; unit.size() > width; unit.erase(0, width)) lines.push_back(unit.substr(0, width));
        // The remainder of a cut word stays open for more: "abcdefg hi" at 5 columns gives "abcde"
        // and "fg hi".
        line = unit;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> statsLines(const Stats& stats, int columns) {
    // A negative columns would turn into a huge unsigned width that everything fits.
    const std::size_t width = static_cast<std::size_t>(std::max(0, columns));
    const std::string line = statsLine(stats);
    if (line.size() <= width) return {line};
    // Relies on statsLine's wording: " median" must stay in its format for the split to be found.
    // The space itself is dropped.
    const std::size_t split = line.find(" median");
    const std::string first = line.substr(0, split), second = line.substr(split + 1);
    if (first.size() <= width && second.size() <= width) return {first, second};
    return {};
}

}  // namespace plots
