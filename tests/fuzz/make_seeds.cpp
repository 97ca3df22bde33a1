// make_seeds: writes the fuzzer's starting inputs into the folder given as its argument. They are
// the kinds of file the unit tests build. BMP: every bit depth with and without row padding, both
// row orders, the core and OS/2 v2 headers, palettes cut short, bit fields with their masks after
// the header or in it, and RLE8 and RLE4 streams that use every kind of unit. The other formats,
// small files from their libraries' own encoders (PNM written here): PNG of every colour type,
// some interlaced; GIF with local and global tables, interlaced; PNM P1 to P7; JPEG baseline and
// progressive, gray and 4:2:0; TIFF gray, 16-bit, palette, RGB in strips and tiles, Deflate,
// CCITT G4 and JPEG-compressed YCbCr; WebP lossy and lossless.
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// After <cstdio>: jpeglib.h uses size_t and FILE without declaring them.
#include <jpeglib.h>

#include "bmp_builder.h"
#include "gif_encoder.h"
#include "png_encoder.h"

namespace {

using testbmp::Bytes;
using testbmp::Format;
using testbmp::grayPalette;
using testbmp::makeBmp;
using testbmp::makeFile;
using testbmp::makeRle8;
using testbmp::put32;
using testbmp::ramp;

// Names are given without their extension and have to differ within one extension: trunc replaces
// an earlier file of the same name, which also lets a second run refresh the folder.
void write(const std::string& dir, const std::string& name, const Bytes& bytes,
           const char* extension = ".bmp") {
    std::ofstream out(dir + "/" + name + extension, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file of the format whose pixels are the bytes 1, 8, 15, ...: rows for uncompressed files.
Bytes formatFile(int width, int height, const Format& f) {
    return makeFile(width, height, f, ramp(testbmp::rowBytes(width, f.bitCount) * height));
}

// 8 x 6 samples of channels per pixel, every one different: the pictures of the other formats.
Bytes picture(int channels, int width = 8, int height = 6) {
    return ramp(static_cast<std::size_t>(width) * height * channels, 3);
}

void pngSeeds(const std::string& dir) {
    struct Kind {
        const char* name;
        int depth;
        int colourType;
        bool interlaced;
        int significant = 0;        // sBIT
        bool transparency = false;  // tRNS (palettes of 8 bits have it too)
    };
    const Kind kinds[] = {{"gray1", 1, PNG_COLOR_TYPE_GRAY, false},
                          {"gray4-adam7", 4, PNG_COLOR_TYPE_GRAY, true},
                          {"gray16", 16, PNG_COLOR_TYPE_GRAY, false},
                          {"gray16-sbit12", 16, PNG_COLOR_TYPE_GRAY, false, 12},
                          {"rgb8-trns", 8, PNG_COLOR_TYPE_RGB, false, 0, true},
                          {"gray-alpha8", 8, PNG_COLOR_TYPE_GRAY_ALPHA, false},
                          {"rgb8-adam7", 8, PNG_COLOR_TYPE_RGB, true},
                          {"rgb16", 16, PNG_COLOR_TYPE_RGB, false},
                          {"rgba16-adam7", 16, PNG_COLOR_TYPE_RGB_ALPHA, true},
                          {"palette2", 2, PNG_COLOR_TYPE_PALETTE, false},
                          {"palette8-trns", 8, PNG_COLOR_TYPE_PALETTE, false}};
    for (const Kind& k : kinds) {
        testpng::PngLayout layout;
        layout.width = 9;
        layout.height = 7;
        layout.depth = k.depth;
        layout.colourType = k.colourType;
        layout.interlaced = k.interlaced;
        layout.significant = k.significant;
        layout.transparency = k.transparency;
        const int entries = k.depth == 2 ? 4 : 16;
        if (k.colourType == PNG_COLOR_TYPE_PALETTE) {
            for (int e = 0; e < entries; ++e)
                layout.palette.push_back({static_cast<png_byte>(e * 40), static_cast<png_byte>(e),
                                          static_cast<png_byte>(255 - e * 9)});
            layout.transparency = k.depth == 8;
        }
        const int channels = testpng::channelsOf(k.colourType);
        const unsigned levels = k.colourType == PNG_COLOR_TYPE_PALETTE ? entries : 1u << k.depth;
        std::vector<std::uint16_t> samples(9 * 7 * channels);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::uint16_t>(i * 40503u % levels);
        Bytes file;
        if (testpng::encode(&layout, samples.data(), &file))
            write(dir, "png-" + std::string(k.name), file, ".png");
    }
}

// Both files come from the one layout s: the first is written before s is changed into the second,
// so the order of the steps matters.
void gifSeeds(const std::string& dir) {
    // GIF colour tables have a power of two entries, hence 16 here and 8 for the local table
    // below.
    testgif::Table colours(16);
    for (int k = 0; k < 16; ++k)
        colours[k] = {static_cast<GifByteType>(k * 16), static_cast<GifByteType>(255 - k * 5),
                      static_cast<GifByteType>(k * 3)};
    testgif::GifLayout s;
    s.width = 10;
    s.height = 9;
    s.global = colours;
    s.background = 3;
    // The frame covers columns 1 to 7 and rows 2 to 7 of the 10 x 9 screen, which leaves a border
    // on all four sides that no frame pixel fills.
    testgif::Frame f;
    f.left = 1;
    f.top = 2;
    f.width = 7;
    f.height = 6;
    s.frames = {f};
    write(dir, "gif-global", testgif::encode(s), ".gif");
    s.frames[0].interlaced = true;
    s.frames[0].local = testgif::Table(colours.begin(), colours.begin() + 8);
    s.transparency = true;
    // f was copied into s.frames, so it is still the plain frame: the second frame has neither the
    // interlacing nor the local table of the first.
    s.frames.push_back(f);
    write(dir, "gif-local-interlaced-two-frames", testgif::encode(s), ".gif");
}

void pnmSeeds(const std::string& dir) {
    // Suits text without zero bytes, since a string made from a literal ends at the first one;
    // binary rasters are therefore appended by with.
    const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    const auto with = [](Bytes header, const Bytes& raster) {
        header.insert(header.end(), raster.begin(), raster.end());
        return header;
    };
    // The second row has no spaces between its digits, which P1 permits.
    write(dir, "pnm-p1", text("P1\n# c\n5 2\n0 1 1 0 1\n10010\n"), ".pbm");
    // A maxval of 1000 makes the reader rescale: by the tests' scaleTo8, 500 becomes (500 * 510 +
    // 1000) / 2000 = 128.
    write(dir, "pnm-p2", text("P2\n3 2\n# c\n1000\n0 500 1000\n7 8 9\n"), ".pgm");
    write(dir, "pnm-p3", text("P3\n2 1\n255\n255 0 0 0 128 255\n"), ".ppm");
    // Nine pixels take two bytes per row, highest bit first: 0xa5 holds the first eight, the top
    // bit of 0x80 is the ninth, and the other seven bits are padding.
    write(dir, "pnm-p4", with(text("P4\n9 2\n"), {0xa5, 0x80, 0x5a, 0x00}), ".pbm");
    write(dir, "pnm-p5", with(text("P5\n8 6\n255\n"), picture(1)), ".pgm");
    // The two channels stand for the two bytes of each sample, as a maxval above 255 requires: 4 *
    // 3 * 2 = 24 bytes.
    write(dir, "pnm-p5-16", with(text("P5\n4 3\n65535\n"), picture(2, 4, 3)), ".pgm");
    write(dir, "pnm-p6", with(text("P6 8 6 200\n"), Bytes(8 * 6 * 3, 100)), ".ppm");
    write(dir, "pnm-p7-rgb-alpha",
          with(text("P7\nWIDTH 8\nHEIGHT 6\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"),
               picture(4)),
          ".pam");
    // Two bytes of 7 make the sample 0x0707 = 1799, within the maxval of 4095; the bytes of
    // picture would pass it.
    write(dir, "pnm-p7-gray16",
          with(text("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 1\nMAXVAL 4095\nTUPLTYPE GRAYSCALE\nENDHDR\n"),
               Bytes(4 * 3 * 2, 7)),
          ".pam");
}

// A JPEG through libjpeg's encoder into memory.
Bytes jpeg(int components, bool progressive, bool subsample) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it. The standard one ends the process on a fatal error, so the calls below return
    // only on success.
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    // A null pointer and size 0 make jpeg_mem_dest allocate the buffer itself. It may be replaced
    // as it grows, so out and size are valid only after jpeg_finish_compress.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 16;
    c.image_height = 12;
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space, and resets the quality, scan and sampling parameters, so it has to
    // come before the calls that set them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    if (components == 3) {
        // Component 0 is the luma. Factors of 2 x 2 against the chroma's 1 x 1 give 4:2:0, and 1 x
        // 1 gives 4:4:4.
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = subsample ? 2 : 1;
        // The restart interval is one row of MCUs; at 4:2:0 an MCU is 16 x 16 pixels, so here a
        // single one covers the 16 x 12 picture.
        c.restart_in_rows = subsample ? 1 : 0;
    }
    jpeg_start_compress(&c, TRUE);
    const Bytes pixels = picture(components, 16, 12);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the row.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<unsigned char*>(pixels.data()) + c.next_scanline * 16 * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Copied before the free: jpeg_destroy_compress leaves the memory destination's buffer to the
    // caller.
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

// A TIFF through libtiff, written to a file of the folder; with alpha its last sample is an extra
// one of alpha, with maxSample above 0 it has that MaxSampleValue.
void tiff(const std::string& path, int samples, int bits, int photometric, bool tiled,
          int compression, bool alpha = false, int maxSample = 0) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return;
    const int width = 16;
    const int height = 16;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    if (alpha) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    if (maxSample > 0) TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, maxSample);
    if (photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> map(3 << bits);
        for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 997);
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + (1 << bits),
                     map.data() + (2 << bits));
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * samples * bits / 8;
    const Bytes pixels = ramp(rowBytes * height, 5);
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        TIFFWriteEncodedTile(t, 0, const_cast<unsigned char*>(pixels.data()),
                             static_cast<tmsize_t>(pixels.size()));
    } else {
        // JPEG strips hold whole rows of 16 x 16 blocks (4:2:0).
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, compression == COMPRESSION_JPEG ? 16 : 5);
        for (int y = 0; y < height; ++y)
            TIFFWriteScanline(t, const_cast<unsigned char*>(pixels.data()) + y * rowBytes, y, 0);
    }
    TIFFClose(t);
}

void otherSeeds(const std::string& dir) {
    write(dir, "jpeg-gray", jpeg(1, false, false), ".jpg");
    write(dir, "jpeg-420-restarts", jpeg(3, false, true), ".jpg");
    write(dir, "jpeg-444-progressive", jpeg(3, true, false), ".jpg");
    tiff(dir + "/tiff-gray8.tif", 1, 8, PHOTOMETRIC_MINISBLACK, false, COMPRESSION_NONE);
    tiff(dir + "/tiff-white16-lzw.tif", 1, 16, PHOTOMETRIC_MINISWHITE, false, COMPRESSION_LZW);
    tiff(dir + "/tiff-palette4.tif", 1, 4, PHOTOMETRIC_PALETTE, false, COMPRESSION_PACKBITS);
    tiff(dir + "/tiff-rgb8-tiled.tif", 3, 8, PHOTOMETRIC_RGB, true, COMPRESSION_ADOBE_DEFLATE);
    tiff(dir + "/tiff-gray1-g4.tif", 1, 1, PHOTOMETRIC_MINISWHITE, false, COMPRESSION_CCITTFAX4);
    tiff(dir + "/tiff-ycbcr-jpeg.tif", 3, 8, PHOTOMETRIC_YCBCR, false, COMPRESSION_JPEG);
    tiff(dir + "/tiff-rgb16-deflate.tif", 3, 16, PHOTOMETRIC_RGB, false, COMPRESSION_ADOBE_DEFLATE);
    tiff(dir + "/tiff-gray-alpha16-max.tif", 2, 16, PHOTOMETRIC_MINISBLACK, false, COMPRESSION_NONE,
         true, 4095);
    tiff(dir + "/tiff-rgba8-tiled.tif", 4, 8, PHOTOMETRIC_RGB, true, COMPRESSION_LZW, true);
    const Bytes rgb = picture(3, 16, 12);
    for (bool lossless : {false, true}) {
        std::uint8_t* out = nullptr;
        const std::size_t size = lossless ? WebPEncodeLosslessRGB(rgb.data(), 16, 12, 48, &out)
                                          : WebPEncodeRGB(rgb.data(), 16, 12, 48, 80, &out);
        write(dir, lossless ? "webp-lossless" : "webp-lossy", Bytes(out, out + size), ".webp");
        WebPFree(out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds FOLDER\n";
        return 2;
    }
    const std::string dir = argv[1];
    for (int bitCount : {8, 16, 24, 32}) {
        for (int width : {1, 2, 3, 5}) {
            const int height = 3;
            const Bytes pixels = ramp(static_cast<std::size_t>(width) * height * bitCount / 8);
            const std::string name = "rgb" + std::to_string(bitCount) + "-" + std::to_string(width);
            write(dir, name, makeBmp(width, height, bitCount, pixels));
            write(dir, name + "-topdown", makeBmp(width, height, bitCount, pixels, true));
        }
    }
    write(dir, "empty-width", makeBmp(0, 3, 8, {}));
    for (int bitCount : {1, 2, 4}) {
        for (int width : {1, 3, 9, 33}) {
            Format f;
            f.bitCount = bitCount;
            f.palette = grayPalette(1 << bitCount);
            const std::string name = "pal" + std::to_string(bitCount) + "-" + std::to_string(width);
            write(dir, name, formatFile(width, 3, f));
            f.topDown = true;
            f.clrUsed = 1;  // fewer entries than indices
            write(dir, name + "-topdown", formatFile(width, 3, f));
        }
    }
    Format core;
    core.infoSize = 12;
    core.palette = Bytes(3 * 256, 0x40);
    write(dir, "core-header", formatFile(5, 3, core));
    core.bitCount = 4;
    core.palette.resize(3 * 16);
    write(dir, "core-header-4", formatFile(5, 3, core));
    for (std::uint32_t infoSize : {16u, 36u, 64u}) {
        Format os2;
        os2.infoSize = infoSize;
        os2.palette = grayPalette(256);
        write(dir, "os2v2-" + std::to_string(infoSize), formatFile(5, 3, os2));
    }
    Format cut;
    cut.palette = grayPalette(256);
    Bytes cutPalette = formatFile(3, 2, cut);
    put32(cutPalette, 10, 54 + 4 * 5 + 2);  // five whole entries before bfOffBits
    write(dir, "palette-cut-by-offbits", cutPalette);

    // Bit fields: 565 and 4444 with 40-, 52-, 56- and 124-byte headers, alpha bit fields after a
    // 40-byte header, 10-bit channels at 32 bits.
    struct Fields {
        const char* name;
        int bitCount;
        std::uint32_t compression;
        std::uint32_t infoSize;
        std::vector<std::uint32_t> masks;
    };
    const Fields fields[] = {
        {"bf565-40", 16, Image::BI_BITFIELDS, 40, {0xF800, 0x7E0, 0x1F}},
        {"bf555-52", 16, Image::BI_BITFIELDS, 52, {0x7C00, 0x3E0, 0x1F}},
        {"bf4444-56", 16, Image::BI_BITFIELDS, 56, {0xF00, 0xF0, 0xF, 0xF000}},
        {"abf4444-40", 16, Image::BI_ALPHABITFIELDS, 40, {0xF00, 0xF0, 0xF, 0xF000}},
        {"bf-xrgb-40", 32, Image::BI_BITFIELDS, 40, {0xFF0000, 0xFF00, 0xFF}},
        {"bf-bgra-124", 32, Image::BI_BITFIELDS, 124, {0xFF00, 0xFF0000, 0xFF000000, 0xFF}},
        {"bf1010102-108", 32, Image::BI_BITFIELDS, 108, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
    };
    for (const Fields& bf : fields) {
        for (int width : {1, 3}) {
            Format f;
            f.bitCount = bf.bitCount;
            f.compression = bf.compression;
            f.infoSize = bf.infoSize;
            f.masks = bf.masks;
            write(dir, bf.name + std::string("-") + std::to_string(width), formatFile(width, 2, f));
        }
    }

    // Encoded runs, an odd absolute run with its pad byte, end of line, delta and end of bitmap.
    const Bytes units = {3, 1, 0, 0, 0, 3, 4, 5, 6, 0, 0, 0, 2, 1, 1, 2, 7, 0, 0, 0, 1};
    write(dir, "rle8-units", makeRle8(4, 3, units));
    Bytes topDown = makeRle8(4, 3, units);
    put32(topDown, 22, static_cast<std::uint32_t>(-3));
    write(dir, "rle8-topdown", topDown);
    write(dir, "rle8-run-on", makeRle8(3, 2, {5, 9, 0, 4, 1, 2, 3, 4}));

    // RLE4: runs of two nibbles, absolute runs of odd and even length with their pads, end of
    // line, delta, end of bitmap; and one without its end.
    Format rle4;
    rle4.bitCount = 4;
    rle4.compression = Image::BI_RLE4;
    rle4.palette = grayPalette(16);
    const Bytes rle4Units = {3,    0x12, 0, 0, 0, 3, 0x45, 0x60, 0,    0, 0, 5, 0x12,
                             0x34, 0x50, 0, 0, 2, 1, 1,    2,    0x77, 0, 0, 0, 1};
    write(dir, "rle4-units", makeFile(5, 4, rle4, rle4Units));
    rle4.topDown = true;
    write(dir, "rle4-topdown", makeFile(5, 4, rle4, rle4Units));
    write(dir, "rle4-cut", makeFile(5, 4, rle4, {3, 0x12, 0, 0, 0, 5, 0x12}));

    pngSeeds(dir);
    gifSeeds(dir);
    pnmSeeds(dir);
    otherSeeds(dir);
    return 0;
}
