// TIFF files through readPicture, written in the test with libtiff, checked against the gray and
// colour computed here from the samples written: each channel scaled to 8 bits as
// (v * 255 * 2 + m) / (2 * m) with m = 2^bits - 1, then the BT.601 luma; and at 16 bits, with the
// alpha of an extra sample and the bits in use of MaxSampleValue.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cases.h"
#include "format_helpers.h"
#include "formats.h"
#include "picture.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::policyGray;
using testfmt::scaleTo8;
using testfmt::TempDir;

struct Layout {
    const char* name;
    int photometric = PHOTOMETRIC_MINISBLACK;
    int bits = 8;
    int colours = 1;  // 1 for gray and palette, 3 for RGB
    bool alpha = false;
    int compression = COMPRESSION_NONE;
    bool tiled = false;
    bool separate = false;
    bool predictor = false;
    bool bigEndian = false;  // "MM" byte order, 16-bit samples stored most significant byte first
    bool bigTiff = false;    // 64-bit offsets (magic 43)
    int rowsPerStrip = 4;
    int tileSide = 16;  // pixels, when tiled
    const char* storedAs = "";
    int maxSample = 0;     // MaxSampleValue, when above 0: the colour samples are at most it
    bool pastMax = false;  // ... but for some, past it
};

const int W = 37, H = 21;

// Sample s of pixel (x, y): varied over the whole range of the depth. Alpha (the last sample
// when there is one) is 0 on odd columns, so that a premultiplying reader would show black there.
unsigned sampleAt(const Layout& layout, int x, int y, int s) {
    const unsigned m = (1u << layout.bits) - 1;
    if (layout.alpha && s == layout.colours) return x % 2 ? 0 : m;
    const unsigned top = layout.maxSample > 0 && !(layout.pastMax && x == 3) ? layout.maxSample : m;
    return static_cast<unsigned>(x * 2654435761u + y * 40503u + s * 977u) % (top + 1);
}

// A palette with colour: entry i is (i * 4099, 65535 - i * 3001, i * 257) modulo 65536.
void paletteEntry(unsigned i, unsigned c[3]) {
    c[0] = (i * 4099u) % 65536;
    c[1] = (65535u - i * 3001u % 65536) % 65536;
    c[2] = (i * 257u) % 65536;
}

unsigned luma(const unsigned c[3]) {
    return policyGray(c[0], c[1], c[2]);
}

// The colour pixel (x, y) shows, 8 bits a channel.
void shownColour(const Layout& layout, int x, int y, unsigned c[3]) {
    const unsigned m = (1u << layout.bits) - 1;
    if (layout.photometric == PHOTOMETRIC_PALETTE) {
        paletteEntry(sampleAt(layout, x, y, 0), c);
        for (int k = 0; k < 3; ++k) c[k] = scaleTo8(c[k], 65535);
        return;
    }
    for (int k = 0; k < 3; ++k)
        c[k] = scaleTo8(sampleAt(layout, x, y, layout.colours == 3 ? k : 0), m);
    if (layout.photometric == PHOTOMETRIC_MINISWHITE)
        for (int k = 0; k < 3; ++k) c[k] = 255 - c[k];
}

// Packs count samples of bits each, most significant bit first, in this machine's order for 16.
void pack(const std::vector<unsigned>& samples, int bits, Bytes& out) {
    out.assign((samples.size() * bits + 7) / 8, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (bits == 16) {
            const std::uint16_t v = static_cast<std::uint16_t>(samples[i]);
            std::memcpy(&out[2 * i], &v, 2);
            continue;
        }
        for (int b = 0; b < bits; ++b) {
            const std::size_t bit = i * bits + b;
            if (samples[i] >> (bits - 1 - b) & 1) out[bit / 8] |= 0x80 >> bit % 8;
        }
    }
}

// The samples of rows [y, y + rows) and columns [x, x + columns) of one plane (or all samples
// interleaved when plane is -1), packed row by row.
Bytes region(const Layout& layout, int x0, int y0, int columns, int rows, int plane) {
    const int samples = layout.colours + (layout.alpha ? 1 : 0);
    Bytes all, row;
    for (int y = y0; y < y0 + rows; ++y) {
        std::vector<unsigned> values;
        for (int x = x0; x < x0 + columns; ++x)
            for (int s = 0; s < samples; ++s)
                if (plane < 0 || plane == s)
                    values.push_back(x < W && y < H ? sampleAt(layout, x, y, s) : 0);
        pack(values, layout.bits, row);
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

// Writes layout as the first page of path; with a second page of other samples when twoPages.
void writeTiff(const std::string& path, const Layout& layout, bool twoPages = false) {
    const std::string mode =
        std::string(layout.bigEndian ? "wb" : "wl") + (layout.bigTiff ? "8" : "");
    TIFF* tiff = TIFFOpen(path.c_str(), mode.c_str());
    ASSERT_NE(tiff, nullptr);
    for (int page = 0; page < (twoPages ? 2 : 1); ++page) {
        const int samples = layout.colours + (layout.alpha ? 1 : 0);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, H);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
                     layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        if (layout.predictor) TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        // Lossless, so that the samples read are the samples written.
        if (layout.compression == COMPRESSION_WEBP) TIFFSetField(tiff, TIFFTAG_WEBP_LOSSLESS, 1);
        if (layout.alpha) {
            const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        if (layout.maxSample > 0) TIFFSetField(tiff, TIFFTAG_MAXSAMPLEVALUE, layout.maxSample);
        if (layout.photometric == PHOTOMETRIC_PALETTE) {
            const std::size_t entries = std::size_t(1) << layout.bits;
            std::vector<std::uint16_t> map[3];
            for (auto& m : map) m.resize(entries);
            for (unsigned i = 0; i < entries; ++i) {
                unsigned c[3];
                paletteEntry(i, c);
                for (int k = 0; k < 3; ++k) map[k][i] = static_cast<std::uint16_t>(c[k]);
            }
            TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        if (page == 1) {
            // The second page: all samples zero.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, H);
            const Bytes zero(static_cast<std::size_t>(TIFFScanlineSize(tiff)), 0);
            for (int y = 0; y < H; ++y)
                TIFFWriteScanline(tiff, const_cast<unsigned char*>(zero.data()), y, 0);
            break;
        }
        const int planes = layout.separate ? samples : 1;
        if (layout.tiled) {
            const int t = layout.tileSide;
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, t);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, t);
            for (int p = 0; p < planes; ++p)
                for (int y = 0; y < H; y += t)
                    for (int x = 0; x < W; x += t) {
                        Bytes tile = region(layout, x, y, t, t, layout.separate ? p : -1);
                        ASSERT_GT(TIFFWriteTile(tiff, tile.data(), x, y, 0,
                                                static_cast<std::uint16_t>(p)),
                                  0);
                    }
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
            for (int p = 0; p < planes; ++p)
                for (int y = 0; y < H; ++y) {
                    Bytes row = region(layout, 0, y, W, 1, layout.separate ? p : -1);
                    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(p)),
                              1);
                }
        }
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
}

Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A case's file, as libtiff writes it.
class TiffKinds : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        const TempDir dir;
        const std::string path = dir.path() + "/a.tif";
        writeTiff(path, GetParam());
        file = slurp(path);
    }
    Bytes file;
};

TEST_P(TiffKinds, ShowsThePolicyGrayAndColour) {
    const Layout& layout = GetParam();
    testfmt::Expected e;
    e.width = W;
    e.height = H;
    e.hasColour = layout.colours == 3 || layout.photometric == PHOTOMETRIC_PALETTE;
    e.storedAs = layout.storedAs;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            unsigned c[3];
            shownColour(layout, x, y, c);
            e.rgb.insert(e.rgb.end(), c, c + 3);
        }
    testfmt::expectPicture(file, e);
}

// The colour pixel (x, y) shows at 16 bits: 16-bit samples as stored, others scaled by
// (v * 65535 * 2 + m) / (2 * m), a palette's map as it is.
void shownColour16(const Layout& layout, int x, int y, std::uint16_t c[3]) {
    const unsigned m = (1u << layout.bits) - 1;
    unsigned entry[3];
    if (layout.photometric == PHOTOMETRIC_PALETTE) paletteEntry(sampleAt(layout, x, y, 0), entry);
    for (int k = 0; k < 3; ++k) {
        const unsigned v = sampleAt(layout, x, y, layout.colours == 3 ? k : 0);
        c[k] = layout.photometric == PHOTOMETRIC_PALETTE ? static_cast<std::uint16_t>(entry[k])
                                                         : testfmt::scaleTo16(v, m);
        if (layout.photometric == PHOTOMETRIC_MINISWHITE)
            c[k] = static_cast<std::uint16_t>(65535 - c[k]);
    }
}

// At 16 bits: the colour above and its 16-bit luma, the extra sample's alpha, the bits in use
// those of MaxSampleValue where it is below the depth's (not for MinIsWhite), 16 for the palettes
// (whose maps are not 8-bit values times 257), and the levels at the depth's place.
TEST_P(TiffKinds, AtSixteenBitsWithAlphaAndBitsInUse) {
    const Layout& layout = GetParam();
    testfmt::Expected16 e;
    const bool palette = layout.photometric == PHOTOMETRIC_PALETTE;
    const bool lowered = layout.maxSample > 0 && layout.photometric != PHOTOMETRIC_MINISWHITE;
    e.bits = palette ? 16 : lowered ? testfmt::bitsOf(layout.maxSample) : layout.bits;
    e.levelShift = palette ? 0 : 16 - layout.bits;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            std::uint16_t c[3];
            shownColour16(layout, x, y, c);
            e.rgb.insert(e.rgb.end(), c, c + 3);
            if (layout.alpha)
                e.alpha.push_back(testfmt::alphaByte(sampleAt(layout, x, y, layout.colours),
                                                     (1u << layout.bits) - 1));
        }
    testfmt::expectPicture16(file, W, H, layout.colours == 3 || palette, e);
}

Layout layout(const char* name, int photometric, int bits, int colours, int compression,
              const char* storedAs) {
    Layout s;
    s.name = name;
    s.photometric = photometric;
    s.bits = bits;
    s.colours = colours;
    s.compression = compression;
    s.storedAs = storedAs;
    return s;
}

Layout withAlpha(Layout s) {
    s.alpha = true;
    return s;
}
Layout tiled(Layout s) {
    s.tiled = true;
    return s;
}
Layout separate(Layout s) {
    s.separate = true;
    return s;
}
Layout predicted(Layout s) {
    s.predictor = true;
    return s;
}
Layout bigEndian(Layout s) {
    s.bigEndian = true;
    return s;
}
Layout bigTiff(Layout s) {
    s.bigTiff = true;
    return s;
}
Layout maxSample(Layout s, int most) {
    s.maxSample = most;
    return s;
}
Layout oneTile(Layout s) {
    s.tiled = true;
    s.tileSide = 256;
    return s;
}

const int GRAY = PHOTOMETRIC_MINISBLACK, WHITE = PHOTOMETRIC_MINISWHITE, RGB = PHOTOMETRIC_RGB,
          PAL = PHOTOMETRIC_PALETTE;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, TiffKinds,
    ::testing::Values(
        layout("Gray1", GRAY, 1, 1, COMPRESSION_NONE, "TIFF, 1-bit gray, uncompressed"),
        layout("MinIsWhite1G4", WHITE, 1, 1, COMPRESSION_CCITTFAX4, "TIFF, 1-bit gray (MinIsWhite), CCITT G4"),
        layout("Gray2Lzw", GRAY, 2, 1, COMPRESSION_LZW, "TIFF, 2-bit gray, LZW"),
        layout("Gray4Deflate", GRAY, 4, 1, COMPRESSION_ADOBE_DEFLATE, "TIFF, 4-bit gray, Deflate"),
        layout("MinIsWhite8", WHITE, 8, 1, COMPRESSION_NONE, "TIFF, 8-bit gray (MinIsWhite), uncompressed"),
        predicted(layout("Gray16LzwPredictor", GRAY, 16, 1, COMPRESSION_LZW, "TIFF, 16-bit gray, LZW")),
        bigEndian(layout("MinIsWhite16BigEndian", WHITE, 16, 1, COMPRESSION_NONE, "TIFF, 16-bit gray (MinIsWhite), uncompressed")),
        bigEndian(layout("Rgb16BigEndianDeflate", RGB, 16, 3, COMPRESSION_ADOBE_DEFLATE, "TIFF, 16-bit RGB, Deflate")),
        withAlpha(separate(layout("GrayAlphaSeparate", GRAY, 8, 1, COMPRESSION_PACKBITS, "TIFF, 8-bit gray, PackBits, separate planes"))),
        layout("Rgb8", RGB, 8, 3, COMPRESSION_NONE, "TIFF, 8-bit RGB, uncompressed"),
        withAlpha(layout("RgbAlphaNotPremultiplied", RGB, 8, 3, COMPRESSION_LZW, "TIFF, 8-bit RGB, LZW")),
        separate(layout("Rgb16SeparateDeflate", RGB, 16, 3, COMPRESSION_ADOBE_DEFLATE, "TIFF, 16-bit RGB, Deflate, separate planes")),
        tiled(layout("Rgb8TiledPackBits", RGB, 8, 3, COMPRESSION_PACKBITS, "TIFF, 8-bit RGB, PackBits, tiled")),
        tiled(layout("Gray8TiledDeflate", GRAY, 8, 1, COMPRESSION_ADOBE_DEFLATE, "TIFF, 8-bit gray, Deflate, tiled")),
        withAlpha(tiled(separate(layout("Rgb16AlphaTiledSeparate", RGB, 16, 3, COMPRESSION_NONE, "TIFF, 16-bit RGB, uncompressed, tiled, separate planes")))),
        layout("Palette8", PAL, 8, 1, COMPRESSION_NONE, "TIFF, 8-bit palette, uncompressed"),
        tiled(layout("Palette4TiledLzw", PAL, 4, 1, COMPRESSION_LZW, "TIFF, 4-bit palette, LZW, tiled")),
        layout("Gray12", GRAY, 12, 1, COMPRESSION_NONE, "TIFF, 12-bit gray, uncompressed"),
        layout("Gray3Lzw", GRAY, 3, 1, COMPRESSION_LZW, "TIFF, 3-bit gray, LZW"),
        layout("Rgb10Deflate", RGB, 10, 3, COMPRESSION_ADOBE_DEFLATE, "TIFF, 10-bit RGB, Deflate"),
        bigEndian(tiled(layout("Rgb12BigEndianTiled", RGB, 12, 3, COMPRESSION_PACKBITS, "TIFF, 12-bit RGB, PackBits, tiled"))),
        withAlpha(separate(layout("MinIsWhite15AlphaSeparate", WHITE, 15, 1, COMPRESSION_NONE, "TIFF, 15-bit gray (MinIsWhite), uncompressed, separate planes"))),
        layout("Palette6", PAL, 6, 1, COMPRESSION_NONE, "TIFF, 6-bit palette, uncompressed"),
        bigTiff(layout("Gray8BigTiffLzw", GRAY, 8, 1, COMPRESSION_LZW, "BigTIFF, 8-bit gray, LZW")),
        bigTiff(bigEndian(tiled(layout("Rgb16BigTiffBigEndianTiled", RGB, 16, 3, COMPRESSION_ADOBE_DEFLATE, "BigTIFF, 16-bit RGB, Deflate, tiled")))),
        oneTile(layout("Gray8InOneTileLargerThanTheImage", GRAY, 8, 1, COMPRESSION_ADOBE_DEFLATE, "TIFF, 8-bit gray, Deflate, tiled")),
        layout("Rgb8WebpLossless", RGB, 8, 3, COMPRESSION_WEBP, "TIFF, 8-bit RGB, WebP"),
        maxSample(layout("Gray16Max4095", GRAY, 16, 1, COMPRESSION_NONE, "TIFF, 16-bit gray, uncompressed"), 4095),
        maxSample(layout("Rgb12Max1023", RGB, 12, 3, COMPRESSION_LZW, "TIFF, 12-bit RGB, LZW"), 1023),
        maxSample(layout("MinIsWhite16MaxIgnored", WHITE, 16, 1, COMPRESSION_NONE, "TIFF, 16-bit gray (MinIsWhite), uncompressed"), 255)),
    testcases::byName);
// clang-format on

// A sample past MaxSampleValue makes it no bound at 16 bits: the bits in use are the depth's, so
// that every level stays below 2^bits.
TEST(Tiff, SamplesPastMaxSampleValueMakeItNoBound) {
    TempDir dir;
    const std::string path = dir.path() + "/a.tif";
    Layout s = maxSample(layout("Gray16", GRAY, 16, 1, COMPRESSION_NONE, ""), 4095);
    s.pastMax = true;
    writeTiff(path, s);
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture(path.c_str(), picture, {false, Image::Depth::SIXTEEN, false},
                                   Image::SizeCheck(), error))
        << error;
    EXPECT_EQ(picture.bits, 16);
    EXPECT_EQ(picture.levelShift, 0);
    EXPECT_GT(*std::max_element(picture.gray16.get(), picture.gray16.get() + W * H), 4095);
}

TEST(Tiff, FirstPageOfMany) {
    TempDir dir;
    const std::string path = dir.path() + "/a.tif";
    const Layout s = layout("Rgb8", RGB, 8, 3, COMPRESSION_LZW, "");
    writeTiff(path, s, true);
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture(path.c_str(), picture, false, error)) << error;
    unsigned c[3];
    shownColour(s, 5, 3, c);
    EXPECT_EQ(picture.gray[3 * W + 5], luma(c));
    EXPECT_EQ(picture.rgb, nullptr);  // not asked for
}

// A JPEG-compressed YCbCr file of 32 x 24 pixels in strips of rowsPerStrip rows.
void writeJpegTiff(const std::string& path, int rowsPerStrip) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 32);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 24);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    Bytes row(32 * 3);
    for (int y = 0; y < 24; ++y) {
        for (int i = 0; i < 96; ++i) row[i] = static_cast<unsigned char>(i * 5 + y * 9);
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
}

// JPEG-compressed YCbCr is decoded to RGB by libtiff: the same colours its RGBA reader gives
// (there is no alpha, so nothing is premultiplied).
TEST(Tiff, JpegYcbcrReadAsRgb) {
    TempDir dir;
    const std::string path = dir.path() + "/a.tif";
    writeJpegTiff(path, 16);
    std::vector<std::uint32_t> rgba(32 * 24);
    {
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_TRUE(TIFFReadRGBAImageOriented(tiff, 32, 24, rgba.data(), ORIENTATION_TOPLEFT, 1));
        TIFFClose(tiff);
    }
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture(path.c_str(), picture, true, error)) << error;
    EXPECT_EQ(picture.storedAs, "TIFF, 8-bit YCbCr, JPEG");
    for (int i = 0; i < 32 * 24; ++i) {
        const unsigned c[3] = {TIFFGetR(rgba[i]), TIFFGetG(rgba[i]), TIFFGetB(rgba[i])};
        ASSERT_EQ(picture.rgb[3 * i], c[0]) << i;
        ASSERT_EQ(picture.rgb[3 * i + 2], c[2]) << i;
        ASSERT_EQ(picture.gray[i], luma(c)) << i;
    }
}

// A file of one page with fields set as given, and one strip of zero bytes.
std::string writeFields(const TempDir& dir, int photometric, int bits, int samples, int format) {
    const std::string path = dir.path() + "/b.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    Bytes row(static_cast<std::size_t>(TIFFScanlineSize(tiff)), 0);
    for (int y = 0; y < 2; ++y) TIFFWriteScanline(tiff, row.data(), y, 0);
    TIFFClose(tiff);
    return path;
}

// The position of a tag's value in a little-endian classic TIFF file written by libtiff.
std::size_t tagValue(const Bytes& file, int tag) {
    const std::size_t ifd =
        file[4] | file[5] << 8 | file[6] << 16 | static_cast<std::size_t>(file[7]) << 24;
    const int entries = file[ifd] | file[ifd + 1] << 8;
    for (int i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if ((file[e] | file[e + 1] << 8) == tag) return e + 8;
    }
    return 0;
}

struct Refusal {
    const char* name;
    Bytes (*make)(const TempDir&);
    const char* error;  // the message, or its start when it ends in "("
};

Bytes rgbFile(const TempDir& dir, int compression) {
    Layout s = layout("", RGB, 8, 3, compression, "");
    writeTiff(dir.path() + "/a.tif", s);
    return slurp(dir.path() + "/a.tif");
}

// An RGB file whose last strip starts past its end. libtiff writes the pixels first and the
// directory last, so a file cut short would lose its directory: the strip is moved instead.
Bytes stripPastTheEnd(const TempDir& d) {
    Bytes f = rgbFile(d, COMPRESSION_NONE);
    const std::size_t offsets = tagValue(f, TIFFTAG_STRIPOFFSETS);
    const std::size_t list = f[offsets] | f[offsets + 1] << 8 | f[offsets + 2] << 16;
    const std::size_t last = list + 4 * 5;  // the sixth and last strip
    f[last] = 0xF0;
    f[last + 1] = 0xFF;
    f[last + 2] = 0x00;
    return f;
}

// An RGB file that claims 65535 x 65535 pixels.
Bytes oversized(const TempDir& d) {
    Bytes f = rgbFile(d, COMPRESSION_NONE);
    for (int tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH}) {
        const std::size_t at = tagValue(f, tag);
        f[at] = f[at + 1] = 0xFF;
    }
    return f;
}

// A LONG of a little-endian file below 2^24.
std::size_t u24(const Bytes& f, std::size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16;
}

// The first strip's value of a strip tag, a SHORT or a LONG below 2^24: in the entry when the
// values fit there, else the first of its list.
struct StripValue {
    std::size_t at;
    int bytes;
};

StripValue firstStripValue(const Bytes& f, int tag) {
    const std::size_t at = tagValue(f, tag);
    const int bytes = f[at - 6] == TIFF_SHORT ? 2 : 4;
    return {u24(f, at - 4) * bytes <= 4 ? at : u24(f, at), bytes};
}

std::size_t read(const Bytes& f, StripValue v) {
    return v.bytes == 2 ? f[v.at] | f[v.at + 1] << 8 : u24(f, v.at);
}

// The file with the byte count of its first strip halved: the strip's data cut short where
// libtiff's decoders only warn and fill in the rest.
Bytes firstStripHalved(Bytes f) {
    const StripValue count = firstStripValue(f, TIFFTAG_STRIPBYTECOUNTS);
    const std::size_t half = read(f, count) / 2;
    for (int k = 0; k < std::min(count.bytes, 3); ++k)
        f[count.at + k] = static_cast<unsigned char>(half >> (8 * k));
    return f;
}

// A one-strip Deflate file with the second half of its data zeroed: zlib decodes the zeros as
// more rows, and libtiff stops once it has its rows, before the Adler-32 at the end.
Bytes deflateChecksumWrong(const TempDir& d) {
    Layout s = layout("", RGB, 8, 3, COMPRESSION_ADOBE_DEFLATE, "");
    s.rowsPerStrip = H;
    writeTiff(d.path() + "/z.tif", s);
    Bytes f = slurp(d.path() + "/z.tif");
    const std::size_t at = read(f, firstStripValue(f, TIFFTAG_STRIPOFFSETS));
    const std::size_t count = read(f, firstStripValue(f, TIFFTAG_STRIPBYTECOUNTS));
    std::fill(f.begin() + at + count / 2, f.begin() + at + count, 0);
    return f;
}

// A 16 x 16 gray file in one tile of 8192 x 4096 pixels (32 MiB decoded), its zeros deflated.
Bytes tileFarLargerThanTheImage(const TempDir& d) {
    const std::string path = d.path() + "/t.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 16);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 8192);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 4096);
    Bytes zeros(8192 * 4096, 0);
    TIFFWriteEncodedTile(tiff, 0, zeros.data(), static_cast<tmsize_t>(zeros.size()));
    TIFFClose(tiff);
    return slurp(path);
}

// The WebP image of a file of W x H pixels in one strip, written by libtiff, copied whole into a
// file that declares 242 x H pixels in one strip: a WebP image of another size than its strip.
Bytes webpStripOfAnotherSize(const TempDir& d) {
    Layout s = layout("", RGB, 8, 3, COMPRESSION_WEBP, "");
    s.rowsPerStrip = H;
    writeTiff(d.path() + "/w.tif", s);
    TIFF* in = TIFFOpen((d.path() + "/w.tif").c_str(), "r");
    Bytes strip(static_cast<std::size_t>(TIFFGetStrileByteCount(in, 0)));
    TIFFReadRawStrip(in, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    TIFFClose(in);
    const std::string path = d.path() + "/x.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 242);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, H);
    TIFFWriteRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
    return slurp(path);
}

class TiffRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(TiffRefusals, NamesTheFault) {
    const Refusal& r = GetParam();
    TempDir dir;
    const Bytes file = r.make(dir);
    const std::string expected = r.error;
    if (expected.back() != '(') {
        testfmt::expectRefused(file, expected);
        return;
    }
    Image::Picture picture;
    std::string error;
    EXPECT_FALSE(testfmt::readBytes(file, picture, true, error));
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    EXPECT_EQ(error.back(), '.');
    EXPECT_FALSE(picture.gray);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, TiffRefusals,
    ::testing::Values(
        Refusal{"SignedSamples", [](const TempDir& d) { return slurp(writeFields(d, GRAY, 16, 1, SAMPLEFORMAT_INT)); }, "The TIFF file's samples are signed integers, which are not read."},
        Refusal{"FloatSamples", [](const TempDir& d) { return slurp(writeFields(d, GRAY, 32, 1, SAMPLEFORMAT_IEEEFP)); }, "The TIFF file's samples are floating-point numbers, which are not read."},
        Refusal{"Cmyk", [](const TempDir& d) { return slurp(writeFields(d, PHOTOMETRIC_SEPARATED, 8, 4, SAMPLEFORMAT_UINT)); }, "The TIFF file's CMYK pixels are not read; gray, RGB, palette and JPEG-compressed YCbCr are."},
        Refusal{"ThirtyTwoBits", [](const TempDir& d) { return slurp(writeFields(d, GRAY, 32, 1, SAMPLEFORMAT_UINT)); }, "The TIFF file has 32-bit samples; 1 to 16 bits are read."},
        Refusal{"SixtyFiveSamples", [](const TempDir& d) { return slurp(writeFields(d, GRAY, 8, 65, SAMPLEFORMAT_UINT)); }, "The TIFF file has 65 samples per pixel; at most 64 are read."},
        Refusal{"TileFarLargerThanTheImage", tileFarLargerThanTheImage, "The TIFF file's tiles of 8192 x 4096 pixels are too large for its image of 16 x 16."},
        Refusal{"WebpStripOfAnotherSize", webpStripOfAnotherSize, "The TIFF file is damaged (a WebP strip or tile holds 37 x 21 pixels where 242 x 21 are declared)."},
        Refusal{"StripPastTheEnd", stripPastTheEnd, "The TIFF file is damaged ("},
        Refusal{"JpegDataCutShort", [](const TempDir& d) { writeJpegTiff(d.path() + "/j.tif", 24); return firstStripHalved(slurp(d.path() + "/j.tif")); }, "The TIFF file is damaged (JPEGLib: Premature end of JPEG file)."},
        Refusal{"FaxDataCutShort", [](const TempDir& d) { writeTiff(d.path() + "/f.tif", layout("", WHITE, 1, 1, COMPRESSION_CCITTFAX4, "")); return firstStripHalved(slurp(d.path() + "/f.tif")); }, "The TIFF file is damaged ("},
        Refusal{"DeflateChecksumWrong", deflateChecksumWrong, "The TIFF file is damaged (its Deflate data fails its check)."},
        Refusal{"TruncatedHeader", [](const TempDir& d) { Bytes f = rgbFile(d, COMPRESSION_NONE); f.resize(6); return f; }, "The TIFF file is damaged ("},
        Refusal{"DamagedLzw", [](const TempDir& d) { Bytes f = rgbFile(d, COMPRESSION_LZW); for (std::size_t i = 8; i < 200; ++i) f[i] = 0xFF; return f; }, "The TIFF file is damaged ("},
        Refusal{"Oversized", oversized, "The TIFF image is too large: more than 2147483647 pixels."}),
    testcases::byName);
// clang-format on

// Samples past the colour's, up to the cap, are skipped: a gray file of 64 samples a pixel.
TEST(Tiff, ReadsSixtyFourSamplesAPixel) {
    TempDir dir;
    Image::Picture picture;
    std::string error;
    ASSERT_TRUE(Image::readPicture(writeFields(dir, GRAY, 8, 64, SAMPLEFORMAT_UINT).c_str(),
                                   picture, true, error))
        << error;
    EXPECT_EQ(picture.width, 4);
    EXPECT_EQ(picture.gray[7], 0);
}

// The one strip of a Deflate file of width x height zero bytes: a stream that inflates to them.
Bytes zeroStream(const TempDir& d, int width, int height) {
    const std::string path = d.path() + "/s.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    Bytes zeros(static_cast<std::size_t>(width) * height, 0);
    TIFFWriteEncodedStrip(tiff, 0, zeros.data(), static_cast<tmsize_t>(zeros.size()));
    TIFFClose(tiff);
    tiff = TIFFOpen(path.c_str(), "r");
    Bytes stream(static_cast<std::size_t>(TIFFGetStrileByteCount(tiff, 0)));
    TIFFReadRawStrip(tiff, 0, stream.data(), static_cast<tmsize_t>(stream.size()));
    TIFFClose(tiff);
    return stream;
}

// A Deflate file of 64 strips of one row of 64 gray pixels, all pointing at one stream.
Bytes sharedStream(const TempDir& d, const Bytes& stream) {
    const std::string path = d.path() + "/a.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 64);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 64);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    for (std::uint32_t s = 0; s < 64; ++s)
        TIFFWriteRawStrip(tiff, s, const_cast<unsigned char*>(stream.data()),
                          static_cast<tmsize_t>(stream.size()));
    TIFFClose(tiff);
    // Every strip's offset made the first's.
    Bytes f = slurp(path);
    const std::size_t list = u24(f, tagValue(f, TIFFTAG_STRIPOFFSETS));
    for (std::size_t s = 1; s < 64; ++s) std::copy_n(&f[list], 4, &f[list + 4 * s]);
    return f;
}

// The Deflate check's work is bounded by the image: a stream that all strips share is inflated
// once, and no further than a strip's row and a byte. A stream of one row is read, with 64 bytes
// inflated where 64 times 64 would be if the sharing went unseen; one of 8 MiB is refused, its
// data running past the row, where inflating it to its end for each strip would take 512 MiB.
TEST(Tiff, DeflateCheckInflatesASharedStreamOnceAndNoFurtherThanAStrip) {
    TempDir dir;
    for (int rows : {1, 131072}) {
        SCOPED_TRACE(rows == 1 ? "a stream of one row" : "a stream of 8 MiB");
        const Bytes file = sharedStream(dir, zeroStream(dir, 64, rows));
        const std::uint64_t before = Image::tiffDeflateCheckBytes();
        Image::Picture picture;
        std::string error;
        const bool read = testfmt::readBytes(file, picture, false, error);
        EXPECT_LE(Image::tiffDeflateCheckBytes() - before, 2u * 64);
        if (rows == 1) {
            ASSERT_TRUE(read) << error;
            EXPECT_EQ(std::count(picture.gray.get(), picture.gray.get() + 64 * 64, 0), 64 * 64);
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(error, "The TIFF file is damaged (its Deflate data fails its check).");
        }
    }
}

}  // namespace
