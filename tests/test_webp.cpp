// WebP files through readPicture, written in the test with libwebp's encoder: the colour is
// libwebp's own R G B decode, alpha dropped, and the gray its BT.601 luma.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cases.h"
#include "format_helpers.h"
#include "picture.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;

// Builds WebP files in memory from one fixed pixel pattern and checks how they are read. In the
// accepted cases encode makes the file, reference decodes it with libwebp, and that colour becomes
// the expectation handed to expectPicture; lossless cases also tie it back to the pattern. In the
// refused cases a file is cut, altered or assembled by hand and goes to expectRefused with its
// message.
const int W = 41, H = 27;

// R G B A pixels of a smooth pattern; alpha is 0 on every third column, 255 elsewhere.
Bytes rgbaPattern(int width = W, int height = H) {
    Bytes p(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* q = &p[(static_cast<std::size_t>(y) * width + x) * 4];
            q[0] = static_cast<unsigned char>(x * 6);
            q[1] = static_cast<unsigned char>(y * 9 + x);
            q[2] = static_cast<unsigned char>(200 - x * 3 - y * 2);
            q[3] = x % 3 == 0 ? 0 : 255;
        }
    return p;
}

Bytes dropAlpha(const Bytes& rgba) {
    Bytes rgb;
    // The end pointer is exclusive and lands on the pixel's own alpha byte, so it stays inside the
    // buffer even for the last pixel.
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
    return rgb;
}

// The file of the pattern: lossy or lossless, with alpha or without. A lossless file keeps the
// colour under transparent pixels exactly.
Bytes encode(bool lossless, bool alpha, int width = W, int height = H) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = lossless ? 1 : 0;
    config.exact = 1;
    config.quality = 90;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    picture.use_argb = 1;
    const Bytes rgba = rgbaPattern(width, height);
    if (alpha)
        WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
    else
        WebPPictureImportRGB(&picture, dropAlpha(rgba).data(), width * 3);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    Bytes file(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    return ok ? file : Bytes();
}

// Lossy coding changes the pixels, so the expected colour has to come from decoding the file, not
// from the pattern.
Bytes reference(const Bytes& file) {
    int w = 0, h = 0;
    std::uint8_t* rgb = WebPDecodeRGB(file.data(), file.size(), &w, &h);
    Bytes out(rgb, rgb + static_cast<std::size_t>(w) * h * 3);
    WebPFree(rgb);
    return out;
}

struct WebpCase {
    const char* name;
    bool lossless, alpha;
    const char* storedAs;
    int width = W, height = H;
};

// A case's file and the picture it shows: libwebp's own decode.
class WebpKinds : public ::testing::TestWithParam<WebpCase> {
  protected:
    void SetUp() override {
        const WebpCase& c = GetParam();
        file = encode(c.lossless, c.alpha, c.width, c.height);
        ASSERT_FALSE(file.empty());
        e.width = c.width;
        e.height = c.height;
        e.hasColour = true;
        e.storedAs = c.storedAs;
        e.rgb = reference(file);
    }
    Bytes file;
    testfmt::Expected e;
};

TEST_P(WebpKinds, ColourAsStoredAndItsLuma) {
    const WebpCase& c = GetParam();
    if (c.lossless) {
        ASSERT_EQ(e.rgb, dropAlpha(rgbaPattern(c.width, c.height)));
    }
    testfmt::expectPicture(file, e);
}

// At 16 bits: the colour widened and its 16-bit luma; a file with alpha gives the pattern's.
TEST_P(WebpKinds, AtSixteenBitsWithAlpha) {
    const WebpCase& c = GetParam();
    Bytes alpha;
    const Bytes rgba = rgbaPattern(c.width, c.height);
    for (std::size_t i = 3; c.alpha && i < rgba.size(); i += 4) alpha.push_back(rgba[i]);
    testfmt::expectWidened(file, e, alpha);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WebpKinds,
    ::testing::Values(
        WebpCase{"Lossy", false, false, "WebP, lossy"},
        WebpCase{"LossyAlpha", false, true, "WebP, lossy, alpha"},
        WebpCase{"Lossless", true, false, "WebP, lossless"},
        WebpCase{"LosslessAlpha", true, true, "WebP, lossless, alpha"},
        // Rows over many pages, finished a few at a time: a gray read hands each page back once
        // its rows are gray, mid-row.
        WebpCase{"LossyLarge", false, false, "WebP, lossy", 333, 211},
        WebpCase{"LosslessLarge", true, false, "WebP, lossless", 333, 211},
        WebpCase{"LossyAlphaLarge", false, true, "WebP, lossy, alpha", 333, 211}),
    testcases::byName);
// clang-format on

// A still file's header with the animation flag: the VP8X chunk of a 16 x 16 canvas, then ANIM.
Bytes animated() {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0,    0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
               'X', 10,  0,   0,   0, 0x02, 0, 0, 0,   15,  0,   0,   15,  0,   0,
               'A', 'N', 'I', 'M', 6, 0,    0, 0, 0,   0,   0,   0,   0,   0};
    const std::size_t size = b.size() - 8;
    // One byte is enough: the array has 44 bytes, so the RIFF size is 36 and the three higher
    // bytes stay 0.
    b[4] = static_cast<unsigned char>(size);
    return b;
}

// The file with its RIFF size (bytes 4 to 7, little-endian) grown by more.
Bytes riffSizeGrown(Bytes f, std::uint32_t more) {
    std::uint32_t size = 0;
    for (int k = 0; k < 4; ++k) size |= std::uint32_t{f[4 + k]} << 8 * k;
    size += more;
    for (int k = 0; k < 4; ++k) f[4 + k] = static_cast<unsigned char>(size >> 8 * k);
    return f;
}

struct Refusal {
    const char* name;
    // A plain function pointer, so the lambdas below must not capture anything.
    Bytes (*make)();
    const char* error;
};

class WebpRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(WebpRefusals, NamesTheFault) {
    testfmt::expectRefused(GetParam().make(), GetParam().error);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WebpRefusals,
    ::testing::Values(
        Refusal{"LossyCutShort", [] { Bytes f = encode(false, false); f.resize(f.size() * 2 / 3); return f; }, "The WebP file is truncated."},
        Refusal{"LosslessCutShort", [] { Bytes f = encode(true, true); f.resize(f.size() - 10); return f; }, "The WebP file is truncated."},
        Refusal{"TruncatedHeader", [] { Bytes f = encode(false, false); f.resize(14); return f; }, "The WebP file is truncated."},
        // The image data whole, the RIFF size 100 bytes past the end of the file.
        Refusal{"RiffSizePastTheEnd", [] { return riffSizeGrown(encode(false, false), 100); }, "The WebP file is truncated."},
        // The lossless bitstream's signature byte, 0x2f, right after the chunk header.
        Refusal{"BadSignature", [] { Bytes f = encode(true, false); f[20] = 0x00; return f; }, "The WebP file is damaged."},
        Refusal{"Animated", animated, "Animated WebP files are not read."}),
    testcases::byName);
// clang-format on

}  // namespace
