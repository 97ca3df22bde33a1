// PNG files through readPicture: every bit depth and colour type, interlaced or not, written here
// with libpng's own encoder, at 8 and at 16 bits with their alpha and sBIT; and the damaged files
// it refuses, each with its message.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "array_new_probe.h"
#include "cases.h"
#include "format_helpers.h"
#include "picture.h"
#include "png_encoder.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::readBytes;
using testfmt::scaleTo8;
using testpng::channelsOf;
using testpng::encode;
using testpng::PngLayout;

// Both sides odd and past 8, so that packed rows end inside a byte and every Adam7 pass has rows.
constexpr int W = 13;
constexpr int H = 11;

// Samples that reach 0 and the largest value of their depth, and differ between channels.
std::vector<std::uint16_t> samplesFor(const PngLayout& layout) {
    const int channels = channelsOf(layout.colourType);
    const std::uint32_t levels =
        layout.colourType == PNG_COLOR_TYPE_PALETTE ? layout.palette.size() : 1u << layout.depth;
    std::vector<std::uint16_t> s(static_cast<std::size_t>(layout.width) * layout.height * channels);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint16_t>(i == 0 ? levels - 1 : (i * 2654435761u >> 7) % levels);
    return s;
}

std::vector<png_color> colourPalette(int entries) {
    std::vector<png_color> p(entries);
    for (int k = 0; k < entries; ++k)
        p[k] = {static_cast<png_byte>(k * 53 + 7), static_cast<png_byte>(255 - k * 31),
                static_cast<png_byte>(k * 97)};
    return p;
}

std::vector<png_color> grayPalette(int entries) {
    std::vector<png_color> p(entries);
    for (int k = 0; k < entries; ++k) {
        const auto v = static_cast<png_byte>(255 - k * 11);
        p[k] = {v, v, v};
    }
    return p;
}

struct PngCase {
    const char* name;
    PngLayout layout;
    bool hasColour;
    const char* storedAs;
};

// A case's file, from its samples, and what they are.
class PngRead : public ::testing::TestWithParam<PngCase> {
  protected:
    void SetUp() override { ASSERT_TRUE(encode(&GetParam().layout, samples.data(), &file)); }
    const std::vector<std::uint16_t> samples = samplesFor(GetParam().layout);
    const int channels = channelsOf(GetParam().layout.colourType);
    const unsigned maxval = (1u << GetParam().layout.depth) - 1;
    Bytes file;
};

// The gray is the policy's of each pixel's scaled samples or palette entry, the colour those
// samples; alpha, tRNS and gamma change nothing.
TEST_P(PngRead, GrayAndColourFollowThePolicy) {
    const PngCase& c = GetParam();
    testfmt::Expected e{W, H, c.hasColour, c.storedAs, Bytes(3 * W * H), {}};
    for (int i = 0; i < W * H; ++i) {
        const std::uint16_t* p = samples.data() + i * channels;
        unsigned char* rgb = e.rgb.data() + 3 * i;
        if (c.layout.colourType == PNG_COLOR_TYPE_PALETTE) {
            const png_color& entry = c.layout.palette[p[0]];
            rgb[0] = entry.red;
            rgb[1] = entry.green;
            rgb[2] = entry.blue;
        } else {
            for (int k = 0; k < 3; ++k) rgb[k] = scaleTo8(p[channels >= 3 ? k : 0], maxval);
        }
    }
    testfmt::expectPicture(file, e);
}

// At 16 bits: 16-bit samples as stored, the others scaled by (v * 65535 * 2 + m) / (2 * m), a
// palette entry times 257; the gray their 16-bit luma; the alpha of alpha samples (0 only for 0)
// or of tRNS (the encoder's: the first four palette entries, or the colour 0, transparent); the
// bits in use sBIT's, else the depth's (a palette's 8).
TEST_P(PngRead, AtSixteenBitsWithAlphaAndBitsInUse) {
    const PngCase& c = GetParam();
    const bool palette = c.layout.colourType == PNG_COLOR_TYPE_PALETTE;
    const bool alphaSample = channels == 2 || channels == 4;
    testfmt::Expected16 e;
    e.bits = c.layout.significant ? c.layout.significant : palette ? 8 : c.layout.depth;
    e.levelShift = 16 - e.bits;
    e.rgb.resize(3 * W * H);
    if (alphaSample || c.layout.transparency) e.alpha.resize(W * H);
    for (int i = 0; i < W * H; ++i) {
        const std::uint16_t* p = samples.data() + i * channels;
        std::uint16_t* rgb = e.rgb.data() + 3 * i;
        if (palette) {
            const png_color& entry = c.layout.palette[p[0]];
            rgb[0] = static_cast<std::uint16_t>(entry.red * 257);
            rgb[1] = static_cast<std::uint16_t>(entry.green * 257);
            rgb[2] = static_cast<std::uint16_t>(entry.blue * 257);
        } else {
            for (int k = 0; k < 3; ++k)
                rgb[k] = testfmt::scaleTo16(p[channels >= 3 ? k : 0], maxval);
        }
        if (alphaSample)
            e.alpha[i] = testfmt::alphaByte(p[channels - 1], maxval);
        else if (c.layout.transparency)
            e.alpha[i] = (palette ? p[0] < 4 : rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0) ? 0 : 255;
    }
    testfmt::expectPicture16(file, W, H, c.hasColour, e);
}

PngLayout layout(int depth, int colourType, bool interlaced = false) {
    PngLayout s;
    s.depth = depth;
    s.colourType = colourType;
    s.interlaced = interlaced;
    return s;
}

PngLayout withPalette(PngLayout s, std::vector<png_color> palette) {
    s.palette = std::move(palette);
    return s;
}

PngLayout withChunks(PngLayout s) {
    s.transparency = true;
    s.gamma = true;
    return s;
}

PngLayout significant(PngLayout s, int bits) {
    s.significant = bits;
    return s;
}

constexpr int GRAY = PNG_COLOR_TYPE_GRAY;
constexpr int GRAY_ALPHA = PNG_COLOR_TYPE_GRAY_ALPHA;
constexpr int RGB = PNG_COLOR_TYPE_RGB;
constexpr int RGBA = PNG_COLOR_TYPE_RGB_ALPHA;
constexpr int PALETTE = PNG_COLOR_TYPE_PALETTE;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, PngRead,
    ::testing::Values(
        PngCase{"gray1", layout(1, GRAY), false, "PNG, 1-bit gray"},
        PngCase{"gray2", layout(2, GRAY), false, "PNG, 2-bit gray"},
        PngCase{"gray4", layout(4, GRAY), false, "PNG, 4-bit gray"},
        PngCase{"gray8", layout(8, GRAY), false, "PNG, 8-bit gray"},
        PngCase{"gray16", layout(16, GRAY), false, "PNG, 16-bit gray"},
        PngCase{"grayAlpha8", layout(8, GRAY_ALPHA), false, "PNG, 8-bit gray+alpha"},
        PngCase{"grayAlpha16", layout(16, GRAY_ALPHA), false, "PNG, 16-bit gray+alpha"},
        PngCase{"rgb8", layout(8, RGB), true, "PNG, 8-bit RGB"},
        PngCase{"rgb16", layout(16, RGB), true, "PNG, 16-bit RGB"},
        PngCase{"rgba8", layout(8, RGBA), true, "PNG, 8-bit RGBA"},
        PngCase{"rgba16", layout(16, RGBA), true, "PNG, 16-bit RGBA"},
        PngCase{"palette1", withPalette(layout(1, PALETTE), colourPalette(2)), true, "PNG, 1-bit palette"},
        PngCase{"palette2", withPalette(layout(2, PALETTE), colourPalette(3)), true, "PNG, 2-bit palette"},
        PngCase{"palette4", withPalette(layout(4, PALETTE), colourPalette(16)), true, "PNG, 4-bit palette"},
        PngCase{"palette8", withPalette(layout(8, PALETTE), colourPalette(256)), true, "PNG, 8-bit palette"},
        PngCase{"grayPalette8", withPalette(layout(8, PALETTE), grayPalette(20)), false, "PNG, 8-bit palette"},
        PngCase{"gray1Interlaced", layout(1, GRAY, true), false, "PNG, 1-bit gray, interlaced"},
        PngCase{"rgb16Interlaced", layout(16, RGB, true), true, "PNG, 16-bit RGB, interlaced"},
        PngCase{"palette4Interlaced", withPalette(layout(4, PALETTE, true), colourPalette(9)), true, "PNG, 4-bit palette, interlaced"},
        PngCase{"rgbaInterlaced", layout(8, RGBA, true), true, "PNG, 8-bit RGBA, interlaced"},
        PngCase{"gray16Chunks", withChunks(layout(16, GRAY)), false, "PNG, 16-bit gray"},
        PngCase{"rgb8Chunks", withChunks(layout(8, RGB)), true, "PNG, 8-bit RGB"},
        PngCase{"palette8Chunks", withChunks(withPalette(layout(8, PALETTE), colourPalette(40))), true, "PNG, 8-bit palette"},
        PngCase{"gray16Sbit12", significant(layout(16, GRAY), 12), false, "PNG, 16-bit gray"},
        PngCase{"rgba16Sbit10", significant(layout(16, RGBA), 10), true, "PNG, 16-bit RGBA"},
        PngCase{"rgb8Sbit5Interlaced", significant(layout(8, RGB, true), 5), true, "PNG, 8-bit RGB, interlaced"},
        PngCase{"gray4Sbit3", significant(layout(4, GRAY), 3), false, "PNG, 4-bit gray"},
        PngCase{"gray2Chunks", withChunks(layout(2, GRAY)), false, "PNG, 2-bit gray"}),
    testcases::byName);
// clang-format on

// The rule (v * 255 * 2 + m) / (2 * m) at the values where rounding it another way differs,
// 16-bit samples that libpng's own reductions (v >> 8, or its rounded scale) map elsewhere.
TEST(PngRead, SixteenBitSamplesRoundByThePolicy) {
    const std::uint16_t values[] = {0, 128, 129, 385, 386, 32767, 32768, 65406, 65407, 65535};
    const PngLayout s = layout(16, GRAY);
    std::vector<std::uint16_t> samples(W * H, 0);
    for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i) samples[i] = values[i];
    Bytes file;
    ASSERT_TRUE(encode(&s, samples.data(), &file));
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(readBytes(file, picture, false, error)) << error;
    const unsigned char expected[] = {0, 0, 1, 1, 2, 127, 128, 254, 255, 255};
    for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
        EXPECT_EQ(picture.gray[i], expected[i]) << "sample " << values[i];
}

// Every size from 1 x 1 to 9 x 9, where Adam7 passes are empty (no rows or no columns) in every
// combination: an interlaced file reads as the same samples stored without interlace.
TEST(PngInterlaced, ReadsAsTheFileNotInterlacedAtEverySmallSize) {
    for (PngLayout s : {layout(1, GRAY), layout(4, PALETTE), layout(8, RGB), layout(16, RGBA)}) {
        if (s.colourType == PNG_COLOR_TYPE_PALETTE) s.palette = colourPalette(16);
        for (s.height = 1; s.height <= 9; ++s.height) {
            for (s.width = 1; s.width <= 9; ++s.width) {
                SCOPED_TRACE(std::to_string(s.depth) + "-bit type " + std::to_string(s.colourType) +
                             ", " + std::to_string(s.width) + " x " + std::to_string(s.height));
                const std::vector<std::uint16_t> samples = samplesFor(s);
                Bytes plain, interlaced;
                s.interlaced = false;
                ASSERT_TRUE(encode(&s, samples.data(), &plain));
                s.interlaced = true;
                ASSERT_TRUE(encode(&s, samples.data(), &interlaced));
                Image::Picture expected, picture;
                std::string error;
                ASSERT_TRUE(readBytes(plain, expected, true, error)) << error;
                ASSERT_TRUE(readBytes(interlaced, picture, true, error)) << error;
                const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
                ASSERT_EQ(picture.width, s.width);
                ASSERT_EQ(picture.height, s.height);
                EXPECT_TRUE(std::equal(picture.gray.get(), picture.gray.get() + pixels,
                                       expected.gray.get()));
                ASSERT_EQ(picture.rgb != nullptr, expected.rgb != nullptr);
                if (picture.rgb) {
                    EXPECT_TRUE(std::equal(picture.rgb.get(), picture.rgb.get() + 3 * pixels,
                                           expected.rgb.get()));
                }
            }
        }
    }
}

// An interlaced file's pixels go straight to their places in the picture: besides the gray (and
// the colour) only a row and the file's read buffer (64 KiB) are allocated, never the 4 bytes a
// pixel of the stored RGBA image.
TEST(PngInterlaced, HoldsNoStoredImage) {
    PngLayout s = layout(8, RGBA, true);
    s.width = 320;
    s.height = 240;
    const std::vector<std::uint16_t> samples = samplesFor(s);
    Bytes file;
    ASSERT_TRUE(encode(&s, samples.data(), &file));
    const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
    for (bool withColour : {false, true}) {
        SCOPED_TRACE(withColour ? "with colour" : "gray only");
        Image::Picture picture;
        std::string error;
        testalloc::startRecording();
        const bool read = readBytes(file, picture, withColour, error);
        testalloc::stopRecording();
        ASSERT_TRUE(read) << error;
        EXPECT_LE(testalloc::largestRequest(), withColour ? 3 * pixels : pixels);
    }
}

// Chunks of a file, for damaging it where a case needs.
struct Chunk {
    std::size_t at;      // offset of its length field
    std::uint32_t size;  // of its data
    std::string type;
};

std::vector<Chunk> chunksOf(const Bytes& file) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t size =
            std::uint32_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        chunks.push_back({at, size, std::string(file.begin() + at + 4, file.begin() + at + 8)});
        at += 12 + size;
    }
    return chunks;
}

Chunk find(const Bytes& file, const std::string& type) {
    for (const Chunk& c : chunksOf(file))
        if (c.type == type) return c;
    ADD_FAILURE() << "no " << type << " chunk";
    return {0, 0, ""};
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
}

// Recomputes the CRC of a chunk whose data a case changed, so that only the change is wrong.
void fixCrc(Bytes& file, const Chunk& c) {
    const auto crc = static_cast<std::uint32_t>(crc32(0, file.data() + c.at + 4, c.size + 4));
    put32(file, c.at + 8 + c.size, crc);
}

Bytes validFile() {
    const PngLayout s = withChunks(layout(8, RGB));
    const std::vector<std::uint16_t> samples = samplesFor(s);
    Bytes file;
    encode(&s, samples.data(), &file);
    return file;
}

struct PngRefusal {
    const char* name;
    Bytes (*damage)(Bytes);
    const char* message;
};

Bytes cutInSignature(Bytes f) {
    f.resize(6);
    return f;
}
Bytes cutInHeader(Bytes f) {
    f.resize(20);
    return f;
}
Bytes cutInImageData(Bytes f) {
    const Chunk c = find(f, "IDAT");
    f.resize(c.at + 8 + c.size / 2);
    return f;
}
Bytes cutBeforeEnd(Bytes f) {
    f.resize(find(f, "IEND").at);
    return f;
}
// libpng inflates a chunk's data before it reaches the CRC at its end: a bit flipped in the data
// shows as damaged deflate data (damagedDeflate), so here the CRC itself is wrong.
Bytes imageDataCrc(Bytes f) {
    const Chunk c = find(f, "IDAT");
    f[c.at + 8 + c.size] ^= 0x40;
    return f;
}
Bytes ancillaryCrc(Bytes f) {
    f[find(f, "gAMA").at + 8] ^= 1;
    return f;
}
Bytes damagedDeflate(Bytes f) {
    const Chunk c = find(f, "IDAT");
    // Past the zlib header: a block type of 3 is invalid.
    f[c.at + 10] |= 0x06;
    fixCrc(f, c);
    return f;
}
Bytes tooManyPixels(Bytes f) {
    const Chunk c = find(f, "IHDR");
    put32(f, c.at + 8, 46341);  // 46341^2 = 2^31 + 4633 pixels
    put32(f, c.at + 12, 46341);
    fixCrc(f, c);
    return f;
}
Bytes widthPastLibpngLimit(Bytes f) {
    const Chunk c = find(f, "IHDR");
    put32(f, c.at + 8, 0x80000000u);
    put32(f, c.at + 12, 1);
    fixCrc(f, c);
    return f;
}
Bytes zeroHeight(Bytes f) {
    const Chunk c = find(f, "IHDR");
    put32(f, c.at + 12, 0);
    fixCrc(f, c);
    return f;
}

class PngRefused : public ::testing::TestWithParam<PngRefusal> {};

TEST_P(PngRefused, WithItsMessageAndNoPicture) {
    testfmt::expectRefused(GetParam().damage(validFile()), GetParam().message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PngRefused,
    ::testing::Values(
        PngRefusal{"cutInSignature", cutInSignature, "The file is not an image of a supported format."},
        PngRefusal{"cutInHeader", cutInHeader, "The PNG file is truncated."},
        PngRefusal{"cutInImageData", cutInImageData, "The PNG file is truncated."},
        PngRefusal{"cutBeforeEnd", cutBeforeEnd, "The PNG file is truncated."},
        PngRefusal{"imageDataCrc", imageDataCrc, "The PNG file is damaged (a CRC check failed)."},
        PngRefusal{"ancillaryCrc", ancillaryCrc, "The PNG file is damaged (a CRC check failed)."},
        PngRefusal{"damagedDeflate", damagedDeflate, "The PNG file is damaged (IDAT: invalid block type)."},
        PngRefusal{"tooManyPixels", tooManyPixels, "The PNG image is too large: more than 2147483647 pixels."},
        PngRefusal{"widthPastLibpngLimit", widthPastLibpngLimit, "The PNG file is damaged (PNG unsigned integer out of range)."},
        PngRefusal{"zeroHeight", zeroHeight, "The PNG file is damaged (Invalid IHDR data)."}),
    testcases::byName);
// clang-format on

}  // namespace
