// test_window.cpp: histview in a real window under a private Xvfb, read back from the screen.
//
// Each test starts its own X server, writes BMP files to a temporary folder, runs the viewer on
// them and compares the screen with what the panels must show: the image panels pixel for pixel,
// the plots bar by bar, the labels by their colours. Keys and resizes go in through xdotool; with
// no window manager the keyboard focus follows the pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bmp_builder.h"
#include "histogram.h"
#include "xharness.h"

namespace {

using testbmp::Bytes;
using xharness::Geometry;
using xharness::Rgb;
using xharness::Shot;

const std::string VIEWER = HISTVIEW_PATH;

// Mesa keeps some of its own allocations to the end of the process; leak checks stay on only for
// the runs that end before any window opens.
const std::vector<std::string> WINDOW_ENV = {"ASAN_OPTIONS=detect_leaks=0"};

constexpr double START_SECONDS = 20.0;  // generous: sanitized builds start slowly

// A gray picture, top row first, rows packed.
struct Gray {
    int width = 0;
    int height = 0;
    Bytes pixels;
};

// What the six panels must show for a gray input.
struct Expected {
    Gray in;
    Gray out;                         // equalized
    std::vector<unsigned> tables[4];  // histogram, equalized, cumulative, cumulative equalized
    float scales[4] = {0, 0, 0, 0};   // panel pixels per count of each table
};

Expected expectFor(const Gray& in) {
    Expected e;
    e.in = in;
    e.out = in;
    dip::equalizeHistogram(in.pixels.data(), in.width, in.height, e.out.pixels.data());
    for (auto& t : e.tables) t.assign(256, 0);
    dip::getHistogram(in.pixels.data(), in.width, in.height, e.tables[0].data(), 256);
    dip::getHistogram(e.out.pixels.data(), in.width, in.height, e.tables[1].data(), 256);
    dip::getSumHistogram(in.pixels.data(), in.width, in.height, e.tables[2].data(), 256);
    dip::getSumHistogram(e.out.pixels.data(), in.width, in.height, e.tables[3].data(), 256);
    // The tallest input bin and the pixel count both reach height - 1; the equalized
    // histogram shares the input's scale so that the two compare directly.
    const unsigned tallest = *std::max_element(e.tables[0].begin(), e.tables[0].end());
    e.scales[0] = e.scales[1] = static_cast<float>(in.height - 1) / static_cast<float>(tallest);
    e.scales[2] = e.scales[3] =
        static_cast<float>(in.height - 1) / static_cast<float>(in.width * in.height);
    return e;
}

// A diagonal gradient over 0 .. 255 with a block of one level, whose bin stands out.
Gray diagonalScene(int width, int height) {
    Gray g{width, height, Bytes(static_cast<std::size_t>(width) * height)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int v = (x + y) * 255 / (width + height - 2);
            if (x >= width / 5 && x < width / 3 && y >= height / 5 && y < height / 2) v = 40;
            g.pixels[y * width + x] = static_cast<unsigned char>(v);
        }
    }
    return g;
}

// 256 x 256, every level 256 times: equalization leaves it as it is.
Gray uniformScene() {
    Gray g{256, 256, Bytes(256 * 256)};
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) g.pixels[y * 256 + x] = static_cast<unsigned char>(x + y);
    }
    return g;
}

Bytes bmpOf(const Gray& g) {
    return testbmp::makeBmp(g.width, g.height, 8, g.pixels);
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
// Labels stand below the top edge only in panels at least 14 pixels high.
bool hasLabel(const Gray& g) {
    return g.height >= 14;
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

// A plot panel: black, bars of the bar colour and white glyphs in the label box only; bin i a
// column from the bottom edge, table[i] * scale high (cut off at the top edge), give or take one
// pixel. A vertical line at x = i may light column i or a neighbour, the same for every bin, so
// each of the three column offsets is tried and the best one judged.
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

    std::string best;
    int bestMisses = -1;
    for (int offset = -1; offset <= 1; ++offset) {
        int misses = 0;
        std::string first;
        for (int x = 0; x < g.width; ++x) {
            const int bin = x - offset;
            const float want =
                bin >= 0 && bin < 256
                    ? std::min(static_cast<float>(table[bin]) * scale, static_cast<float>(g.height))
                    : 0.0f;
            // A bar that reaches the label runs on into its glyphs.
            if (hasLabel(g) && x < labelColumns(p) && want >= g.height - LABEL_ROWS - 2) continue;
            if (std::abs(height[x] - std::lround(want)) > 1) {
                if (misses++ == 0) {
                    first = "column " + std::to_string(x) + " is " + std::to_string(height[x]) +
                            " high, want " + std::to_string(want);
                }
            }
        }
        if (bestMisses < 0 || misses < bestMisses) {
            bestMisses = misses;
            best = first;
        }
    }
    if (bestMisses > 0)
        problems.add(std::string(p.label) + ": " + std::to_string(bestMisses) + " wrong bars; " +
                     best);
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
    void SetUp() override { ASSERT_TRUE(xvfb.start()) << xvfb.error(); }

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

    xharness::Xvfb xvfb;
    testbmp::TempDir dir;
    xharness::Process viewer;  // declared last, so ended first
};

struct SizeCase {
    const char* name;
    Gray (*scene)(int, int);
    int width, height;
    int escapePanel;  // 0 .. 5: the panel that receives ESC
};

Gray uniform(int, int) {
    return uniformScene();
}

class PanelsTest : public WindowTest, public ::testing::WithParamInterface<SizeCase> {};

// Non-square, narrower than the 256 bins (bins past the edge cut off), exactly 256 wide with
// flat tables, and too low for labels.
INSTANTIATE_TEST_SUITE_P(Sizes, PanelsTest,
                         ::testing::Values(SizeCase{"Wide300x200", diagonalScene, 300, 200, 0},
                                           SizeCase{"Narrow100x60", diagonalScene, 100, 60, 5},
                                           SizeCase{"Uniform256", uniform, 256, 256, 2},
                                           SizeCase{"Low64x10", diagonalScene, 64, 10, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PanelsTest, ShowsSixPanelsAtTheirCellsAndEscapeExits) {
    const SizeCase& c = GetParam();
    const Expected e = expectFor(c.scene(c.width, c.height));
    launch({dir.write("in.bmp", bmpOf(e.in))}, "", WINDOW_ENV);
    const Window main = showsPanels(e);
    ASSERT_NE(main, 0u);

    const Geometry window = xharness::geometry(xvfb.display(), main);
    EXPECT_EQ(window, (Geometry{0, 0, 3 * c.width, 2 * c.height}));
    std::vector<Geometry> panels;
    for (Window w : xharness::children(xvfb.display(), main))
        panels.push_back(xharness::geometry(xvfb.display(), w));
    EXPECT_EQ(panels, cells(c.width, c.height));

    const Panel& p = PANELS[c.escapePanel];
    expectEscapeExits(p.column * c.width + c.width / 2, p.row * c.height + c.height / 2);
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

INSTANTIATE_TEST_SUITE_P(
    Errors, ConsoleTest,
    ::testing::Values(
        ConsoleCase{"MissingFile", "missing.bmp", {}, false, "Failed to open a BMP file to read."},
        ConsoleCase{"NotABmp", "text.bmp", TEXT, false, "Magic ID is invalid."},
        ConsoleCase{"ZeroWidth", "w0.bmp", testbmp::makeBmp(0, 5, 8, {}), false,
                    "The image has no pixels to show."},
        ConsoleCase{"ZeroHeight", "h0.bmp", testbmp::makeBmp(5, 0, 8, {}), false,
                    "The image has no pixels to show."},
        ConsoleCase{
            "NoArgumentNoDefault", nullptr, {}, true, "Failed to open a BMP file to read."}),
    [](const auto& info) { return std::string(info.param.name); });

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
INSTANTIATE_TEST_SUITE_P(
    Table, OptionTest,
    ::testing::Values(
        OptionCase{"ShortHelp", {"-h"}, 0, "Usage: " + VIEWER + " <BMP image-file>\n", "./-name"},
        OptionCase{"LongHelp", {"--help"}, 0, "Usage: " + VIEWER + " <BMP image-file>\n", "ESC"},
        OptionCase{"Version", {"--version"}, 0, "histview " HISTVIEW_VERSION "\n", ""},
        OptionCase{"DashFileWithPath", {"./--help"}, 1, "[ERROR] Magic ID is invalid.\n", ""},
        OptionCase{"HelpAmongTwoArguments",
                   {"--help", "--version"},
                   1,
                   usageLines(),
                   "[ERROR] Failed to open a BMP file to read."}),
    [](const auto& info) { return std::string(info.param.name); });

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
