// test_model.cpp: the viewer's model without a window, on files the tests write: the switch of
// method under every failing allocation, and the methods shown again from what was kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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
// shown size, the enhanced tables, and whether the original's readout gives a level's new level.
struct Shown {
    std::string suffix;
    Bytes original, enhanced;
    viewer::Table histogram, cumulative;
    bool map;
    bool operator==(const Shown& o) const {
        return suffix == o.suffix && original == o.original && enhanced == o.enhanced &&
               histogram == o.histogram && cumulative == o.cumulative && map == o.map;
    }
};

Shown shownBy(const Model& m) {
    const std::size_t size =
        static_cast<std::size_t>(m.shownX()) * m.shownY() * (m.colourShown() ? 3 : 1);
    const unsigned char* original = m.originalShown();
    const unsigned char* enhanced = m.enhancedShown();
    return {m.methodSuffix(),
            Bytes(original, original + size),
            Bytes(enhanced, enhanced + size),
            m.equalizedTables().histogram,
            m.equalizedTables().cumulative,
            m.originalTables().map != nullptr};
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
    int bitCount;  // of the file: 8 gray, 24 colour
    int width, height;
    int shownX, shownY;
};

// Gray and colour, each at its size and reduced: every copy a switch makes.
// clang-format off
const ModelCase CASES[] = {
    {"Gray", 8, 40, 30, 40, 30},
    {"Colour", 24, 40, 30, 40, 30},
    {"GrayReduced", 8, 40, 30, 13, 10},
    {"ColourReduced", 24, 40, 30, 13, 10},
};
// clang-format on

class ModelTest : public ::testing::TestWithParam<ModelCase> {
  protected:
    // Writes the case's file, loads it and shows it at the case's size.
    void SetUp() override {
        const ModelCase& c = GetParam();
        const int channels = c.bitCount / 8;
        Bytes pixels(static_cast<std::size_t>(c.width) * c.height * channels);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<unsigned char>((i * 37 + i / (c.width * channels) * 11) % 251);
        const std::string file =
            dir.write("in.bmp", testbmp::makeBmp(c.width, c.height, c.bitCount, pixels));
        std::string error;
        ASSERT_TRUE(model.load(file, error)) << error;
        ASSERT_TRUE(model.showAt(c.shownX, c.shownY, error)) << error;
    }

    testbmp::TempDir dir;
    Model model;
};

INSTANTIATE_TEST_SUITE_P(Files, ModelTest, ::testing::ValuesIn(CASES), testcases::byName);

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
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture((dir.path() + "/in.bmp").c_str(), picture, true, error))
        << error;
    const Bytes gray(picture.gray.get(), picture.gray.get() + static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const app::Method& row = *rows[i];
        ASSERT_EQ(&model.method(), &row);
        const app::Settings s = app::defaultsFor(row, w, h);
        Bytes want(gray.size());
        ASSERT_TRUE(row.apply(gray.data(), w, h, s, want.data()));
        viewer::Table histogram{};
        for (unsigned char v : want) ++histogram[v];
        EXPECT_EQ(model.equalizedTables().histogram, histogram) << row.name;
        ASSERT_EQ(model.originalTables().map != nullptr, row.table != nullptr) << row.name;
        if (row.table) {
            unsigned char lut[256];
            ASSERT_TRUE(row.table(model.originalTables().histogram.data(), w, h, s, lut));
            EXPECT_TRUE(std::equal(lut, lut + 256, model.originalTables().map)) << row.name;
        }
        // Each pixel's readout: its gray and enhanced levels, and a colour file's colours.
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * w + x;
                std::string line = "(" + std::to_string(x) + ", " + std::to_string(y) + ") gray " +
                                   std::to_string(gray[at]) + " -> " + std::to_string(want[at]);
                // A colour file's R G B, each channel c enhanced to c + Y' - Y within 0 .. 255.
                if (picture.rgb) {
                    std::string before = ", RGB", after = " ->";
                    for (int c = 0; c < 3; ++c) {
                        const int v = picture.rgb[3 * at + c];
                        before += " " + std::to_string(v);
                        after += " " + std::to_string(std::clamp(v + want[at] - gray[at], 0, 255));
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
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture((dir.path() + "/in.bmp").c_str(), picture, false, error))
        << error;
    viewer::Region r;
    auto regionHistogram = [&](const unsigned char* image) {
        viewer::Table t{};
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                ++t[image[static_cast<std::size_t>(y) * w + x]];
        return t;
    };
    Bytes equalized(static_cast<std::size_t>(w) * h);
    ASSERT_TRUE(dip::equalizeHistogram(picture.gray.get(), w, h, equalized.data()));
    for (const viewer::Region& asked : {viewer::Region{0, 5, w, 10}, viewer::Region{1, 1, 38, 28},
                                        viewer::Region{0, 0, w, h}, viewer::Region{3, 0, 1, h}}) {
        model.setRegion(asked);
        r = asked;
        ASSERT_EQ(model.region(), r);
        EXPECT_EQ(model.originalTables().histogram, regionHistogram(picture.gray.get()))
            << r.x << ", " << r.y << ", " << r.width << " x " << r.height;
        EXPECT_EQ(model.equalizedTables().histogram, regionHistogram(equalized.data()))
            << r.x << ", " << r.y << ", " << r.width << " x " << r.height;
    }
    model.setRegion({30, 20, 50, 50});  // cut to 10 x 10
    r = {30, 20, 10, 10};
    ASSERT_EQ(model.region(), r);
    EXPECT_EQ(model.originalTables().histogram, regionHistogram(picture.gray.get()));
    EXPECT_EQ(model.originalTables().cumulative.back(), 100u);
    for (std::size_t i = 0; i < viewer::cycledMethods().size(); ++i) {
        const app::Method& row = model.method();
        Bytes want(static_cast<std::size_t>(w) * h);
        ASSERT_TRUE(row.apply(picture.gray.get(), w, h, app::defaultsFor(row, w, h), want.data()));
        EXPECT_EQ(model.equalizedTables().histogram, regionHistogram(want.data())) << row.name;
        EXPECT_EQ(model.originalTables().map != nullptr, row.table != nullptr) << row.name;
        ASSERT_TRUE(pressM(model).empty());
    }
    model.setRegion({});
    EXPECT_FALSE(model.hasRegion());
    EXPECT_EQ(model.originalTables().cumulative.back(), static_cast<unsigned>(w * h));
}

// The picture of colour or gray that a method was not computed for is made when c shows it: the
// reduction of the method's gray, and of its colour with the file's chroma.
TEST_P(ModelTest, TheOtherPictureIsMadeWhenShown) {
    const ModelCase& c = GetParam();
    const int w = model.imageX(), h = model.imageY();
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture((dir.path() + "/in.bmp").c_str(), picture, true, error))
        << error;
    for (int press = 0; press < 2; ++press) {
        ASSERT_TRUE(pressM(model).empty());
        const app::Method& row = model.method();
        Bytes gray(static_cast<std::size_t>(w) * h), colour(3 * gray.size());
        ASSERT_TRUE(row.apply(picture.gray.get(), w, h, app::defaultsFor(row, w, h), gray.data()));
        if (picture.rgb) {
            ASSERT_TRUE(dip::keepChroma(picture.rgb.get(), picture.gray.get(), gray.data(), w, h,
                                        colour.data()));
        }
        for (int k = 0; k < 2; ++k) {
            const int channels = k && picture.rgb ? 3 : 1;
            const Bytes& full = channels == 3 ? colour : gray;
            Bytes shown(static_cast<std::size_t>(c.shownX) * c.shownY * channels);
            ASSERT_TRUE(panelfit::reduceArea(full.data(), {w, h}, shown.data(),
                                             {c.shownX, c.shownY}, channels));
            // Gray first: the method was made while colour was shown.
            if (model.colourShown() == (k == 0)) model.toggleColour();
            const unsigned char* drawn = model.enhancedShown();
            ASSERT_NE(drawn, nullptr);
            EXPECT_TRUE(std::equal(shown.begin(), shown.end(), drawn))
                << row.name << (channels == 3 ? ", colour" : ", gray");
        }
    }
}

// A zoom's reduction by 2^n, asked for a part at a time as the panels draw it, on dip's threads:
// each part the means of its blocks, of the original and of the enhanced image, gray and colour,
// whatever parts were made before; parts at the edges hold fewer pixels.
TEST(ModelZoom, ReductionsAreMadeInPartsAsDrawn) {
    ASSERT_TRUE(dip::setThreadCount(4));
    testbmp::TempDir dir;
    const int w = 300, h = 200;
    Bytes stored(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    const std::string file = dir.write("in.bmp", testbmp::makeBmp(w, h, 24, stored));
    Model model;
    std::string error;
    ASSERT_TRUE(model.load(file, error)) << error;
    ASSERT_TRUE(model.showAt(150, 100, error)) << error;
    Image::Picture picture;
    ASSERT_TRUE(Image::readPicture(file.c_str(), picture, true, error)) << error;
    Bytes gray(static_cast<std::size_t>(w) * h), colour(3 * gray.size());
    ASSERT_TRUE(dip::equalizeHistogram(picture.gray.get(), w, h, gray.data()));
    ASSERT_TRUE(
        dip::keepChroma(picture.rgb.get(), picture.gray.get(), gray.data(), w, h, colour.data()));
    const Bytes rgb(picture.rgb.get(), picture.rgb.get() + colour.size());
    const Bytes original(picture.gray.get(), picture.gray.get() + gray.size());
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

}  // namespace
