// BMP files through readPicture, whose uncompressed rows go from the file straight into the
// picture: the pixels Image::Bmp reads, in every layout, row order, padding and place of the
// pixel data, at 8 and at 16 bits; the alpha of bit-field files; its refusals; and a read's cost,
// the picture's own buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Bmp.h"
#include "array_new_probe.h"
#include "bmp_builder.h"
#include "cases.h"
#include "format_helpers.h"
#include "picture.h"

namespace {

using testbmp::Bytes;
using testbmp::TempDir;
using testcases::operator<<;

// The colour of every pixel Image::Bmp read, R G B, by the table of Bmp.h: palette entries
// (black past the palette), x1r5g5b5 widened by repeating bits, dataRGB's R G B (X) otherwise.
Bytes colourOf(const Image::Bmp& bmp) {
    const std::size_t n = static_cast<std::size_t>(bmp.getWidth()) * bmp.getHeight();
    const unsigned char* data = bmp.getData();
    Bytes rgb(3 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char* out = rgb.data() + 3 * i;
        switch (bmp.getBitCount()) {
            case 8:
                if (data[i] < bmp.getPaletteSize())
                    for (int c = 0; c < 3; ++c) out[c] = bmp.getPalette()[4 * data[i] + 2 - c];
                break;
            case 16: {
                const unsigned v = data[2 * i] | (data[2 * i + 1] << 8);
                for (int c = 0; c < 3; ++c) {
                    const unsigned five = (v >> (10 - 5 * c)) & 31;
                    out[c] = static_cast<unsigned char>((five << 3) | (five >> 2));
                }
                break;
            }
            default:
                for (int c = 0; c < 3; ++c)
                    out[c] = bmp.getDataRGB()[bmp.getBitCount() / 8 * i + c];
        }
    }
    return rgb;
}

// The picture Image::Bmp's read of file gives by the rules of picture.h: the luma of each colour,
// or the index itself in an 8-bit file without a palette.
testfmt::Expected expectedOf(const Bytes& file) {
    TempDir dir;
    const std::string path = dir.write("a.bmp", file);
    Image::Bmp bmp;
    EXPECT_TRUE(bmp.read(path.c_str())) << bmp.getError();
    testfmt::Expected e;
    e.width = bmp.getWidth();
    e.height = bmp.getHeight();
    e.rgb = colourOf(bmp);
    e.hasColour = bmp.getBitCount() != 8;
    for (int k = 0; k < bmp.getPaletteSize(); ++k) {
        const unsigned char* p = bmp.getPalette() + 4 * k;
        e.hasColour = e.hasColour || p[0] != p[1] || p[1] != p[2];
    }
    const bool asStored = bmp.getFileBitCount() == 8 && bmp.getPaletteSize() == 0;
    for (std::size_t i = 0; i < e.rgb.size(); i += 3)
        e.gray.push_back(asStored ? bmp.getData()[i / 3]
                                  : testfmt::policyGray(e.rgb[i], e.rgb[i + 1], e.rgb[i + 2]));
    return e;
}

Bytes randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(count);
    for (unsigned char& v : b) v = static_cast<unsigned char>(random());
    return b;
}

// A palette of entries B G R X: all gray (B = G = R = k * 255 / (entries - 1)), or random.
Bytes palette(int entries, bool gray, int entryBytes = 4) {
    if (!gray) return randomBytes(static_cast<std::size_t>(entries) * entryBytes, 99);
    Bytes p;
    for (int k = 0; k < entries; ++k) {
        const unsigned char v =
            static_cast<unsigned char>(entries > 1 ? k * 255 / (entries - 1) : 0);
        p.insert(p.end(), {v, v, v});
        if (entryBytes == 4) p.push_back(0);
    }
    return p;
}

testbmp::Format format(int bits, Bytes entries = {}, std::uint32_t infoSize = 40) {
    testbmp::Format f;
    f.bitCount = bits;
    f.palette = std::move(entries);
    f.infoSize = infoSize;
    return f;
}

struct RowCase {
    const char* name;
    testbmp::Format format;
    int width;
    int height;
    std::size_t gap = 0;        // bytes between the palette and the pixel data
    std::int64_t offBits = -1;  // bfOffBits instead of the pixel data's place, when not -1
};

class BmpRows : public ::testing::TestWithParam<RowCase> {};

// Each file bottom-up and top-down (the core header has no top-down rows), whole and with the
// last row's padding left out of the file, with and without colour.
TEST_P(BmpRows, GiveThePixelsImageBmpReads) {
    const RowCase& c = GetParam();
    const std::size_t rowBytes = testbmp::rowBytes(c.width, c.format.bitCount);
    const Bytes pixels = randomBytes(rowBytes * c.height, c.width);
    for (bool topDown : {false, true}) {
        if (topDown && c.format.infoSize == 12) continue;
        testbmp::Format f = c.format;
        f.topDown = topDown;
        Bytes file = testbmp::makeFile(c.width, c.height, f, pixels);
        const std::size_t at = file.size() - (rowBytes + 3) / 4 * 4 * c.height;
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), c.gap, 0x55);
        testbmp::put32(file, 10,
                       static_cast<std::uint32_t>(c.offBits < 0 ? at + c.gap : c.offBits));
        for (bool padded : {true, false}) {
            SCOPED_TRACE(std::string(topDown ? "top-down" : "bottom-up") +
                         (padded ? "" : ", last row unpadded"));
            if (!padded) file.resize(file.size() - ((4 - rowBytes % 4) % 4));
            testfmt::Expected e = expectedOf(file);
            ASSERT_EQ(e.width, c.width);
            ASSERT_EQ(e.height, c.height);
            e.storedAs = "BMP, " + std::to_string(f.bitCount) +
                         (f.bitCount == 1 ? " bit" : " bits") + " per pixel, uncompressed, ";
            const int entries = static_cast<int>(f.palette.size()) / (f.infoSize == 12 ? 3 : 4);
            e.storedAs += entries ? std::to_string(entries) + " palette entries" : "no palette";
            testfmt::expectPicture(file, e);
            // At 16 bits the colour widened and its 16-bit luma; without a palette, the index
            // widened.
            if (f.bitCount != 8 || !f.palette.empty()) e.gray.clear();
            testfmt::expectWidened(file, e);
        }
    }
}

// Bit fields with an alpha mask give their alpha (Image::Bmp's fourth byte), those without none;
// at 16 bits through Image::Bmp too, the colour widened.
TEST(BmpBitFields, AlphaOfAnAlphaMask) {
    const int w = 7, h = 3;
    Bytes pixels = randomBytes(4 * w * h, 5);
    for (std::size_t i = 3; i < pixels.size(); i += 8) pixels[i] = 0;  // every other pixel clear
    for (const bool withAlphaMask : {true, false}) {
        SCOPED_TRACE(withAlphaMask ? "alpha mask" : "no alpha mask");
        testbmp::Format f = format(32, {}, withAlphaMask ? 108 : 40);
        f.compression = Image::BI_BITFIELDS;
        f.masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
        if (withAlphaMask) f.masks.push_back(0xFF000000);
        const Bytes file = testbmp::makeFile(w, h, f, pixels);
        testfmt::Expected e = expectedOf(file);
        e.gray.clear();
        Bytes alpha;
        for (std::size_t i = 3; withAlphaMask && i < pixels.size(); i += 4)
            alpha.push_back(pixels[i]);
        testfmt::expectWidened(file, e, alpha);
    }
}

// Rows of 1004 to 4004 bytes take several reads of 128 KiB; the long rows, pieces of 131064
// bytes each.
// clang-format off
const RowCase ROW_CASES[] = {
    {"Gray8", format(8, palette(256, true)), 5, 3},
    {"Colours8", format(8, palette(256, false)), 1001, 300},
    {"ShortPalette8", format(8, palette(3, false)), 7, 5},
    {"NoPalette8", format(8), 6, 4},
    {"Indices1", format(1, palette(2, false)), 13, 7},
    {"Indices2", format(2, palette(4, false)), 11, 6},
    {"Indices4", format(4, palette(16, false)), 9, 5},
    {"GrayIndices4", format(4, palette(16, true)), 9, 5},
    {"X1r5g5b5", format(16), 7, 5},
    {"Bgr24", format(24), 1001, 200},
    {"Bgrx32", format(32), 1001, 90},
    {"LongRows4", format(4, palette(16, false)), 270001, 2},
    {"LongRows8", format(8, palette(256, true)), 140001, 2},
    {"LongRows24", format(24), 50001, 3},
    {"LongRows32", format(32), 40000, 2},
    // 3-byte palette entries; 5 x 3 pixels of 24 bits from offset 26, all within the first 70
    // bytes of the file, from which the header is parsed.
    {"CoreHeader8", format(8, palette(256, false, 3), 12), 5, 3},
    {"CoreHeader24", format(24, {}, 12), 5, 3},
    {"V5Header4", format(4, palette(16, false), 124), 9, 5},
    {"GapAfterPalette", format(8, palette(256, false)), 9, 4, 5000},
    {"GapBeforeRows", format(24), 9, 4, 300000},
    // bfOffBits at the info header: the header's own bytes are read as the first pixels.
    {"PixelsAtTheInfoHeader", format(24), 2, 2, 0, 14},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Layouts, BmpRows, ::testing::ValuesIn(ROW_CASES), testcases::byName);

struct Refusal {
    const char* name;
    Bytes file;
    const char* message;  // Image::Bmp's
};

class BmpRowsRefused : public ::testing::TestWithParam<Refusal> {};

// readPicture refuses what Image::Bmp refuses, with its message after the format's name.
TEST_P(BmpRowsRefused, WithImageBmpsMessage) {
    const Refusal& r = GetParam();
    TempDir dir;
    const std::string path = dir.write("a.bmp", r.file);
    Image::Bmp bmp;
    EXPECT_FALSE(bmp.read(path.c_str()));
    EXPECT_STREQ(bmp.getError(), r.message);
    testfmt::expectRefused(r.file, std::string("The BMP file cannot be read: ") + r.message);
}

Bytes cut(Bytes file, std::size_t length) {
    file.resize(length);
    return file;
}

Bytes with32(Bytes file, std::size_t at, std::uint32_t value) {
    testbmp::put32(file, at, value);
    return file;
}

std::vector<Refusal> refusals() {
    const Bytes rgb = testbmp::makeBmp(5, 3, 24, testbmp::ramp(45));  // rows of 15 + 1 bytes
    testbmp::Format masks = format(32);
    masks.compression = Image::BI_BITFIELDS;
    masks.masks = {0xFF0000, 0xFF00, 0xFF};
    const Bytes bitFields = testbmp::makeFile(1, 1, masks, testbmp::ramp(4));
    // clang-format off
    return {
        {"LastRowCutInItsPixels", cut(rgb, rgb.size() - 2), "Pixel data is truncated."},
        {"OffsetPastTheFile", with32(rgb, 10, static_cast<std::uint32_t>(rgb.size() + 1)), "Pixel data offset is out of the file."},
        {"OffsetNegative", with32(rgb, 10, 0x80000000u), "Pixel data offset is out of the file."},
        {"TooLarge", with32(with32(rgb, 18, 16384), 22, 5462), "Image is too large."},
        {"CoreHeaderCut", cut(testbmp::makeFile(2, 2, format(24, {}, 12), testbmp::ramp(12)), 22), "BMP header is truncated."},
        {"BitFieldMasksCut", cut(bitFields, 60), "Bit-field masks are truncated."},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Table, BmpRowsRefused, ::testing::ValuesIn(refusals()), testcases::byName);

// False where something else has taken array new's place (valgrind puts in its own allocator), so
// that the recording sees nothing. The direct call cannot be elided as a new-expression can.
bool recordingWorks() {
    testalloc::startRecording();
    ::operator delete[](::operator new[](100));
    testalloc::stopRecording();
    return testalloc::largestRequest() == 100;
}

// Bytes readPicture allocates (array new) for file, the picture's gray and colour left out.
std::size_t allocatedBeside(const std::string& file, bool withColour) {
    Image::Picture picture;
    std::string error;
    testalloc::startRecording();
    const bool read = Image::readPicture(file.c_str(), picture, withColour, error);
    testalloc::stopRecording();
    EXPECT_TRUE(read) << error;
    EXPECT_LE(testalloc::requestCount(), 64) << "more requests than the probe keeps";
    const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
    std::size_t total = 0;
    for (std::size_t bytes : testalloc::requests()) total += bytes;
    return total - n - (picture.rgb ? 3 * n : 0);
}

// An uncompressed file costs the picture's buffers and fixed ones beside them (the file's 64 KiB
// read buffer and 128 KiB of rows), whatever its size: no copy of the image as stored.
TEST(BmpRowsMemory, AReadCostsThePictureAndFixedBuffers) {
    ASSERT_TRUE(recordingWorks()) << "array new is not replaceable here: no allocation is seen";
    const std::size_t fixed = 192 * 1024 + 4096;
    TempDir dir;
    for (int bits : {1, 8, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        testbmp::Format f = format(bits, bits <= 8 ? palette(1 << bits, false) : Bytes());
        const Bytes pixels = randomBytes(testbmp::rowBytes(1024, bits) * 768, 3);
        const std::string file = dir.write("a.bmp", testbmp::makeFile(1024, 768, f, pixels));
        EXPECT_LE(allocatedBeside(file, false), fixed);
        EXPECT_LE(allocatedBeside(file, true), fixed);
    }
}

// The caller's size check comes before any pixel is read or any buffer of the image allocated.
TEST(BmpRowsMemory, ASizeCheckRefusesBeforeThePixels) {
    ASSERT_TRUE(recordingWorks()) << "array new is not replaceable here: no allocation is seen";
    TempDir dir;
    const std::string file =
        dir.write("a.bmp", testbmp::makeBmp(1024, 768, 24, randomBytes(1024 * 768 * 3, 4)));
    int asked = 0;
    const Image::SizeCheck refuse = [&](const Image::Picture& declared, std::string& error) {
        ++asked;
        EXPECT_EQ(declared.width, 1024);
        error = "Refused by the caller.";
        return false;
    };
    Image::Picture picture;
    std::string error;
    testalloc::startRecording();
    EXPECT_FALSE(Image::readPicture(file.c_str(), picture, true, refuse, error));
    testalloc::stopRecording();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(error, "Refused by the caller.");
    EXPECT_LE(testalloc::largestRequest(), std::size_t{64 * 1024});
}

}  // namespace
