#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bmp.h"
#include "bmp_builder.h"
#include "cases.h"
#include "gray.h"

namespace {

using testbmp::Bytes;
using testbmp::makeBmp;
using testbmp::TempDir;
using testcases::operator<<;

struct GrayCase {
    const char* name;
    int bitCount;
    Bytes pixel;  // one pixel in file byte order
    unsigned char gray;
};

class Gray : public ::testing::TestWithParam<GrayCase> {};

// A 2 x 1 file of the pixel twice, read and turned gray: the pixel stride is exercised too.
TEST_P(Gray, Bt601LumaOfOnePixel) {
    const GrayCase& c = GetParam();
    Bytes pixels = c.pixel;
    pixels.insert(pixels.end(), c.pixel.begin(), c.pixel.end());
    TempDir dir;
    const std::string file = dir.write("a.bmp", makeBmp(2, 1, c.bitCount, pixels));
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(file.c_str())) << bmp.getError();
    Bytes dst(2, 0xAA);
    ASSERT_TRUE(Image::convertToGray(bmp, dst.data()));
    EXPECT_EQ(dst, Bytes(2, c.gray));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Gray,
    ::testing::Values(
        // The builder's palette is the identity gray ramp.
        GrayCase{"IdentityRamp", 8, {77}, 77},
        // B, G, R: (299 * 30 + 587 * 20 + 114 * 10 + 500) / 1000 = 22.
        GrayCase{"Bgr", 24, {10, 20, 30}, 22},
        GrayCase{"BgrWhite", 24, {255, 255, 255}, 255},
        GrayCase{"BgrxIgnoresFourth", 32, {10, 20, 30, 200}, 22},
        // x1r5g5b5, little-endian: 0x7C00 is red 31 -> 255 -> (299 * 255 + 500) / 1000 = 76.
        GrayCase{"Red555", 16, {0x00, 0x7C}, 76},
        GrayCase{"White555", 16, {0xFF, 0x7F}, 255},
        GrayCase{"TopBitIgnored", 16, {0x00, 0x80}, 0},
        // Blue 16 widens to 132 by bit replication: (114 * 132 + 500) / 1000 = 15.
        GrayCase{"Blue555Replicated", 16, {0x10, 0x00}, 15}),
    testcases::byName);
// clang-format on

TEST(Gray, EmptyImageAndNullDestination) {
    Image::Bmp empty;
    Bytes dst(2, 0xAA);
    EXPECT_FALSE(Image::convertToGray(empty, dst.data()));
    TempDir dir;
    const std::string file = dir.write("a.bmp", makeBmp(2, 1, 24, Bytes(6, 9)));
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(file.c_str()));
    EXPECT_FALSE(Image::convertToGray(bmp, nullptr));
    EXPECT_EQ(dst, Bytes(2, 0xAA));
}

}  // namespace
