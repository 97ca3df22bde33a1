// Files written by ImageMagick and Pillow, of every format both write that readPicture reads: our
// gray of each must be the policy's gray of the tool's own decode of it, pixel for pixel, and our
// colour that decode scaled to 8 bits. Each tool's cases are skipped, and say so, without it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "format_helpers.h"
#include "picture.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::Output;
using testfmt::TempDir;

// Odd sides not a multiple of 8: rows of packed samples end inside a byte, every Adam7 pass and
// GIF interlace pass has rows.
constexpr int W = 37;
constexpr int H = 23;

// A picture with every gray level, saturated colours and an alpha ramp, as a PAM ImageMagick
// reads (TUPLTYPE RGB_ALPHA) or a PPM (alpha left out).
Bytes netpbm(bool alpha) {
    const std::string size = std::to_string(W) + " " + std::to_string(H);
    const std::string header = alpha ? "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " +
                                           std::to_string(H) +
                                           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                                     : "P6\n" + size + "\n255\n";
    Bytes b(header.begin(), header.end());
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            b.push_back(static_cast<unsigned char>(x * 7 + y * 11));
            b.push_back(static_cast<unsigned char>(y * 11));
            b.push_back(static_cast<unsigned char>(x * y * 3 + 40));
            if (alpha) b.push_back(static_cast<unsigned char>(x * y * 13));
        }
    }
    return b;
}

// A decode: W * H pixels of R G B samples of 0..maxval.
struct Decode {
    unsigned maxval = 0;
    std::vector<unsigned> samples;
};

// Checks our read of file against the tool's decode of it.
void expectMatches(const std::string& file, const Decode& d) {
    ASSERT_EQ(d.samples.size(), 3u * W * H) << "the tool's decode";
    testfmt::Expected e;
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture(file.c_str(), picture, true, error)) << error;
    e.width = W;
    e.height = H;
    e.hasColour = picture.hasColour;
    e.storedAs = picture.storedAs;
    e.rgb.resize(3 * W * H);
    bool gray = true;
    for (int i = 0; i < W * H; ++i) {
        for (int k = 0; k < 3; ++k)
            e.rgb[3 * i + k] = testfmt::scaleTo8(d.samples[3 * i + k], d.maxval);
        gray = gray && e.rgb[3 * i] == e.rgb[3 * i + 1] && e.rgb[3 * i + 1] == e.rgb[3 * i + 2];
    }
    // A file that stores colour may show only grays; one that shows a colour must say so.
    EXPECT_TRUE(gray || picture.hasColour) << picture.storedAs;
    std::ifstream in(file, std::ios::binary);
    testfmt::expectPicture(
        Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), e);
}

struct ToolCase {
    const char* name;
    std::vector<std::string> args;  // ImageMagick: options and output coder; Pillow: the source
                                    // mode and save format
    const char* extension;
};

// ---- ImageMagick ----

bool haveImageMagick() {
    TempDir dir;
    const Output v = testfmt::run(dir, "convert", {"-version"});
    return v.status == 0 &&
           std::string(v.out.begin(), v.out.end()).find("ImageMagick") != std::string::npos;
}

class ImageMagickFile : public ::testing::TestWithParam<ToolCase> {};

// ImageMagick writes the file from the picture, then decodes it to 16-bit R G B, the depth at
// which its decode of any file here is exact.
TEST_P(ImageMagickFile, GrayIsThePolicysOfItsDecode) {
    static const bool present = haveImageMagick();
    if (!present)
        GTEST_FAIL() << "cannot run: "
                     << "ImageMagick's convert is not on PATH";
    const ToolCase& c = GetParam();
    TempDir dir;
    const bool alpha = c.args.front() == "alpha";
    const std::string source = dir.write(alpha ? "in.pam" : "in.ppm", netpbm(alpha));
    const std::string file = dir.path() + "/out" + c.extension;
    std::vector<std::string> args = {source};
    args.insert(args.end(), c.args.begin() + 1, c.args.end() - 1);
    args.push_back(c.args.back() + ":" + file);
    const Output written = testfmt::run(dir, "convert", args);
    ASSERT_EQ(written.status, 0) << written.err;
    // The first frame only ([0]); alpha left out, not composited.
    const Output decoded = testfmt::run(
        dir, "convert", {file + "[0]", "-alpha", "off", "-depth", "16", "-endian", "MSB", "rgb:-"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    Decode d;
    d.maxval = 65535;
    for (std::size_t i = 0; i + 1 < decoded.out.size(); i += 2)
        d.samples.push_back(decoded.out[i] << 8 | decoded.out[i + 1]);
    expectMatches(file, d);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, ImageMagickFile,
    ::testing::Values(
        ToolCase{"pngGray8", {"rgb", "-colorspace", "Gray", "PNG8"}, ".png"},
        ToolCase{"pngGray16", {"rgb", "-colorspace", "Gray", "-depth", "16", "PNG"}, ".png"},
        ToolCase{"pngGray2", {"rgb", "-colorspace", "Gray", "-depth", "2", "-define", "png:bit-depth=2", "-define", "png:color-type=0", "PNG"}, ".png"},
        ToolCase{"pngPalette", {"rgb", "-colors", "60", "PNG8"}, ".png"},
        ToolCase{"pngRgb8", {"rgb", "PNG24"}, ".png"},
        ToolCase{"pngRgb16", {"rgb", "-depth", "16", "PNG48"}, ".png"},
        ToolCase{"pngRgba8", {"alpha", "PNG32"}, ".png"},
        ToolCase{"pngRgba16", {"alpha", "-depth", "16", "PNG64"}, ".png"},
        ToolCase{"pngInterlaced", {"rgb", "-interlace", "PNG", "PNG24"}, ".png"},
        ToolCase{"pngInterlaced16", {"alpha", "-interlace", "PNG", "-depth", "16", "PNG64"}, ".png"},
        ToolCase{"gif", {"rgb", "GIF"}, ".gif"},
        ToolCase{"gifInterlaced", {"rgb", "-interlace", "GIF", "GIF"}, ".gif"},
        ToolCase{"gifGray", {"rgb", "-colorspace", "Gray", "-colors", "16", "GIF"}, ".gif"},
        ToolCase{"pbm", {"rgb", "-monochrome", "PBM"}, ".pbm"},
        ToolCase{"pbmAscii", {"rgb", "-monochrome", "-compress", "none", "PBM"}, ".pbm"},
        ToolCase{"pgm", {"rgb", "PGM"}, ".pgm"},
        ToolCase{"pgm16", {"rgb", "-depth", "16", "PGM"}, ".pgm"},
        ToolCase{"pgm4", {"rgb", "-depth", "4", "PGM"}, ".pgm"},
        ToolCase{"pgmAscii", {"rgb", "-compress", "none", "PGM"}, ".pgm"},
        ToolCase{"ppm", {"rgb", "PPM"}, ".ppm"},
        ToolCase{"ppm16", {"rgb", "-depth", "16", "PPM"}, ".ppm"},
        ToolCase{"ppmAscii", {"rgb", "-compress", "none", "PPM"}, ".ppm"},
        ToolCase{"pamRgbAlpha", {"alpha", "PAM"}, ".pam"},
        ToolCase{"pamRgbAlpha16", {"alpha", "-depth", "16", "PAM"}, ".pam"},
        ToolCase{"pamGray", {"rgb", "-colorspace", "Gray", "PAM"}, ".pam"}),
    testcases::byName);
// clang-format on

// ---- Pillow ----

// Writes argv[3] in format argv[2] from the picture in argv[1], converted to mode argv[4].
const char* const PILLOW_WRITE = R"(
import sys
from PIL import Image
source, out, fmt, mode = sys.argv[1:5]
im = Image.open(source).convert("RGB")
if mode == "P":
    im = im.quantize(50)
elif mode == "I":
    im = Image.new("I", im.size)
    im.putdata([(x * 1771 + y * 2861) % 65536 for y in range(im.height) for x in range(im.width)])
elif mode == "I;16":
    wide = Image.new("I;16", im.size)
    wide.putdata([(x * 1771 + y * 2861) % 65536 for y in range(im.height) for x in range(im.width)])
    im = wide
elif mode != "RGB":
    im = im.convert(mode)
im.save(out, fmt)
)";

// Prints the decode of argv[1]: maxval, then R G B of every pixel; alpha dropped, not applied.
const char* const PILLOW_DECODE = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
if im.mode.startswith("I"):
    print(65535, " ".join(f"{v} {v} {v}" for v in im.getdata()))
else:
    print(255, " ".join(f"{r} {g} {b}" for r, g, b in im.convert("RGB").getdata()))
)";

bool havePillow() {
    TempDir dir;
    return testfmt::run(dir, PYTHON3, {"-c", "import PIL"}).status == 0;
}

class PillowFile : public ::testing::TestWithParam<ToolCase> {};

TEST_P(PillowFile, GrayIsThePolicysOfItsDecode) {
    static const bool present = havePillow();
    if (!present)
        GTEST_FAIL() << "cannot run: "
                     << "Pillow is not installed for " << PYTHON3;
    const ToolCase& c = GetParam();
    TempDir dir;
    const std::string source = dir.write("in.ppm", netpbm(false));
    const std::string file = dir.path() + "/out" + c.extension;
    const Output written =
        testfmt::run(dir, PYTHON3, {"-c", PILLOW_WRITE, source, file, c.args[1], c.args[0]});
    ASSERT_EQ(written.status, 0) << written.err;
    const Output decoded = testfmt::run(dir, PYTHON3, {"-c", PILLOW_DECODE, file});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::istringstream text(std::string(decoded.out.begin(), decoded.out.end()));
    Decode d;
    text >> d.maxval;
    for (unsigned v; text >> v;) d.samples.push_back(v);
    expectMatches(file, d);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, PillowFile,
    ::testing::Values(
        ToolCase{"pngGray", {"L", "PNG"}, ".png"},
        ToolCase{"pngBilevel", {"1", "PNG"}, ".png"},
        ToolCase{"pngGray16", {"I;16", "PNG"}, ".png"},
        ToolCase{"pngGrayAlpha", {"LA", "PNG"}, ".png"},
        ToolCase{"pngPalette", {"P", "PNG"}, ".png"},
        ToolCase{"pngRgb", {"RGB", "PNG"}, ".png"},
        ToolCase{"pngRgba", {"RGBA", "PNG"}, ".png"},
        ToolCase{"gif", {"P", "GIF"}, ".gif"},
        ToolCase{"gifFromRgb", {"RGB", "GIF"}, ".gif"},
        ToolCase{"pbm", {"1", "PPM"}, ".pbm"},
        ToolCase{"pgm", {"L", "PPM"}, ".pgm"},
        ToolCase{"pgm16", {"I", "PPM"}, ".pgm"},
        ToolCase{"ppm", {"RGB", "PPM"}, ".ppm"}),
    testcases::byName);
// clang-format on

}  // namespace
