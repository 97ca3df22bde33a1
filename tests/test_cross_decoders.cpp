// Files written by ImageMagick, Pillow and OpenCV, of every format they write that readPicture
// reads: our gray of each must be the policy's gray of the tool's own decode of it, pixel for
// pixel, and our colour that decode scaled to 8 bits; read at 16 bits, our colour that decode
// scaled to 16 bits and our gray its 16-bit luma, and our alpha the tool's alpha. OpenCV's
// imread also reads back the 16-bit files of our writers. Each tool's cases fail, and say why,
// without it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "format_helpers.h"
#include "picture.h"
#include "write.h"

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

// Checks our read of file at 16 bits against the tool's decode of it, and, where alpha is not
// null, our alpha against it, the tool's alpha samples of 0..65535 (empty: the file has none).
void expectMatches16(const std::string& file, const Decode& d,
                     const std::vector<unsigned>* alpha = nullptr) {
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture(file.c_str(), picture, {true, Image::Depth::SIXTEEN, true},
                                   Image::SizeCheck(), error))
        << error;
    ASSERT_EQ(picture.width * picture.height, W * H);
    ASSERT_TRUE(picture.gray16);
    if (alpha) {
        EXPECT_EQ(picture.alpha != nullptr, !alpha->empty());
    }
    int wrong = 0;
    for (int i = 0; i < W * H; ++i) {
        std::uint16_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = testfmt::scaleTo16(d.samples[3 * i + k], d.maxval);
        const bool rgbWrong = picture.rgb16
                                  ? !std::equal(c, c + 3, picture.rgb16.get() + 3 * i)
                                  : !(c[0] == c[1] && c[1] == c[2] && c[0] == picture.gray16[i]);
        const bool grayWrong = picture.gray16[i] != testfmt::policyGray16(c[0], c[1], c[2]);
        const bool alphaWrong = picture.alpha && alpha && !alpha->empty() &&
                                picture.alpha[i] != testfmt::alphaByte((*alpha)[i], 65535);
        if ((rgbWrong || grayWrong || alphaWrong) && ++wrong <= 3)
            ADD_FAILURE() << "pixel " << i % W << ", " << i / W << ": 16-bit gray "
                          << picture.gray16[i] << (rgbWrong ? ", colour differs" : "")
                          << (alphaWrong ? ", alpha differs" : "");
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ at 16 bits";
}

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

// The big-endian 16-bit samples a tool printed as raw bytes.
std::vector<unsigned> samples16(const Bytes& raw) {
    std::vector<unsigned> s;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) s.push_back(raw[i] << 8 | raw[i + 1]);
    return s;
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
    d.samples = samples16(decoded.out);
    expectMatches(file, d);
    std::vector<unsigned> alphaSamples;
    if (alpha) {
        const Output a = testfmt::run(
            dir, "convert",
            {file + "[0]", "-alpha", "extract", "-depth", "16", "-endian", "MSB", "gray:-"});
        ASSERT_EQ(a.status, 0) << a.err;
        alphaSamples = samples16(a.out);
    }
    expectMatches16(file, d, &alphaSamples);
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
    expectMatches16(file, d);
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

// ---- OpenCV ----

// Writes the 16-bit image of W x H pixels (channels argv[3]) to argv[1] with cv2.imwrite, then
// prints cv2.imread(argv[2], IMREAD_UNCHANGED) of argv[2]: 65535, then R G B of every pixel.
const char* const OPENCV_WRITE_READ = R"(
import sys
import cv2
import numpy as np
out, back, channels = sys.argv[1], sys.argv[2], int(sys.argv[3])
if out != "-":
    y, x, c = np.mgrid[0:23, 0:37, 0:channels]
    image = ((x * 1771 + y * 2861 + c * 977 + x * y * 13) % 65536).astype(np.uint16)
    assert cv2.imwrite(out, image if channels == 3 else image[:, :, 0])
read = cv2.imread(back, cv2.IMREAD_UNCHANGED)
assert read is not None and read.dtype == np.uint16, "not read as 16 bits"
rgb = np.repeat(read[:, :, None], 3, axis=2) if read.ndim == 2 else read[:, :, ::-1]
print(65535, " ".join(str(v) for v in rgb.reshape(-1)))
)";

bool haveOpenCv() {
    TempDir dir;
    return testfmt::run(dir, PYTHON3, {"-c", "import cv2"}).status == 0;
}

// The decode a run of OPENCV_WRITE_READ printed.
Decode decodeOf(const Output& printed) {
    std::istringstream text(std::string(printed.out.begin(), printed.out.end()));
    Decode d;
    text >> d.maxval;
    for (unsigned v; text >> v;) d.samples.push_back(v);
    return d;
}

struct OpenCvCase {
    const char* name;
    int channels;
    const char* extension;
};

class OpenCvFile : public ::testing::TestWithParam<OpenCvCase> {};

// OpenCV writes a 16-bit file and reads it back as it is stored: our read at 16 bits gives its
// samples, at 8 bits their scaled values.
TEST_P(OpenCvFile, SixteenBitsAsImreadUnchangedReadsThem) {
    static const bool present = haveOpenCv();
    if (!present) GTEST_FAIL() << "cannot run: cv2 is not installed for " << PYTHON3;
    const OpenCvCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path() + "/out" + c.extension;
    const Output printed = testfmt::run(
        dir, PYTHON3, {"-c", OPENCV_WRITE_READ, file, file, std::to_string(c.channels)});
    ASSERT_EQ(printed.status, 0) << printed.err;
    const Decode d = decodeOf(printed);
    expectMatches(file, d);
    expectMatches16(file, d);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, OpenCvFile,
    ::testing::Values(
        OpenCvCase{"pngGray16", 1, ".png"},
        OpenCvCase{"pngRgb16", 3, ".png"},
        OpenCvCase{"tiffGray16", 1, ".tif"},
        OpenCvCase{"tiffRgb16", 3, ".tif"},
        OpenCvCase{"pgm16", 1, ".pgm"},
        OpenCvCase{"ppm16", 3, ".ppm"}),
    testcases::byName);
// clang-format on

// The files of our 16-bit writers, gray and colour, read by cv2.imread(IMREAD_UNCHANGED) as the
// samples written.
TEST(OpenCvReads, OurSixteenBitFiles) {
    static const bool present = haveOpenCv();
    if (!present) GTEST_FAIL() << "cannot run: cv2 is not installed for " << PYTHON3;
    using Write16 = bool (*)(int, int, int, int, const std::uint16_t*, std::string&);
    const std::pair<const char*, Write16> writers[] = {
        {".png",
         [](int fd, int w, int h, int c, const std::uint16_t* p, std::string& e) {
             return Image::writePng16(fd, w, h, c, p, Image::WriteOptions{}, e);
         }},
        {".tif", Image::writeTiff16},
        {".pnm", Image::writePnm16},
    };
    for (const auto& [extension, write] : writers) {
        for (const int channels : {1, 3}) {
            SCOPED_TRACE(std::string(extension) + ", channels " + std::to_string(channels));
            std::vector<std::uint16_t> samples(static_cast<std::size_t>(W) * H * channels);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<std::uint16_t>(i * 40503u + (i >> 3) * 7);
            TempDir dir;
            const std::string file = dir.path() + "/ours" + extension;
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            std::string error;
            ASSERT_TRUE(write(fd, W, H, channels, samples.data(), error)) << error;
            ::close(fd);
            const Output printed =
                testfmt::run(dir, PYTHON3, {"-c", OPENCV_WRITE_READ, "-", file, "0"});
            ASSERT_EQ(printed.status, 0) << printed.err;
            const Decode d = decodeOf(printed);
            ASSERT_EQ(d.samples.size(), 3u * W * H);
            int wrong = 0;
            for (int i = 0; i < W * H; ++i)
                for (int k = 0; k < 3; ++k)
                    if (d.samples[3 * i + k] != samples[channels * i + (channels == 3 ? k : 0)] &&
                        ++wrong <= 3)
                        ADD_FAILURE() << "pixel " << i << ", channel " << k;
            EXPECT_EQ(wrong, 0);
        }
    }
}

}  // namespace
