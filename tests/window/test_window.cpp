// test_window.cpp: histview in a real window under a private Xvfb, read back from the screen.
//
// Each test starts its own X server, with a screen of the size it needs, writes image files to a
// temporary folder, runs the viewer on them and compares the screen with what the panels must
// show: the image panels pixel for pixel (the image itself, magnified into exact blocks, or its
// area-averaged reduction when the grid does not fit the screen; in colour for colour files), the
// plots column by column, the labels by their colours. Keys, pointer moves, clicks and resizes go
// in through xdotool; with no window manager the keyboard focus follows the pointer, and the
// pointer is kept off the window whenever no readout may show.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../area_reference.h"
#include "../bmp_builder.h"
#include "../cases.h"
#include "../png_encoder.h"
#include "histogram.h"
#include "model.h"
#include "picture.h"
#include "tables.h"
#include "version.h"
#include "xharness.h"

namespace {

using testbmp::Bytes;
using testcases::operator<<;
using xharness::Geometry;
using xharness::Rgb;
using xharness::Shot;

const std::string VIEWER = HISTVIEW_PATH;
const std::string BMPEQUALIZE = BMPEQUALIZE_PATH;

// Mesa keeps some of its own allocations to the end of the process; leak checks stay on only for
// the runs that end before any window opens.
const std::vector<std::string> WINDOW_ENV = {"ASAN_OPTIONS=detect_leaks=0"};

// Generous: sanitized builds start slowly, and the largest images take them seconds to read.
constexpr double START_SECONDS = 60.0;

// A gray picture, top row first, rows packed.
struct Gray {
    int width = 0;
    int height = 0;
    Bytes pixels;
};

// A colour picture, R G B per pixel, top row first, rows packed.
struct Rgbs {
    int width = 0;
    int height = 0;
    Bytes pixels;
};

// What the six panels must show: the two images at the shown size (each shown pixel a zoom x zoom
// block), in colour when inRgb is set, and the tables of the full-size images. Of a 16-bit file
// (sixteen), the tables count 65536 levels, each plot spans the levels in use of its histogram,
// a bar is the count of its column's group of levels (of a cumulative plot, the count at the
// group's last level), and the level axis shows each column's first level as its image panel
// does: the original's gray by shades, the enhanced one by its top byte.
struct Expected {
    Gray in;
    Gray out;  // equalized
    Rgbs inRgb, outRgb;
    int zoom = 1;
    std::vector<unsigned> tables[4];  // histogram, equalized, cumulative, cumulative equalized
    unsigned char lut[256] = {};      // the equalization map
    bool sixteen = false;
    std::vector<unsigned char> shades;  // at 16 bits: the gray each level of the original shows as
    std::vector<std::uint16_t> lut16;   // at 16 bits: the equalization map
    bool logScale = false;              // of the two histogram plots
    std::string originalLabel = "Original Image";
    std::string enhancedLabel = "Enhanced Image";
    std::string plotSuffix;  // after every plot's label, like " (region 120 x 80 at 10, 40)"
    // The region's outline in both image panels, panel pixels from the top-left: its first
    // column and row, its last; none while right < left.
    int outlineLeft = 0, outlineTop = 0, outlineRight = -1, outlineBottom = -1;
    Rgb enhancedLabelColour = {255, 128, 128};
    // Panels are at least 128 x 128, the images centred in theirs; or the size of the panels a
    // first file gave, when these are set.
    int panelW = 0, panelH = 0;
    int panelWidth() const { return panelW ? panelW : std::max(128, in.width * zoom); }
    int panelHeight() const { return panelH ? panelH : std::max(128, in.height * zoom); }
    int imageLeft() const { return (panelWidth() - in.width * zoom) / 2; }
    int imageTop() const { return (panelHeight() - in.height * zoom) / 2; }
};

// For a width x height gray image whose row y (top row first) rowOf(y) gives, shown at
// shownWidth x shownHeight with zoom: both images reduced by area averaging (the image itself when
// shown at its size), the equalized one from the full-size image.
template <typename RowOf>
Expected expectShown(int width, int height, RowOf rowOf, int shownWidth, int shownHeight,
                     int zoom = 1) {
    Expected e;
    e.zoom = zoom;
    for (auto& t : e.tables) t.assign(256, 0);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = rowOf(y);
        for (int x = 0; x < width; ++x) ++e.tables[0][row[x]];
    }
    unsigned char* lut = e.lut;
    dip::getEqualizationTable(e.tables[0].data(), width, height, lut);
    for (int v = 0; v < 256; ++v) e.tables[1][lut[v]] += e.tables[0][v];
    for (int v = 0; v < 256; ++v) {
        e.tables[2][v] = e.tables[0][v] + (v ? e.tables[2][v - 1] : 0);
        e.tables[3][v] = e.tables[1][v] + (v ? e.tables[3][v - 1] : 0);
    }
    Bytes equalized(width);
    auto equalizedRow = [&](int y) {
        const unsigned char* row = rowOf(y);
        for (int x = 0; x < width; ++x) equalized[x] = lut[row[x]];
        return equalized.data();
    };
    e.in = {shownWidth, shownHeight,
            testref::reduceByDefinition(width, height, shownWidth, shownHeight, rowOf)};
    e.out = {shownWidth, shownHeight,
             testref::reduceByDefinition(width, height, shownWidth, shownHeight, equalizedRow)};
    return e;
}

// The status line under the grid: the readout in one line of 14 rows where the window is at
// least 514 pixels wide (64 characters and a pixel on each side), for a 16-bit file 626 (78
// characters), else in two; then a line of what the viewer does in the background. The screen
// keeps room for three lines.
int readoutLines(int windowWidth, bool sixteen = false) {
    return windowWidth >= (sixteen ? 626 : 514) ? 1 : 2;
}
int statusRows(int windowWidth, bool sixteen = false) {
    return 14 * (readoutLines(windowWidth, sixteen) + 1);
}
constexpr int STATUS_RESERVED = 42;

// The zoom of an image of at most 128 x 128 on a screen: min(256 / W, 256 / H), lowered until the
// 3 x 2 grid fits the screen less 120 rows and the status line; 1 otherwise.
int zoomFor(int width, int height, int screenWidth = 1600, int screenHeight = 1200) {
    if (width > 128 || height > 128) return 1;
    const int k = std::min({256 / width, 256 / height, screenWidth / 3 / width,
                            (screenHeight - 120 - STATUS_RESERVED) / 2 / height});
    return std::max(1, k);
}

// An image that fits the screen: shown as it is, magnified when it is small.
Expected expectFor(const Gray& in) {
    return expectShown(
        in.width, in.height, [&](int y) { return &in.pixels[y * in.width]; }, in.width, in.height,
        zoomFor(in.width, in.height));
}

// A gray scene given row by row (row y of a width x height image into row), so that images too
// large to hold are made as they are needed.
using RowFill = void (*)(int y, int width, int height, unsigned char* row);

// A diagonal gradient over 0 .. 255, (x + y) * 255 / (width + height - 2), with a block of one
// level, whose bin stands out.
void diagonal(int y, int width, int height, unsigned char* row) {
    const std::int64_t span = std::max(1, width + height - 2);
    // The quotient and remainder of (x + y) * 255 / span, carried along the row.
    std::int64_t level = static_cast<std::int64_t>(y) * 255 / span;
    std::int64_t rest = static_cast<std::int64_t>(y) * 255 % span;
    for (int x = 0; x < width; ++x) {
        row[x] = static_cast<unsigned char>(level);
        for (rest += 255; rest >= span; rest -= span) ++level;
    }
    if (y >= height / 5 && y < height / 2) std::fill(row + width / 5, row + width / 3, 40);
}

// On 256 x 256, every level 256 times: equalization leaves it as it is.
void uniform(int y, int width, int, unsigned char* row) {
    for (int x = 0; x < width; ++x) row[x] = static_cast<unsigned char>(x + y);
}

// Row y of a scene, made afresh at each call into a buffer of its own.
class SceneRows {
  public:
    SceneRows(RowFill fill, int width, int height)
        : fill_(fill), width_(width), height_(height), row_(width) {}
    const unsigned char* operator()(int y) {
        fill_(y, width_, height_, row_.data());
        return row_.data();
    }

  private:
    RowFill fill_;
    int width_, height_;
    Bytes row_;
};

Gray sceneOf(RowFill fill, int width, int height) {
    Gray g{width, height, {}};
    SceneRows rows(fill, width, height);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = rows(y);
        g.pixels.insert(g.pixels.end(), row, row + width);
    }
    return g;
}

Gray diagonalScene(int width, int height) {
    return sceneOf(diagonal, width, height);
}

Bytes bmpOf(const Gray& g) {
    return testbmp::makeBmp(g.width, g.height, 8, g.pixels);
}

// Writes the scene as an 8-bit gray BMP file, row by row in stored order (bottom row first), so
// that an image of hundreds of megabytes is never held in memory.
void writeScene(const std::string& path, RowFill fill, int width, int height) {
    Bytes header = testbmp::makeBmp(width, 0, 8, {});
    const std::size_t stride = (static_cast<std::size_t>(width) + 3) / 4 * 4;
    testbmp::put32(header, 22, static_cast<std::uint32_t>(height));
    testbmp::put32(header, 34, static_cast<std::uint32_t>(stride * height));
    testbmp::put32(header, 2, static_cast<std::uint32_t>(header.size() + stride * height));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(header.size()));
    SceneRows rows(fill, width, height);
    Bytes padded(stride, 0);
    for (int y = height - 1; y >= 0; --y) {
        const unsigned char* row = rows(y);
        std::copy(row, row + width, padded.begin());
        out.write(reinterpret_cast<const char*>(padded.data()),
                  static_cast<std::streamsize>(stride));
    }
}

// Panels in creation order: cell column and row, label, label colour, bar colour of a plot.
struct Panel {
    int column, row;
    const char* label;
    Rgb labelColor;
    Rgb barColor;
};
const Rgb BLACK = {0, 0, 0};
const Rgb WHITE = {255, 255, 255};
const Rgb LIGHT_BLUE = {128, 128, 255};
const Rgb LIGHT_RED = {255, 128, 128};
const Panel PANELS[6] = {
    {0, 0, "Original Image", LIGHT_BLUE, BLACK},
    {0, 1, "Enhanced Image", LIGHT_RED, BLACK},
    {1, 0, "Original Histogram", WHITE, {0, 0, 255}},
    {1, 1, "Equalized Histogram", WHITE, {255, 0, 0}},
    {2, 0, "Cumulative Histogram", WHITE, LIGHT_BLUE},
    {2, 1, "Cumulative Equalized Histogram", WHITE, LIGHT_RED},
};

// Text stands in lines of 14 rows from a panel's top: line i's glyphs from x = 1 on the baseline
// under row 14 i + 10, on a black box of rows 14 i to 14 i + 13 from x = 0 to one column past
// the text. A line is drawn only where its baseline lies within the panel.
constexpr int LINE = 14;

// text in lines of at most columns characters: words joined by spaces while they fit, a part in
// parentheses that fits a line kept whole, a longer word cut.
std::vector<std::string> wrapText(const std::string& text, int columns) {
    std::vector<std::string> units;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (!units.empty() && units.back()[0] == '(' && units.back().back() != ')')
            units.back() += " " + w;
        else
            units.push_back(w);
    }
    // A group in parentheses too long for a line goes back to its words.
    std::vector<std::string> flat;
    for (const std::string& u : units) {
        if (static_cast<int>(u.size()) <= columns || u.find(' ') == std::string::npos) {
            flat.push_back(u);
            continue;
        }
        std::istringstream parts(u);
        for (std::string w; parts >> w;) flat.push_back(w);
    }
    std::vector<std::string> lines;
    for (std::string u : flat) {
        if (!lines.empty() && static_cast<int>(lines.back().size() + 1 + u.size()) <= columns) {
            lines.back() += " " + u;
            continue;
        }
        for (; static_cast<int>(u.size()) > columns; u.erase(0, columns))
            lines.push_back(u.substr(0, columns));
        lines.push_back(u);
    }
    return lines;
}

// The characters of a panel's lines: at least one, however narrow the panel.
int columnsOf(int panelWidth) {
    return std::max(1, (panelWidth - 2) / 8);
}

bool near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1;
}

std::string str(const Rgb& c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Collects the first few differences between the screen and the expected panels.
class Problems {
  public:
    void add(const std::string& s) {
        if (count_++ < 12) text_ += s + "\n";
    }
    bool empty() const { return count_ == 0; }
    std::string text() const { return text_ + std::to_string(count_) + " problem(s)"; }

  private:
    int count_ = 0;
    std::string text_;
};

// A line of text of a panel: its box's top row, the left edge of its first glyph, its colour.
struct Text {
    std::string text;
    int x, top;
    Rgb colour;
};

// The lines of text at the top of a panel, from x = 1, one under the other.
std::vector<Text> linesFromTop(const std::vector<std::string>& lines, Rgb colour) {
    std::vector<Text> texts;
    for (std::size_t i = 0; i < lines.size(); ++i)
        texts.push_back({lines[i], 1, LINE * static_cast<int>(i), colour});
    return texts;
}

// The text of a panel of s from (px, py), w x h: each line drawn reads as it should, and in its
// box every pixel is black or of its colour. The boxes, panel pixels from the top-left, go to box.
void checkText(const Shot& s, int px, int py, int w, int h, const xharness::Font& font,
               const std::vector<Text>& texts, const std::string& panel,
               std::vector<std::vector<bool>>& box, Problems& problems) {
    box.assign(h, std::vector<bool>(w, false));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Text& t = texts[i];
        const int n = static_cast<int>(t.text.size());
        for (int y = std::max(0, t.top); y < std::min(h, t.top + LINE); ++y) {
            for (int x = std::max(0, t.x - 1); x < std::min(w, t.x + 8 * n + 1); ++x) {
                box[y][x] = true;
                const Rgb& c = s.at(px + x, py + y);
                if (c != BLACK && c != t.colour)
                    problems.add(panel + ": text box at (" + std::to_string(x) + "," +
                                 std::to_string(y) + ") " + str(c));
            }
        }
        // Drawn where its baseline lies in the panel; read where it shows whole.
        const bool whole = t.top >= 0 && t.top + LINE <= h && t.x >= 0 && t.x + 8 * n <= w;
        // Texts are drawn in their order, each box over what came before.
        bool covered = false;
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const Text& o = texts[j];
            covered = covered ||
                      (o.top < t.top + LINE && t.top < o.top + LINE && o.x - 1 < t.x + 8 * n + 1 &&
                       t.x - 1 < o.x + 8 * static_cast<int>(o.text.size()) + 1);
        }
        if (h - t.top < 11 || !whole || covered) continue;
        // As many cells as the line has: a longer text would show outside its box.
        const std::string read = font.read(s, px + t.x, py + t.top + 10, n);
        if (read != t.text)
            problems.add(panel + ": text at (" + std::to_string(t.x) + "," + std::to_string(t.top) +
                         ") reads \"" + read + "\", want \"" + t.text + "\"");
    }
}

// An image panel: its label's lines, and elsewhere every pixel of the picture's place equal to
// the picture (colour when one is given, else gray) with each picture pixel a zoom x zoom block,
// the others black.
void checkImagePanel(const Shot& s, int px, int py, const Panel& p, const Gray& g,
                     const Rgbs& colour, const Expected& e, const xharness::Font& font,
                     Problems& problems) {
    const int w = e.panelWidth(), h = e.panelHeight(), zoom = e.zoom;
    const int left = e.imageLeft(), top = e.imageTop();
    std::vector<std::vector<bool>> box;
    checkText(s, px, py, w, h, font, linesFromTop(wrapText(p.label, columnsOf(w)), p.labelColor),
              p.label, box, problems);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (box[y][x]) continue;
            const Rgb& c = s.at(px + x, py + y);
            const int ix = x - left, iy = y - top;
            Rgb want = BLACK;
            const bool outline = e.outlineLeft <= x && x <= e.outlineRight && e.outlineTop <= y &&
                                 y <= e.outlineBottom &&
                                 (x == e.outlineLeft || x == e.outlineRight || y == e.outlineTop ||
                                  y == e.outlineBottom);
            if (outline) {
                want = {0, 255, 255};
            } else if (ix >= 0 && iy >= 0 && ix < g.width * zoom && iy < g.height * zoom) {
                const std::size_t at = static_cast<std::size_t>(iy / zoom) * g.width + ix / zoom;
                const int v = g.pixels[at];
                want = colour.pixels.empty() ? Rgb{v, v, v}
                                             : Rgb{colour.pixels[3 * at], colour.pixels[3 * at + 1],
                                                   colour.pixels[3 * at + 2]};
            }
            if (c != want) {
                problems.add(std::string(p.label) + " at (" + std::to_string(x) + "," +
                             std::to_string(y) + "): " + str(c) + ", want " + str(want));
            }
        }
    }
}

// The level whose bar fills pixel column c of a plot columns wide: floor(c * 256 / columns) from
// 256 columns up; below, the tallest of levels ceil(c * 256 / columns) ..
// ceil((c + 1) * 256 / columns) - 1, the lowest of equal ones.
int levelOfColumn(const std::vector<unsigned>& table, int columns, int c) {
    if (columns >= 256) return c * 256 / columns;
    const int first = (c * 256 + columns - 1) / columns;
    const int end = ((c + 1) * 256 + columns - 1) / columns;
    return static_cast<int>(std::max_element(table.begin() + first, table.begin() + end) -
                            table.begin());
}

// The statistics line of a histogram: mean, population standard deviation, the lowest level with
// half of the pixels at or below it, the lowest level of the largest count.
std::string statsLine(const std::vector<unsigned>& h) {
    double n = 0, sum = 0, squares = 0;
    for (int v = 0; v < static_cast<int>(h.size()); ++v) {
        n += h[v];
        sum += static_cast<double>(h[v]) * v;
        squares += static_cast<double>(h[v]) * v * v;
    }
    int median = 0;
    for (double below = h[0]; 2 * below < n; below += h[++median]) {
    }
    const int mode = static_cast<int>(std::max_element(h.begin(), h.end()) - h.begin());
    const double mean = sum / n;
    char line[128];
    std::snprintf(line, sizeof line, "mean %.1f sd %.1f median %d mode %d", mean,
                  std::sqrt(std::max(0.0, squares / n - mean * mean)), median, mode);
    return line;
}

// The lines of plot panel k (2 .. 5): its label, " (log)" on a histogram on the log scale,
// wrapped; on a histogram the statistics line, or where it does not fit, split before "median"
// into two lines where they fit.
std::vector<std::string> plotLines(const Expected& e, int k) {
    const int columns = columnsOf(e.panelWidth());
    const bool log = e.logScale && k < 4;
    std::vector<std::string> lines =
        wrapText(std::string(PANELS[k].label) + (log ? " (log)" : "") + e.plotSuffix, columns);
    if (k >= 4) return lines;
    const std::string stats = statsLine(e.tables[k - 2]);
    const std::size_t split = stats.find(" median");
    if (static_cast<int>(stats.size()) <= columns) {
        lines.push_back(stats);
    } else if (static_cast<int>(split) <= columns &&
               static_cast<int>(stats.size() - split - 1) <= columns) {
        lines.push_back(stats.substr(0, split));
        lines.push_back(stats.substr(split + 1));
    }
    return lines;
}

// The rows of text at the top of every plot: as many lines as the plot with the most, and one
// more for the count at the top of the bars.
int plotTextRows(const Expected& e) {
    std::size_t lines = 0;
    for (int k = 2; k < 6; ++k) lines = std::max(lines, plotLines(e, k).size());
    return LINE * static_cast<int>(lines + 1);
}

// The level axis under the bars, from a plot's bottom edge up: a line of numbers, 3 rows of
// ticks, 6 of the gray ramp.
constexpr int AXIS_ROWS = LINE + 3 + 6;

// The levels a plot spans, first .. first + count - 1: 0 .. 255 at 8 bits.
struct Span {
    int first = 0, count = 256;
};

// The span of plot k (2 .. 5): at 16 bits the lowest to the highest level its histogram counts.
Span spanOf(const Expected& e, int k) {
    if (!e.sixteen) return {};
    const std::vector<unsigned>& h = e.tables[k % 2 == 0 ? 0 : 1];
    int lo = 0, hi = static_cast<int>(h.size()) - 1;
    while (h[lo] == 0) ++lo;
    while (h[hi] == 0) --hi;
    return {lo, hi - lo + 1};
}

// The first column of a plot columns wide that stands for level: ceil(level * P / 256) from 256
// columns up, floor(level * P / 256) below; and the first level column c stands for, the gray of
// the ramp there: floor(c * 256 / P) from 256 up, ceil(c * 256 / P) below; over a span, the same
// from its first level, its count in place of 256. A column narrower than its span stands for the
// levels up to the next one's first.
int columnOfLevel(int columns, int level, Span s = {}) {
    const std::int64_t d = level - s.first, p = columns, n = s.count;
    return static_cast<int>(columns >= s.count ? (d * p + n - 1) / n : d * p / n);
}
int rampLevel(int columns, int c, Span s = {}) {
    const std::int64_t p = columns, n = s.count;
    return s.first + static_cast<int>(columns >= s.count ? c * n / p : (c * n + p - 1) / p);
}
int endOfColumn(int columns, int c, Span s) {
    return columns >= s.count ? rampLevel(columns, c, s) + 1 : rampLevel(columns, c + 1, s);
}

// The count the bar of pixel column x of plot k stands for: at 8 bits that of levelOfColumn; at
// 16, its group's.
unsigned barCount(const Expected& e, int k, int x) {
    const std::vector<unsigned>& table = e.tables[k - 2];
    const int w = e.panelWidth();
    if (!e.sixteen) return table[levelOfColumn(table, w, x)];
    const Span s = spanOf(e, k);
    const int first = rampLevel(w, x, s), end = endOfColumn(w, x, s);
    if (k >= 4) return table[end - 1];
    unsigned sum = 0;
    for (int v = first; v < end; ++v) sum += table[v];
    return sum;
}

// The count at the top of plot k's bars: the pixel count on a cumulative plot; on a histogram the
// original's largest bar, at 8 bits its tallest bin.
unsigned largestOf(const Expected& e, int k) {
    if (k >= 4) return e.tables[2].back();
    unsigned largest = 0;
    if (!e.sixteen) return *std::max_element(e.tables[0].begin(), e.tables[0].end());
    for (int x = 0; x < e.panelWidth(); ++x) largest = std::max(largest, barCount(e, 2, x));
    return largest;
}

// The levels a span's axis marks, in the order their numbers claim room: its ends, then
// first + k * count / 4 for k = 2, 1 and 3; 0, 255, 128, 64 and 192 at 8 bits.
std::vector<int> tickLevels(Span s) {
    return {s.first, s.first + s.count - 1, s.first + 2 * s.count / 4, s.first + s.count / 4,
            s.first + 3 * s.count / 4};
}

// The axis's numbers: 0, 64, 128, 192 and 255, each centred on its tick's column (its left edge
// the column + 1 - half its width), held from x = 1 to a column short of the right edge; 0 and 255
// first, then 128, 64 and 192, each left out where its box (a column wider each side) would
// overlap one already placed. Over a span, its tickLevels.
std::vector<Text> axisNumbers(int w, int h, Span s = {}) {
    const std::vector<int> levels = tickLevels(s);
    std::vector<Text> numbers;
    for (int level : levels) {
        const std::string text = std::to_string(level);
        const int width = 8 * static_cast<int>(text.size());
        const int x =
            std::max(1, std::min(columnOfLevel(w, level, s) + 1 - width / 2, w - 1 - width));
        bool clear = true;
        for (const Text& n : numbers)
            clear = clear && (x + width < n.x - 1 || x - 1 > n.x + 8 * int(n.text.size()));
        if (clear) numbers.push_back({text, x, h - LINE, WHITE});
    }
    return numbers;
}

// The text of plot panel k, in the order drawn: the axis's numbers, the lines from the top, the
// count at the top of the bars (the original histogram's largest, or the pixel count) on the last
// line of text at the right edge.
std::vector<Text> plotTexts(const Expected& e, int k) {
    std::vector<Text> texts = axisNumbers(e.panelWidth(), e.panelHeight(), spanOf(e, k));
    for (Text& line : linesFromTop(plotLines(e, k), WHITE)) texts.push_back(line);
    const std::string top = std::to_string(largestOf(e, k));
    texts.push_back({top, e.panelWidth() - 1 - 8 * static_cast<int>(top.size()),
                     plotTextRows(e) - LINE, WHITE});
    return texts;
}

// A plot panel: its text; over the axis, black and bars of the bar colour only, column c filled
// from the axis to exactly floor(h) rows for the bar of levelOfColumn, cut off under the text,
// where h = count * ((B - 1) / largest) in single precision, or
// log(1 + count) / log(1 + largest) * (B - 1) on a log scale, B the rows between the axis and the
// text, and largest is the original histogram's tallest bin for the histograms and the pixel
// count for the cumulative plots; the axis: the ramp of each column's first level, white ticks
// at the first columns of 0, 64, 128, 192 and 255, and black around its numbers. At 16 bits the
// bars of barCount and the ticks of the plot's span.
void checkPlotPanel(const Shot& s, int px, int py, const Panel& p, const Expected& e, int k,
                    const xharness::Font& font, Problems& problems) {
    const int w = e.panelWidth(), h = e.panelHeight();
    const bool log = e.logScale && k < 4;
    const int text = std::min(h, plotTextRows(e));
    const int axis = h - AXIS_ROWS;  // the axis's top row
    std::vector<std::vector<bool>> box;
    checkText(s, px, py, w, h, font, plotTexts(e, k), p.label, box, problems);
    const Span span = spanOf(e, k);
    std::vector<bool> tick(w, false);
    for (int level : tickLevels(span)) tick[columnOfLevel(w, level, span)] = true;
    auto at = [&](int x, int y) { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; };
    std::vector<int> height(w, 0);  // lit pixels of each column, from the axis up
    for (int x = 0; x < w; ++x) {
        bool run = true;
        for (int y = h - 1; y >= 0; --y) {
            const Rgb& c = s.at(px + x, py + y);
            // The text is drawn over the axis, the axis under the bars.
            if (box[y][x]) continue;
            if (y >= axis + 9 || (y < text && y < axis)) {
                if (c != BLACK)
                    problems.add(std::string(p.label) + " at " + at(x, y) + ": " + str(c));
            } else if (y >= axis + 6) {
                if (c != (tick[x] ? WHITE : BLACK))
                    problems.add(std::string(p.label) + ": tick row at " + at(x, y) + ": " +
                                 str(c));
            } else if (y >= axis) {
                const int level = rampLevel(w, x, span);
                const int v = !e.sixteen ? level : k % 2 == 0 ? e.shades[level] : level >> 8;
                if (c != Rgb{v, v, v})
                    problems.add(std::string(p.label) + ": ramp at " + at(x, y) + ": " + str(c));
            } else {
                if (c != BLACK && !near(c, p.barColor))
                    problems.add(std::string(p.label) + " at " + at(x, y) + ": " + str(c));
                run = run && c != BLACK;
                height[x] += run;
            }
        }
    }

    const int bars = axis - text;
    const unsigned largest = largestOf(e, k);
    int misses = 0;
    std::string first;
    for (int x = 0; x < w && bars > 0; ++x) {
        const unsigned count = barCount(e, k, x);
        const float full =
            log ? static_cast<float>(std::log1p(static_cast<double>(count)) /
                                     std::log1p(static_cast<double>(largest)) * (bars - 1))
                : static_cast<float>(count) *
                      (static_cast<float>(bars - 1) / static_cast<float>(largest));
        const int want = static_cast<int>(std::floor(std::min(full, static_cast<float>(bars))));
        if (height[x] != want && misses++ == 0) {
            first = "column " + std::to_string(x) + " is " + std::to_string(height[x]) +
                    " high, want " + std::to_string(want) + " (" + std::to_string(full) + ")";
        }
    }
    if (misses > 0)
        problems.add(std::string(p.label) + ": " + std::to_string(misses) + " wrong bars; " +
                     first);
}

// Compares all six panels of the window whose top-left is at (x0, y0) on the screen.
Problems checkPanels(Display* d, const xharness::Font& font, int x0, int y0, const Expected& e) {
    Problems problems;
    const int w = e.panelWidth(), h = e.panelHeight();
    const Shot s = xharness::grab(d, x0, y0, 3 * w, 2 * h);
    if (s.width != 3 * w) {
        problems.add("screen not readable");
        return problems;
    }
    for (int k = 0; k < 6; ++k) {
        Panel p = PANELS[k];
        if (k == 0) p.label = e.originalLabel.c_str();
        if (k == 1) {
            p.label = e.enhancedLabel.c_str();
            p.labelColor = e.enhancedLabelColour;
        }
        const int px = p.column * w, py = p.row * h;
        if (k < 2)
            checkImagePanel(s, px, py, p, k == 0 ? e.in : e.out, k == 0 ? e.inRgb : e.outRgb, e,
                            font, problems);
        else
            checkPlotPanel(s, px, py, p, e, k, font, problems);
    }
    return problems;
}

// The six cells the panels must occupy, in the main window's coordinates, in the order of their
// windows: the only windows in it, as the status line under them is the main window's own.
std::vector<Geometry> cells(int w, int h) {
    std::vector<Geometry> result;
    for (const Panel& p : PANELS) result.push_back({p.column * w, p.row * h, w, h});
    return result;
}

// The main window at its size: the grid and the status line.
Geometry windowOf(int w, int h) {
    return {0, 0, 3 * w, 2 * h + statusRows(3 * w)};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string usageLines() {
    return "Usage: " + VIEWER + " <image-file>\n\nUse default image \"tavi.bmp\"\n";
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xvfb.start(screenWidth, screenHeight)) << xvfb.error(); }

    // Starts the viewer with args in folder cwd (empty: this process's), the pointer away from
    // where its window opens.
    void launch(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env) {
        leave();
        std::vector<std::string> argv = runAs;
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {"DISPLAY=" + xvfb.name()};
        environment.insert(environment.end(), env.begin(), env.end());
        ASSERT_TRUE(viewer.start(argv, environment, cwd, dir.path() + "/stdout.txt",
                                 dir.path() + "/stderr.txt"));
    }

    // Waits for the viewer's main window, titled with the viewer's path as invoked, and for
    // its panels to show e. Returns the window, or 0 after a failure has been recorded.
    Window showsPanels(const Expected& e) {
        Window main = 0;
        if (!xharness::waitFor(
                [&] { return (main = xharness::findTopLevel(xvfb.display(), program)) != 0; },
                START_SECONDS)) {
            ADD_FAILURE() << "no window titled " << program << "; running " << viewer.running()
                          << "\nstdout: " << output() << "\nstderr: " << errors();
            return 0;
        }
        Problems last;
        if (!xharness::waitFor(
                [&] {
                    last = checkPanels(xvfb.display(), font(), 0, 0, e);
                    return last.empty();
                },
                START_SECONDS)) {
            ADD_FAILURE() << last.text();
        }
        return main;
    }

    // Moves the pointer to (px, py) on the screen, which gives that window the focus, and
    // types key there (an xdotool key name).
    void press(int px, int py, const std::string& key) {
        EXPECT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), px, py));
        EXPECT_TRUE(xharness::xdotool(xvfb.name(), {"key", key}));
    }

    // Moves the pointer to the screen's bottom-right corner, below every window the viewer opens
    // (the bottom 120 rows are kept for the desktop), so that no readout shows.
    void leave() {
        EXPECT_TRUE(
            xharness::movePointer(xvfb.display(), xvfb.name(), screenWidth - 1, screenHeight - 1));
    }

    // Types key at (px, py), then takes the pointer away from the window.
    void pressAndLeave(int px, int py, const std::string& key) {
        press(px, py, key);
        leave();
    }

    // Waits for the panels to show e.
    void expectPanels(const Expected& e) {
        Problems last;
        EXPECT_TRUE(xharness::waitFor(
            [&] {
                last = checkPanels(xvfb.display(), font(), 0, 0, e);
                return last.empty();
            },
            10.0))
            << last.text();
    }

    void expectEscapeExits(int px, int py) {
        press(px, py, "Escape");
        int status = -1;
        ASSERT_TRUE(viewer.waitExit(10.0, &status)) << "still running or killed\n" << errors();
        EXPECT_EQ(status, 0) << errors();
    }

    // The font of the viewer, read from this server on first use.
    const xharness::Font& font() {
        if (!fontLoaded) {
            std::string error;
            fontLoaded = glyphs.load(GLYPH_SHEET_PATH, xvfb.name(), error);
            EXPECT_TRUE(fontLoaded) << error;
        }
        return glyphs;
    }

    // The readout in the status line under a grid of w x h panels at the screen's top-left (of a
    // 16-bit file when sixteen): its lines joined by a space.
    std::string statusText(int w, int h, bool sixteen = false) {
        const Shot s = xharness::grab(xvfb.display(), 0, 2 * h, 3 * w, statusRows(3 * w, sixteen));
        std::string text;
        for (int line = 0; line < readoutLines(3 * w, sixteen); ++line) {
            const std::string part = font().read(s, 1, 14 * line + 10, 3 * w / 8);
            if (!part.empty()) text += (text.empty() ? "" : " ") + part;
        }
        return text;
    }

    // The status line's last line, what the viewer does in the background or said last.
    std::string activityText(int w, int h, bool sixteen = false) {
        const int rows = statusRows(3 * w, sixteen);
        const Shot s = xharness::grab(xvfb.display(), 0, 2 * h, 3 * w, rows);
        return font().read(s, 1, rows - 14 + 10, 3 * w / 8);
    }

    std::string output() const { return readFile(dir.path() + "/stdout.txt"); }
    std::string errors() const { return readFile(dir.path() + "/stderr.txt"); }

    // The screen of the X server; a fixture may set other sizes before SetUp.
    int screenWidth = 1600;
    int screenHeight = 1200;
    // A command that runs the viewer in its stead, like setpriv as another user; empty: none.
    std::vector<std::string> runAs;
    // The viewer run, as invoked: its window's title.
    std::string program = VIEWER;
    xharness::Xvfb xvfb;
    xharness::Font glyphs;
    bool fontLoaded = false;
    testbmp::TempDir dir;
    xharness::Process viewer;  // declared last, so ended first
};

struct SizeCase {
    const char* name;
    RowFill fill;
    int width, height;              // of the image
    int screenWidth, screenHeight;  // of the X server
    int panelWidth,
        panelHeight;     // shown image size, worked by hand from the rule the viewer follows
    const char* notice;  // the console line; empty when shown at full size
    int escapePanel;     // 0 .. 5: the panel that receives ESC
    const char* maxViewport = "";  // "W H": the GL viewport limit the viewer is told; "": GL's
    int zoom = 1;                  // screen pixels per image pixel, each way
};

class PanelsTest : public WindowTest, public ::testing::WithParamInterface<SizeCase> {
  protected:
    PanelsTest() {
        screenWidth = GetParam().screenWidth;
        screenHeight = GetParam().screenHeight;
    }
};

// At full size: non-square, exactly 256 wide with flat tables, and a grid of 3072 x 1536 on a
// screen that holds it; magnified (at most 128 each way): 100 x 60 by min(256 / 100, 256 / 60) = 2
// to plots of 200 levels' columns, and 64 x 10 by 4, to an image of 256 x 40 in panels of
// 256 x 128.
//
// Reduced, since 120 rows of the screen are kept for the desktop and 42 for the status line: scale
// s just below min((limit width + 1) / W, (limit height + 1) / H), each panel side
// floor(side * s), at least 1. 1024 x 768 on 1024 x 768: s < 342 / 1024. The others on
// 1920 x 1080, where the limit is 640 x 459: 16384 and 40000 across make 1 row, 20000 down makes
// 1 column, and 16000 down gives s < 460 / 16000 and 16383 * s just below 471.1. Each was beyond
// what X window coordinates or the GL viewport can take at full size.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sizes, PanelsTest,
    ::testing::Values(
        SizeCase{"Wide300x200", diagonal, 300, 200, 1600, 1200, 300, 200, "", 0},
        SizeCase{"Narrow100x60", diagonal, 100, 60, 1600, 1200, 100, 60, "", 5, "", 2},
        SizeCase{"Uniform256", uniform, 256, 256, 1600, 1200, 256, 256, "", 2},
        SizeCase{"Low64x10", diagonal, 64, 10, 1600, 1200, 64, 10, "", 3, "", 4},
        SizeCase{"Fits1024x768On3840x2160", diagonal, 1024, 768, 3840, 2160, 1024, 768, "", 4},
        // Nine blocks of 85 x 85.
        SizeCase{"Tiny3x3", diagonal, 3, 3, 1600, 1200, 3, 3, "", 1, "", 85},
        // min(256 / 60, 256 / 40) = 4 is lowered to 3: the limit is 213 x 159.
        SizeCase{"MagnifiedWithinTheScreen", diagonal, 60, 40, 640, 480, 60, 40, "", 2, "", 3},
        // Reduced.
        SizeCase{"Reduced1024x768On1024x768", diagonal, 1024, 768, 1024, 768, 341, 256, "Shown at 1/3.003 scale: a 3 x 2 grid of 1024 x 768 panels does not fit the 1024 x 768 screen.", 3},
        SizeCase{"Wide16384x16", diagonal, 16384, 16, 1920, 1080, 640, 1, "Shown at 1/25.6 scale: a 3 x 2 grid of 16384 x 16 panels does not fit the 1920 x 1080 screen.", 4},
        SizeCase{"Wide40000x4", diagonal, 40000, 4, 1920, 1080, 640, 1, "Shown at 1/62.5 scale: a 3 x 2 grid of 40000 x 4 panels does not fit the 1920 x 1080 screen.", 1},
        SizeCase{"Tall16x20000", diagonal, 16, 20000, 1920, 1080, 1, 459, "Shown at 1/43.573 scale: a 3 x 2 grid of 16 x 20000 panels does not fit the 1920 x 1080 screen.", 5},
        // Panels of at least 128 x 128 hold the thin ones, centred: a panorama, and lines of
        // one pixel.
        SizeCase{"Panorama20000x300", diagonal, 20000, 300, 1920, 1080, 640, 9, "Shown at 1/31.25 scale: a 3 x 2 grid of 20000 x 300 panels does not fit the 1920 x 1080 screen.", 3},
        SizeCase{"Line1x1000", diagonal, 1, 1000, 1920, 1080, 1, 459, "Shown at 1/2.179 scale: a 3 x 2 grid of 1 x 1000 panels does not fit the 1920 x 1080 screen.", 0},
        SizeCase{"Line1000x1", diagonal, 1000, 1, 1920, 1080, 640, 1, "Shown at 1/1.562 scale: a 3 x 2 grid of 1000 x 1 panels does not fit the 1920 x 1080 screen.", 2},
        SizeCase{"Large16383x16000", diagonal, 16383, 16000, 1920, 1080, 471, 459, "Shown at 1/34.858 scale: a 3 x 2 grid of 16383 x 16000 panels does not fit the 1920 x 1080 screen.", 2},
        // The grid fits the screen, but a panel is wider than the GL viewport limit: the main
        // window, created before GL can be asked, is resized before the main loop starts.
        // s < 1025 / 1200, and 600 * 1025 / 1200 = 512.5.
        SizeCase{"ViewportLimit1024", diagonal, 1200, 600, 3840, 2160, 1024, 512, "Shown at 1/1.172 scale: a 3 x 2 grid of 1200 x 600 panels exceeds the largest GL viewport, 1024 x 1024.", 1, "1024 1024"}),
    testcases::byName);
// clang-format on

TEST_P(PanelsTest, ShowsSixPanelsAtTheirCellsAndEscapeExits) {
    const SizeCase& c = GetParam();
    const std::string file = dir.path() + "/in.bmp";
    writeScene(file, c.fill, c.width, c.height);
    std::vector<std::string> env = WINDOW_ENV;
    if (*c.maxViewport) {
        // The sanitizer runtime then no longer comes first among the libraries; it works all
        // the same.
        env = {"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
               std::string("LD_PRELOAD=") + VIEWPORT_SHIM_PATH,
               std::string("HISTVIEW_TEST_MAX_VIEWPORT=") + c.maxViewport};
    }
    launch({file}, "", env);
    // Worked out while the viewer starts.
    const Expected e = expectShown(c.width, c.height, SceneRows(c.fill, c.width, c.height),
                                   c.panelWidth, c.panelHeight, c.zoom);
    const Window main = showsPanels(e);
    ASSERT_NE(main, 0u);

    const int w = e.panelWidth(), h = e.panelHeight();
    const Geometry window = xharness::geometry(xvfb.display(), main);
    EXPECT_EQ(window, windowOf(w, h));
    std::vector<Geometry> panels;
    for (Window child : xharness::children(xvfb.display(), main))
        panels.push_back(xharness::geometry(xvfb.display(), child));
    EXPECT_EQ(panels, cells(w, h));

    const Panel& p = PANELS[c.escapePanel];
    expectEscapeExits(p.column * w + w / 2, p.row * h + h / 2);
    EXPECT_EQ(output(), *c.notice ? std::string(c.notice) + "\n" : "");
}

TEST_F(WindowTest, OtherKeysAndCOnAGrayFileRedrawTheSamePictureAndTheProgramGoesOn) {
    const Expected e = expectFor(diagonalScene(150, 100));
    launch({dir.write("in.bmp", bmpOf(e.in))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    const Shot before = xharness::grab(xvfb.display(), 0, 0, 450, 200);

    press(75, 50, "a");        // panel 1
    press(225, 150, "space");  // panel 4
    press(375, 50, "7");       // panel 5
    press(75, 150, "Left");    // panel 2: no callback for arrow keys
    press(75, 50, "c");        // a gray file has no colour to switch to
    press(75, 50, "h");        // nor channels to plot
    leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(viewer.running()) << errors();
    EXPECT_TRUE(checkPanels(xvfb.display(), font(), 0, 0, e).empty());
    const Shot after = xharness::grab(xvfb.display(), 0, 0, 450, 200);
    int differ = 0;
    for (std::size_t i = 0; i < after.pixels.size(); ++i) {
        if (after.pixels[i] != before.pixels[i] && differ++ < 5)
            ADD_FAILURE() << "(" << i % 450 << ", " << i / 450 << "): " << str(after.pixels[i])
                          << ", was " << str(before.pixels[i]);
    }
    EXPECT_EQ(differ, 0);

    expectEscapeExits(75, 150);
}

TEST_F(WindowTest, ResizingTheMainWindowNeitherMovesNorScalesThePanels) {
    const Expected e = expectFor(diagonalScene(150, 100));
    const int w = e.panelWidth(), h = e.panelHeight();
    launch({dir.write("in.bmp", bmpOf(e.in))}, "", WINDOW_ENV);
    const Window main = showsPanels(e);
    ASSERT_NE(main, 0u);
    const std::string id = std::to_string(main);
    auto panels = [&] {
        std::vector<Geometry> g;
        for (Window c : xharness::children(xvfb.display(), main))
            g.push_back(xharness::geometry(xvfb.display(), c));
        return g;
    };

    // Smaller: the panels are cut off at the window's edges, not scaled.
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"windowsize", id, "170", "120"}));
    EXPECT_TRUE(xharness::waitFor(
        [&] {
            return xharness::geometry(xvfb.display(), main) == Geometry{0, 0, 170, 120};
        },
        10.0));
    EXPECT_TRUE(xharness::waitFor([&] { return panels() == cells(w, h); }, 10.0));

    // Larger: the grid stays in the top-left corner with black to its right and below it.
    const int bigW = 3 * w + 110, bigH = 2 * h + 70;
    ASSERT_TRUE(xharness::xdotool(xvfb.name(),
                                  {"windowsize", id, std::to_string(bigW), std::to_string(bigH)}));
    auto blackAround = [&] {
        const Shot s = xharness::grab(xvfb.display(), 0, 0, bigW, bigH);
        for (int y = 0; y < bigH; ++y) {
            for (int x = y < 2 * h ? 3 * w : 0; x < bigW; ++x)
                if (s.at(x, y) != BLACK) return false;
        }
        return true;
    };
    EXPECT_TRUE(xharness::waitFor(
        [&] {
            return xharness::geometry(xvfb.display(), main) == Geometry{0, 0, bigW, bigH} &&
                   blackAround() && checkPanels(xvfb.display(), font(), 0, 0, e).empty();
        },
        10.0))
        << checkPanels(xvfb.display(), font(), 0, 0, e).text();
    EXPECT_EQ(panels(), cells(w, h));

    // The main window itself, where no panel covers it, takes ESC too.
    expectEscapeExits(3 * w + 50, 2 * h + 30);
}

// Colour pixels in the file's byte order, the colour they show and the luma the viewer must show
// for them.
struct Colour {
    Bytes stored;
    Rgbs rgb;
    Gray gray;
};

int luma(int r, int g, int b) {
    return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

// R, G and B run in different directions, so that mixing up the channels changes the gray.
Colour colourScene(int width, int height, int bitCount) {
    Colour c{
        {}, {width, height, {}}, {width, height, Bytes(static_cast<std::size_t>(width) * height)}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int r = x * 255 / (width - 1), g = y * 255 / (height - 1), b = (x * y) % 256;
            if (bitCount == 16) {
                // x1r5g5b5; a 5-bit value v widens to (v << 3) | (v >> 2), so 31 gives 255.
                const int r5 = r >> 3, g5 = g >> 3, b5 = b >> 3;
                const int v = ((x % 2) << 15) | (r5 << 10) | (g5 << 5) | b5;
                c.stored.push_back(static_cast<unsigned char>(v));
                c.stored.push_back(static_cast<unsigned char>(v >> 8));
                r = (r5 << 3) | (r5 >> 2);
                g = (g5 << 3) | (g5 >> 2);
                b = (b5 << 3) | (b5 >> 2);
            } else {
                c.stored.push_back(static_cast<unsigned char>(b));
                c.stored.push_back(static_cast<unsigned char>(g));
                c.stored.push_back(static_cast<unsigned char>(r));
                if (bitCount == 32) c.stored.push_back(static_cast<unsigned char>(x * 7));
            }
            for (int v : {r, g, b}) c.rgb.pixels.push_back(static_cast<unsigned char>(v));
            c.gray.pixels[y * width + x] = static_cast<unsigned char>(luma(r, g, b));
        }
    }
    return c;
}

// Channel by channel, the reduction of a colour picture to width x height.
Rgbs reduceRgb(const Rgbs& full, int width, int height) {
    Rgbs out{width, height, Bytes(static_cast<std::size_t>(width) * height * 3)};
    Bytes channel(static_cast<std::size_t>(full.width) * full.height);
    for (int ch = 0; ch < 3; ++ch) {
        for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = full.pixels[3 * i + ch];
        const Bytes reduced = testref::reduceByDefinition(
            full.width, full.height, width, height,
            [&](int y) { return &channel[static_cast<std::size_t>(y) * full.width]; });
        for (std::size_t i = 0; i < reduced.size(); ++i) out.pixels[3 * i + ch] = reduced[i];
    }
    return out;
}

// The enhanced colour at full size: each channel c of a pixel of luma Y, equalized to Y', becomes
// clamp(c + Y' - Y, 0, 255).
Rgbs keepChroma(const Colour& c, const unsigned char* lut) {
    Rgbs out = c.rgb;
    for (std::size_t i = 0; i < c.gray.pixels.size(); ++i) {
        const int y = c.gray.pixels[i], shift = lut[y] - y;
        for (int ch = 0; ch < 3; ++ch) {
            const int v = c.rgb.pixels[3 * i + ch] + shift;
            out.pixels[3 * i + ch] = static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    }
    return out;
}

// A colour image shown at shownWidth x shownHeight with zoom: the gray panels and tables of its
// luma, and both image panels in colour.
Expected expectColour(const Colour& c, int shownWidth, int shownHeight, int zoom) {
    const Gray& g = c.gray;
    Expected e = expectShown(
        g.width, g.height, [&](int y) { return &g.pixels[y * g.width]; }, shownWidth, shownHeight,
        zoom);
    e.inRgb = reduceRgb(c.rgb, shownWidth, shownHeight);
    e.outRgb = reduceRgb(keepChroma(c, e.lut), shownWidth, shownHeight);
    return e;
}

struct ColourCase {
    const char* name;
    int bitCount;
    int width, height;
    int screenWidth, screenHeight;
    int shownWidth, shownHeight, zoom;  // worked by hand
};

class ColourTest : public WindowTest, public ::testing::WithParamInterface<ColourCase> {
  protected:
    ColourTest() {
        screenWidth = GetParam().screenWidth;
        screenHeight = GetParam().screenHeight;
    }
};

// 121 across: rows need padding at every depth; magnified by min(256 / 121, 256 / 90) = 2. On the
// 1024 x 768 screen the limit is 341 x 324 and s < 342 / 800: 800 x 600 shows at 341 x 256.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Depths, ColourTest,
    ::testing::Values(
        ColourCase{"16Bit", 16, 121, 90, 1600, 1200, 121, 90, 2},
        ColourCase{"24Bit", 24, 121, 90, 1600, 1200, 121, 90, 2},
        ColourCase{"32Bit", 32, 121, 90, 1600, 1200, 121, 90, 2},
        ColourCase{"Reduced24Bit", 24, 800, 600, 1024, 768, 341, 256, 1}),
    testcases::byName);
// clang-format on

// The colour panels against the clamp rule; c shows the gray instead and back again.
TEST_P(ColourTest, ShowsColourWithTheLumaEqualizedAndCTogglesGray) {
    const ColourCase& k = GetParam();
    const Colour c = colourScene(k.width, k.height, k.bitCount);
    launch({dir.write("in.bmp", testbmp::makeBmp(k.width, k.height, k.bitCount, c.stored))}, "",
           WINDOW_ENV);
    Expected e = expectColour(c, k.shownWidth, k.shownHeight, k.zoom);
    ASSERT_NE(showsPanels(e), 0u);

    pressAndLeave(10, 10, "c");
    Expected gray = e;
    gray.inRgb = gray.outRgb = Rgbs();
    expectPanels(gray);
    pressAndLeave(10, 10, "c");
    expectPanels(e);
    expectEscapeExits(10, 10);
}

struct ConsoleCase {
    const char* name;
    const char* file;  // argument, a file of the temporary folder; null for no argument
    Bytes content;     // written to file unless empty
    bool usage;        // the usage and default-image lines come first
    const char* error;
};

const Bytes TEXT = [] {
    const std::string s = "This is a text file, not a bitmap, and long enough for a header.";
    return Bytes(s.begin(), s.end());
}();

class ConsoleTest : public WindowTest, public ::testing::WithParamInterface<ConsoleCase> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Errors, ConsoleTest,
    ::testing::Values(
        ConsoleCase{"MissingFile", "missing.bmp", {}, false, "Failed to open the file: No such file or directory."},
        ConsoleCase{"NotABmp", "text.bmp", TEXT, false, "The file is not an image of a supported format."},
        ConsoleCase{"ZeroWidth", "w0.bmp", testbmp::makeBmp(0, 5, 8, {}), false, "The BMP image has no pixels."},
        ConsoleCase{"ZeroHeight", "h0.bmp", testbmp::makeBmp(5, 0, 8, {}), false, "The BMP image has no pixels."},
        ConsoleCase{"NoArgumentNoDefault", nullptr, {}, true, "Failed to open the file: No such file or directory."}),
    testcases::byName);
// clang-format on

// No window opens on these paths, so the viewer runs with leak checks on.
TEST_P(ConsoleTest, PrintsTheErrorAndExitsWithStatus1) {
    const ConsoleCase& c = GetParam();
    std::vector<std::string> args;
    if (c.file) args.push_back(dir.path() + "/" + c.file);
    if (!c.content.empty()) dir.write(c.file, c.content);
    launch(args, dir.path(), {});
    int status = -1;
    ASSERT_TRUE(viewer.waitExit(START_SECONDS, &status)) << errors();
    EXPECT_EQ(status, 1) << errors();
    EXPECT_EQ(output(), (c.usage ? usageLines() : "") + "[ERROR] " + c.error + "\n");
}

class DefaultImageTest : public WindowTest,
                         public ::testing::WithParamInterface<std::vector<std::string>> {};

// With any argument count but one the arguments are not looked at, even names of real images.
INSTANTIATE_TEST_SUITE_P(ArgumentCounts, DefaultImageTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"other.bmp", "other.bmp"}),
                         [](const auto& info) {
                             return info.param.empty() ? std::string("None") : std::string("Two");
                         });

TEST_P(DefaultImageTest, PrintsUsageAndShowsTaviFromTheWorkingDirectory) {
    const Expected e = expectFor(diagonalScene(90, 70));
    dir.write("tavi.bmp", bmpOf(e.in));
    dir.write("other.bmp", bmpOf(diagonalScene(50, 40)));
    launch(GetParam(), dir.path(), WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    expectEscapeExits(45, 35);
    EXPECT_EQ(output(), usageLines());
}

// The build's programs installed into a fresh prefix of the test's folder, as `cmake --install`
// puts them; program is the installed viewer.
class InstalledTest : public WindowTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        prefix = dir.path() + "/prefix";
        const std::string log = dir.path() + "/install.txt";
        xharness::Process install;
        int status = -1;
        ASSERT_TRUE(install.start({CMAKE_PATH, "--install", BUILD_DIR, "--prefix", prefix,
                                   "--component", "programs"},
                                  {}, "", log, log) &&
                    install.waitExit(60.0, &status) && status == 0)
            << readFile(log);
        prefix = std::filesystem::canonical(prefix).string();
        program = prefix + "/bin/histview";
    }

    std::string prefix;
};

// With a tavi.bmp of its own in the working folder, or without.
INSTANTIATE_TEST_SUITE_P(WorkingFolders, InstalledTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "WithTavi" : "Empty");
                         });

// Without a file, an installed viewer shows the working folder's tavi.bmp, and where there is none
// the sample installed with it, which the line after the usage names.
TEST_P(InstalledTest, WithoutAFileShowsTheInstalledSampleWhereTheFolderHasNone) {
    const std::string folder = dir.path() + "/run";
    std::filesystem::create_directory(folder);
    Gray shown;
    std::string file = "tavi.bmp";
    if (GetParam()) {
        shown = diagonalScene(90, 70);
        dir.write("run/tavi.bmp", bmpOf(shown));
    } else {
        Image::Picture sample;
        std::string error;
        ASSERT_TRUE(Image::readPicture(SAMPLE_PATH, sample, false, error)) << error;
        shown = {sample.width, sample.height,
                 Bytes(sample.gray.get(), sample.gray.get() + sample.width * sample.height)};
        file = prefix + "/share/histview/tavi.bmp";
    }
    launch({}, folder, WINDOW_ENV);
    ASSERT_NE(showsPanels(expectFor(shown)), 0u);
    expectEscapeExits(45, 35);
    EXPECT_EQ(output(),
              "Usage: " + program + " <image-file>\n\nUse default image \"" + file + "\"\n");
}

TEST_F(WindowTest, LoadsAFileWhosePathIsLongerThan511Characters) {
    std::string folder = dir.path();
    for (char name : {'a', 'b', 'c'}) folder += "/" + std::string(200, name);
    std::filesystem::create_directories(folder);
    const Expected e = expectFor(diagonalScene(80, 50));
    const std::string file =
        dir.write(folder.substr(dir.path().size() + 1) + "/in.bmp", bmpOf(e.in));
    launch({file}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    expectEscapeExits(40, 25);
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string outputStart;  // what standard output begins with
    std::string outputHas;    // and holds somewhere
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

// The working folder holds text files named like the options, so a run that took an option for a
// file would print "[ERROR] The file is not an image of a supported format.".
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, OptionTest,
    ::testing::Values(
        OptionCase{"ShortHelp", {"-h"}, 0, "Usage: " + VIEWER + " <image-file>\n", "./-name"},
        OptionCase{"LongHelp", {"--help"}, 0, "Usage: " + VIEWER + " <image-file>\n", "ESC"},
        OptionCase{"Version", {"--version"}, 0, "histview " HISTVIEW_VERSION "\n", ""},
        OptionCase{"DashFileWithPath", {"./--help"}, 1, "[ERROR] The file is not an image of a supported format.\n", ""},
        OptionCase{"HelpAmongTwoArguments", {"--help", "--version"}, 1, usageLines(), "[ERROR] Failed to open the file: No such file or directory."}),
    testcases::byName);
// clang-format on

// With no display at all: an answer to an option comes before the toolkit starts.
TEST_P(OptionTest, AnswersWithoutDisplayOrFile) {
    const OptionCase& c = GetParam();
    testbmp::TempDir dir;
    dir.write("--help", TEXT);
    dir.write("--version", TEXT);
    std::vector<std::string> argv = {VIEWER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    xharness::Process viewer;
    ASSERT_TRUE(viewer.start(argv, {"DISPLAY="}, dir.path(), dir.path() + "/stdout.txt", ""));
    int status = -1;
    ASSERT_TRUE(viewer.waitExit(START_SECONDS, &status));
    EXPECT_EQ(status, c.status);
    const std::string output = readFile(dir.path() + "/stdout.txt");
    EXPECT_EQ(output.rfind(c.outputStart, 0), 0u) << output;
    EXPECT_NE(output.find(c.outputHas), std::string::npos) << output;
}

// Levels in no order, with counts that differ from each neighbour's, so that a bar one column off
// shows.
void scattered(int y, int width, int, unsigned char* row) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t h = (static_cast<std::uint32_t>(x) * 2654435761u) ^
                                (static_cast<std::uint32_t>(y) * 40503u + 12345u);
        row[x] = static_cast<unsigned char>((h >> 13) ^ (h >> 5));
    }
}

struct ColumnsCase {
    int width, height;  // above 128 on one side, so that the plots are width columns wide
};

void PrintTo(const ColumnsCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height;
}

class PlotColumnsTest : public WindowTest, public ::testing::WithParamInterface<ColumnsCase> {
  protected:
    PlotColumnsTest() { screenWidth = 2000; }
};

INSTANTIATE_TEST_SUITE_P(Widths, PlotColumnsTest,
                         ::testing::Values(ColumnsCase{3, 200}, ColumnsCase{70, 160},
                                           ColumnsCase{100, 150}, ColumnsCase{255, 100},
                                           ColumnsCase{256, 100}, ColumnsCase{257, 100},
                                           ColumnsCase{640, 100}),
                         [](const auto& info) { return std::to_string(info.param.width); });

TEST_P(PlotColumnsTest, EveryColumnShowsItsLevel) {
    const Gray g = sceneOf(scattered, GetParam().width, GetParam().height);
    const Expected e = expectFor(g);
    ASSERT_EQ(e.zoom, 1);
    launch({dir.write("in.bmp", bmpOf(g))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    expectEscapeExits(e.panelWidth() + 1, 1);
}

class TextTest : public WindowTest, public ::testing::WithParamInterface<ColumnsCase> {};

// Panels 200 pixels wide (100 x 60 magnified by 2) and 256 (the sample's size), over noise of
// every level: every line of text stands on its black box, the labels wrap within the panel, and
// the histograms' statistics show, in two lines where one does not fit.
INSTANTIATE_TEST_SUITE_P(Widths, TextTest,
                         ::testing::Values(ColumnsCase{100, 60}, ColumnsCase{256, 256}),
                         [](const auto& info) { return std::to_string(info.param.width); });

TEST_P(TextTest, StandsOnBlackWithinThePanel) {
    const Gray g = sceneOf(scattered, GetParam().width, GetParam().height);
    const Expected e = expectFor(g);
    for (int k : {2, 3}) {
        const std::vector<std::string> lines = plotLines(e, k);
        ASSERT_EQ(lines[lines.size() - (e.panelWidth() < 300 ? 2 : 1)].rfind("mean ", 0), 0u);
    }
    launch({dir.write("in.bmp", bmpOf(g))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    expectEscapeExits(e.panelWidth() + 1, 1);
}

// Black and white pixels, half each.
void blackAndWhite(int y, int width, int, unsigned char* row) {
    for (int x = 0; x < width; ++x) row[x] = (x + y) % 2 ? 0 : 255;
}

class AxisTest : public WindowTest, public ::testing::WithParamInterface<ColumnsCase> {
  protected:
    AxisTest() { screenWidth = 2000; }
};

// Levels 0 and 255 alone: their bars stand in the first and last columns, over the ramp's black
// and white ends and the ticks of 0 and 255. At 128 columns the number of 192 is left out, which
// would overlap 255's.
INSTANTIATE_TEST_SUITE_P(Widths, AxisTest,
                         ::testing::Values(ColumnsCase{128, 200}, ColumnsCase{256, 256},
                                           ColumnsCase{640, 130}),
                         [](const auto& info) { return std::to_string(info.param.width); });

TEST_P(AxisTest, MarksTheLevelsUnderTheBars) {
    const Gray g = sceneOf(blackAndWhite, GetParam().width, GetParam().height);
    const Expected e = expectFor(g);
    ASSERT_EQ(axisNumbers(128, 200).size(), 4u);
    launch({dir.write("in.bmp", bmpOf(g))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    expectEscapeExits(e.panelWidth() + 1, 1);
}

// "%.2f" of 100 * part / whole.
std::string percent(unsigned part, unsigned whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 100.0 * part / whole);
    return text;
}

// The readout of panel k (0 .. 5) at (x, y), panel pixels from its top-left corner, worked from
// the full-size image g and what e shows of it.
std::string readoutOf(const Gray& g, const Expected& e, int k, int x, int y,
                      const Rgbs* rgb = nullptr, const Bytes* enhanced = nullptr) {
    if (k < 2) {
        // The shown pixel under the pointer, and the image pixel at the centre of its area.
        const int sx = (x - e.imageLeft()) / e.zoom, sy = (y - e.imageTop()) / e.zoom;
        const int fx =
            static_cast<int>((2 * sx + 1) * static_cast<std::int64_t>(g.width) / (2 * e.in.width));
        const int fy = static_cast<int>((2 * sy + 1) * static_cast<std::int64_t>(g.height) /
                                        (2 * e.in.height));
        const std::size_t at = static_cast<std::size_t>(fy) * g.width + fx;
        const int v = g.pixels[at], out = enhanced ? (*enhanced)[at] : e.lut[v];
        std::string line = "(" + std::to_string(fx) + ", " + std::to_string(fy) + ") gray " +
                           std::to_string(v) + " -> " + std::to_string(out);
        if (!rgb) return line;
        // A colour file's R G B, each channel c enhanced to clamp(c + Y' - Y, 0, 255).
        std::string before = ", RGB", after = " ->";
        for (int ch = 0; ch < 3; ++ch) {
            const int c = rgb->pixels[3 * at + ch];
            before += " " + std::to_string(c);
            after += " " + std::to_string(std::clamp(c + out - v, 0, 255));
        }
        return line + before + after;
    }
    const bool original = k % 2 == 0;
    const std::vector<unsigned>& histogram = e.tables[original ? 0 : 1];
    const std::vector<unsigned>& cumulative = e.tables[original ? 2 : 3];
    const int level = levelOfColumn(k < 4 ? histogram : cumulative, e.panelWidth(), x);
    std::string line = std::to_string(level) + ": " + std::to_string(histogram[level]) + ", cum " +
                       std::to_string(cumulative[level]) + " (" +
                       percent(cumulative[level], cumulative[255]) + "%)";
    if (original) line += " -> " + std::to_string(e.lut[level]);
    return line;
}

struct ReadoutCase {
    const char* name;
    int width, height;  // of the diagonal scene
    int shownWidth, shownHeight, zoom;
    int panel;            // 0 .. 5
    int x, y;             // in the panel, from its top-left corner
    bool colour = false;  // the colour scene in a 24-bit file, not the diagonal gray one
};

class ReadoutTest : public WindowTest, public ::testing::WithParamInterface<ReadoutCase> {};

// On the 1600 x 1200 screen: 40 x 30 is magnified by 6; 2000 x 1500 is reduced, s < 534 / 2000,
// to 533 x 400, and its pixel (300, 200) stands for the area whose centre is (1127, 751).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadoutTest,
    ::testing::Values(
        ReadoutCase{"OriginalImage", 300, 200, 300, 200, 1, 0, 37, 121},
        ReadoutCase{"EnhancedImage", 300, 200, 300, 200, 1, 1, 299, 0},
        ReadoutCase{"MagnifiedImage", 40, 30, 40, 30, 6, 0, 101, 53},
        ReadoutCase{"ReducedImage", 2000, 1500, 533, 400, 1, 1, 300, 200},
        ReadoutCase{"OriginalHistogram", 300, 200, 300, 200, 1, 2, 150, 100},
        ReadoutCase{"EqualizedHistogram", 300, 200, 300, 200, 1, 3, 299, 100},
        ReadoutCase{"Cumulative", 300, 200, 300, 200, 1, 4, 20, 180},
        ReadoutCase{"CumulativeEqualized", 300, 200, 300, 200, 1, 5, 7, 50},
        // 200 columns: column 3 stands for levels 4 and 5.
        ReadoutCase{"NarrowPlot", 100, 60, 100, 60, 2, 2, 3, 10},
        // A colour pixel's R G B and its enhanced R G B, also where a channel is clamped.
        ReadoutCase{"ColourImage", 300, 200, 300, 200, 1, 0, 37, 121, true},
        ReadoutCase{"ColourClamped", 300, 200, 300, 200, 1, 1, 290, 10, true},
        ReadoutCase{"ReducedColour", 2000, 1500, 533, 400, 1, 1, 300, 200, true}),
    testcases::byName);
// clang-format on

// The line shows in the status line under the grid while the pointer is over the panel, which
// marks what is read: the pointer's pixel column on a plot, from under its text to the bottom; the
// outline just outside the block of the pixel on a magnified image. A left click prints the line;
// it goes, and the mark with it, when the pointer leaves.
TEST_P(ReadoutTest, ShowsAndPrintsTheNumbersUnderThePointer) {
    const ReadoutCase& c = GetParam();
    const Colour colour = c.colour ? colourScene(c.width, c.height, 24) : Colour();
    const Gray g = c.colour ? colour.gray : diagonalScene(c.width, c.height);
    const std::string file = dir.path() + "/in.bmp";
    if (c.colour)
        dir.write("in.bmp", testbmp::makeBmp(c.width, c.height, 24, colour.stored));
    else
        writeScene(file, diagonal, c.width, c.height);
    launch({file}, "", WINDOW_ENV);
    const Expected e = c.colour
                           ? expectColour(colour, c.shownWidth, c.shownHeight, c.zoom)
                           : expectShown(
                                 g.width, g.height, [&](int y) { return &g.pixels[y * g.width]; },
                                 c.shownWidth, c.shownHeight, c.zoom);
    ASSERT_NE(showsPanels(e), 0u);
    const std::string line = readoutOf(g, e, c.panel, c.x, c.y, c.colour ? &colour.rgb : nullptr);
    const std::string notice = output();

    const Panel& p = PANELS[c.panel];
    const int w = e.panelWidth(), h = e.panelHeight();
    const int px = p.column * w, py = p.row * h;
    const Shot before = xharness::grab(xvfb.display(), px, py, w, h);
    EXPECT_EQ(statusText(w, h), "");
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), px + c.x, py + c.y));
    EXPECT_TRUE(xharness::waitFor([&] { return statusText(w, h) == line; }, 10.0))
        << statusText(w, h) << "\nwant " << line;

    // The mark: yellow where it lies, everything else as before.
    const Rgb yellow = {255, 255, 0};
    const int b = e.zoom, left = e.imageLeft() + (c.x - e.imageLeft()) / b * b,
              top = e.imageTop() + (c.y - e.imageTop()) / b * b;
    auto marked = [&](int x, int y) {
        if (c.panel >= 2) return x == c.x && y >= plotTextRows(e) && y < h - AXIS_ROWS;
        const bool ring = x >= left - 1 && x <= left + b && y >= top - 1 && y <= top + b &&
                          !(x >= left && x < left + b && y >= top && y < top + b);
        return b >= 2 && ring;
    };
    Problems problems;
    EXPECT_TRUE(xharness::waitFor(
        [&] {
            const Shot s = xharness::grab(xvfb.display(), px, py, w, h);
            problems = Problems();
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const Rgb want = marked(x, y) ? yellow : before.at(x, y);
                    if (s.at(x, y) != want)
                        problems.add("(" + std::to_string(x) + "," + std::to_string(y) + ") " +
                                     str(s.at(x, y)) + ", want " + str(want));
                }
            }
            return problems.empty();
        },
        10.0))
        << problems.text();
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"click", "1"}));
    EXPECT_TRUE(xharness::waitFor([&] { return output() == notice + line + "\n"; }, 10.0))
        << output() << "want " << line;

    leave();
    expectPanels(e);
    EXPECT_TRUE(xharness::waitFor([&] { return statusText(w, h).empty(); }, 10.0));
    expectEscapeExits(px + 1, py + 1);
}

// l toggles the log scale of the two histograms, and their labels say so.
TEST_F(WindowTest, LTogglesTheLogScale) {
    Gray g = diagonalScene(300, 200);
    // A background of one level, whose bar dwarfs every other.
    std::fill(g.pixels.begin(), g.pixels.begin() + 300 * 150, 250);
    Expected e = expectFor(g);
    launch({dir.write("in.bmp", bmpOf(g))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    pressAndLeave(400, 250, "l");
    e.logScale = true;
    expectPanels(e);
    pressAndLeave(10, 10, "l");
    e.logScale = false;
    expectPanels(e);
    expectEscapeExits(10, 10);
}

class QuitTest : public WindowTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Keys, QuitTest, ::testing::Values("Escape", "q", "Q"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(QuitTest, EndsWithStatus0) {
    const Expected e = expectFor(diagonalScene(150, 100));
    launch({dir.write("in.bmp", bmpOf(e.in))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    press(200, 150, GetParam());
    int status = -1;
    ASSERT_TRUE(viewer.waitExit(10.0, &status)) << "still running or killed\n" << errors();
    EXPECT_EQ(status, 0) << errors();
}

// Space held shows the original image in the enhanced panel, with its label; released, the enhanced
// one again. The plots stay as they are.
TEST_F(WindowTest, SpaceHeldComparesWithTheOriginal) {
    const Colour c = colourScene(150, 100, 24);
    const Expected e = expectColour(c, 150, 100, 1);
    launch({dir.write("in.bmp", testbmp::makeBmp(150, 100, 24, c.stored))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    Expected original = e;
    original.out = e.in;
    original.outRgb = e.inRgb;
    original.enhancedLabel = "Original Image";
    original.enhancedLabelColour = LIGHT_BLUE;
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), 400, 50));
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"keydown", "space"}));
    leave();
    expectPanels(original);
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), 400, 50));
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"keyup", "space"}));
    leave();
    expectPanels(e);
    expectEscapeExits(10, 10);
}

// e with its plots of the region of g from (x, y), w x h, alone (equalized with the whole image's
// table), their labels saying so.
Expected withRegion(Expected e, const Gray& g, int x, int y, int w, int h) {
    for (auto& t : e.tables) t.assign(256, 0);
    for (int row = y; row < y + h; ++row) {
        for (int column = x; column < x + w; ++column) {
            const int v = g.pixels[static_cast<std::size_t>(row) * g.width + column];
            ++e.tables[0][v];
            ++e.tables[1][e.lut[v]];
        }
    }
    for (int v = 0; v < 256; ++v) {
        e.tables[2][v] = e.tables[0][v] + (v ? e.tables[2][v - 1] : 0);
        e.tables[3][v] = e.tables[1][v] + (v ? e.tables[3][v - 1] : 0);
    }
    e.plotSuffix = " (region " + std::to_string(w) + " x " + std::to_string(h) + " at " +
                   std::to_string(x) + ", " + std::to_string(y) + ")";
    return e;
}

// e with its plots of channel ch (0 R, 1 G, 2 B) of the colour image c and of its enhanced
// colour, their labels saying so; no level's table, as the method's is of the gray.
Expected withChannel(Expected e, const Colour& c, int ch) {
    static const char* const NAMES[] = {" (red)", " (green)", " (blue)"};
    for (auto& t : e.tables) t.assign(256, 0);
    const Rgbs enhanced = keepChroma(c, e.lut);
    for (std::size_t i = 0; i < c.gray.pixels.size(); ++i) {
        ++e.tables[0][c.rgb.pixels[3 * i + ch]];
        ++e.tables[1][enhanced.pixels[3 * i + ch]];
    }
    for (int v = 0; v < 256; ++v) {
        e.tables[2][v] = e.tables[0][v] + (v ? e.tables[2][v - 1] : 0);
        e.tables[3][v] = e.tables[1][v] + (v ? e.tables[3][v - 1] : 0);
    }
    e.plotSuffix = NAMES[ch];
    return e;
}

// h cycles the plots of a colour file through the histograms of R, G and B, of the file and of
// the enhanced colour image, and back to the gray; the readout over the original histogram then
// gives no level it becomes.
TEST_F(WindowTest, HCyclesThePlotsThroughTheChannels) {
    const Colour c = colourScene(300, 200, 24);
    const Expected e = expectColour(c, 300, 200, 1);
    launch({dir.write("in.bmp", testbmp::makeBmp(300, 200, 24, c.stored))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    for (int ch = 0; ch < 3; ++ch) {
        pressAndLeave(10, 10, "h");
        const Expected channel = withChannel(e, c, ch);
        expectPanels(channel);
        if (ch == 0) {
            std::string line = readoutOf(c.gray, channel, 2, 150, 100);
            line.erase(line.find(" -> "));
            ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), 450, 100));
            EXPECT_TRUE(xharness::waitFor([&] { return statusText(300, 200) == line; }, 10.0))
                << statusText(300, 200) << "\nwant " << line;
            leave();
        }
    }
    pressAndLeave(10, 10, "h");
    expectPanels(e);
    expectEscapeExits(10, 10);
}

struct RegionCase {
    const char* name;
    int width, height;            // of the diagonal scene
    int shownWidth, shownHeight;  // fitted on the 1600 x 1200 screen
    int panel;                    // 0 or 1, the image panel dragged over
    int x0, y0, x1, y1;           // the drag, in the panel
    int x, y, w, h;               // the region, in image pixels, worked by hand
};

class RegionTest : public WindowTest, public ::testing::WithParamInterface<RegionCase> {};

// At its size, pixel for pixel; reduced to 533 x 400, each end's shown pixel standing for the
// image pixel at the centre of its area, (2 s + 1) * 2000 / 1066 across: 20 gives 76 and 100
// gives 377; (2 s + 1) * 1500 / 800 down: 30 gives 114 and 90 gives 339.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Drags, RegionTest,
    ::testing::Values(
        RegionCase{"AtItsSize", 300, 200, 300, 200, 0, 10, 40, 129, 119, 10, 40, 120, 80},
        RegionCase{"ReducedBackwards", 2000, 1500, 533, 400, 1, 100, 90, 20, 30, 76, 114, 302, 226}),
    testcases::byName);
// clang-format on

// A drag with the left button over an image panel makes the plots, their statistics and counts
// those of the region it covers, which both image panels outline and the plots' labels name; it
// prints nothing. r clears it.
TEST_P(RegionTest, DragMakesThePlotsThoseOfTheRegion) {
    const RegionCase& c = GetParam();
    const Gray g = diagonalScene(c.width, c.height);
    writeScene(dir.path() + "/in.bmp", diagonal, c.width, c.height);
    launch({dir.path() + "/in.bmp"}, "", WINDOW_ENV);
    const Expected e = expectShown(
        g.width, g.height, [&](int y) { return &g.pixels[y * g.width]; }, c.shownWidth,
        c.shownHeight);
    ASSERT_NE(showsPanels(e), 0u);
    const std::string notice = output();
    const int oy = c.panel * e.panelHeight();
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), c.x0, oy + c.y0));
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"mousedown", "1"}));
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), (c.x0 + c.x1) / 2,
                                      oy + (c.y0 + c.y1) / 2));
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), c.x1, oy + c.y1));
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"mouseup", "1"}));
    leave();
    Expected region = withRegion(e, g, c.x, c.y, c.w, c.h);
    region.outlineLeft = std::min(c.x0, c.x1);
    region.outlineRight = std::max(c.x0, c.x1);
    region.outlineTop = std::min(c.y0, c.y1);
    region.outlineBottom = std::max(c.y0, c.y1);
    expectPanels(region);
    EXPECT_EQ(output(), notice);
    pressAndLeave(10, 10, "r");
    expectPanels(e);
    expectEscapeExits(10, 10);
}

// The image pixel a readout names: its "(x, y)"; false for another text.
bool pixelOf(const std::string& readout, int& x, int& y) {
    return std::sscanf(readout.c_str(), "(%d, %d)", &x, &y) == 2;
}

// A picture as the screen shows it, gray or colour alike.
struct Screenful {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Screenful screenfulOf(const Gray& g) {
    Screenful s{g.width, g.height, {}};
    for (unsigned char v : g.pixels) s.pixels.push_back({v, v, v});
    return s;
}

Screenful screenfulOf(const Rgbs& c) {
    Screenful s{c.width, c.height, {}};
    for (std::size_t i = 0; i < c.pixels.size(); i += 3)
        s.pixels.push_back({c.pixels[i], c.pixels[i + 1], c.pixels[i + 2]});
    return s;
}

// The reduction of p by 2^n, each channel of a pixel the mean over its block, rounded to nearest
// (halves up).
Screenful blocksOf(const Screenful& p, int n) {
    if (n == 0) return p;
    const int side = 1 << n;
    Screenful r{(p.width + side - 1) / side, (p.height + side - 1) / side, {}};
    for (int j = 0; j < r.height; ++j) {
        for (int i = 0; i < r.width; ++i) {
            long sum[3] = {0, 0, 0}, count = 0;
            for (int y = j * side; y < std::min(p.height, (j + 1) * side); ++y) {
                for (int x = i * side; x < std::min(p.width, (i + 1) * side); ++x, ++count) {
                    sum[0] += p.at(x, y).r;
                    sum[1] += p.at(x, y).g;
                    sum[2] += p.at(x, y).b;
                }
            }
            auto mean = [&](long v) { return static_cast<int>((2 * v + count) / (2 * count)); };
            r.pixels.push_back({mean(sum[0]), mean(sum[1]), mean(sum[2])});
        }
    }
    return r;
}

// 16-bit files.

// A 16-bit picture as the viewer reads it, top row first, rows packed: gray, or R G B.
struct Samples16 {
    int width = 0, height = 0;
    std::vector<std::uint16_t> samples;
};

// What the viewer reads of a sample v of 0 .. m: (v * 65535 * 2 + m) / (2 m), so that a 16-bit
// sample stays as it is.
std::uint16_t scaled(unsigned v, unsigned m) {
    return static_cast<std::uint16_t>((v * 65535ull * 2 + m) / (2ull * m));
}

// A diagonal over the levels lo .. hi of a file, lo + (x + y) * (hi - lo) / (width + height - 2),
// with a block of one level whose group of levels stands out, read as 16-bit samples of maxval.
struct Scene16 {
    Samples16 stored, read;
};
Scene16 diagonal16(int width, int height, int lo, int hi, unsigned maxval) {
    Scene16 s{{width, height, {}}, {width, height, {}}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int v = lo + (x + y) * (hi - lo) / (width + height - 2);
            if (y >= height / 5 && y < height / 2 && x >= width / 5 && x < width / 3)
                v = lo + (hi - lo) / 5;
            s.stored.samples.push_back(static_cast<std::uint16_t>(v));
            s.read.samples.push_back(scaled(static_cast<unsigned>(v), maxval));
        }
    }
    return s;
}

// A binary PNM of 16-bit samples, big-endian: P5 for gray, P6 for R G B.
Bytes pnm16(const Samples16& p, int channels, unsigned maxval) {
    const std::string header = std::string(channels == 3 ? "P6" : "P5") + "\n" +
                               std::to_string(p.width) + " " + std::to_string(p.height) + "\n" +
                               std::to_string(maxval) + "\n";
    Bytes bytes(header.begin(), header.end());
    for (std::uint16_t v : p.samples) {
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

// A PNG of bit depth 16, gray or RGB, as libpng writes it.
Bytes png16(const Samples16& p, int channels) {
    testpng::PngLayout layout;
    layout.width = p.width;
    layout.height = p.height;
    layout.depth = 16;
    layout.colourType = channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    Bytes bytes;
    EXPECT_TRUE(testpng::encode(&layout, p.samples.data(), &bytes));
    return bytes;
}

// A picture of 8-bit levels made from 16-bit ones by f.
template <typename F>
Gray gray8(const Samples16& p, F f) {
    Gray g{p.width, p.height, Bytes(p.samples.size())};
    for (std::size_t i = 0; i < p.samples.size(); ++i)
        g.pixels[i] = static_cast<unsigned char>(f(p.samples[i]));
    return g;
}

// The image g reduced to shownWidth x shownHeight by area averaging.
Gray shownAt(const Gray& g, int shownWidth, int shownHeight) {
    return {shownWidth, shownHeight,
            testref::reduceByDefinition(g.width, g.height, shownWidth, shownHeight, [&](int y) {
                return &g.pixels[static_cast<std::size_t>(y) * g.width];
            })};
}

// The panels of the 16-bit gray image g at shownWidth x shownHeight with zoom: the original's range
// lo .. hi spread over 0 .. 255, round((v - lo) * 255 / (hi - lo)), its label saying so; dip's
// global equalization at 16 bits (into equalized) by its top byte; the tables of 65536 levels.
Expected expect16(const Samples16& g, int shownWidth, int shownHeight, int zoom,
                  std::vector<std::uint16_t>& equalized) {
    Expected e;
    e.sixteen = true;
    e.zoom = zoom;
    for (auto& t : e.tables) t.assign(65536, 0);
    EXPECT_TRUE(
        dip::getHistogram16(g.samples.data(), g.width, g.height, nullptr, e.tables[0].data()));
    e.lut16.assign(65536, 0);
    EXPECT_TRUE(dip::getEqualizationTable16(e.tables[0].data(), e.lut16.data()));
    equalized.assign(g.samples.size(), 0);
    EXPECT_TRUE(dip::applyTable16(g.samples.data(), g.width, g.height, e.lut16.data(), nullptr,
                                  equalized.data()));
    for (std::uint16_t v : equalized) ++e.tables[1][v];
    for (int v = 0; v < 65536; ++v) {
        e.tables[2][v] = e.tables[0][v] + (v ? e.tables[2][v - 1] : 0);
        e.tables[3][v] = e.tables[1][v] + (v ? e.tables[3][v - 1] : 0);
    }
    const auto [lo, hi] = std::minmax_element(g.samples.begin(), g.samples.end());
    const int low = *lo, span = *hi - *lo;
    e.shades.assign(65536, 0);
    for (int v = low; v <= *hi; ++v)
        e.shades[v] = static_cast<unsigned char>(((v - low) * 510 + span) / (2 * span));
    e.originalLabel = "Original Image (16-bit, " + std::to_string(low) + ".." +
                      std::to_string(*hi) + " as 0..255)";
    e.in = shownAt(gray8(g, [&](int v) { return e.shades[v]; }), shownWidth, shownHeight);
    e.out = shownAt(gray8({g.width, g.height, equalized}, [](int v) { return v >> 8; }), shownWidth,
                    shownHeight);
    return e;
}

// The readout of plot column x of the original histogram of e: its group of levels, their count,
// the cumulative count at the last and its share, and what the first and the last become.
std::string groupReadoutOf(const Expected& e, int x) {
    const Span s = spanOf(e, 2);
    const int w = e.panelWidth(), first = rampLevel(w, x, s), last = endOfColumn(w, x, s) - 1;
    auto levels = [](int a, int b) {
        return std::to_string(a) + (a == b ? "" : ".." + std::to_string(b));
    };
    return levels(first, last) + ": " + std::to_string(barCount(e, 2, x)) + ", cum " +
           std::to_string(e.tables[2][last]) + " (" +
           percent(e.tables[2][last], e.tables[2].back()) + "%) -> " +
           levels(e.lut16[first], e.lut16[last]);
}

// The tables as e writes them at 16 bits: a row for each of the 65536 levels.
std::string csv16(const Expected& e) {
    std::string csv = "level,count,cumulative,output_level,count_after,cumulative_after\n";
    for (int v = 0; v < 65536; ++v) {
        csv += std::to_string(v) + "," + std::to_string(e.tables[0][v]) + "," +
               std::to_string(e.tables[2][v]) + "," + std::to_string(e.lut16[v]) + "," +
               std::to_string(e.tables[1][v]) + "," + std::to_string(e.tables[3][v]) + "\n";
    }
    return csv;
}

// The picture of a 16-bit file the viewer wrote, as it reads it at 16 bits.
bool read16(const std::string& path, Image::Picture& picture) {
    std::string error;
    return Image::readPicture(path.c_str(), picture, {true, Image::Depth::AS_FILE, false}, {},
                              error) &&
           picture.depth == 16;
}

struct ZoomCase {
    const char* name;
    int width, height;            // of the scattered scene
    int shownWidth, shownHeight;  // fitted on the 1600 x 1200 screen
    int steps;                    // of the wheel, away from the user
    int reduction, block;         // the picture then drawn: the image reduced by 2^n, in blocks
    bool colour = false;          // the colour scene in a 24-bit file
    bool sixteen = false;         // the scene at 16 bits, in a PNG of bit depth 16
};

class ZoomTest : public WindowTest, public ::testing::WithParamInterface<ZoomCase> {};

// Zooms from the fitted view: 300 x 200 at its size by 2, 4 and 8; 2000 x 1500, fitted at
// 533 x 400, first to its reduction by 2 (1000 x 750), then to the image itself; in colour,
// whose enhanced picture at full size is made as it is drawn; and at 16 bits, whose pictures are
// the 8-bit ones the panels show of it, made as drawn at full size.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, ZoomTest,
    ::testing::Values(
        ZoomCase{"ThreeStepsIn", 300, 200, 300, 200, 3, 0, 8},
        ZoomCase{"ReducedByTwo", 2000, 1500, 533, 400, 1, 1, 1},
        ZoomCase{"TheImageItself", 2000, 1500, 533, 400, 2, 0, 1},
        ZoomCase{"ColourThreeStepsIn", 300, 200, 300, 200, 3, 0, 8, true},
        ZoomCase{"ColourReducedByTwo", 2000, 1500, 533, 400, 1, 1, 1, true},
        ZoomCase{"SixteenBitsReducedByTwo", 2000, 1500, 533, 400, 1, 1, 1, false, true},
        ZoomCase{"SixteenBitsTheImageItself", 2000, 1500, 533, 400, 2, 0, 1, false, true}),
    testcases::byName);
// clang-format on

// Each wheel step zooms both image panels about the pointer: the pixel under it stays under it
// (in a reduction, the image point under it stays in the block under it), both panels show the
// picture of the zoom in exact blocks, and the readout names the pixel under the pointer. A drag
// with the right button moves both pictures with the pointer; 0 goes back to the fitted view.
TEST_P(ZoomTest, WheelZoomsBothImagesAboutThePointerInExactBlocks) {
    const ZoomCase& c = GetParam();
    const Colour colour = c.colour ? colourScene(c.width, c.height, 24) : Colour();
    const Gray g = c.colour ? colour.gray : sceneOf(scattered, c.width, c.height);
    // At 16 bits the scene's levels times 256, plus low bits of their own.
    Samples16 wide{c.width, c.height, {}};
    for (std::size_t i = 0; c.sixteen && i < g.pixels.size(); ++i)
        wide.samples.push_back(static_cast<std::uint16_t>(g.pixels[i] * 256 + i * 37 % 256));
    std::string file = dir.path() + "/in.bmp";
    if (c.sixteen)
        file = dir.write("in.png", png16(wide, 1));
    else if (c.colour)
        dir.write("in.bmp", testbmp::makeBmp(c.width, c.height, 24, colour.stored));
    else
        writeScene(file, scattered, c.width, c.height);
    launch({file}, "", WINDOW_ENV);
    std::vector<std::uint16_t> equalized16;
    const Expected e = c.sixteen ? expect16(wide, c.shownWidth, c.shownHeight, 1, equalized16)
                       : c.colour
                           ? expectColour(colour, c.shownWidth, c.shownHeight, 1)
                           : expectShown(
                                 g.width, g.height, [&](int y) { return &g.pixels[y * g.width]; },
                                 c.shownWidth, c.shownHeight);
    ASSERT_NE(showsPanels(e), 0u);
    const int w = e.panelWidth(), h = e.panelHeight();
    int px = w / 3, py = h / 3;
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), px, py));
    for (int i = 0; i < c.steps; ++i) ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"click", "4"}));
    Gray equalized = g;
    for (unsigned char& v : equalized.pixels) v = e.lut[v];
    if (c.sixteen) {
        equalized = gray8({c.width, c.height, equalized16}, [](int v) { return v >> 8; });
    }
    const Gray shown = c.sixteen ? gray8(wide, [&](int v) { return e.shades[v]; }) : g;
    const Screenful original =
        blocksOf(c.colour ? screenfulOf(colour.rgb) : screenfulOf(shown), c.reduction);
    const Screenful enhanced = blocksOf(
        c.colour ? screenfulOf(keepChroma(colour, e.lut)) : screenfulOf(equalized), c.reduction);
    const int b = c.block;
    // Where the picture's top-left stands, found from the pixel the readout names: the one under
    // the pointer, in a block of the zoom's picture that holds the pointer.
    int fx = -1, fy = -1, left = 0, top = 0;
    Problems problems;
    auto shows = [&] {
        problems = Problems();
        if (!pixelOf(statusText(w, h), fx, fy)) return false;
        const int lx = fx >> c.reduction, ly = fy >> c.reduction;
        const Shot s = xharness::grab(xvfb.display(), 0, 0, w, 2 * h);
        for (int ox = 0; ox < b; ++ox) {
            for (int oy = 0; oy < b; ++oy) {
                left = px - lx * b - ox;
                top = py - ly * b - oy;
                Problems found;
                // Both panels below their labels' lines; the pointer's outline aside.
                for (int k = 0; k < 2; ++k) {
                    const Screenful& picture = k ? enhanced : original;
                    for (int y = 14; y < h && found.empty(); ++y) {
                        for (int x = 0; x < w; ++x) {
                            if (k == 0 && std::abs(x - px) <= b + 1 && std::abs(y - py) <= b + 1)
                                continue;
                            const int ix = (x - left) / b, iy = (y - top) / b;
                            if (s.at(x, k * h + y) != picture.at(ix, iy)) {
                                found.add("panel " + std::to_string(k) + " at (" +
                                          std::to_string(x) + "," + std::to_string(y) + ")");
                                break;
                            }
                        }
                    }
                }
                if (found.empty()) return true;
                problems = found;
            }
        }
        return false;
    };
    EXPECT_TRUE(xharness::waitFor(shows, 10.0)) << statusText(w, h) << "\n" << problems.text();
    // The image point under the pointer in the fitted view, in image pixels.
    const double u = (px + 0.5) * c.width / c.shownWidth, v = (py + 0.5) * c.height / c.shownHeight;
    EXPECT_LE(std::abs(fx + 0.5 - u), 0.5 * (1 << c.reduction) + 0.5) << fx << " for " << u;
    EXPECT_LE(std::abs(fy + 0.5 - v), 0.5 * (1 << c.reduction) + 0.5) << fy << " for " << v;

    // Dragged by a quarter of the panel up and left: the same pixel under the pointer, and the
    // picture that comes into view (of a reduction, parts not made before) exact too.
    const std::string before = statusText(w, h);
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"mousedown", "3"}));
    px -= w / 4;
    py -= h / 4;
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), px, py));
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"mouseup", "3"}));
    EXPECT_TRUE(xharness::waitFor([&] { return statusText(w, h) == before; }, 10.0))
        << statusText(w, h) << "\nwant " << before;
    EXPECT_TRUE(xharness::waitFor(shows, 10.0)) << statusText(w, h) << "\n" << problems.text();

    pressAndLeave(px, py, "0");
    expectPanels(e);
    expectEscapeExits(10, 10);
}

// Sends the main window the message a window manager sends when its close button is pressed.
bool askToClose(Display* d, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, w, False, NoEventMask, &event) != 0;
    XFlush(d);
    return sent;
}

class CloseTest : public WindowTest, public ::testing::WithParamInterface<const char*> {};

// The window manager's close request; XDestroyWindow by another client (xdotool windowclose);
// XKillClient, which ends the viewer's connection (xdotool windowkill).
INSTANTIATE_TEST_SUITE_P(Ways, CloseTest, ::testing::Values("delete", "windowclose", "windowkill"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(CloseTest, EndsWithStatus0) {
    const Expected e = expectFor(diagonalScene(150, 100));
    launch({dir.write("in.bmp", bmpOf(e.in))}, "", WINDOW_ENV);
    const Window main = showsPanels(e);
    ASSERT_NE(main, 0u);
    const std::string way = GetParam();
    if (way == "delete")
        ASSERT_TRUE(askToClose(xvfb.display(), main));
    else
        ASSERT_TRUE(xharness::xdotool(xvfb.name(), {way, std::to_string(main)}));
    int status = -1;
    ASSERT_TRUE(viewer.waitExit(10.0, &status)) << "still running or killed\n" << errors();
    EXPECT_EQ(status, 0) << errors();
}

// The picture of a PNG file written by the viewer, R G B for colour.
bool readPng(const std::string& path, Image::Picture& picture) {
    std::string error;
    return Image::readPicture(path.c_str(), picture, true, error);
}

// s writes what the enhanced panel shows at full size, under a name not yet taken.
TEST_F(WindowTest, SSavesTheEnhancedImageWithoutReplacing) {
    const Colour c = colourScene(150, 100, 24);
    const Expected e = expectColour(c, 150, 100, 1);
    const std::string file = dir.write("photo.v1.bmp", testbmp::makeBmp(150, 100, 24, c.stored));
    const Bytes taken = {'k', 'e', 'e', 'p'};
    dir.write("photo.v1-equalized.png", taken);
    launch({file}, dir.path(), WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);

    pressAndLeave(10, 10, "s");
    pressAndLeave(10, 10, "c");
    pressAndLeave(10, 10, "s");
    const std::string saved =
        "Saved the enhanced image as photo.v1-equalized-2.png.\n"
        "Saved the enhanced image as photo.v1-equalized-3.png.\n";
    EXPECT_TRUE(xharness::waitFor([&] { return output() == saved; }, 10.0)) << output();
    EXPECT_EQ(dir.readBack("photo.v1-equalized.png"), taken);

    Image::Picture colour, gray;
    ASSERT_TRUE(readPng(dir.path() + "/photo.v1-equalized-2.png", colour));
    ASSERT_TRUE(colour.rgb);
    EXPECT_EQ(Bytes(colour.rgb.get(), colour.rgb.get() + 150 * 100 * 3),
              keepChroma(c, e.lut).pixels);
    ASSERT_TRUE(readPng(dir.path() + "/photo.v1-equalized-3.png", gray));
    EXPECT_FALSE(gray.hasColour);
    EXPECT_EQ(Bytes(gray.gray.get(), gray.gray.get() + 150 * 100), e.out.pixels);
    expectEscapeExits(10, 10);
}

// e with the enhanced panel, the equalized histogram and its cumulative plot made from what
// bmpequalize writes for file with options (a method and its parameters): its gray output, and
// its --color output when colour is set. False when the tool fails.
bool expectTool(Expected& e, const testbmp::TempDir& dir, const std::string& file,
                const std::vector<std::string>& options, bool colour) {
    const auto equalize = [&](std::vector<std::string> args, const std::string& out,
                              Image::Picture& picture) {
        args.insert(args.begin(), BMPEQUALIZE);
        args.insert(args.end(), {file, dir.path() + "/" + out});
        xharness::Process tool;
        int status = -1;
        return tool.start(args, {}, "", "", "") && tool.waitExit(60.0, &status) && status == 0 &&
               readPng(dir.path() + "/" + out, picture);
    };
    Image::Picture gray;
    if (!equalize(options, "gray.png", gray)) return false;
    const std::size_t n = static_cast<std::size_t>(gray.width) * gray.height;
    e.out.pixels.assign(gray.gray.get(), gray.gray.get() + n);
    e.tables[1].assign(256, 0);
    for (unsigned char v : e.out.pixels) ++e.tables[1][v];
    for (int v = 0; v < 256; ++v) e.tables[3][v] = e.tables[1][v] + (v ? e.tables[3][v - 1] : 0);
    if (!colour) return true;
    std::vector<std::string> args = options;
    args.push_back("--color");
    Image::Picture rgb;
    if (!equalize(args, "colour.png", rgb) || !rgb.rgb) return false;
    e.outRgb = {gray.width, gray.height, Bytes(rgb.rgb.get(), rgb.rgb.get() + 3 * n)};
    return true;
}

struct MethodCase {
    const char* name;
    bool colour;  // a 24-bit colour file, shown in colour
    int rounds;   // whole rounds of m through every method the viewer cycles, before presses
    int presses;  // of m
    std::vector<std::string> options;  // bmpequalize's for the method then shown, --color aside
    const char* label;                 // of the enhanced panel
};

class MethodTest : public WindowTest, public ::testing::WithParamInterface<MethodCase> {};

// Global, CLAHE, exact, the one-table methods and global again; in colour, CLAHE, and exact on
// the second round, shown again from what the first round computed.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cycle, MethodTest,
    ::testing::Values(
        MethodCase{"Clahe", false, 0, 1, {"--method", "clahe", "--tiles", "8x8", "--clip", "2"}, "Enhanced Image (CLAHE 8x8, clip 2)"},
        MethodCase{"Exact", false, 0, 2, {"--method", "exact"}, "Enhanced Image (exact)"},
        MethodCase{"Full", false, 0, 3, {"--method", "full"}, "Enhanced Image (full)"},
        MethodCase{"Stretch", false, 0, 4, {"--method", "stretch"}, "Enhanced Image (stretch 0.35%)"},
        MethodCase{"Gamma", false, 0, 5, {"--method", "gamma"}, "Enhanced Image (gamma 0.5)"},
        MethodCase{"BackToGlobal", false, 1, 0, {}, "Enhanced Image"},
        MethodCase{"ClaheInColour", true, 0, 1, {"--method", "clahe"}, "Enhanced Image (CLAHE 8x8, clip 2)"},
        MethodCase{"ExactInColourSecondRound", true, 1, 2, {"--method", "exact"}, "Enhanced Image (exact)"}),
    testcases::byName);
// clang-format on

// After m, the enhanced panel is bmpequalize's output for the method shown, at full size (its
// --color output for a colour file), its histogram and cumulative plot that output's, and its
// label names the method. The readout gives a pixel's enhanced level, and over the original
// histogram the level it becomes only for global equalization, the one method with one table. s
// saves the panel's picture.
TEST_P(MethodTest, ShowsWhatBmpequalizeWritesForTheMethod) {
    const MethodCase& m = GetParam();
    const int w = 300, h = 200;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const Colour c = colourScene(w, h, 24);
    const Gray g = m.colour ? c.gray : diagonalScene(w, h);
    const std::string file =
        dir.write("in.bmp", m.colour ? testbmp::makeBmp(w, h, 24, c.stored) : bmpOf(g));
    launch({file}, dir.path(), WINDOW_ENV);
    Expected e = m.colour ? expectColour(c, w, h, 1) : expectFor(g);
    ASSERT_NE(showsPanels(e), 0u);

    ASSERT_TRUE(expectTool(e, dir, file, m.options, m.colour));
    e.enhancedLabel = m.label;
    // A one-table method's table, as its output shows it: the level each input level became.
    const app::Method* row =
        m.options.empty() ? app::methods().begin() : app::findMethod(m.options[1]);
    if (row->table) {
        for (std::size_t i = 0; i < g.pixels.size(); ++i) e.lut[g.pixels[i]] = e.out.pixels[i];
    }
    const int presses = m.rounds * static_cast<int>(viewer::cycledMethods().size()) + m.presses;
    for (int i = 0; i < presses; ++i) press(10, 10, "m");
    leave();
    expectPanels(e);

    const std::string pixel =
        readoutOf(g, e, 1, 250, 150, m.colour ? &c.rgb : nullptr, &e.out.pixels);
    std::string plot = readoutOf(g, e, 2, 150, 100);
    // A method of no single table has no level to give a plot's level.
    if (!row->table) plot.erase(plot.find(" -> "));
    const std::string lines = pixel + "\n" + plot + "\n";
    for (const auto& [x, y] : {std::pair{250, h + 150}, std::pair{w + 150, 100}}) {
        ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), x, y));
        ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"click", "1"}));
    }
    EXPECT_TRUE(xharness::waitFor([&] { return output() == lines; }, 10.0))
        << output() << "want " << lines;

    pressAndLeave(10, 10, "s");
    const std::string saved = std::string("Saved the enhanced image as in-equalized.png.\n");
    EXPECT_TRUE(xharness::waitFor([&] { return output() == lines + saved; }, 10.0)) << output();
    Image::Picture picture;
    ASSERT_TRUE(readPng(dir.path() + "/in-equalized.png", picture));
    if (m.colour)
        EXPECT_EQ(Bytes(picture.rgb.get(), picture.rgb.get() + 3 * n), e.outRgb.pixels);
    else
        EXPECT_EQ(Bytes(picture.gray.get(), picture.gray.get() + n), e.out.pixels);
    expectEscapeExits(10, 10);
}

// The first line of text at the top of the panel in cell (column, row) of a grid of w x h panels,
// as many characters as want has.
std::string panelLine(Display* d, const xharness::Font& font, int column, int row, int w, int h,
                      const std::string& want) {
    const Shot s = xharness::grab(d, column * w, row * h, w, 14);
    return font.read(s, 1, 10, static_cast<int>(want.size()));
}

class BackgroundTest : public WindowTest {
  protected:
    // 6000 x 4000 of noise, which exact equalization takes seconds to rank and PNG to compress,
    // reduced on the 1600 x 1200 screen to panels of 533 x 355 (s < 534 / 6000).
    static constexpr int W = 6000, H = 4000, PW = 533, PH = 355;
    void SetUp() override {
        WindowTest::SetUp();
        writeScene(dir.path() + "/in.bmp", scattered, W, H);
        launch({dir.path() + "/in.bmp"}, dir.path(), WINDOW_ENV);
        ASSERT_TRUE(xharness::waitFor(
            [&] {
                return panelLine(xvfb.display(), font(), 0, 0, PW, PH, "Original Image") ==
                       "Original Image";
            },
            START_SECONDS));
    }
    bool activityIs(const std::string& text) { return activityText(PW, PH) == text; }
};

// While a method is made the status line says which, the window answers keys (l shows its log
// scale), and ESC ends the viewer at once, without waiting for the method. The second m, typed
// while CLAHE is made, waits for it.
TEST_F(BackgroundTest, AnswersKeysAndQuitsWhileAMethodIsMade) {
    press(PW + 10, PH / 2, "m");
    press(PW + 10, PH / 2, "m");
    EXPECT_TRUE(xharness::waitFor([&] { return activityIs("Computing exact equalization ..."); },
                                  START_SECONDS))
        << activityText(PW, PH);
    press(PW + 10, PH / 2, "l");
    const std::string log = "Original Histogram (log)";
    EXPECT_TRUE(xharness::waitFor(
        [&] {
            return panelLine(xvfb.display(), font(), 1, 0, PW, PH, log) == log &&
                   activityIs("Computing exact equalization ...");
        },
        10.0));
    const auto typed = std::chrono::steady_clock::now();
    press(PW + 10, PH / 2, "Escape");
    int status = -1;
    ASSERT_TRUE(viewer.waitExit(10.0, &status)) << "still running or killed\n" << errors();
    EXPECT_EQ(status, 0) << errors();
    EXPECT_LT(std::chrono::steady_clock::now() - typed, std::chrono::seconds(5));
    EXPECT_EQ(output(),
              "Shown at 1/11.257 scale: a 3 x 2 grid of 6000 x 4000 panels does not fit "
              "the 1600 x 1200 screen.\n");
}

// s saves in the background: the status line says so, keys work meanwhile, and the line that says
// where it went shows there and on standard output.
TEST_F(BackgroundTest, SavesInTheBackground) {
    press(PW + 10, PH / 2, "s");
    EXPECT_TRUE(xharness::waitFor([&] { return activityIs("Saving ..."); }, 10.0))
        << activityText(PW, PH);
    press(PW + 10, PH / 2, "l");
    const std::string log = "Original Histogram (log)";
    EXPECT_TRUE(xharness::waitFor(
        [&] {
            return panelLine(xvfb.display(), font(), 1, 0, PW, PH, log) == log &&
                   activityIs("Saving ...");
        },
        10.0));
    const std::string saved = "Saved the enhanced image as in-equalized.png.";
    EXPECT_TRUE(xharness::waitFor([&] { return activityIs(saved); }, START_SECONDS))
        << activityText(PW, PH);
    EXPECT_NE(output().find(saved + "\n"), std::string::npos) << output();
    Image::Picture picture;
    EXPECT_TRUE(readPng(dir.path() + "/in-equalized.png", picture));
    EXPECT_EQ(picture.width, W);
    expectEscapeExits(10, 10);
}

// e writes the plotted tables as CSV, the columns and rows bmpequalize --csv writes for the same
// file, under a name not yet taken; y puts the same rows, tab-separated, on the X clipboard,
// where another client reads them.
TEST_F(WindowTest, ETablesAsCsvAndYToTheClipboard) {
    const Gray g = diagonalScene(300, 200);
    const std::string file = dir.write("in.bmp", bmpOf(g));
    const Bytes taken = {'k', 'e', 'e', 'p'};
    dir.write("in-histogram.csv", taken);
    launch({file}, dir.path(), WINDOW_ENV);
    ASSERT_NE(showsPanels(expectFor(g)), 0u);
    xharness::Process tool;
    int status = -1;
    ASSERT_TRUE(
        tool.start({BMPEQUALIZE, "--csv", dir.path() + "/tool.csv", file, dir.path() + "/tool.bmp"},
                   {}, "", "", "") &&
        tool.waitExit(60.0, &status) && status == 0);
    const std::string csv = readFile(dir.path() + "/tool.csv");
    ASSERT_EQ(std::count(csv.begin(), csv.end(), '\n'), 257);

    pressAndLeave(10, 10, "e");
    const std::string wrote = "Wrote the tables as in-histogram-2.csv.";
    EXPECT_TRUE(xharness::waitFor([&] { return output() == wrote + "\n"; }, 10.0)) << output();
    EXPECT_EQ(readFile(dir.path() + "/in-histogram-2.csv"), csv);
    EXPECT_EQ(dir.readBack("in-histogram.csv"), taken);
    EXPECT_EQ(activityText(300, 200), wrote);

    pressAndLeave(10, 10, "y");
    EXPECT_TRUE(xharness::waitFor(
        [&] { return activityText(300, 200) == "Copied 257 rows to the clipboard."; }, 10.0))
        << activityText(300, 200);
    xharness::Process xclip;
    const std::string pasted = dir.path() + "/pasted.txt";
    ASSERT_TRUE(xclip.start({"xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + xvfb.name()},
                            "", pasted, ""))
        << "xclip (Debian's xclip) is needed";
    ASSERT_TRUE(xclip.waitExit(10.0, &status));
    EXPECT_EQ(status, 0);
    std::string tabs = csv;
    std::replace(tabs.begin(), tabs.end(), ',', '\t');
    EXPECT_EQ(readFile(pasted), tabs);
    expectEscapeExits(10, 10);
}

struct StepCase {
    const char* name;
    std::vector<std::string> keys;  // xdotool's names, typed while CLAHE is shown
    const char* tiles;              // bmpequalize's --tiles and --clip for what then shows
    const char* clip;
    const char* label;
};

class StepTest : public WindowTest, public ::testing::WithParamInterface<StepCase> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Keys, StepTest,
    ::testing::Values(
        StepCase{"ClipHalved", {"bracketleft"}, "8x8", "1", "Enhanced Image (CLAHE 8x8, clip 1)"},
        StepCase{"ClipDoubledTwice", {"bracketright", "bracketright"}, "8x8", "8", "Enhanced Image (CLAHE 8x8, clip 8)"},
        StepCase{"GridFiner", {"plus"}, "16x16", "2", "Enhanced Image (CLAHE 16x16, clip 2)"},
        StepCase{"GridCoarserAndClip", {"minus", "bracketleft"}, "4x4", "1", "Enhanced Image (CLAHE 4x4, clip 1)"}),
    testcases::byName);
// clang-format on

// While CLAHE is shown, [ and ] halve and double its clip limit and - and + step its grid: the
// enhanced panel and its plots become what bmpequalize writes with those settings, and the label
// follows. Under global equalization the keys do nothing.
TEST_P(StepTest, ClaheFollowsItsKeys) {
    const StepCase& k = GetParam();
    const Gray g = diagonalScene(300, 200);
    const std::string file = dir.write("in.bmp", bmpOf(g));
    launch({file}, dir.path(), WINDOW_ENV);
    const Expected e = expectFor(g);
    ASSERT_NE(showsPanels(e), 0u);
    for (const std::string& key : k.keys) pressAndLeave(10, 10, key);
    expectPanels(e);
    pressAndLeave(10, 10, "m");
    Expected clahe = e;
    ASSERT_TRUE(expectTool(clahe, dir, file, {"--method", "clahe"}, false));
    clahe.enhancedLabel = "Enhanced Image (CLAHE 8x8, clip 2)";
    expectPanels(clahe);
    for (const std::string& key : k.keys) pressAndLeave(10, 10, key);
    Expected stepped = e;
    ASSERT_TRUE(expectTool(stepped, dir, file,
                           {"--method", "clahe", "--tiles", k.tiles, "--clip", k.clip}, false));
    stepped.enhancedLabel = k.label;
    expectPanels(stepped);
    expectEscapeExits(10, 10);
}

// n and p open the next and previous image files of the folder by name, passing over a file that
// cannot be read (with a line) and one not named as an image: the method stays, and the image is
// fitted into the panels the first file gave.
TEST_F(WindowTest, NAndPOpenTheNextAndPreviousFilesKeepingTheMethod) {
    const Gray a = diagonalScene(150, 100);
    const Colour d = colourScene(120, 80, 24);
    // A folder of their own: bmpequalize's files for the expected panels go to the test's.
    std::filesystem::create_directory(dir.path() + "/photos");
    const std::string first = dir.write("photos/a.bmp", bmpOf(a));
    dir.write("photos/b.txt", TEXT);
    const std::string broken = dir.write("photos/c.bmp", TEXT);
    const std::string next = dir.write("photos/d.bmp", testbmp::makeBmp(120, 80, 24, d.stored));
    launch({first}, dir.path(), WINDOW_ENV);
    Expected e = expectFor(a);
    ASSERT_NE(showsPanels(e), 0u);
    pressAndLeave(10, 10, "m");
    pressAndLeave(10, 10, "m");
    ASSERT_TRUE(expectTool(e, dir, first, {"--method", "exact"}, false));
    e.enhancedLabel = "Enhanced Image (exact)";
    expectPanels(e);

    pressAndLeave(10, 10, "n");
    Expected f = expectColour(d, 120, 80, 1);
    ASSERT_TRUE(expectTool(f, dir, next, {"--method", "exact"}, true));
    f.enhancedLabel = "Enhanced Image (exact)";
    f.panelW = e.panelWidth();
    f.panelH = e.panelHeight();
    expectPanels(f);
    const std::string skipped =
        "[ERROR] " + broken + ": The file is not an image of a supported format.\n";
    EXPECT_EQ(output(), skipped);
    EXPECT_EQ(activityText(f.panelWidth(), f.panelHeight()), "Opened " + next + ", 120 x 80.");

    pressAndLeave(10, 10, "p");
    expectPanels(e);
    EXPECT_EQ(output(), skipped + skipped);
    expectEscapeExits(10, 10);
}

struct PressureCase {
    const char* name;
    int bitCount;                   // of the file: 24 colour, 8 gray
    int width, height;              // of the image
    int screenWidth, screenHeight;  // of the X server
    int shownWidth, shownHeight;    // worked by hand, as in the size cases
    std::size_t failBytes;          // the request that fails, in bytes
};

class PressureTest : public WindowTest, public ::testing::WithParamInterface<PressureCase> {
  protected:
    PressureTest() {
        screenWidth = GetParam().screenWidth;
        screenHeight = GetParam().screenHeight;
    }
};

// The copy CLAHE's result needs after the method itself succeeded: the enhanced colour image of a
// colour file (3 bytes a pixel), and the reduction of the enhanced gray of a file shown reduced
// (one byte a shown pixel).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Copies, PressureTest,
    ::testing::Values(
        PressureCase{"Colour", 24, 300, 200, 1600, 1200, 300, 200, 3 * 300 * 200},
        PressureCase{"Reduced", 8, 1024, 768, 1024, 768, 341, 256, 341 * 256}),
    testcases::byName);
// clang-format on

// m when memory runs short: one line says so, every panel goes on showing global equalization
// unchanged, and the next m, with memory again, shows CLAHE. A preloaded shim makes the copy's
// request fail once, armed by SIGUSR1 just before the key.
TEST_P(PressureTest, MSaysSoAndKeepsTheMethodShown) {
    const PressureCase& k = GetParam();
    const Colour c = colourScene(k.width, k.height, 24);
    const Gray g = diagonalScene(k.width, k.height);
    const bool colour = k.bitCount == 24;
    const std::string file =
        dir.write("in.bmp", colour ? testbmp::makeBmp(k.width, k.height, 24, c.stored) : bmpOf(g));
    launch({file}, dir.path(),
           {"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
            std::string("LD_PRELOAD=") + ALLOC_SHIM_PATH,
            "HISTVIEW_TEST_FAIL_BYTES=" + std::to_string(k.failBytes)});
    const Gray& shownFrom = colour ? c.gray : g;
    const Expected e =
        colour ? expectColour(c, k.shownWidth, k.shownHeight, 1)
               : expectShown(
                     k.width, k.height, [&](int y) { return &shownFrom.pixels[y * k.width]; },
                     k.shownWidth, k.shownHeight);
    ASSERT_NE(showsPanels(e), 0u);
    const std::string notice = output();

    ASSERT_EQ(kill(viewer.pid(), SIGUSR1), 0);
    pressAndLeave(10, 10, "m");
    const std::string line =
        "[ERROR] Not enough memory for CLAHE; the enhanced image stays as it was.\n";
    EXPECT_TRUE(xharness::waitFor([&] { return output() == notice + line; }, 10.0))
        << output() << "want " << line;
    expectPanels(e);

    Expected clahe = e;
    ASSERT_TRUE(expectTool(clahe, dir, file, {"--method", "clahe"}, colour));
    const Bytes full = clahe.out.pixels;
    clahe.out.pixels = testref::reduceByDefinition(
        k.width, k.height, k.shownWidth, k.shownHeight,
        [&](int y) { return &full[static_cast<std::size_t>(y) * k.width]; });
    clahe.enhancedLabel = "Enhanced Image (CLAHE 8x8, clip 2)";
    pressAndLeave(10, 10, "m");
    expectPanels(clahe);
    EXPECT_EQ(output(), notice + line);
    EXPECT_EQ(errors(), "");
    expectEscapeExits(10, 10);
}

struct FailedSaveCase {
    const char* name;
    const char* problem;  // what the line gives after the file's name, the system's reason in it
};

class FailedSaveTest : public WindowTest, public ::testing::WithParamInterface<FailedSaveCase> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Folders, FailedSaveTest,
                         ::testing::Values(FailedSaveCase{"ReadOnly", "Failed to create a file in its folder (Permission denied)."},
                                           FailedSaveCase{"Removed", "Failed to create a file in its folder (No such file or directory)."},
                                           FailedSaveCase{"FileSizeLimit", "Failed to write the PNG file: File too large."}),
                         testcases::byName);
// clang-format on

// Whether setpriv (util-linux) runs here.
bool hasSetpriv() {
    xharness::Process p;
    int status = -1;
    return p.start({"setpriv", "--version"}, {}, "", "", "") && p.waitExit(10.0, &status) &&
           status == 0;
}

// One line says why; the viewer goes on. Root writes into read-only folders: as root, the viewer
// runs as the unprivileged user 65534, which reads the test's folder and writes in no folder of it.
// Past a file size limit (ulimit -f), the write fails instead of the signal ending the viewer.
TEST_P(FailedSaveTest, SaysWhyAndGoesOn) {
    const std::string kind = GetParam().name;
    namespace fs = std::filesystem;
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec |
                               fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    if (kind == "ReadOnly" && geteuid() == 0) {
        if (!hasSetpriv())
            GTEST_FAIL() << "cannot run: "
                         << "root writes into read-only folders, and no setpriv";
        runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        fs::permissions(dir.path(), readOnly);
    }
    if (kind == "FileSizeLimit")
        runAs = {"prlimit", "--fsize=200"};  // the console line fits, the PNG does not
    const Expected e = expectFor(diagonalScene(150, 100));
    const std::string file = dir.write("in.bmp", bmpOf(e.in));
    const std::string folder = dir.path() + "/saves";
    fs::create_directory(folder);
    launch({file}, folder, WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    if (kind == "ReadOnly")
        fs::permissions(folder, readOnly);
    else if (kind == "Removed")
        fs::remove(folder);

    pressAndLeave(10, 10, "s");
    const std::string line = "[ERROR] The enhanced image was not saved: in-equalized.png: " +
                             std::string(GetParam().problem) + "\n";
    EXPECT_TRUE(xharness::waitFor([&] { return output() == line; }, 10.0)) << output();
    EXPECT_TRUE(viewer.running());
    if (kind == "FileSizeLimit") {
        EXPECT_TRUE(fs::is_empty(folder));  // no temporary file left behind
    }
    expectPanels(e);
    if (kind == "ReadOnly") fs::permissions(folder, fs::perms::owner_all);
    expectEscapeExits(10, 10);
}

// Writes g as a binary PGM.
std::string writePgm(const testbmp::TempDir& dir, const std::string& name, const Gray& g) {
    const std::string header =
        "P5\n" + std::to_string(g.width) + " " + std::to_string(g.height) + "\n255\n";
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), g.pixels.begin(), g.pixels.end());
    return dir.write(name, bytes);
}

// The gray of a binary PGM with maxval 255 written by ImageMagick.
bool readPgm(const std::string& path, Gray& g) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> g.width >> g.height >> maxval;
    in.get();
    g.pixels.assign(static_cast<std::size_t>(g.width) * g.height, 0);
    in.read(reinterpret_cast<char*>(g.pixels.data()),
            static_cast<std::streamsize>(g.pixels.size()));
    return magic == "P5" && maxval == 255 && in.good();
}

bool convert(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    xharness::Process p;
    int status = -1;
    return p.start(argv, {}, "", "", "") && p.waitExit(30.0, &status) && status == 0;
}

class FormatTest : public WindowTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Files, FormatTest, ::testing::Values("png", "jpg", "tif"),
                         [](const auto& info) { return std::string(info.param); });

// Files of other formats, made by ImageMagick from a gray scene, show the gray they hold: the
// scene itself, or for JPEG the gray ImageMagick decodes from it.
TEST_P(FormatTest, ShowsTheGrayOfTheFile) {
    const std::string extension = GetParam();
    const Gray scene = diagonalScene(150, 100);
    const std::string pgm = writePgm(dir, "scene.pgm", scene);
    const std::string file = dir.path() + "/scene." + extension;
    if (!convert({pgm, file}))
        GTEST_FAIL() << "cannot run: "
                     << "ImageMagick's convert is not available";
    Gray shown = scene;
    if (extension == "jpg") {
        ASSERT_TRUE(convert({file, "-depth", "8", dir.path() + "/decoded.pgm"}));
        ASSERT_TRUE(readPgm(dir.path() + "/decoded.pgm", shown));
    }
    const Expected e = expectFor(shown);
    launch({file}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    expectEscapeExits(10, 10);
}

struct SixteenCase {
    const char* name;
    bool png;  // a PNG of bit depth 16; else a PGM of maxval 4095, its samples scaled to 16 bits
    int width, height, zoom;
    int lo, hi;  // the file's levels in use
};

class SixteenTest : public WindowTest, public ::testing::WithParamInterface<SixteenCase> {};

// 300 x 200 at its size, its plots 300 columns over some 50000 levels; 100 x 60 magnified by 2 to
// panels 200 wide, where the original's label takes two lines and the readout two.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, SixteenTest,
    ::testing::Values(
        SixteenCase{"Pgm12Bits", false, 300, 200, 1, 812, 3907},
        SixteenCase{"Png16Bits", true, 300, 200, 1, 1000, 60000},
        SixteenCase{"Pgm12BitsMagnified", false, 100, 60, 2, 812, 3907}),
    testcases::byName);
// clang-format on

// A file of more than 8 bits in use: the original panel shows its range spread over 0 .. 255 and
// says so, the plots span the levels in use a group of them a column, the enhanced panel shows
// the top byte of dip's global equalization at 16 bits, the readouts give 16-bit levels, s saves
// a 16-bit PNG of the equalized levels and e writes a row for each of the 65536 levels.
TEST_P(SixteenTest, ShowsItsRangeAndSavesAt16Bits) {
    const SixteenCase& c = GetParam();
    const unsigned maxval = c.png ? 65535 : 4095;
    const Scene16 scene = diagonal16(c.width, c.height, c.lo, c.hi, maxval);
    const std::string file = c.png ? dir.write("in.png", png16(scene.stored, 1))
                                   : dir.write("in.pgm", pnm16(scene.stored, 1, maxval));
    launch({file}, dir.path(), WINDOW_ENV);
    std::vector<std::uint16_t> equalized;
    const Expected e = expect16(scene.read, c.width, c.height, c.zoom, equalized);
    ASSERT_NE(showsPanels(e), 0u);

    const int w = e.panelWidth(), h = e.panelHeight();
    const int ix = c.width / 3, iy = c.height / 4;
    const std::size_t at = static_cast<std::size_t>(iy) * c.width + ix;
    const std::string pixel = "(" + std::to_string(ix) + ", " + std::to_string(iy) + ") gray " +
                              std::to_string(scene.read.samples[at]) + " -> " +
                              std::to_string(equalized[at]);
    const int px = e.imageLeft() + ix * c.zoom, py = e.imageTop() + iy * c.zoom;
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), px, py));
    EXPECT_TRUE(xharness::waitFor([&] { return statusText(w, h, true) == pixel; }, 10.0))
        << statusText(w, h, true) << "\nwant " << pixel;
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"click", "1"}));
    const std::string plot = groupReadoutOf(e, w / 2);
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), w + w / 2, h / 2));
    ASSERT_TRUE(xharness::xdotool(xvfb.name(), {"click", "1"}));
    const std::string lines = pixel + "\n" + plot + "\n";
    EXPECT_TRUE(xharness::waitFor([&] { return output() == lines; }, 10.0))
        << output() << "want " << lines;

    pressAndLeave(10, 10, "s");
    pressAndLeave(10, 10, "e");
    const std::string wrote = lines + "Saved the enhanced image as in-equalized.png.\n" +
                              "Wrote the tables as in-histogram.csv.\n";
    EXPECT_TRUE(xharness::waitFor([&] { return output() == wrote; }, 30.0)) << output();
    Image::Picture saved;
    ASSERT_TRUE(read16(dir.path() + "/in-equalized.png", saved));
    EXPECT_EQ(std::vector<std::uint16_t>(saved.gray16.get(), saved.gray16.get() + equalized.size()),
              equalized);
    EXPECT_EQ(readFile(dir.path() + "/in-histogram.csv"), csv16(e));
    expectEscapeExits(10, 10);
}

// R, G and B of a 16-bit colour image, in different directions over most of the range, and the
// gray the viewer reads of them, the luma at 16 bits.
struct Colour16 {
    Samples16 rgb, gray;
};
Colour16 colourScene16(int width, int height) {
    Colour16 c{{width, height, {}}, {width, height, {}}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int r = 3000 + x * 60000 / (width - 1), g = 62000 - y * 55000 / (height - 1);
            const int b = (x * y * 97) % 65536;
            for (int v : {r, g, b}) c.rgb.samples.push_back(static_cast<std::uint16_t>(v));
            c.gray.samples.push_back(
                static_cast<std::uint16_t>((299 * r + 587 * g + 114 * b + 500) / 1000));
        }
    }
    return c;
}

// c's colour at 8 bits, its top bytes; with equalized, the enhanced colour: each channel c of a
// pixel of luma Y equalized to Y' becomes clamp(c + Y' - Y, 0, 65535), and that by its top byte,
// or kept at 16 bits into kept.
Rgbs topBytes(const Colour16& c, const std::vector<std::uint16_t>* equalized,
              std::vector<std::uint16_t>* kept = nullptr) {
    Rgbs out{c.rgb.width, c.rgb.height, Bytes(c.rgb.samples.size())};
    for (std::size_t i = 0; i < c.rgb.samples.size(); ++i) {
        const std::size_t p = i / 3;
        const int shift = equalized ? (*equalized)[p] - c.gray.samples[p] : 0;
        const int v = std::clamp(c.rgb.samples[i] + shift, 0, 65535);
        out.pixels[i] = static_cast<unsigned char>(v >> 8);
        if (kept) kept->push_back(static_cast<std::uint16_t>(v));
    }
    return out;
}

// The readout of pixel (x, y) of c, equalized to equalized, its enhanced colour kept: 16-bit
// levels.
std::string colourReadout16(const Colour16& c, const std::vector<std::uint16_t>& equalized,
                            const std::vector<std::uint16_t>& kept, int x, int y) {
    const std::size_t at = static_cast<std::size_t>(y) * c.gray.width + x;
    std::string line = "(" + std::to_string(x) + ", " + std::to_string(y) + ") gray " +
                       std::to_string(c.gray.samples[at]) + " -> " + std::to_string(equalized[at]) +
                       ", RGB";
    for (int ch = 0; ch < 3; ++ch) line += " " + std::to_string(c.rgb.samples[3 * at + ch]);
    line += " ->";
    for (int ch = 0; ch < 3; ++ch) line += " " + std::to_string(kept[3 * at + ch]);
    return line;
}

// A 16-bit colour file shows its colour and the enhanced colour by their top bytes, the chroma
// kept at 16 bits; the readout gives R G B at 16 bits; c shows the gray panels; s saves the
// colour shown as a 16-bit RGB PNG.
TEST_F(WindowTest, Colour16BitFileShowsTopBytesAndSavesAt16Bits) {
    const Colour16 c = colourScene16(150, 100);
    const std::string file = dir.write("in.png", png16(c.rgb, 3));
    launch({file}, dir.path(), WINDOW_ENV);
    std::vector<std::uint16_t> equalized, kept;
    const Expected gray = expect16(c.gray, 150, 100, 1, equalized);
    Expected e = gray;
    e.inRgb = topBytes(c, nullptr);
    e.outRgb = topBytes(c, &equalized, &kept);
    ASSERT_NE(showsPanels(e), 0u);

    const std::string line = colourReadout16(c, equalized, kept, 120, 40);
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), 120,
                                      e.panelHeight() + e.imageTop() + 40));
    EXPECT_TRUE(xharness::waitFor(
        [&] { return statusText(e.panelWidth(), e.panelHeight(), true) == line; }, 10.0))
        << statusText(e.panelWidth(), e.panelHeight(), true) << "\nwant " << line;

    pressAndLeave(10, 10, "s");
    EXPECT_TRUE(xharness::waitFor(
        [&] { return output() == "Saved the enhanced image as in-equalized.png.\n"; }, 10.0))
        << output();
    Image::Picture saved;
    ASSERT_TRUE(read16(dir.path() + "/in-equalized.png", saved));
    ASSERT_TRUE(saved.rgb16);
    EXPECT_EQ(std::vector<std::uint16_t>(saved.rgb16.get(), saved.rgb16.get() + kept.size()), kept);
    pressAndLeave(10, 10, "c");
    expectPanels(gray);
    pressAndLeave(10, 10, "c");
    expectPanels(e);
    expectEscapeExits(10, 10);
}

// After an 8-bit file in a window 540 wide, whose readout fits one line there, n opens a 16-bit
// colour file, whose readout takes two: the window grows by a line under the grid, which stays,
// and the readout shows whole.
TEST_F(WindowTest, NToA16BitFileGivesItsReadoutTheLinesItNeeds) {
    const Gray a = diagonalScene(180, 120);
    const Colour16 b = colourScene16(180, 120);
    std::filesystem::create_directory(dir.path() + "/photos");
    const std::string first = dir.write("photos/a.bmp", bmpOf(a));
    dir.write("photos/b.png", png16(b.rgb, 3));
    launch({first}, dir.path(), WINDOW_ENV);
    const Expected e = expectFor(a);
    const Window main = showsPanels(e);
    ASSERT_NE(main, 0u);
    const int w = e.panelWidth(), h = e.panelHeight();
    ASSERT_EQ(w, 180);
    EXPECT_EQ(xharness::geometry(xvfb.display(), main), (Geometry{0, 0, 540, 2 * h + 28}));

    pressAndLeave(10, 10, "n");
    std::vector<std::uint16_t> equalized, kept;
    Expected f = expect16(b.gray, 180, 120, 1, equalized);
    f.inRgb = topBytes(b, nullptr);
    f.outRgb = topBytes(b, &equalized, &kept);
    f.panelW = w;
    f.panelH = h;
    expectPanels(f);
    EXPECT_TRUE(xharness::waitFor(
        [&] {
            return xharness::geometry(xvfb.display(), main) == Geometry{0, 0, 540, 2 * h + 42};
        },
        10.0));
    EXPECT_EQ(activityText(w, h, true), "Opened " + dir.path() + "/photos/b.png, 180 x 120.");
    const std::string line = colourReadout16(b, equalized, kept, 170, 100);
    ASSERT_TRUE(xharness::movePointer(xvfb.display(), xvfb.name(), 170, f.imageTop() + 100));
    EXPECT_TRUE(xharness::waitFor([&] { return statusText(w, h, true) == line; }, 10.0))
        << statusText(w, h, true) << "\nwant " << line;
    expectEscapeExits(10, 10);
}

}  // namespace
