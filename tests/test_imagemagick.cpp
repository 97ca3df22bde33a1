// The reader and the gray path against a real decoder: ImageMagick writes BMP files of many kinds
// from pictures built here, and our gray of each file (through Image::readPicture) must be the
// BT.601 luma of ImageMagick's own decode of that file, our colour that decode.
//
// ImageMagick 6 writes neither 2-bit nor RLE4 files (its -compress RLE of 16 colours is RLE8), no
// OS/2 v2 header and no top-down rows: those are left to the reader's unit tests and the BMP Suite.
// Each case asserts the header fields ImageMagick wrote, so that it is the format it is named for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "cases.h"
#include "child_process.h"
#include "format_helpers.h"
#include "gray.h"
#include "picture.h"

namespace {

using Image::BI_BITFIELDS;
using Image::BI_RGB;
using Image::BI_RLE8;
using testbmp::Bytes;
using testbmp::TempDir;
using testcases::operator<<;

// Both sides odd and not a multiple of 4 or 8, so that every depth's rows are padded.
constexpr int W = 37;
constexpr int H = 23;

enum class Picture { GRAY, COLOUR, ALPHA };

// The picture as a netpbm file ImageMagick reads: PGM, PPM, or PAM with an alpha channel that
// takes every value from 0 (fully transparent, colour still stored) to 255. The gray picture
// holds the levels 30 to 229 only, so that its palette cannot be the identity gray ramp.
Bytes netpbm(Picture picture) {
    const int channels = picture == Picture::GRAY ? 1 : picture == Picture::COLOUR ? 3 : 4;
    const std::string w = std::to_string(W);
    const std::string h = std::to_string(H);
    const std::string header = picture == Picture::GRAY ? "P5\n" + w + " " + h + "\n255\n"
                               : picture == Picture::COLOUR
                                   ? "P6\n" + w + " " + h + "\n255\n"
                                   : "P7\nWIDTH " + w + "\nHEIGHT " + h +
                                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    Bytes b(header.begin(), header.end());
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const unsigned char gray = static_cast<unsigned char>(30 + (x * 7 + y * 11) % 200);
            const unsigned char channel[4] = {
                static_cast<unsigned char>(x * 7 + y * 11), static_cast<unsigned char>(y * 11),
                static_cast<unsigned char>(x * y * 3 + 40), static_cast<unsigned char>(x * y * 13)};
            if (channels == 1)
                b.push_back(gray);
            else
                b.insert(b.end(), channel, channel + channels);
        }
    }
    return b;
}

const char* extension(Picture picture) {
    return picture == Picture::GRAY ? ".pgm" : picture == Picture::COLOUR ? ".ppm" : ".pam";
}

using testfmt::Output;

// Runs ImageMagick's convert with args; its output in files of dir.
Output convert(const TempDir& dir, const std::vector<std::string>& args) {
    return testfmt::run(dir, "convert", args);
}

unsigned get16(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8;
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
    return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

// ImageMagick 6 widens a 4-bit channel by shifting it (v << 4); the policy repeats its bits
// (v * 17), so the policy's value is ImageMagick's with its top nibble copied down.
unsigned char repeatNibble(unsigned char v) {
    return static_cast<unsigned char>(v | v >> 4);
}

struct MagickCase {
    const char* name;
    Picture picture;
    std::vector<std::string> options;  // between the input and the output file
    const char* coder;                 // BMP (v4/v5 header), BMP3 (40 bytes) or BMP2 (OS/2 core)
    std::uint32_t headerSize;
    unsigned bitCount;
    std::uint32_t compression;  // BI_RGB for the core header, which has no such field
    // Where ImageMagick and the policy differ: the policy's channel value for ImageMagick's.
    unsigned char (*policy)(unsigned char) = nullptr;
};

class ImageMagick : public ::testing::TestWithParam<MagickCase> {
  protected:
    static void SetUpTestSuite() {
        TempDir dir;
        const Output version = convert(dir, {"-version"});
        const std::string text(version.out.begin(), version.out.end());
        if (version.status == 0 && text.find("ImageMagick") != std::string::npos)
            versionLine = text.substr(0, text.find('\n'));
    }
    static std::string versionLine;  // empty when there is no ImageMagick convert on PATH
};

std::string ImageMagick::versionLine;

// Our gray of the file ImageMagick wrote equals the luma of ImageMagick's decode, pixel for pixel.
TEST_P(ImageMagick, GrayIsTheLumaOfItsDecode) {
    if (versionLine.empty())
        GTEST_FAIL() << "cannot run: "
                     << "ImageMagick's convert is not on PATH";
    const MagickCase& c = GetParam();
    SCOPED_TRACE(versionLine);
    TempDir dir;
    const std::string picture =
        dir.write(std::string("in") + extension(c.picture), netpbm(c.picture));
    const std::string file = dir.path() + "/out.bmp";
    std::vector<std::string> args = {picture};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(std::string(c.coder) + ":" + file);
    const Output written = convert(dir, args);
    ASSERT_EQ(written.status, 0) << written.err;

    const Bytes bmp = dir.readBack("out.bmp");
    ASSERT_GE(bmp.size(), 54u);
    const std::uint32_t headerSize = get32(bmp, 14);
    EXPECT_EQ(headerSize, c.headerSize);
    EXPECT_EQ(headerSize == 12 ? get16(bmp, 24) : get16(bmp, 28), c.bitCount);
    EXPECT_EQ(headerSize == 12 ? BI_RGB : get32(bmp, 30), c.compression);

    const Output decoded = convert(dir, {file, "-depth", "8", "rgb:-"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    ASSERT_EQ(decoded.out.size(), 3u * W * H);

    Image::Picture ours;
    std::string error;
    ASSERT_TRUE(Image::readPicture(file.c_str(), ours, true, error)) << error;
    ASSERT_EQ(ours.width, W);
    ASSERT_EQ(ours.height, H);
    const unsigned char* gray = ours.gray.get();
    int wrong = 0;
    for (int i = 0; i < W * H; ++i) {
        unsigned char rgb[3];
        for (int k = 0; k < 3; ++k) {
            const unsigned char v = decoded.out[3 * i + k];
            rgb[k] = c.policy ? c.policy(v) : v;
        }
        const unsigned char expected = testfmt::policyGray(rgb[0], rgb[1], rgb[2]);
        // The colour, where the file has it, is the decode's too.
        const bool colourWrong = ours.rgb && !std::equal(rgb, rgb + 3, ours.rgb.get() + 3 * i);
        if ((gray[i] != expected || colourWrong) && ++wrong <= 3)
            ADD_FAILURE() << "pixel " << i % W << ", " << i / W << ": ours " << int{gray[i]}
                          << ", ImageMagick's R G B " << int{rgb[0]} << ' ' << int{rgb[1]} << ' '
                          << int{rgb[2]} << " give " << int{expected}
                          << (colourWrong ? "; our colour differs" : "");
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ";
}

const std::vector<std::string> PALETTE = {"-type", "Palette", "-compress", "None"};
const std::vector<std::string> SIXTEEN = {"-colors", "16", "-type", "Palette", "-compress", "None"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, ImageMagick,
    ::testing::Values(
        // Palettes in ImageMagick's order of the colours, not an identity ramp.
        MagickCase{"gray8", Picture::GRAY, PALETTE, "BMP3", 40, 8, BI_RGB},
        MagickCase{"colour8", Picture::COLOUR, PALETTE, "BMP3", 40, 8, BI_RGB},
        MagickCase{"gray8Rle", Picture::GRAY, {"-type", "Palette", "-compress", "RLE"}, "BMP3", 40, 8, BI_RLE8},
        MagickCase{"colour8Rle", Picture::COLOUR, {"-type", "Palette", "-compress", "RLE"}, "BMP3", 40, 8, BI_RLE8},
        MagickCase{"gray4", Picture::GRAY, SIXTEEN, "BMP3", 40, 4, BI_RGB},
        MagickCase{"colour4", Picture::COLOUR, SIXTEEN, "BMP3", 40, 4, BI_RGB},
        MagickCase{"gray1", Picture::GRAY, {"-monochrome"}, "BMP3", 40, 1, BI_RGB},
        MagickCase{"colour1", Picture::COLOUR, {"-colors", "2", "-type", "Palette"}, "BMP3", 40, 1, BI_RGB},
        MagickCase{"colour24", Picture::COLOUR, {}, "BMP3", 40, 24, BI_RGB},
        // ImageMagick's default for a gray picture is 24 bits behind a 108-byte header.
        MagickCase{"grayDefault", Picture::GRAY, {}, "BMP", 108, 24, BI_RGB},
        MagickCase{"colourDefault", Picture::COLOUR, {}, "BMP", 124, 24, BI_RGB},
        MagickCase{"colour565", Picture::COLOUR, {"-define", "bmp:subtype=RGB565"}, "BMP", 124, 16, BI_BITFIELDS},
        MagickCase{"colour555", Picture::COLOUR, {"-define", "bmp:subtype=RGB555"}, "BMP", 124, 16, BI_BITFIELDS},
        // ImageMagick's default for a picture with alpha: 32-bit bit fields, B G R A masks.
        MagickCase{"alpha32", Picture::ALPHA, {}, "BMP", 124, 32, BI_BITFIELDS},
        MagickCase{"alpha1555", Picture::ALPHA, {"-define", "bmp:subtype=ARGB1555"}, "BMP", 124, 16, BI_BITFIELDS},
        // ImageMagick 6 widens 4-bit channels by a shift, the policy by repeating their bits.
        MagickCase{"alpha4444", Picture::ALPHA, {"-define", "bmp:subtype=ARGB4444"}, "BMP", 124, 16, BI_BITFIELDS, repeatNibble},
        // 32 bits without bit fields: B G R and alpha in the byte the policy reads as X.
        MagickCase{"alphaBmp3", Picture::ALPHA, {"-define", "bmp3:alpha=true"}, "BMP3", 40, 32, BI_RGB},
        // OS/2 core header: 3-byte palette entries.
        MagickCase{"os2Gray8", Picture::GRAY, {"-type", "Palette"}, "BMP2", 12, 8, BI_RGB},
        MagickCase{"os2Colour4", Picture::COLOUR, {"-colors", "16", "-type", "Palette"}, "BMP2", 12, 4, BI_RGB},
        MagickCase{"os2Gray1", Picture::GRAY, {"-monochrome"}, "BMP2", 12, 1, BI_RGB},
        MagickCase{"os2Colour24", Picture::COLOUR, {}, "BMP2", 12, 24, BI_RGB}),
    testcases::byName);
// clang-format on

}  // namespace
