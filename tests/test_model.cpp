// test_model.cpp: the viewer's model without a window, on files the tests write, 8-bit and
// 16-bit: the switch of method under every failing allocation, the methods shown again from what
// was kept, and what a 16-bit file shows and says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "array_new_probe.h"
#include "bmp_builder.h"
#include "cases.h"
#include "colour.h"
#include "histogram.h"
#include "method_table.h"
#include "model.h"
#include "panel_fit.h"
#include "picture.h"

namespace {

using testbmp::Bytes;
using testcases::operator<<;
using viewer::Model;

// What the panels draw and say of a model: the method in the enhanced label, both images at the
// shown size, the enhanced tables (at 16 bits too), and whether the original's readout gives a
// level's new level.
struct Shown {
    std::string suffix;
    Bytes original, enhanced;
    viewer::Table histogram, cumulative;
    std::vector<unsigned> histogram16, cumulative16;
    bool map;
    bool operator==(const Shown& o) const {
        return suffix == o.suffix && original == o.original && enhanced == o.enhanced &&
               histogram == o.histogram && cumulative == o.cumulative &&
               histogram16 == o.histogram16 && cumulative16 == o.cumulative16 && map == o.map;
    }
};

Shown shownBy(const Model& m) {
    const std::size_t size =
        static_cast<std::size_t>(m.shownX()) * m.shownY() * (m.colourShown() ? 3 : 1);
    const unsigned char* original = m.originalShown();
    const unsigned char* enhanced = m.enhancedShown();
    const viewer::Tables& after = m.equalizedTables();
    return {m.methodSuffix(),
            Bytes(original, original + size),
            Bytes(enhanced, enhanced + size),
            after.histogram,
            after.cumulative,
            after.histogram16,
            after.cumulative16,
            m.originalTables().map != nullptr || m.originalTables().map16 != nullptr};
}

// Presses m, waits for what it starts in the background and takes it in; the lines it gives.
std::vector<std::string> pressM(Model& model) {
    model.nextMethod();
    std::vector<std::string> lines;
    do {
        model.finish();
        model.poll(lines);
    } while (model.busy());
    return lines;
}

struct ModelCase {
    const char* name;
    // Of the file: 8 gray, 24 colour (BMP); 12 gray (PGM of maxval 4095), 48 colour (PPM of
    // maxval 65535), both read at 16 bits.
    int bitCount;
    int width, height;
    int shownX, shownY;
};

// Gray and colour, each at its size and reduced: every copy a switch makes; and at 16 bits.
// clang-format off
const ModelCase CASES[] = {
    {"Gray", 8, 40, 30, 40, 30},
    {"Colour", 24, 40, 30, 40, 30},
    {"GrayReduced", 8, 40, 30, 13, 10},
    {"ColourReduced", 24, 40, 30, 13, 10},
};
const ModelCase CASES16[] = {
    {"Gray16", 12, 40, 30, 40, 30},
    {"Colour16", 48, 40, 30, 40, 30},
    {"Gray16Reduced", 12, 40, 30, 13, 10},
    {"Colour16Reduced", 48, 40, 30, 13, 10},
};
// clang-format on

// A binary PNM of 16-bit samples (big-endian): P5 of one channel, P6 of three.
Bytes pnm16(int width, int height, int channels, int maxval,
            const std::vector<std::uint16_t>& samples) {
    const std::string header = std::string(channels == 3 ? "P6" : "P5") + "\n" +
                               std::to_string(width) + " " + std::to_string(height) + "\n" +
                               std::to_string(maxval) + "\n";
    Bytes bytes(header.begin(), header.end());
    for (std::uint16_t v : samples) {
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

class ModelTest : public ::testing::TestWithParam<ModelCase> {
  protected:
    // Writes the case's file, loads it and shows it at the case's size.
    void SetUp() override {
        const ModelCase& c = GetParam();
        const bool wide = c.bitCount == 12 || c.bitCount == 48;
        const int channels = c.bitCount == 24 || c.bitCount == 48 ? 3 : 1;
        const std::size_t n = static_cast<std::size_t>(c.width) * c.height * channels;
        if (wide) {
            // Levels over part of the range, so that its spread shows.
            const unsigned maxval = c.bitCount == 12 ? 4095 : 65535;
            std::vector<std::uint16_t> samples(n);
            for (std::size_t i = 0; i < n; ++i)
                samples[i] = static_cast<std::uint16_t>(
                    maxval / 9 + (i * 7919 + i / (c.width * channels) * 1013) % (maxval / 2));
            file = dir.write(channels == 3 ? "in.ppm" : "in.pgm",
                             pnm16(c.width, c.height, channels, static_cast<int>(maxval), samples));
        } else {
            Bytes pixels(n);
            for (std::size_t i = 0; i < n; ++i)
                pixels[i] =
                    static_cast<unsigned char>((i * 37 + i / (c.width * channels) * 11) % 251);
            file = dir.write("in.bmp", testbmp::makeBmp(c.width, c.height, c.bitCount, pixels));
        }
        std::string error;
        ASSERT_TRUE(model.load(file, error)) << error;
        ASSERT_TRUE(model.showAt(c.shownX, c.shownY, error)) << error;
        ASSERT_EQ(model.sixteen(), wide);
    }

    testbmp::TempDir dir;
    std::string file;
    Model model;
};

INSTANTIATE_TEST_SUITE_P(Files, ModelTest, ::testing::ValuesIn(CASES), testcases::byName);
INSTANTIATE_TEST_SUITE_P(Files16, ModelTest, ::testing::ValuesIn(CASES16), testcases::byName);

// What only a 16-bit file has.
class Model16Test : public ModelTest {};
INSTANTIATE_TEST_SUITE_P(Files16, Model16Test, ::testing::ValuesIn(CASES16), testcases::byName);

// A file read again as the model reads it (its colour, at 16 bits where it has more than 8 bits
// in use), its gray and colour as levels of 0 .. top: 255, or 65535 at 16 bits.
struct Levels {
    Image::Picture picture;
    int width = 0, height = 0, top = 255;
    std::vector<int> gray, rgb;  // rgb empty for a gray file
};

Levels reread(const std::string& file) {
    Levels l;
    std::string error;
    EXPECT_TRUE(Image::readPicture(file.c_str(), l.picture, {true, Image::Depth::AS_FILE, false},
                                   {}, error))
        << error;
    const Image::Picture& p = l.picture;
    l.width = p.width;
    l.height = p.height;
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
    l.top = p.depth == 16 ? 65535 : 255;
    if (p.depth == 16) {
        l.gray.assign(p.gray16.get(), p.gray16.get() + n);
        if (p.rgb16) l.rgb.assign(p.rgb16.get(), p.rgb16.get() + 3 * n);
    } else {
        l.gray.assign(p.gray.get(), p.gray.get() + n);
        if (p.rgb) l.rgb.assign(p.rgb.get(), p.rgb.get() + 3 * n);
    }
    return l;
}

// The settings the model gives row for l: its defaults for the image, and at 16 bits the bits in
// use and where they lie.
app::Settings settingsFor(const app::Method& row, const Levels& l) {
    app::Settings s = app::defaultsFor(row, l.width, l.height);
    s.bits = l.picture.bits;
    s.levelShift = l.picture.levelShift;
    return s;
}

// What row writes for l's gray, as levels: apply, or apply16 at 16 bits.
std::vector<int> methodLevels(const app::Method& row, const Levels& l) {
    const app::Settings s = settingsFor(row, l);
    const std::size_t n = l.gray.size();
    if (l.top == 255) {
        Bytes out(n);
        EXPECT_TRUE(row.apply(l.picture.gray.get(), l.width, l.height, s, out.data())) << row.name;
        return std::vector<int>(out.begin(), out.end());
    }
    std::vector<std::uint16_t> out(n);
    EXPECT_TRUE(row.apply16(l.picture.gray16.get(), l.width, l.height, s, out.data())) << row.name;
    return std::vector<int>(out.begin(), out.end());
}

// The counts of levels of 0 .. top, of the pixels of r (all of them when r is empty).
std::vector<unsigned> countsOf(const std::vector<int>& levels, const Levels& l,
                               const viewer::Region& r = {}) {
    std::vector<unsigned> counts(l.top + 1, 0);
    const viewer::Region all = r.width ? r : viewer::Region{0, 0, l.width, l.height};
    for (int y = all.y; y < all.y + all.height; ++y)
        for (int x = all.x; x < all.x + all.width; ++x)
            ++counts[levels[static_cast<std::size_t>(y) * l.width + x]];
    return counts;
}

// The histogram of tables at either depth.
std::vector<unsigned> histogramOf(const viewer::Tables& t) {
    if (t.sixteen()) return t.histogram16;
    return std::vector<unsigned>(t.histogram.begin(), t.histogram.end());
}

// The pictures of a 16-bit file at full size, as the panels show them at 8 bits: the original's
// gray its range in use lo .. hi spread over 0 .. 255, round((v - lo) * 255 / (hi - lo)); its
// colour, the enhanced gray and the enhanced colour (c + Y' - Y within 0 .. 65535) by their top
// bytes.
struct Pictures16 {
    int lo = 65535, hi = 0;
    Bytes original, enhanced;
};

Pictures16 picturesOf(const Levels& l, const std::vector<int>& result, bool colour) {
    Pictures16 p;
    for (int v : l.gray) {
        p.lo = std::min(p.lo, v);
        p.hi = std::max(p.hi, v);
    }
    for (std::size_t i = 0; i < l.gray.size(); ++i) {
        if (!colour) {
            p.original.push_back(static_cast<unsigned char>(
                ((l.gray[i] - p.lo) * 510 + (p.hi - p.lo)) / (2 * (p.hi - p.lo))));
            p.enhanced.push_back(static_cast<unsigned char>(result[i] >> 8));
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            const int v = l.rgb[3 * i + c];
            p.original.push_back(static_cast<unsigned char>(v >> 8));
            p.enhanced.push_back(
                static_cast<unsigned char>(std::clamp(v + result[i] - l.gray[i], 0, 65535) >> 8));
        }
    }
    return p;
}

// Each switch that computes a method is tried with its first allocation failing, then its
// second, and so on until one allocates all it needs: every failure gives the one message and
// leaves what is shown as it was, and the switch that succeeds shows the next method.
TEST_P(ModelTest, EveryFailedAllocationOfASwitchLeavesWhatIsShown) {
    const std::vector<const app::Method*>& cycled = viewer::cycledMethods();
    for (std::size_t next = 1; next < cycled.size(); ++next) {
        const char* label = cycled[next]->label;
        int failAt = 1;
        for (;; ++failAt) {
            const Shown before = shownBy(model);
            const app::Method* method = &model.method();
            testalloc::startRecording(failAt);
            const std::vector<std::string> lines = pressM(model);
            testalloc::stopRecording();
            if (testalloc::requestCount() < failAt) {
                ASSERT_TRUE(lines.empty()) << lines[0];
                break;
            }
            const std::string error = std::string("[ERROR] Not enough memory for ") + label +
                                      "; the enhanced image stays as it was.";
            EXPECT_EQ(lines, std::vector<std::string>{error}) << label << ", request " << failAt;
            EXPECT_EQ(model.activity(), error.substr(8));
            EXPECT_EQ(&model.method(), method);
            EXPECT_TRUE(shownBy(model) == before) << label << ", request " << failAt;
        }
        EXPECT_GT(failAt, 1) << label << " allocated nothing";
        EXPECT_EQ(&model.method(), cycled[next]);
    }
}

// A second round of m shows each method as the first round did, allocating nothing.
TEST_P(ModelTest, MethodsShownAgainComeFromWhatWasKept) {
    const int count = static_cast<int>(viewer::cycledMethods().size());
    std::vector<Shown> first = {shownBy(model)};
    for (int press = 0; press < count; ++press) {
        ASSERT_TRUE(pressM(model).empty());
        first.push_back(shownBy(model));
    }
    EXPECT_EQ(&model.method(), viewer::cycledMethods()[0]);
    EXPECT_TRUE(first[count] == first[0]);
    for (int press = 1; press <= count; ++press) {
        testalloc::startRecording();
        model.nextMethod();
        const bool busy = model.busy();
        testalloc::stopRecording();
        EXPECT_FALSE(busy) << "press " << press;
        EXPECT_EQ(testalloc::requestCount(), 0) << "press " << press;
        EXPECT_TRUE(shownBy(model) == first[press]) << "press " << press;
    }
}

// m goes through the method table's rows that need no reference, in the table's order: each
// shows what its row's apply writes with the row's defaults for the image (exact matching's
// optional reference left out), the map of a row of one table, and its label; a row added to
// the table shows with no change here.
TEST_P(ModelTest, CyclesTheMethodTableRowsThatNeedNoReference) {
    std::vector<const app::Method*> rows;
    for (const app::Method& m : app::methods())
        if (m.reference != app::Reference::NEEDED) rows.push_back(&m);
    ASSERT_EQ(viewer::cycledMethods(), rows);
    const int w = model.imageX(), h = model.imageY();
    // The model's full-size gray, read again from the case's file.
    const Levels l = reread(file);
    const std::vector<int>& gray = l.gray;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const app::Method& row = *rows[i];
        ASSERT_EQ(&model.method(), &row);
        const app::Settings s = settingsFor(row, l);
        const std::vector<int> want = methodLevels(row, l);
        EXPECT_EQ(histogramOf(model.equalizedTables()), countsOf(want, l)) << row.name;
        const viewer::Tables& before = model.originalTables();
        ASSERT_EQ(before.map || before.map16, row.table != nullptr) << row.name;
        if (row.table && l.top == 255) {
            unsigned char lut[256];
            ASSERT_TRUE(row.table(before.histogram.data(), w, h, s, lut));
            EXPECT_TRUE(std::equal(lut, lut + 256, before.map)) << row.name;
        } else if (row.table) {
            std::vector<std::uint16_t> lut(65536);
            ASSERT_TRUE(row.table16(before.histogram16.data(), s, lut.data()));
            EXPECT_TRUE(std::equal(lut.begin(), lut.end(), before.map16)) << row.name;
        }
        // Each pixel's readout: its gray and enhanced levels, and a colour file's colours, at the
        // file's depth.
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * w + x;
                std::string line = "(" + std::to_string(x) + ", " + std::to_string(y) + ") gray " +
                                   std::to_string(gray[at]) + " -> " + std::to_string(want[at]);
                // A colour file's R G B, each channel c enhanced to c + Y' - Y within 0 .. top.
                if (!l.rgb.empty()) {
                    std::string before = ", RGB", after = " ->";
                    for (int c = 0; c < 3; ++c) {
                        const int v = l.rgb[3 * at + c];
                        before += " " + std::to_string(v);
                        after +=
                            " " + std::to_string(std::clamp(v + want[at] - gray[at], 0, l.top));
                    }
                    line += before + after;
                }
                wrong += model.pixelReadout(x, y) != line;
            }
        }
        EXPECT_EQ(wrong, 0) << row.name;
        ASSERT_TRUE(pressM(model).empty());
    }
}

// While a method is made the model says so. Presses that come meanwhile queue: two presses in a
// row show the method two on, and the one between them, made on the way, is kept and shown
// again without being made.
TEST_P(ModelTest, PressesWhileAMethodIsMadeQueue) {
    const std::vector<const app::Method*>& cycled = viewer::cycledMethods();
    ASSERT_GE(cycled.size(), 3u);
    model.nextMethod();
    ASSERT_TRUE(model.busy());
    // "Computing CLAHE 8x8, clip 2 ...": a row with parameters by their values.
    const std::string activity = model.activity();
    EXPECT_EQ(activity.rfind(std::string("Computing ") + cycled[1]->label, 0), 0u) << activity;
    if (cycled[1]->name == std::string("clahe")) {
        EXPECT_EQ(activity, "Computing CLAHE 8x8, clip 2 ...");
    }
    const std::vector<std::string> lines = pressM(model);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(&model.method(), cycled[2]);
    for (std::size_t press = 3; press <= cycled.size(); ++press) ASSERT_TRUE(pressM(model).empty());
    EXPECT_EQ(&model.method(), cycled[0]);
    testalloc::startRecording();
    model.nextMethod();
    const bool busy = model.busy();
    testalloc::stopRecording();
    EXPECT_FALSE(busy);
    EXPECT_EQ(testalloc::requestCount(), 0);
    EXPECT_EQ(&model.method(), cycled[1]);
}

// The plots of a region: its own tables, of the original and of each method's image, kept as the
// method changes; cut to the image, and cleared by a region of no pixels. Regions of whole rows,
// of most of the image (counted as the whole less the pixels outside) and of all of it too.
TEST_P(ModelTest, RegionTablesFollowTheMethod) {
    const int w = model.imageX(), h = model.imageY();
    const Levels l = reread(file);
    auto total = [](const viewer::Tables& t) {
        return t.sixteen() ? t.cumulative16.back() : t.cumulative.back();
    };
    auto where = [](const viewer::Region& r) {
        return std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) +
               " x " + std::to_string(r.height);
    };
    const std::vector<int> first = methodLevels(model.method(), l);
    for (const viewer::Region& r : {viewer::Region{0, 5, w, 10}, viewer::Region{1, 1, 38, 28},
                                    viewer::Region{0, 0, w, h}, viewer::Region{3, 0, 1, h}}) {
        model.setRegion(r);
        ASSERT_EQ(model.region(), r);
        EXPECT_EQ(histogramOf(model.originalTables()), countsOf(l.gray, l, r)) << where(r);
        EXPECT_EQ(histogramOf(model.equalizedTables()), countsOf(first, l, r)) << where(r);
    }
    model.setRegion({30, 20, 50, 50});  // cut to 10 x 10
    const viewer::Region r = {30, 20, 10, 10};
    ASSERT_EQ(model.region(), r);
    EXPECT_EQ(histogramOf(model.originalTables()), countsOf(l.gray, l, r));
    EXPECT_EQ(total(model.originalTables()), 100u);
    for (std::size_t i = 0; i < viewer::cycledMethods().size(); ++i) {
        const app::Method& row = model.method();
        EXPECT_EQ(histogramOf(model.equalizedTables()), countsOf(methodLevels(row, l), l, r))
            << row.name;
        const viewer::Tables& before = model.originalTables();
        EXPECT_EQ(before.map || before.map16, row.table != nullptr) << row.name;
        ASSERT_TRUE(pressM(model).empty());
    }
    model.setRegion({});
    EXPECT_FALSE(model.hasRegion());
    EXPECT_EQ(total(model.originalTables()), static_cast<unsigned>(w * h));
}

// The picture of colour or gray that a method was not computed for is made when c shows it: the
// reduction of the method's gray, and of its colour with the file's chroma.
TEST_P(ModelTest, TheOtherPictureIsMadeWhenShown) {
    const ModelCase& c = GetParam();
    const Levels l = reread(file);
    const std::size_t n = l.gray.size();
    for (int press = 0; press < 2; ++press) {
        ASSERT_TRUE(pressM(model).empty());
        const app::Method& row = model.method();
        const std::vector<int> result = methodLevels(row, l);
        for (int k = 0; k < 2; ++k) {
            const bool colour = k && !l.rgb.empty();
            const int channels = colour ? 3 : 1;
            Bytes full(result.begin(), result.end());
            if (l.top == 65535) {
                full = picturesOf(l, result, colour).enhanced;
            } else if (colour) {
                full.resize(3 * n);
                ASSERT_TRUE(dip::keepChroma(l.picture.rgb.get(), l.picture.gray.get(),
                                            Bytes(result.begin(), result.end()).data(), l.width,
                                            l.height, full.data()));
            }
            Bytes shown(static_cast<std::size_t>(c.shownX) * c.shownY * channels);
            ASSERT_TRUE(panelfit::reduceArea(full.data(), {l.width, l.height}, shown.data(),
                                             {c.shownX, c.shownY}, channels));
            // Gray first: the method was made while colour was shown.
            if (model.colourShown() == (k == 0)) model.toggleColour();
            const unsigned char* drawn = model.enhancedShown();
            ASSERT_NE(drawn, nullptr);
            EXPECT_TRUE(std::equal(shown.begin(), shown.end(), drawn))
                << row.name << (colour ? ", colour" : ", gray");
        }
    }
}

// Checks model's zoom by 2^1 .. 2^3 of l, whose enhanced gray is result, part by part.
void zoomedInParts(Model& model, const Levels& l, const std::vector<int>& result) {
    const int w = l.width, h = l.height;
    Bytes gray(result.begin(), result.end()), colour(3 * gray.size());
    Bytes original(l.gray.begin(), l.gray.end()), rgb(l.rgb.begin(), l.rgb.end());
    if (l.top == 65535) {
        const Pictures16 grays = picturesOf(l, result, false),
                         colours = picturesOf(l, result, true);
        original = grays.original;
        gray = grays.enhanced;
        rgb = colours.original;
        colour = colours.enhanced;
    } else {
        ASSERT_TRUE(dip::keepChroma(l.picture.rgb.get(), l.picture.gray.get(), gray.data(), w, h,
                                    colour.data()));
    }
    for (const bool inColour : {true, false}) {
        if (model.colourShown() != inColour) model.toggleColour();
        const int channels = inColour ? 3 : 1;
        for (int n = 1; n <= 3; ++n) {
            const panelfit::Size reduced = panelfit::blocksSize({w, h}, n);
            for (const bool ofOriginal : {true, false}) {
                const Bytes& full =
                    ofOriginal ? (inColour ? rgb : original) : (inColour ? colour : gray);
                Bytes want(static_cast<std::size_t>(reduced.width) * reduced.height * channels);
                ASSERT_TRUE(panelfit::reduceBlocks(full.data(), {w, h}, want.data(), n, channels));
                for (const panelfit::Part part :
                     {panelfit::Part{70, 10, 80, 30}, panelfit::Part{0, 0, 20, 20},
                      panelfit::Part{reduced.width - 5, 0, reduced.width, reduced.height},
                      panelfit::Part{0, 0, reduced.width, reduced.height}}) {
                    const viewer::Layer layer = model.layer(ofOriginal, n, part);
                    ASSERT_NE(layer.pixels, nullptr);
                    ASSERT_EQ(layer.width, reduced.width);
                    int wrong = 0;
                    for (int y = part.y0; y < std::min(part.y1, reduced.height); ++y)
                        for (int x = part.x0; x < std::min(part.x1, reduced.width); ++x)
                            for (int ch = 0; ch < channels; ++ch) {
                                const std::size_t at =
                                    (static_cast<std::size_t>(y) * reduced.width + x) * channels +
                                    ch;
                                wrong += layer.pixels[at] != want[at];
                            }
                    EXPECT_EQ(wrong, 0) << (ofOriginal ? "original" : "enhanced") << " by 2^" << n
                                        << (inColour ? ", colour" : ", gray") << ", part at "
                                        << part.x0 << ", " << part.y0;
                }
            }
        }
    }
}

// A zoom's reduction by 2^n, asked for a part at a time as the panels draw it, on dip's threads:
// each part the means of its blocks, of the original and of the enhanced image, gray and colour,
// whatever parts were made before; parts at the edges hold fewer pixels. At 16 bits, of the 8-bit
// pictures the panels show.
TEST(ModelZoom, ReductionsAreMadeInPartsAsDrawn) {
    ASSERT_TRUE(dip::setThreadCount(4));
    for (const bool sixteen : {false, true}) {
        SCOPED_TRACE(sixteen ? "16-bit" : "8-bit");
        testbmp::TempDir dir;
        const int w = 300, h = 200;
        const std::size_t n = static_cast<std::size_t>(w) * h;
        std::string file;
        if (sixteen) {
            std::vector<std::uint16_t> samples(3 * n);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16);
            file = dir.write("in.ppm", pnm16(w, h, 3, 65535, samples));
        } else {
            Bytes stored(3 * n);
            for (std::size_t i = 0; i < stored.size(); ++i)
                stored[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
            file = dir.write("in.bmp", testbmp::makeBmp(w, h, 24, stored));
        }
        Model model;
        std::string error;
        ASSERT_TRUE(model.load(file, error)) << error;
        ASSERT_TRUE(model.showAt(150, 100, error)) << error;
        ASSERT_EQ(model.sixteen(), sixteen);
        const Levels l = reread(file);
        const std::vector<int> result = methodLevels(model.method(), l);
        zoomedInParts(model, l, result);
    }
    dip::setThreadCount(1);
}

// The steps of CLAHE's parameters go as far as their ends, each made in the background and shown;
// a method without parameters takes none. Tiles stop at the image's pixels.
TEST(ModelMethods, StepsOfTheParametersStopAtTheirEnds) {
    testbmp::TempDir dir;
    const std::string file = dir.write("in.bmp", testbmp::makeBmp(20, 12, 8, testbmp::ramp(240)));
    Model model;
    std::string error;
    ASSERT_TRUE(model.load(file, error)) << error;
    ASSERT_TRUE(model.showAt(20, 12, error)) << error;
    EXPECT_FALSE(model.step(Model::CLIP_UP));  // global equalization has no clip limit
    while (model.method().name != std::string("clahe")) ASSERT_TRUE(pressM(model).empty());
    auto stepAll = [&](Model::Step s) {
        int steps = 0;
        while (model.step(s)) {
            ++steps;
            std::vector<std::string> lines;
            do {
                model.finish();
                model.poll(lines);
            } while (model.busy());
            EXPECT_TRUE(lines.empty());
        }
        return steps;
    };
    EXPECT_EQ(stepAll(Model::CLIP_DOWN), 5);  // 2 to 1/16
    EXPECT_EQ(model.methodSuffix(), " (CLAHE 8x8, clip 0.0625)");
    EXPECT_EQ(stepAll(Model::CLIP_UP), 10);  // to 64
    EXPECT_EQ(stepAll(Model::GRID_UP), 2);   // 16, 32: 20 x 12 at most
    EXPECT_EQ(model.methodSuffix(), " (CLAHE 20x12, clip 64)");
    EXPECT_EQ(stepAll(Model::GRID_DOWN), 3);
    EXPECT_EQ(model.methodSuffix(), " (CLAHE 4x4, clip 64)");
}

// The enhanced panel's label for each of the table's methods: none for the default, the label
// and the values of a row with parameters (fewer tiles than 8 on a side of fewer than 8 pixels,
// one a pixel), else the row's name.
TEST(ModelMethods, SuffixNamesTheMethodAndItsParameters) {
    testbmp::TempDir dir;
    const std::string file = dir.write("in.bmp", testbmp::makeBmp(5, 3, 8, testbmp::ramp(15)));
    Model model;
    std::string error;
    ASSERT_TRUE(model.load(file, error)) << error;
    ASSERT_TRUE(model.showAt(5, 3, error)) << error;
    const struct {
        const char* name;
        const char* suffix;
    } known[] = {{"global", ""}, {"clahe", " (CLAHE 5x3, clip 2)"}, {"exact", " (exact)"}};
    int seen = 0;
    for (std::size_t i = 0; i < viewer::cycledMethods().size(); ++i) {
        for (const auto& k : known) {
            if (model.method().name != std::string(k.name)) continue;
            EXPECT_EQ(model.methodSuffix(), k.suffix) << k.name;
            ++seen;
        }
        ASSERT_TRUE(pressM(model).empty());
    }
    EXPECT_EQ(seen, 3);
}

// Both image panels at every zoom, in gray and in colour: the shown pictures the area-averaged
// reductions of the full-size ones, the zoom's reductions their blocks' means, and at full size
// the part drawn (made as drawn where the image is shown reduced); the original's label gives
// the range and the plots' axis spans it, the level axis in the panels' grays.
TEST_P(Model16Test, ShowsTheRangeOfTheOriginalAndTheTopByteOfTheEnhanced) {
    const ModelCase& c = GetParam();
    const Levels l = reread(file);
    const panelfit::Size size = {l.width, l.height}, shown = {c.shownX, c.shownY};
    const std::vector<int> result = methodLevels(model.method(), l);
    for (bool colour : {true, false}) {
        if (model.colourShown() != (colour && !l.rgb.empty())) model.toggleColour();
        const bool rgb = model.colourShown();
        const int channels = rgb ? 3 : 1;
        const Pictures16 want = picturesOf(l, result, rgb);
        for (bool original : {true, false}) {
            const Bytes& full = original ? want.original : want.enhanced;
            const std::string what =
                std::string(original ? "original" : "enhanced") + (rgb ? " in colour" : " in gray");
            Bytes fitted(static_cast<std::size_t>(shown.width) * shown.height * channels);
            ASSERT_TRUE(panelfit::reduceArea(full.data(), size, fitted.data(), shown, channels));
            const unsigned char* drawn = original ? model.originalShown() : model.enhancedShown();
            EXPECT_EQ(Bytes(drawn, drawn + fitted.size()), fitted) << what;
            Bytes part(full.size());
            const viewer::Layer itself = model.layer(original, 0, {0, 0, l.width, l.height});
            EXPECT_EQ(model.madeAsDrawn(original), !(shown == size)) << what;
            if (model.madeAsDrawn(original))
                model.drawnPart(original, 0, 0, l.width, l.height, part.data());
            else if (itself.pixels)
                part.assign(itself.pixels, itself.pixels + part.size());
            EXPECT_EQ(part, full) << what;
            const panelfit::Size half = panelfit::blocksSize(size, 1);
            Bytes blocks(static_cast<std::size_t>(half.width) * half.height * channels);
            ASSERT_TRUE(panelfit::reduceBlocks(full.data(), size, blocks.data(), 1, channels));
            const viewer::Layer layer = model.layer(original, 1, {0, 0, half.width, half.height});
            ASSERT_NE(layer.pixels, nullptr);
            EXPECT_EQ(Bytes(layer.pixels, layer.pixels + blocks.size()), blocks) << what;
        }
    }
    const Pictures16 gray = picturesOf(l, result, false);
    EXPECT_EQ(model.originalSuffix(), " (16-bit, " + std::to_string(gray.lo) + ".." +
                                          std::to_string(gray.hi) + " as 0..255)");
    const plots::Axis& axis = model.originalTables().axis;
    EXPECT_EQ(axis.first, gray.lo);
    EXPECT_EQ(axis.count, gray.hi - gray.lo + 1);
    for (int v : {gray.lo, (gray.lo + gray.hi) / 2, gray.hi}) {
        EXPECT_EQ(model.levelShade(true, v),
                  ((v - gray.lo) * 510 + (gray.hi - gray.lo)) / (2 * (gray.hi - gray.lo)));
        EXPECT_EQ(model.levelShade(false, v), v >> 8);
    }
}

// h plots R, G and B of the file and of the enhanced colour at 16 bits, over each one's range; a
// region's are of its pixels alone; the readout of a group of levels sums their counts.
TEST_P(Model16Test, ChannelsAndRegionsCount65536Levels) {
    const Levels l = reread(file);
    const std::vector<int> result = methodLevels(model.method(), l);
    const viewer::Region r = {3, 4, 20, 11};
    model.setRegion(r);
    for (int channel = 0; channel < 3 && !l.rgb.empty(); ++channel) {
        model.nextChannel();
        std::vector<int> before, after;
        for (std::size_t i = 0; i < l.gray.size(); ++i) {
            const int v = l.rgb[3 * i + channel];
            before.push_back(v);
            after.push_back(std::clamp(v + result[i] - l.gray[i], 0, 65535));
        }
        EXPECT_EQ(model.originalTables().histogram16, countsOf(before, l, r)) << channel;
        EXPECT_EQ(model.equalizedTables().histogram16, countsOf(after, l, r)) << channel;
        EXPECT_EQ(model.originalTables().map16, nullptr);
    }
    if (!l.rgb.empty()) model.nextChannel();
    ASSERT_EQ(model.channel(), Model::GRAY);
    const viewer::Tables& t = model.originalTables();
    EXPECT_EQ(t.histogram16, countsOf(l.gray, l, r));
    EXPECT_EQ(t.cumulative16.back(), 220u);
    ASSERT_NE(t.map16, nullptr);
    // 600 levels from the region's lowest: the count of those in use, the cumulative count at the
    // last, and what the first and the last become, one number where they are one.
    const int first = t.axis.first, last = first + 599;
    unsigned count = 0;
    for (int v = first; v <= last; ++v) count += t.histogram16[v];
    char share[32];
    std::snprintf(share, sizeof share, "%.2f", 100.0 * t.cumulative16[last] / 220);
    auto levels = [](int a, int b) {
        return std::to_string(a) + (a == b ? "" : ".." + std::to_string(b));
    };
    EXPECT_GT(count, 1u);
    EXPECT_EQ(model.groupReadout(t, first, last + 1),
              levels(first, last) + ": " + std::to_string(count) + ", cum " +
                  std::to_string(t.cumulative16[last]) + " (" + share + "%) -> " +
                  levels(t.map16[first], t.map16[last]));
    EXPECT_EQ(model.groupReadout(t, first, first + 1).substr(0, std::to_string(first).size() + 2),
              std::to_string(first) + ": ");
}

// The exported tables at 16 bits: a header and a row for every one of the 65536 levels, as
// bmpequalize --csv writes them, the output level from the one table.
TEST_P(Model16Test, TablesTextHasARowForEveryLevel) {
    const Levels l = reread(file);
    const std::string text = model.tablesText(',');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65537);
    const viewer::Tables& before = model.originalTables();
    const viewer::Tables& after = model.equalizedTables();
    const int v = before.axis.first;
    const std::string row =
        std::to_string(v) + "," + std::to_string(before.histogram16[v]) + "," +
        std::to_string(before.cumulative16[v]) + "," + std::to_string(before.map16[v]) + "," +
        std::to_string(after.histogram16[v]) + "," + std::to_string(after.cumulative16[v]) + "\n";
    EXPECT_NE(text.find("\n" + row), std::string::npos) << row;
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1, 6), "65535,");
}

}  // namespace
