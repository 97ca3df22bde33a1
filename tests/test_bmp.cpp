#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Bmp.h"
#include "bmp_builder.h"
#include "bmp_checks.h"
#include "gray.h"

namespace {

using Image::BI_ALPHABITFIELDS;
using Image::BI_BITFIELDS;
using Image::BI_JPEG;
using Image::BI_PNG;
using Image::BI_RGB;
using Image::BI_RLE4;
using Image::BI_RLE8;
using testbmp::Bytes;
using testbmp::dataOf;
using testbmp::expectEmpty;
using testbmp::expectRefused;
using testbmp::Format;
using testbmp::grayPalette;
using testbmp::makeBmp;
using testbmp::makeFile;
using testbmp::makeRle8;
using testbmp::put16;
using testbmp::put32;
using testbmp::ramp;
using testbmp::Refusal;
using testbmp::rgbOf;
using testbmp::TempDir;
using testcases::operator<<;

// Every bit depth, row padding of 0 to 3 bytes, both row orders and the odd and even heights
// that decide whether a middle row stays in place.
TEST(BmpRead, EveryDepthWidthAndRowOrder) {
    TempDir dir;
    for (int bitCount : {8, 16, 24, 32}) {
        for (int width = 1; width <= 9; ++width) {
            for (int height : {1, 2, 3}) {
                for (bool topDown : {false, true}) {
                    const int bpp = bitCount / 8;
                    const Bytes pixels = ramp(static_cast<size_t>(width) * height * bpp);
                    const std::string file =
                        dir.write("a.bmp", makeBmp(width, height, bitCount, pixels, topDown));
                    SCOPED_TRACE(std::to_string(bitCount) + " bits, " + std::to_string(width) +
                                 " x " + std::to_string(height) + (topDown ? " top-down" : ""));
                    Image::Bmp bmp;
                    ASSERT_TRUE(bmp.read(file.c_str())) << bmp.getError();
                    EXPECT_STREQ(bmp.getError(), "No error.");
                    EXPECT_EQ(bmp.getWidth(), width);
                    EXPECT_EQ(bmp.getHeight(), height);
                    EXPECT_EQ(bmp.getBitCount(), bitCount);
                    EXPECT_EQ(bmp.getDataSize(), width * height * bpp);
                    EXPECT_EQ(dataOf(bmp), pixels);
                    Bytes rgb = pixels;
                    if (bpp >= 3)
                        for (size_t k = 0; k < rgb.size(); k += bpp) std::swap(rgb[k], rgb[k + 2]);
                    EXPECT_EQ(rgbOf(bmp), rgb);
                    // 8- and 16-bit images keep one buffer for both.
                    EXPECT_EQ(bmp.getDataRGB() == bmp.getData(), bpp < 3);
                }
            }
        }
    }
}

// Indices of bits each, packed from the most significant bit on, into rows of rowBytes() bytes.
Bytes pack(const Bytes& indices, int width, int height, int bits) {
    const size_t length = testbmp::rowBytes(width, bits);
    Bytes rows(length * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int bit = x * bits;
            rows[y * length + bit / 8] |=
                static_cast<unsigned char>(indices[y * width + x] << (8 - bits - bit % 8));
        }
    }
    return rows;
}

// 1-, 2- and 4-bit rows become one index per byte: widths 1 to 9 end a row in every bit of its
// last byte and need every row padding; widths over 32 take more than one 32-bit word.
TEST(BmpRead, IndicesOfEveryDepthWidthAndRowOrder) {
    TempDir dir;
    for (int bits : {1, 2, 4}) {
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 33, 37, 70}) {
            for (int height : {1, 2, 3}) {
                for (bool topDown : {false, true}) {
                    SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(width) + " x " +
                                 std::to_string(height) + (topDown ? " top-down" : ""));
                    Bytes indices(static_cast<size_t>(width) * height);
                    for (size_t i = 0; i < indices.size(); ++i)
                        indices[i] = static_cast<unsigned char>((i * 5 + i / 7 + 1) % (1 << bits));
                    Format f;
                    f.bitCount = bits;
                    f.topDown = topDown;
                    f.palette = grayPalette(1 << bits);
                    const Bytes file =
                        makeFile(width, height, f, pack(indices, width, height, bits));
                    Image::Bmp bmp;
                    ASSERT_TRUE(bmp.read(dir.write("a.bmp", file).c_str())) << bmp.getError();
                    EXPECT_EQ(bmp.getBitCount(), 8);
                    EXPECT_EQ(bmp.getFileBitCount(), bits);
                    EXPECT_EQ(bmp.getCompression(), BI_RGB);
                    EXPECT_EQ(bmp.getPaletteSize(), 1 << bits);
                    EXPECT_EQ(bmp.getDataSize(), width * height);
                    EXPECT_EQ(dataOf(bmp), indices);
                    EXPECT_EQ(bmp.getDataRGB(), bmp.getData());
                }
            }
        }
    }
}

struct MaskCase {
    const char* name;
    int bitCount;
    std::uint32_t infoSize;     // 40: the masks follow the header; longer: the header holds them
    std::uint32_t compression;  // BI_BITFIELDS or BI_ALPHABITFIELDS
    std::vector<std::uint32_t> masks;
    std::uint32_t pixel;
    Bytes bgra;  // what the pixel becomes in getData()
};

class BitFields : public ::testing::TestWithParam<MaskCase> {};

// A 3 x 2 file, the pixel in the top row and 0 in the bottom one: rows of 6 or 12 bytes (16-bit
// rows padded), both row orders.
TEST_P(BitFields, ChannelsWidenedToBgra) {
    const MaskCase& c = GetParam();
    const int bpp = c.bitCount / 8;
    Bytes rows(6 * bpp, 0);
    for (int x = 0; x < 3; ++x)
        for (int k = 0; k < bpp; ++k)
            rows[x * bpp + k] = static_cast<unsigned char>(c.pixel >> 8 * k);
    // A zero pixel: channels 0, alpha 0 under an alpha mask and 255 without one.
    const unsigned char zeroAlpha = c.masks.size() == 4 && c.masks[3] != 0 ? 0 : 255;
    Bytes expected;
    for (int x = 0; x < 3; ++x) expected.insert(expected.end(), c.bgra.begin(), c.bgra.end());
    for (int x = 0; x < 3; ++x) expected.insert(expected.end(), {0, 0, 0, zeroAlpha});
    Bytes expectedRgb = expected;
    for (size_t k = 0; k < expectedRgb.size(); k += 4)
        std::swap(expectedRgb[k], expectedRgb[k + 2]);
    TempDir dir;
    for (bool topDown : {false, true}) {
        Format f;
        f.bitCount = c.bitCount;
        f.compression = c.compression;
        f.infoSize = c.infoSize;
        f.masks = c.masks;
        f.topDown = topDown;
        Image::Bmp bmp;
        ASSERT_TRUE(bmp.read(dir.write("a.bmp", makeFile(3, 2, f, rows)).c_str()))
            << bmp.getError();
        EXPECT_EQ(bmp.getBitCount(), 32);
        EXPECT_EQ(bmp.getFileBitCount(), c.bitCount);
        EXPECT_EQ(bmp.getCompression(), static_cast<int>(c.compression));
        EXPECT_EQ(bmp.getPaletteSize(), 0);
        EXPECT_EQ(dataOf(bmp), expected) << (topDown ? "top-down" : "bottom-up");
        EXPECT_EQ(rgbOf(bmp), expectedRgb);
    }
}

// Masks of the table: red, green, blue and, where four, alpha.
const std::vector<std::uint32_t> RGB565 = {0xF800, 0x7E0, 0x1F};
const std::vector<std::uint32_t> ARGB4444 = {0xF00, 0xF0, 0xF, 0xF000};
const std::vector<std::uint32_t> RGB10A2 = {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000};
const std::vector<std::uint32_t> BGRA = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Masks, BitFields,
    ::testing::Values(
        MaskCase{"Rgb565MagentaAfter40", 16, 40, BI_BITFIELDS, RGB565, 0xF81F, {255, 0, 255, 255}},
        MaskCase{"Rgb565Green", 16, 40, BI_BITFIELDS, RGB565, 0x07E0, {0, 255, 0, 255}},
        // Blue 16 of 31: its 5 bits repeated, 10000 100 = 132.
        MaskCase{"Rgb555Blue16", 16, 52, BI_BITFIELDS, {0x7C00, 0x3E0, 0x1F}, 0x0010, {132, 0, 0, 255}},
        MaskCase{"Argb4444In56", 16, 56, BI_BITFIELDS, ARGB4444, 0x8421, {0x11, 0x22, 0x44, 0x88}},
        // Alpha bit fields put a fourth mask after a 40-byte header.
        MaskCase{"AlphaBitFieldsAfter40", 16, 40, BI_ALPHABITFIELDS, ARGB4444, 0x8421, {0x11, 0x22, 0x44, 0x88}},
        // 3 bits 101 -> 10110110, 3 bits 001 -> 00100100, 2 bits 10 -> 10101010.
        MaskCase{"OddWidths", 16, 108, BI_BITFIELDS, {0xE000, 0x1C00, 0x300}, 0xA600, {0xAA, 0x24, 0xB6, 255}},
        MaskCase{"OneBitAlpha", 16, 124, BI_BITFIELDS, {0x7C00, 0x3E0, 0x1F, 0x8000}, 0x8000, {0, 0, 0, 255}},
        // 10-bit channels keep their top 8 bits: 0x3FF -> 255, 0x200 -> 128, 1 -> 0; alpha 01.
        MaskCase{"TenBitChannels", 32, 124, BI_BITFIELDS, RGB10A2, 0x7FF80001, {0x00, 0x80, 0xFF, 0x55}},
        MaskCase{"ZeroGreenMask", 32, 52, BI_BITFIELDS, {0xFF0000, 0, 0xFF}, 0x00112233, {0x33, 0, 0x11, 255}},
        MaskCase{"Xbgr", 32, 40, BI_BITFIELDS, {0xFF, 0xFF00, 0xFF0000}, 0x44332211, {0x33, 0x22, 0x11, 255}},
        MaskCase{"Bgra", 32, 124, BI_BITFIELDS, BGRA, 0x04030201, {1, 2, 3, 4}}),
    testcases::byName);
// clang-format on

struct PaletteCase {
    const char* name;
    Bytes file;
    int entries;  // getPaletteSize()
};

// A 1 x 1 file of bitCount bits and the stored palette, with clrUsed and, when offBits is not 0,
// that bfOffBits.
Bytes paletteFile(int bitCount, int storedEntries, std::uint32_t clrUsed,
                  std::uint32_t offBits = 0) {
    Format f;
    f.bitCount = bitCount;
    f.clrUsed = clrUsed;
    f.palette = grayPalette(storedEntries);
    Bytes file = makeFile(1, 1, f, Bytes(4, 0));
    if (offBits) put32(file, 10, offBits);
    return file;
}

class Palette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(Palette, EntriesThatCount) {
    const PaletteCase& c = GetParam();
    TempDir dir;
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(dir.write("a.bmp", c.file).c_str())) << bmp.getError();
    ASSERT_EQ(bmp.getPaletteSize(), c.entries);
    EXPECT_EQ(Bytes(bmp.getPalette(), bmp.getPalette() + 4 * c.entries), grayPalette(c.entries));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Palette,
    ::testing::Values(
        PaletteCase{"AllOf4Bit", paletteFile(4, 16, 0), 16},
        PaletteCase{"ClrUsedFewer", paletteFile(4, 16, 3), 3},
        PaletteCase{"ClrUsedOver2PowBitCount", paletteFile(1, 4, 300), 2},
        PaletteCase{"EightBitClrUsed256", paletteFile(8, 256, 256), 256},
        // bfOffBits 54 + 22: five whole entries before it, the sixth cut.
        PaletteCase{"CutByOffBits", paletteFile(8, 256, 0, 54 + 22), 5},
        PaletteCase{"OffBitsInsideHeader", paletteFile(8, 256, 0, 20), 0},
        // Colour images have no palette that counts.
        PaletteCase{"TwentyFourBit", paletteFile(24, 16, 16), 0}),
    testcases::byName);
// clang-format on

// The gray a palette gives: entries as read (3-byte core entries with X = 0), an index past the
// entries black, an 8-bit file without entries its raw values.
TEST(BmpRead, PaletteColoursAndGray) {
    TempDir dir;
    Format f;
    f.bitCount = 4;
    f.clrUsed = 2;
    f.palette = {255, 255, 255, 7, 10, 20, 30, 9};
    const Bytes indices = {0, 1, 2, 15};
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(dir.write("a.bmp", makeFile(4, 1, f, pack(indices, 4, 1, 4))).c_str()));
    EXPECT_EQ(Bytes(bmp.getPalette(), bmp.getPalette() + 8), f.palette);
    Bytes gray(4);
    ASSERT_TRUE(Image::convertToGray(bmp, gray.data()));
    EXPECT_EQ(gray, (Bytes{255, 22, 0, 0}));

    f.infoSize = 12;
    f.clrUsed = 0;
    f.palette = {255, 255, 255, 10, 20, 30};
    ASSERT_TRUE(bmp.read(dir.write("b.bmp", makeFile(4, 1, f, pack(indices, 4, 1, 4))).c_str()))
        << bmp.getError();
    ASSERT_EQ(bmp.getPaletteSize(), 2);  // of 16: the pixels begin after the second
    EXPECT_EQ(Bytes(bmp.getPalette(), bmp.getPalette() + 8),
              (Bytes{255, 255, 255, 0, 10, 20, 30, 0}));

    Format raw;
    ASSERT_TRUE(bmp.read(dir.write("c.bmp", makeFile(3, 1, raw, {9, 0, 200})).c_str()));
    EXPECT_EQ(bmp.getPaletteSize(), 0);
    ASSERT_TRUE(Image::convertToGray(bmp, gray.data()));
    EXPECT_EQ(Bytes(gray.begin(), gray.begin() + 3), (Bytes{9, 0, 200}));
}

// OS/2 v2 headers of 16 to 64 bytes: fields past the header's length count as 0, so a 16-byte
// header has no compression and 2^bitCount palette entries; the palette follows the header.
TEST(BmpRead, Os2v2Headers) {
    TempDir dir;
    Bytes inverted(1024);
    for (int k = 0; k < 256; ++k)
        inverted[4 * k] = inverted[4 * k + 1] = inverted[4 * k + 2] =
            static_cast<unsigned char>(255 - k);
    for (std::uint32_t infoSize : {16u, 20u, 36u, 44u, 64u}) {
        SCOPED_TRACE(infoSize);
        Format f;
        f.infoSize = infoSize;
        f.palette = inverted;
        const Bytes pixels = ramp(5 * 3);
        Image::Bmp bmp;
        ASSERT_TRUE(bmp.read(dir.write("a.bmp", makeFile(5, 3, f, pixels)).c_str()))
            << bmp.getError();
        EXPECT_EQ(bmp.getWidth(), 5);
        EXPECT_EQ(bmp.getHeight(), 3);
        EXPECT_EQ(dataOf(bmp), pixels);
        ASSERT_EQ(bmp.getPaletteSize(), 256);
        Bytes gray(15);
        ASSERT_TRUE(Image::convertToGray(bmp, gray.data()));
        for (size_t i = 0; i < gray.size(); ++i) EXPECT_EQ(gray[i], 255 - pixels[i]);
    }
}

// Rows of more than 64 KiB do not fit the reader's row buffer and take a path of their own.
TEST(BmpRead, RowsLongerThanTheReadBuffer) {
    TempDir dir;
    for (bool topDown : {false, true}) {
        const int width = 22000;  // 66,000 bytes a row at 24 bits
        const Bytes pixels = ramp(static_cast<size_t>(width) * 3 * 3);
        const std::string file = dir.write("a.bmp", makeBmp(width, 3, 24, pixels, topDown));
        Image::Bmp bmp;
        ASSERT_TRUE(bmp.read(file.c_str())) << bmp.getError();
        EXPECT_EQ(dataOf(bmp), pixels) << (topDown ? "top-down" : "bottom-up");
        EXPECT_EQ(rgbOf(bmp)[0], pixels[2]);
    }
}

TEST(BmpRead, ThreeByTwo24BitKeepsStoredByteOrder) {
    // Stored rows: 9 pixel bytes and 3 padding bytes each, bottom row first.
    const Bytes top = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes bottom = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    Bytes pixels = top;
    pixels.insert(pixels.end(), bottom.begin(), bottom.end());
    const Bytes file = makeBmp(3, 2, 24, pixels);
    ASSERT_EQ(file.size(), 54u + 24u);
    EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 63), bottom);

    TempDir dir;
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(dir.write("a.bmp", file).c_str()));
    EXPECT_EQ(bmp.getDataSize(), 18);
    EXPECT_EQ(dataOf(bmp), pixels);
    EXPECT_EQ(rgbOf(bmp), (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 13, 12, 11, 16, 15, 14, 19, 18, 17}));
}

TEST(BmpRead, HeaderFieldsTheReaderDoesNotUse) {
    const Bytes pixels = ramp(5 * 3);
    const Bytes plain = makeBmp(5, 3, 8, pixels);
    TempDir dir;
    struct Variant {
        const char* name;
        size_t offset;
        std::uint32_t value;
        bool wide;
    };
    for (const Variant& v :
         {Variant{"bfSize 0", 2, 0, true}, Variant{"biSizeImage 0", 34, 0, true},
          Variant{"biSizeImage wrong", 34, 12345, true}, Variant{"biSize 108", 14, 108, true},
          Variant{"biSize 124", 14, 124, true}, Variant{"biPlanes 7", 26, 7, false}}) {
        Bytes file = plain;
        if (v.wide)
            put32(file, v.offset, v.value);
        else
            put16(file, v.offset, v.value);
        // A different palette must not change the indices either.
        file[54 + 4 * 3] = 200;
        Image::Bmp bmp;
        ASSERT_TRUE(bmp.read(dir.write("a.bmp", file).c_str())) << v.name;
        EXPECT_EQ(dataOf(bmp), pixels) << v.name;
    }
}

TEST(BmpRead, LastRowMayLackItsPadding) {
    Bytes file = makeBmp(5, 2, 8, ramp(10));
    file.resize(file.size() - 3);
    TempDir dir;
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(dir.write("a.bmp", file).c_str())) << bmp.getError();
    EXPECT_EQ(dataOf(bmp), ramp(10));
}

TEST(BmpRead, CoreHeaderFile) {
    // 14-byte file header, 12-byte core header (16-bit width and height), 3-byte palette entries.
    const Bytes pixels = ramp(3 * 2);
    Bytes file(14 + 12 + 3 * 256 + 2 * 4, 0);
    file[0] = 'B';
    file[1] = 'M';
    put32(file, 2, static_cast<std::uint32_t>(file.size()));
    put32(file, 10, 14 + 12 + 3 * 256);
    put32(file, 14, 12);
    put16(file, 18, 3);
    put16(file, 20, 2);
    put16(file, 22, 1);
    put16(file, 24, 8);
    const size_t rows = 14 + 12 + 3 * 256;
    for (int i = 0; i < 3; ++i) {
        file[rows + i] = pixels[3 + i];  // bottom row stored first
        file[rows + 4 + i] = pixels[i];
    }
    TempDir dir;
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(dir.write("a.bmp", file).c_str())) << bmp.getError();
    EXPECT_EQ(bmp.getWidth(), 3);
    EXPECT_EQ(bmp.getHeight(), 2);
    EXPECT_EQ(dataOf(bmp), pixels);
}

TEST(BmpRead, ImagesWithoutPixels) {
    TempDir dir;
    for (const auto& size : std::vector<std::pair<int, int>>{{0, 3}, {4, 0}, {0, 0}}) {
        Image::Bmp bmp;
        const Bytes file = makeBmp(size.first, size.second, 8, {});
        ASSERT_TRUE(bmp.read(dir.write("a.bmp", file).c_str())) << bmp.getError();
        EXPECT_EQ(bmp.getWidth(), size.first);
        EXPECT_EQ(bmp.getHeight(), size.second);
        EXPECT_EQ(bmp.getDataSize(), 0);
    }
}

Bytes with32(Bytes file, size_t offset, std::uint32_t value) {
    put32(file, offset, value);
    return file;
}

Bytes with16(Bytes file, size_t offset, std::uint32_t value) {
    put16(file, offset, value);
    return file;
}

Bytes cut(Bytes file, size_t length) {
    file.resize(length);
    return file;
}

const char* const NOT_ONE_RUN = "Bit-field mask is not one run of set bits.";

// A 2 x 2 16-bit file of the masks, with a 40-byte header followed by them or a longer one
// holding them; bit fields, or alpha bit fields.
Bytes bitFields(std::uint32_t infoSize, std::vector<std::uint32_t> masks,
                std::uint32_t compression = BI_BITFIELDS) {
    Format f;
    f.bitCount = 16;
    f.compression = compression;
    f.infoSize = infoSize;
    f.masks = std::move(masks);
    return makeFile(2, 2, f, ramp(8));
}

// A file of indices of the bit count, with a gray palette of 2^bitCount entries.
Bytes indexed(int width, int height, int bitCount, const Bytes& rows) {
    Format f;
    f.bitCount = bitCount;
    f.palette = grayPalette(1 << bitCount);
    return makeFile(width, height, f, rows);
}

std::vector<Refusal> refusals() {
    const Bytes gray = makeBmp(5, 3, 8, ramp(15));
    const Bytes rgb = makeBmp(2, 2, 24, ramp(12));
    const Bytes rle = makeRle8(2, 1, {2, 9, 0, 1});
    const Bytes pixel32 = makeBmp(1, 1, 32, ramp(4));
    const Bytes four = indexed(9, 3, 4, ramp(15));
    const Bytes one = indexed(1, 1, 1, {0x80});
    Format os2;
    os2.infoSize = 16;
    os2.palette = grayPalette();
    const Bytes os2v2 = makeFile(5, 3, os2, ramp(15));
    os2.infoSize = 64;
    const Bytes os2v2Long = makeFile(5, 3, os2, ramp(15));
    Format rle4Format;
    rle4Format.bitCount = 4;
    rle4Format.compression = BI_RLE4;
    rle4Format.palette = grayPalette(16);
    const Bytes rle4 = makeFile(4, 1, rle4Format, {2, 0x12, 2, 0x34, 0, 1});
    // clang-format off
    return {
        {"Empty", {}, "BMP header is truncated."},
        {"OneByte", {'B'}, "BMP header is truncated."},
        {"MagicBA", with16(gray, 0, 'B' | 'A' << 8), "Magic ID is invalid."},
        {"MagicXM", with16(gray, 0, 'X' | 'M' << 8), "Magic ID is invalid."},
        // The magic is checked before the bit count.
        {"MagicBeforeBitCount", with16(with16(gray, 0, 'B' | 'A' << 8), 28, 1), "Magic ID is invalid."},
        {"CutInFileHeader", cut(gray, 10), "BMP header is truncated."},
        {"CutInInfoHeader", cut(gray, 30), "BMP header is truncated."},
        {"CutInCoreHeader", cut(with32(gray, 14, 12), 24), "BMP header is truncated."},
        {"InfoHeader15", with32(gray, 14, 15), "Unsupported format."},
        {"InfoHeader11", with32(gray, 14, 11), "Unsupported format."},
        {"CutInOs2v2Header", cut(os2v2, 28), "BMP header is truncated."},
        {"ThreeBit", with16(gray, 28, 3), "Unsupported format."},
        {"NegativeBitCount", with16(gray, 28, 0xFFF8), "Unsupported format."},
        {"TwelveBit", with16(gray, 28, 12), "Unsupported format."},
        {"SixtyFourBit", with16(gray, 28, 64), "Unsupported format."},
        {"HugeBitCount", with16(gray, 28, 30000), "Unsupported format."},
        {"Rle4At8Bit", with32(gray, 30, BI_RLE4), "Unsupported compression mode."},
        {"Rle8At4Bit", with32(four, 30, BI_RLE8), "Unsupported compression mode."},
        {"BitFieldsAt8Bit", with32(gray, 30, BI_BITFIELDS), "Unsupported compression mode."},
        {"BitFieldsAt24Bit", with32(rgb, 30, BI_BITFIELDS), "Unsupported compression mode."},
        {"Jpeg", with32(rgb, 30, BI_JPEG), "Unsupported compression mode."},
        {"Png", with32(rgb, 30, BI_PNG), "Unsupported compression mode."},
        {"Compression7", with32(rgb, 30, 7), "Unsupported compression mode."},
        // On OS/2 v2 headers the code of BI_BITFIELDS is Huffman coding and that of BI_JPEG RLE24.
        {"Os2v2Huffman", with32(os2v2Long, 30, BI_BITFIELDS), "Unsupported compression mode."},
        {"Os2v2Rle24", with32(with16(os2v2Long, 28, 24), 30, BI_JPEG), "Unsupported compression mode."},
        {"GapInRedMask", bitFields(40, {0xF00F, 0x0F0, 0x00F}), NOT_ONE_RUN},
        {"GapInHeaderMask", bitFields(52, {0xF800, 0x7E0, 0x1D}), NOT_ONE_RUN},
        {"GapInAlphaMask", bitFields(56, {0xF00, 0x0F0, 0x00F, 0x9000}), NOT_ONE_RUN},
        {"MasksCutShort", cut(bitFields(40, {0xF800, 0x7E0, 0x1F}), 62), "Bit-field masks are truncated."},
        {"AlphaMaskCutShort", cut(bitFields(40, {0xF800, 0x7E0, 0x1F, 0}, BI_ALPHABITFIELDS), 66), "Bit-field masks are truncated."},
        {"CompressionTopBit", with32(gray, 30, 0x80000000u), "Unsupported compression mode."},
        {"Rle8At24Bit", with32(rgb, 30, BI_RLE8), "Unsupported compression mode."},
        {"NegativeWidth", with32(gray, 18, static_cast<std::uint32_t>(-5)), "Image width is negative."},
        {"MostNegativeHeight", with32(gray, 22, 0x80000000u), "Image height is out of range."},
        {"NegativeOffset", with32(gray, 10, static_cast<std::uint32_t>(-1)), "Pixel data offset is out of the file."},
        {"OffsetPastEnd", with32(gray, 10, static_cast<std::uint32_t>(gray.size() + 1)), "Pixel data offset is out of the file."},
        {"TooManyBits", with32(with32(gray, 18, 65536), 22, 4096), "Image is too large."},
        {"TooManyTopDownBits", with32(with32(gray, 18, 65536), 22, static_cast<std::uint32_t>(-4096)), "Image is too large."},
        {"PixelsCutShort", cut(gray, gray.size() - 4), "Pixel data is truncated."},
        {"IndicesCutShort", cut(four, four.size() - 4), "Pixel data is truncated."},
        {"BitFieldPixelsCutShort", cut(bitFields(40, {0xF800, 0x7E0, 0x1F}), 70), "Pixel data is truncated."},
        // 2^28 pixels: one over the limit of the new formats, though only 2^28 bits.
        {"OneBitTooLarge", with32(with32(one, 18, 16384), 22, 16384), "Image is too large."},
        {"BitFieldsTooLarge", with32(with32(bitFields(40, {0xF800, 0x7E0, 0x1F}), 18, 16384), 22, 16384), "Image is too large."},
        {"Rle4StreamCutShort", cut(rle4, rle4.size() - 3), "RLE4 data is truncated."},
        {"HugeClaimTinyFile", with32(with32(gray, 18, 16384), 22, 16383), "Pixel data is truncated."},
        {"RleStreamCutShort", cut(rle, rle.size() - 3), "RLE8 data is truncated."},
        {"RleNoEndAndNotFull", makeRle8(3, 1, {2, 9}), "RLE8 data is truncated."},
        // Found by fuzzing: width * rows * bitCount overflowed 64 bits before it was compared
        // with the limit.
        {"FuzzSizeProductOverflows", with32(with32(pixel32, 18, INT32_MAX), 22, INT32_MAX), "Image is too large."},
        {"FuzzTopDownSizeProductOverflows", with32(with32(pixel32, 18, INT32_MAX), 22, static_cast<std::uint32_t>(-INT32_MAX)), "Image is too large."},
    };
    // clang-format on
}

class BmpRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(BmpRefusal, LeavesTheObjectEmptyWithItsMessage) {
    expectRefused(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, BmpRefusal, ::testing::ValuesIn(refusals()), testcases::byName);

TEST(BmpRead, NullNameAndMissingFileEmptyALoadedObject) {
    TempDir dir;
    const std::string good = dir.write("good.bmp", makeBmp(2, 2, 8, ramp(4)));
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(good.c_str()));
    EXPECT_FALSE(bmp.read(nullptr));
    EXPECT_STREQ(bmp.getError(), "File name is not defined (NULL pointer).");
    expectEmpty(bmp);

    ASSERT_TRUE(bmp.read(good.c_str()));
    EXPECT_FALSE(bmp.read((dir.path() + "/missing.bmp").c_str()));
    EXPECT_STREQ(bmp.getError(), "Failed to open a BMP file to read.");
    expectEmpty(bmp);

    EXPECT_FALSE(bmp.read(dir.path().c_str()));
    expectEmpty(bmp);
}

// Bytes in memory read as the file holding them does: uncompressed, indexed and RLE8 files, and
// none at all, which is a header cut short.
TEST(BmpRead, FromMemoryAsFromTheFile) {
    TempDir dir;
    for (const Bytes& file : {makeBmp(5, 3, 24, ramp(45)), makeBmp(7, 2, 4, ramp(14, 0)),
                              makeRle8(4, 2, {4, 9, 0, 0, 4, 3, 0, 1})}) {
        const std::string path = dir.write("file.bmp", file);
        Image::Bmp fromFile, fromMemory;
        ASSERT_TRUE(fromFile.read(path.c_str())) << fromFile.getError();
        ASSERT_TRUE(fromMemory.read(file.data(), file.size())) << fromMemory.getError();
        EXPECT_EQ(fromMemory.getWidth(), fromFile.getWidth());
        EXPECT_EQ(fromMemory.getHeight(), fromFile.getHeight());
        EXPECT_EQ(fromMemory.getPaletteSize(), fromFile.getPaletteSize());
        EXPECT_EQ(dataOf(fromMemory), dataOf(fromFile));
    }
    Image::Bmp bmp;
    EXPECT_FALSE(bmp.read(nullptr, 0));
    EXPECT_STREQ(bmp.getError(), "BMP header is truncated.");
}

struct RleCase {
    const char* name;
    int width;
    int height;
    Bytes stream;
    bool complete;
    Bytes pixels;  // stream row order
    bool fourBit = false;
};

class Rle : public ::testing::TestWithParam<RleCase> {};

TEST_P(Rle, DecodesUnits) {
    const RleCase& c = GetParam();
    // A guard byte past the image catches writes beyond it.
    Bytes out(c.pixels.size() + 1, 0);
    const auto decode = c.fourBit ? Image::Bmp::decodeRLE4 : Image::Bmp::decodeRLE8;
    EXPECT_EQ(
        decode(c.stream.data(), static_cast<int>(c.stream.size()), out.data(), c.width, c.height),
        c.complete);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.pixels);
    EXPECT_EQ(out.back(), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rle8Units, Rle,
    ::testing::Values(
        RleCase{"EncodedRun", 3, 1, {3, 7, 0, 1}, true, {7, 7, 7}},
        // An odd absolute run is followed by a pad byte, so the next unit starts 6 bytes on.
        RleCase{"OddAbsoluteRun", 5, 1, {0, 3, 1, 2, 3, 0, 2, 9, 0, 1}, true, {1, 2, 3, 9, 9}},
        RleCase{"EvenAbsoluteRun", 5, 1, {0, 4, 1, 2, 3, 4, 1, 9, 0, 1}, true, {1, 2, 3, 4, 9}},
        RleCase{"EndOfLine", 2, 2, {1, 5, 0, 0, 2, 6, 0, 1}, true, {5, 0, 6, 6}},
        // End of line after a full row starts the very next row.
        RleCase{"EndOfLineAfterFullRow", 2, 2, {2, 5, 0, 0, 2, 6, 0, 1}, true, {5, 5, 6, 6}},
        RleCase{"Delta", 3, 2, {1, 1, 0, 2, 1, 1, 1, 2, 0, 1}, true, {1, 0, 0, 0, 0, 2}},
        RleCase{"RunIntoNextRow", 2, 2, {3, 4, 0, 1}, true, {4, 4, 4, 0}},
        RleCase{"RunPastImageDropped", 2, 1, {5, 9, 0, 1}, true, {9, 9}},
        RleCase{"FullWithoutEnd", 2, 1, {2, 8}, true, {8, 8}},
        RleCase{"EarlyEndLeavesZeros", 3, 1, {1, 3, 0, 1}, true, {3, 0, 0}},
        RleCase{"DeltaLeavesImage", 2, 2, {1, 1, 0, 2, 0, 5, 1, 1}, true, {1, 0, 0, 0}},
        RleCase{"EndsBeforeFull", 3, 1, {2, 8}, false, {8, 8, 0}},
        RleCase{"AbsoluteRunCutShort", 5, 1, {0, 5, 1, 2}, false, {0, 0, 0, 0, 0}},
        RleCase{"DeltaCutShort", 2, 1, {0, 2, 1}, false, {0, 0}},
        RleCase{"OddUnit", 2, 1, {1, 4, 3}, false, {4, 0}}),
    testcases::byName);
// clang-format on

// RLE4: a run alternates the high and the low nibble of its byte; an absolute run takes nibbles
// in order, its bytes padded to 16 bits.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rle4Units, Rle,
    ::testing::Values(
        RleCase{"Run", 5, 1, {5, 0x12, 0, 1}, true, {1, 2, 1, 2, 1}, true},
        RleCase{"AbsoluteThreeNibbles", 5, 1, {0, 3, 0x12, 0x30, 2, 0x55, 0, 1}, true, {1, 2, 3, 5, 5}, true},
        RleCase{"AbsoluteFourNibbles", 6, 1, {0, 4, 0x12, 0x34, 2, 0x66, 0, 1}, true, {1, 2, 3, 4, 6, 6}, true},
        RleCase{"AbsoluteFiveNibblesPadded", 6, 1, {0, 5, 0x12, 0x34, 0x50, 0, 1, 0x77, 0, 1}, true, {1, 2, 3, 4, 5, 7}, true},
        RleCase{"AbsoluteSixNibblesPadded", 7, 1, {0, 6, 0x12, 0x34, 0x56, 0, 1, 0x88, 0, 1}, true, {1, 2, 3, 4, 5, 6, 8}, true},
        RleCase{"EndOfLine", 2, 2, {1, 0x50, 0, 0, 2, 0x67, 0, 1}, true, {5, 0, 6, 7}, true},
        RleCase{"Delta", 3, 2, {1, 0x10, 0, 2, 1, 1, 1, 0x20, 0, 1}, true, {1, 0, 0, 0, 0, 2}, true},
        RleCase{"RunIntoNextRow", 2, 2, {3, 0x45, 0, 1}, true, {4, 5, 4, 0}, true},
        RleCase{"RunPastImageDropped", 2, 1, {5, 0x9A, 0, 1}, true, {9, 10}, true},
        RleCase{"PadMissingAtEnd", 3, 1, {0, 3, 0x12, 0x30}, true, {1, 2, 3}, true},
        RleCase{"EndsBeforeFull", 3, 1, {2, 0x88}, false, {8, 8, 0}, true},
        RleCase{"AbsoluteCutShort", 5, 1, {0, 5, 0x12, 0x34}, false, {0, 0, 0, 0, 0}, true},
        RleCase{"DeltaCutShort", 2, 1, {0, 2, 1}, false, {0, 0}, true}),
    testcases::byName);
// clang-format on

TEST(Rle, NullPointers) {
    const Bytes stream = {1, 1, 0, 1};
    Bytes out(1, 0);
    EXPECT_FALSE(Image::Bmp::decodeRLE8(nullptr, 4, out.data(), 1, 1));
    EXPECT_FALSE(Image::Bmp::decodeRLE8(stream.data(), 4, nullptr, 1, 1));
    EXPECT_FALSE(Image::Bmp::decodeRLE4(nullptr, 4, out.data(), 1, 1));
    EXPECT_FALSE(Image::Bmp::decodeRLE4(stream.data(), 4, nullptr, 1, 1));
}

// A stream is decoded as it is read, in pieces of the read buffer: units that straddle two
// pieces decode as they would in one, however long the stream.
TEST(BmpRead, Rle8StreamLongerThanTheReadBuffer) {
    const int width = 200;
    const int height = 700;  // 700 rows of 6 + 2 + 200 / 2 + 2 bytes: about 77 KiB of stream
    Bytes stream;
    Bytes expected;
    for (int y = 0; y < height; ++y) {
        stream.insert(stream.end(), {100, static_cast<unsigned char>(y), 0, 100});
        for (int x = 0; x < 100; ++x) stream.push_back(static_cast<unsigned char>(x + y));
        stream.insert(stream.end(), {0, 2, 0, 0, 0, 0});  // a delta that goes nowhere, end of line
        for (int x = 0; x < 100; ++x) expected.push_back(static_cast<unsigned char>(y));
        for (int x = 0; x < 100; ++x) expected.push_back(static_cast<unsigned char>(x + y));
    }
    stream.insert(stream.end(), {0, 1});
    Bytes topDown = makeRle8(width, height, stream);
    put32(topDown, 22, static_cast<std::uint32_t>(-height));
    TempDir dir;
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(dir.write("a.bmp", topDown).c_str())) << bmp.getError();
    EXPECT_EQ(dataOf(bmp), expected);
}

// An RLE file of 3 x 2 pixels whose stream ends each row with end of line: stream row 0 is the
// bottom row unless the file is top-down.
struct RleFileCase {
    const char* name;
    int fileBitCount;
    std::uint32_t compression;
    Bytes stream;
    Bytes bottomUp;  // getData() of the bottom-up file; the top-down one has the rows exchanged
};

class RleFile : public ::testing::TestWithParam<RleFileCase> {};

TEST_P(RleFile, ReadsInBothRowOrders) {
    const RleFileCase& c = GetParam();
    TempDir dir;
    for (bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
        Format f;
        f.bitCount = c.fileBitCount;
        f.compression = c.compression;
        f.palette = grayPalette(1 << c.fileBitCount);
        f.topDown = topDown;
        Image::Bmp bmp;
        ASSERT_TRUE(bmp.read(dir.write("a.bmp", makeFile(3, 2, f, c.stream)).c_str()))
            << bmp.getError();
        EXPECT_EQ(bmp.getBitCount(), 8);
        EXPECT_EQ(bmp.getFileBitCount(), c.fileBitCount);
        EXPECT_EQ(bmp.getCompression(), static_cast<int>(c.compression));
        EXPECT_EQ(bmp.getHeight(), 2);
        EXPECT_EQ(bmp.getDataSize(), 6);
        EXPECT_EQ(bmp.getDataRGB(), bmp.getData());
        Bytes expected = c.bottomUp;
        if (topDown) std::rotate(expected.begin(), expected.begin() + 3, expected.end());
        EXPECT_EQ(dataOf(bmp), expected);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    RowOrders, RleFile,
    ::testing::Values(
        // Stream row 0 is 1 2 1 (a run of 3 alternating nibbles), row 1 is 4 5 6 (an absolute run).
        RleFileCase{"Rle4", 4, BI_RLE4, {3, 0x12, 0, 0, 0, 3, 0x45, 0x60, 0, 0, 0, 1}, {4, 5, 6, 1, 2, 1}},
        // Stream row 0 is 1 1 1 (a run), row 1 is 4 5 6 (an absolute run).
        RleFileCase{"Rle8", 8, BI_RLE8, {3, 1, 0, 0, 0, 3, 4, 5, 6, 0, 0, 1}, {4, 5, 6, 1, 1, 1}}),
    testcases::byName);
// clang-format on

TEST(BmpHelpers, FlipAndSwap) {
    Bytes rows = {1, 1, 2, 2, 3, 3};
    Image::Bmp::flipImage(rows.data(), 1, 3, 2);
    EXPECT_EQ(rows, (Bytes{3, 3, 2, 2, 1, 1}));
    Image::Bmp::flipImage(rows.data(), 2, 1, 3);
    EXPECT_EQ(rows, (Bytes{3, 3, 2, 2, 1, 1}));

    Bytes px = {1, 2, 3, 4, 5, 6, 7, 8};
    Image::Bmp::swapRedBlue(px.data(), 8, 4);
    EXPECT_EQ(px, (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));
    Image::Bmp::swapRedBlue(px.data(), 8, 3);  // not a whole number of pixels
    Image::Bmp::swapRedBlue(px.data(), 8, 2);  // no third byte
    EXPECT_EQ(px, (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));
}

}  // namespace
