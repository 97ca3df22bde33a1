// test_window.cpp: histview in a real window under a private Xvfb, read back from the screen.
//
// Each test starts its own X server, with a screen of the size it needs, writes BMP files to a
// temporary folder, runs the viewer on them and compares the screen with what the panels must
// show: the image panels pixel for pixel (the image itself, or its area-averaged reduction when
// the grid does not fit the screen), the plots bar by bar, the labels by their colours. Keys and
// resizes go in through xdotool; with no window manager the keyboard focus follows the pointer.
#include <gtest/gtest.h>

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
#include "histogram.h"
#include "version.h"
#include "xharness.h"

namespace {

using testbmp::Bytes;
using testcases::operator<<;
using xharness::Geometry;
using xharness::Rgb;
using xharness::Shot;

const std::string VIEWER = HISTVIEW_PATH;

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

// What the six panels must show for a gray input: the two images at the panel size, the tables
// of the full-size images and their scales for the panel height.
struct Expected {
    Gray in;
    Gray out;                         // equalized
    std::vector<unsigned> tables[4];  // histogram, equalized, cumulative, cumulative equalized
    float scales[4] = {0, 0, 0, 0};   // panel pixels per count of each table
};

// For a width x height gray image whose row y (top row first) rowOf(y) gives, shown on panels of
// panelWidth x panelHeight: both images reduced by area averaging (the image itself when the
// panel has its size), the equalized one from the full-size image.
template <typename RowOf>
Expected expectShown(int width, int height, RowOf rowOf, int panelWidth, int panelHeight) {
    Expected e;
    for (auto& t : e.tables) t.assign(256, 0);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = rowOf(y);
        for (int x = 0; x < width; ++x) ++e.tables[0][row[x]];
    }
    unsigned char lut[256];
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
    e.in = {panelWidth, panelHeight,
            testref::reduceByDefinition(width, height, panelWidth, panelHeight, rowOf)};
    e.out = {panelWidth, panelHeight,
             testref::reduceByDefinition(width, height, panelWidth, panelHeight, equalizedRow)};
    // The tallest input bin and the pixel count both reach panelHeight - 1; the equalized
    // histogram shares the input's scale so that the two compare directly.
    const unsigned tallest = *std::max_element(e.tables[0].begin(), e.tables[0].end());
    e.scales[0] = e.scales[1] = static_cast<float>(panelHeight - 1) / static_cast<float>(tallest);
    e.scales[2] = e.scales[3] =
        static_cast<float>(panelHeight - 1) / static_cast<float>(width * height);
    return e;
}

// An image that fits the screen: shown as it is.
Expected expectFor(const Gray& in) {
    return expectShown(
        in.width, in.height, [&](int y) { return &in.pixels[y * in.width]; }, in.width, in.height);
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
const Panel PANELS[6] = {
    {0, 0, "Original Image", {0, 0, 255}, BLACK},
    {0, 1, "Enhanced Image", {255, 0, 0}, BLACK},
    {1, 0, "Original Histogram", WHITE, {0, 0, 255}},
    {1, 1, "Equalized Histogram", WHITE, {255, 0, 0}},
    {2, 0, "Cumulative Histogram", WHITE, {128, 128, 255}},
    {2, 1, "Cumulative Equalized Histogram", WHITE, {255, 128, 128}},
};

// The label's 8 x 13 glyphs stand on a baseline 14 pixels below the panel's top edge, from
// x = 1; this box, in panel pixels from the top-left, holds them with a margin.
constexpr int LABEL_ROWS = 19;
int labelColumns(const Panel& p) {
    return 8 * static_cast<int>(std::strlen(p.label)) + 3;
}
bool inLabel(const Panel& p, int x, int y) {
    return y < LABEL_ROWS && x < labelColumns(p);
}
// Labels stand below the top edge only in panels at least 14 pixels high; at least their first
// five glyphs, which light MIN_LABEL_PIXELS or more, show in a panel 41 pixels wide.
bool hasLabel(const Gray& g) {
    return g.height >= 14 && g.width >= 41;
}
constexpr int MIN_LABEL_PIXELS = 40;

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

// An image panel: every pixel gray and equal to the picture, except the label's glyphs.
void checkImagePanel(const Shot& s, int px, int py, const Panel& p, const Gray& g,
                     Problems& problems) {
    int labelPixels = 0;
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            const Rgb& c = s.at(px + x, py + y);
            const int v = g.pixels[y * g.width + x];
            if (hasLabel(g) && inLabel(p, x, y) && c == p.labelColor) {
                ++labelPixels;
            } else if (c != Rgb{v, v, v}) {
                problems.add(std::string(p.label) + " at (" + std::to_string(x) + "," +
                             std::to_string(y) + "): " + str(c) + ", want " + std::to_string(v));
            }
        }
    }
    if (hasLabel(g) && labelPixels < MIN_LABEL_PIXELS)
        problems.add(std::string(p.label) + ": " + std::to_string(labelPixels) + " label pixels");
}

// A plot panel: black, bars of the bar colour and white glyphs in the label box only; bin i
// exactly column i, from the bottom edge, table[i] * scale high (cut off at the top edge), give or
// take one pixel.
void checkPlotPanel(const Shot& s, int px, int py, const Panel& p, const Gray& g,
                    const std::vector<unsigned>& table, float scale, Problems& problems) {
    int labelPixels = 0;
    std::vector<int> height(g.width, 0);  // lit pixels of each column, from the bottom edge up
    for (int x = 0; x < g.width; ++x) {
        bool run = true;
        for (int y = g.height - 1; y >= 0; --y) {
            const Rgb& c = s.at(px + x, py + y);
            const bool label = hasLabel(g) && inLabel(p, x, y) && c == WHITE;
            labelPixels += label;
            if (!label && c != BLACK && !near(c, p.barColor)) {
                problems.add(std::string(p.label) + " at (" + std::to_string(x) + "," +
                             std::to_string(y) + "): colour " + str(c));
            }
            run = run && c != BLACK;
            height[x] += run;
        }
    }
    if (hasLabel(g) && labelPixels < MIN_LABEL_PIXELS)
        problems.add(std::string(p.label) + ": " + std::to_string(labelPixels) + " label pixels");

    int misses = 0;
    std::string first;
    for (int x = 0; x < g.width; ++x) {
        const float want =
            x < 256 ? std::min(static_cast<float>(table[x]) * scale, static_cast<float>(g.height))
                    : 0.0f;
        // A bar that reaches the label runs on into its glyphs.
        if (hasLabel(g) && x < labelColumns(p) && want >= g.height - LABEL_ROWS - 2) continue;
        if (std::abs(height[x] - std::lround(want)) > 1 && misses++ == 0) {
            first = "column " + std::to_string(x) + " is " + std::to_string(height[x]) +
                    " high, want " + std::to_string(want);
        }
    }
    if (misses > 0)
        problems.add(std::string(p.label) + ": " + std::to_string(misses) + " wrong bars; " +
                     first);
}

// Compares all six panels of the window whose top-left is at (x0, y0) on the screen.
Problems checkPanels(Display* d, int x0, int y0, const Expected& e) {
    Problems problems;
    const int w = e.in.width, h = e.in.height;
    const Shot s = xharness::grab(d, x0, y0, 3 * w, 2 * h);
    if (s.width != 3 * w) {
        problems.add("screen not readable");
        return problems;
    }
    for (int k = 0; k < 6; ++k) {
        const Panel& p = PANELS[k];
        const int px = p.column * w, py = p.row * h;
        if (k < 2)
            checkImagePanel(s, px, py, p, k == 0 ? e.in : e.out, problems);
        else
            checkPlotPanel(s, px, py, p, e.in, e.tables[k - 2], e.scales[k - 2], problems);
    }
    return problems;
}

// The six cells the panels must occupy, in the main window's coordinates, sorted.
std::vector<Geometry> cells(int w, int h) {
    std::vector<Geometry> result;
    for (const Panel& p : PANELS) result.push_back({p.column * w, p.row * h, w, h});
    return result;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string usageLines() {
    return "Usage: " + VIEWER + " <BMP image-file>\n\nUse default image \"tavi.bmp\"\n";
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xvfb.start(screenWidth, screenHeight)) << xvfb.error(); }

    // Starts the viewer with args in folder cwd (empty: this process's).
    void launch(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env) {
        std::vector<std::string> argv = {VIEWER};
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
                [&] { return (main = xharness::findTopLevel(xvfb.display(), VIEWER)) != 0; },
                START_SECONDS)) {
            ADD_FAILURE() << "no window titled " << VIEWER << "; running " << viewer.running()
                          << "\nstdout: " << output() << "\nstderr: " << errors();
            return 0;
        }
        Problems last;
        if (!xharness::waitFor(
                [&] {
                    last = checkPanels(xvfb.display(), 0, 0, e);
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

    void expectEscapeExits(int px, int py) {
        press(px, py, "Escape");
        int status = -1;
        ASSERT_TRUE(viewer.waitExit(10.0, &status)) << "still running or killed\n" << errors();
        EXPECT_EQ(status, 0) << errors();
    }

    std::string output() const { return readFile(dir.path() + "/stdout.txt"); }
    std::string errors() const { return readFile(dir.path() + "/stderr.txt"); }

    // The screen of the X server; a fixture may set other sizes before SetUp.
    int screenWidth = 1600;
    int screenHeight = 1200;
    xharness::Xvfb xvfb;
    testbmp::TempDir dir;
    xharness::Process viewer;  // declared last, so ended first
};

struct SizeCase {
    const char* name;
    RowFill fill;
    int width, height;              // of the image
    int screenWidth, screenHeight;  // of the X server
    int panelWidth, panelHeight;    // worked by hand from the rule the viewer follows
    const char* notice;             // the console line; empty when shown at full size
    int escapePanel;                // 0 .. 5: the panel that receives ESC
    const char* maxViewport = "";   // "W H": the GL viewport limit the viewer is told; "": GL's
};

class PanelsTest : public WindowTest, public ::testing::WithParamInterface<SizeCase> {
  protected:
    PanelsTest() {
        screenWidth = GetParam().screenWidth;
        screenHeight = GetParam().screenHeight;
    }
};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sizes, PanelsTest,
    ::testing::Values(
        // At full size: non-square, narrower than the 256 bins (bins past the edge cut off),
        // exactly 256 wide with flat tables, too low for labels, and a grid of 3072 x 1536 on a
        // screen that holds it.
        SizeCase{"Wide300x200", diagonal, 300, 200, 1600, 1200, 300, 200, "", 0},
        SizeCase{"Narrow100x60", diagonal, 100, 60, 1600, 1200, 100, 60, "", 5},
        SizeCase{"Uniform256", uniform, 256, 256, 1600, 1200, 256, 256, "", 2},
        SizeCase{"Low64x10", diagonal, 64, 10, 1600, 1200, 64, 10, "", 3},
        SizeCase{"Fits1024x768On3840x2160", diagonal, 1024, 768, 3840, 2160, 1024, 768, "", 4},
        // Reduced, since 120 rows of the screen are kept for the desktop: scale s just below
        // min((limit width + 1) / W, (limit height + 1) / H), each panel side floor(side * s), at
        // least 1. 1024 x 768 on 1024 x 768: s < 342 / 1024. The others on 1920 x 1080, where the
        // limit is 640 x 480: 16384 and 40000 across make 1 row (the plots' bars are then 0 high),
        // 20000 down makes 1 column, and 16000 down gives s < 481 / 16000 and 16383 * s just below
        // 492.5. Each was beyond what X window coordinates or the GL viewport can take at full size.
        SizeCase{"Reduced1024x768On1024x768", diagonal, 1024, 768, 1024, 768, 341, 256, "Shown at 1/3.003 scale: a 3 x 2 grid of 1024 x 768 panels does not fit the 1024 x 768 screen.", 3},
        SizeCase{"Wide16384x16", diagonal, 16384, 16, 1920, 1080, 640, 1, "Shown at 1/25.6 scale: a 3 x 2 grid of 16384 x 16 panels does not fit the 1920 x 1080 screen.", 4},
        SizeCase{"Wide40000x4", diagonal, 40000, 4, 1920, 1080, 640, 1, "Shown at 1/62.5 scale: a 3 x 2 grid of 40000 x 4 panels does not fit the 1920 x 1080 screen.", 1},
        SizeCase{"Tall16x20000", diagonal, 16, 20000, 1920, 1080, 1, 480, "Shown at 1/41.667 scale: a 3 x 2 grid of 16 x 20000 panels does not fit the 1920 x 1080 screen.", 5},
        SizeCase{"Large16383x16000", diagonal, 16383, 16000, 1920, 1080, 492, 480, "Shown at 1/33.333 scale: a 3 x 2 grid of 16383 x 16000 panels does not fit the 1920 x 1080 screen.", 2},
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
                                   c.panelWidth, c.panelHeight);
    const Window main = showsPanels(e);
    ASSERT_NE(main, 0u);

    const int w = c.panelWidth, h = c.panelHeight;
    const Geometry window = xharness::geometry(xvfb.display(), main);
    EXPECT_EQ(window, (Geometry{0, 0, 3 * w, 2 * h}));
    std::vector<Geometry> panels;
    for (Window child : xharness::children(xvfb.display(), main))
        panels.push_back(xharness::geometry(xvfb.display(), child));
    EXPECT_EQ(panels, cells(w, h));

    const Panel& p = PANELS[c.escapePanel];
    expectEscapeExits(p.column * w + w / 2, p.row * h + h / 2);
    EXPECT_EQ(output(), *c.notice ? std::string(c.notice) + "\n" : "");
}

TEST_F(WindowTest, OtherKeysRedrawTheSamePictureAndTheProgramGoesOn) {
    const Expected e = expectFor(diagonalScene(120, 80));
    launch({dir.write("in.bmp", bmpOf(e.in))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    const Shot before = xharness::grab(xvfb.display(), 0, 0, 360, 160);

    press(60, 40, "a");        // panel 1
    press(180, 120, "space");  // panel 4
    press(300, 40, "7");       // panel 5
    press(60, 120, "Left");    // panel 2: no callback for arrow keys
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(viewer.running()) << errors();
    EXPECT_TRUE(checkPanels(xvfb.display(), 0, 0, e).empty());
    EXPECT_TRUE(xharness::grab(xvfb.display(), 0, 0, 360, 160).pixels == before.pixels);

    expectEscapeExits(60, 120);
}

TEST_F(WindowTest, ResizingTheMainWindowNeitherMovesNorScalesThePanels) {
    const int w = 150, h = 100;
    const Expected e = expectFor(diagonalScene(w, h));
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
                   blackAround() && checkPanels(xvfb.display(), 0, 0, e).empty();
        },
        10.0))
        << checkPanels(xvfb.display(), 0, 0, e).text();
    EXPECT_EQ(panels(), cells(w, h));

    // The main window itself, where no panel covers it, takes ESC too.
    expectEscapeExits(3 * w + 50, 2 * h + 30);
}

// Colour pixels in the file's byte order, and the luma the viewer must show for them.
struct Colour {
    Bytes stored;
    Gray gray;
};

int luma(int r, int g, int b) {
    return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

// R, G and B run in different directions, so that mixing up the channels changes the gray.
Colour colourScene(int width, int height, int bitCount) {
    Colour c{{}, {width, height, Bytes(static_cast<std::size_t>(width) * height)}};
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
            c.gray.pixels[y * width + x] = static_cast<unsigned char>(luma(r, g, b));
        }
    }
    return c;
}

class ColourTest : public WindowTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(BitCounts, ColourTest, ::testing::Values(16, 24, 32),
                         [](const auto& info) { return std::to_string(info.param) + "Bit"; });

TEST_P(ColourTest, ShowsAndEqualizesTheLuma) {
    const int bitCount = GetParam();
    const Colour c = colourScene(121, 90, bitCount);  // 121: rows need padding at every depth
    const Expected e = expectFor(c.gray);
    launch({dir.write("in.bmp", testbmp::makeBmp(121, 90, bitCount, c.stored))}, "", WINDOW_ENV);
    ASSERT_NE(showsPanels(e), 0u);
    expectEscapeExits(60, 45);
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
        ConsoleCase{"MissingFile", "missing.bmp", {}, false, "Failed to open a BMP file to read."},
        ConsoleCase{"NotABmp", "text.bmp", TEXT, false, "Magic ID is invalid."},
        ConsoleCase{"ZeroWidth", "w0.bmp", testbmp::makeBmp(0, 5, 8, {}), false, "The image has no pixels to show."},
        ConsoleCase{"ZeroHeight", "h0.bmp", testbmp::makeBmp(5, 0, 8, {}), false, "The image has no pixels to show."},
        ConsoleCase{"NoArgumentNoDefault", nullptr, {}, true, "Failed to open a BMP file to read."}),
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
// file would print "[ERROR] Magic ID is invalid.".
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, OptionTest,
    ::testing::Values(
        OptionCase{"ShortHelp", {"-h"}, 0, "Usage: " + VIEWER + " <BMP image-file>\n", "./-name"},
        OptionCase{"LongHelp", {"--help"}, 0, "Usage: " + VIEWER + " <BMP image-file>\n", "ESC"},
        OptionCase{"Version", {"--version"}, 0, "histview " HISTVIEW_VERSION "\n", ""},
        OptionCase{"DashFileWithPath", {"./--help"}, 1, "[ERROR] Magic ID is invalid.\n", ""},
        OptionCase{"HelpAmongTwoArguments", {"--help", "--version"}, 1, usageLines(), "[ERROR] Failed to open a BMP file to read."}),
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

}  // namespace
