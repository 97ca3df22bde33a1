// test_model.cpp: the viewer's model without a window, on files the tests write: the switch of
// method under every failing allocation, and the methods shown again from what was kept.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "array_new_probe.h"
#include "bmp_builder.h"
#include "cases.h"
#include "model.h"

namespace {

using testbmp::Bytes;
using testcases::operator<<;
using viewer::Method;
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
    const struct {
        Method next;
        const char* name;
    } switches[] = {{Method::CLAHE, "CLAHE"}, {Method::EXACT, "exact equalization"}};
    for (const auto& s : switches) {
        int failAt = 1;
        for (;; ++failAt) {
            const Shown before = shownBy(model);
            const Method method = model.method();
            std::string error;
            testalloc::startRecording(failAt);
            const bool switched = model.cycleMethod(error);
            testalloc::stopRecording();
            if (testalloc::requestCount() < failAt) {
                ASSERT_TRUE(switched) << error;
                break;
            }
            ASSERT_FALSE(switched) << s.name << ", request " << failAt;
            EXPECT_EQ(error, std::string("Not enough memory for ") + s.name +
                                 "; the enhanced image stays as it was.");
            EXPECT_EQ(model.method(), method);
            EXPECT_TRUE(shownBy(model) == before) << s.name << ", request " << failAt;
        }
        EXPECT_GT(failAt, 1) << s.name << " allocated nothing";
        EXPECT_EQ(model.method(), s.next);
    }
}

// A second round of m shows each method as the first round did, allocating nothing.
TEST_P(ModelTest, MethodsShownAgainComeFromWhatWasKept) {
    std::vector<Shown> first = {shownBy(model)};
    std::string error;
    for (int press = 0; press < 3; ++press) {
        ASSERT_TRUE(model.cycleMethod(error)) << error;
        first.push_back(shownBy(model));
    }
    EXPECT_EQ(model.method(), Method::GLOBAL);
    EXPECT_TRUE(first[3] == first[0]);
    EXPECT_EQ(first[1].suffix, " (CLAHE 8x8, clip 2)");
    EXPECT_EQ(first[2].suffix, " (exact)");
    EXPECT_FALSE(first[1].map || first[2].map);
    for (int press = 1; press <= 3; ++press) {
        testalloc::startRecording();
        const bool switched = model.cycleMethod(error);
        testalloc::stopRecording();
        ASSERT_TRUE(switched) << error;
        EXPECT_EQ(testalloc::requestCount(), 0) << "press " << press;
        EXPECT_TRUE(shownBy(model) == first[press]) << "press " << press;
    }
}

// On a side of fewer than 8 pixels CLAHE takes a tile a pixel, which it accepts, and the label
// says so.
TEST(ModelMethods, ClaheOnSidesShorterThanEightTilesTakesATileAPixel) {
    testbmp::TempDir dir;
    const std::string file = dir.write("in.bmp", testbmp::makeBmp(5, 3, 8, testbmp::ramp(15)));
    Model model;
    std::string error;
    ASSERT_TRUE(model.load(file, error)) << error;
    ASSERT_TRUE(model.showAt(5, 3, error)) << error;
    ASSERT_TRUE(model.cycleMethod(error)) << error;
    EXPECT_EQ(model.methodSuffix(), " (CLAHE 5x3, clip 2)");
}

}  // namespace
