// readPicture's size check, asked by every format's decoder with the declared image before its
// pixels, at 8 and at 16 bits, on files the field's own encoders write.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "cases.h"
#include "format_helpers.h"
#include "gif_encoder.h"
#include "picture.h"
#include "write.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::TempDir;

// Width and height differ, so a decoder that reported them swapped fails the comparisons of
// seen.width and seen.height. At 7 pixels a BMP row holds 7 or 21 bytes, neither a multiple of 4,
// so the row padding of that format is exercised too.
constexpr int W = 7;  // of every file, in pixels
constexpr int H = 5;

// The files are made as the cases are listed, before any test runs: an encoder that fails gives
// no bytes, which the test refuses.

// W x H pixels of channels bytes each, all different where a byte allows.
Bytes pattern(int channels) {
    // The cast comes first, so the whole product is computed as std::size_t: 35 bytes for one
    // channel, 105 for three.
    return testbmp::ramp(static_cast<std::size_t>(W) * H * channels, 11);
}

// Takes the writer as a plain function pointer, so PNG and PNM share one path through a temporary
// file. Gray or colour is decided by channels alone, 1 or 3.
Bytes byWriter(bool (*write)(int, int, int, int, const unsigned char*, std::string&),
               int channels) {
    const TempDir dir;
    const std::string file = dir.path() + "/written";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return {};
    std::string error;
    // The writer works on the descriptor, and nothing here goes through the buffer of f. The
    // temporary returned by pattern lives until the end of this statement, so the pointer into it
    // is valid for the whole call.
    const bool written = write(fileno(f), W, H, channels, pattern(channels).data(), error);
    std::fclose(f);
    // The result is built before dir goes out of scope, so the file is read while its directory
    // object still exists.
    return written ? dir.readBack("written") : Bytes();
}

// The same from a writer of 16-bit samples, whose values spread over the whole range.
Bytes byWriter16(bool (*write)(int, int, int, int, const std::uint16_t*, std::string&),
                 int channels) {
    const TempDir dir;
    const std::string file = dir.path() + "/written";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return {};
    std::vector<std::uint16_t> samples;
    // The largest product is 255 * 251 = 64005, which fits in 16 bits. As 251 is odd, different
    // bytes v also give different low bytes, so the samples really need more than 8 bits.
    for (unsigned char v : pattern(channels))
        samples.push_back(static_cast<std::uint16_t>(v * 251));
    std::string error;
    const bool written = write(fileno(f), W, H, channels, samples.data(), error);
    std::fclose(f);
    return written ? dir.readBack("written") : Bytes();
}

// Image::writePng16 takes an extra WriteOptions argument and so does not fit the pointer type of
// byWriter16. This adapter fills it with the defaults.
bool png16(int fd, int w, int h, int channels, const std::uint16_t* pixels, std::string& error) {
    return Image::writePng16(fd, w, h, channels, pixels, Image::WriteOptions{}, error);
}

Bytes jpeg(int channels) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // an error through it.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the output itself, enlarges it as needed
    // and hands it over through out and size.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = W;
    cinfo.image_height = H;
    cinfo.input_components = channels;
    // The colour space must be set before jpeg_set_defaults, which derives the components stored
    // in the file from it.
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    const Bytes pixels = pattern(channels);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPROW points to non-const samples, hence the cast; the compressor only reads them.
        // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the
        // row: row 2 in colour starts at byte 2 * 7 * 3 = 42.
        JSAMPROW row = const_cast<unsigned char*>(pixels.data()) +
                       static_cast<std::size_t>(cinfo.next_scanline) * W * channels;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The pointer and size are final only after jpeg_finish_compress. The bytes are copied out
    // first, because the buffer belongs to the caller and is released with free.
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

Bytes tiff(int channels) {
    const TempDir dir;
    const std::string path = dir.path() + "/written.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    // The tags describe the layout of a scanline, so they are all set before the first row is
    // written.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    Bytes pixels = pattern(channels);
    for (int y = 0; y < H; ++y)
        TIFFWriteScanline(t, pixels.data() + static_cast<std::size_t>(y) * W * channels, y, 0);
    // Closing writes out the remaining data and the directory, so the file can be read back only
    // after this.
    TIFFClose(t);
    return dir.readBack("written.tif");
}

Bytes webp() {
    std::uint8_t* out = nullptr;
    // The stride is 21 bytes, rows without padding. A failed encode returns size 0, which makes
    // the copied range empty and lets the test refuse the case.
    const std::size_t size = WebPEncodeLosslessRGB(pattern(3).data(), W, H, W * 3, &out);
    Bytes file(out, out + size);
    WebPFree(out);
    return file;
}

Bytes gif(bool colour) {
    testgif::GifLayout layout;
    layout.width = W;
    layout.height = H;
    // Four table entries decide whether the file counts as colour. For 90 the colour table gets
    // {90, 165, 90} and the gray one {90, 90, 90}; 255 - v never equals v, so no entry of the
    // colour table is gray.
    for (unsigned char v : {0, 90, 180, 255})
        layout.global.push_back({v, colour ? static_cast<unsigned char>(255 - v) : v, v});
    layout.frames.push_back({0, 0, W, H, false, {}});
    return testgif::encode(layout);
}

struct SizeCheckCase {
    const char* name;
    Bytes file;
    bool hasColour;
};

class SizeCheck : public ::testing::TestWithParam<SizeCheckCase> {};

// The check is asked once, with the size, depth, bits in use, colour, alpha and the format of the
// whole read and no pixels yet (AS_FILE's depth that of the bits); its yes gives the picture the
// read without a check gives; its no is the read's failure with its reason, the picture left
// empty.
TEST_P(SizeCheck, SeesTheDeclaredImageBeforeItsPixels) {
    const SizeCheckCase& c = GetParam();
    ASSERT_FALSE(c.file.empty()) << "the encoder failed";
    const TempDir dir;
    const std::string path = dir.write("image", c.file);
    // Three depths, two colour options and two answers of the check make twelve checked reads per
    // file, with one unchecked read for each pair of depth and colour as reference.
    for (const Image::Depth depth :
         {Image::Depth::EIGHT, Image::Depth::SIXTEEN, Image::Depth::AS_FILE})
        for (const bool withColour : {false, true}) {
            SCOPED_TRACE(std::string(withColour ? "with colour" : "gray only") + ", depth " +
                         std::to_string(static_cast<int>(depth)));
            const Image::ReadOptions options{withColour, depth, true};
            Image::Picture plain;
            std::string error;
            ASSERT_TRUE(Image::readPicture(path.c_str(), plain, options, Image::SizeCheck(), error))
                << error;
            // Also holds when only gray was asked for: hasColour describes the file, not the
            // buffers delivered.
            EXPECT_EQ(plain.hasColour, c.hasColour);
            // SIXTEEN gives 16 even for an 8-bit file and EIGHT gives 8 even for a 16-bit one;
            // AS_FILE follows the bits, 16 only above 8.
            EXPECT_EQ(plain.depth, depth == Image::Depth::SIXTEEN                     ? 16
                                   : depth == Image::Depth::AS_FILE && plain.bits > 8 ? 16
                                                                                      : 8);
            const std::size_t samples = plain.depth == 16 ? W * H : 0;
            for (const bool accept : {true, false}) {
                int asked = 0;
                Image::Picture seen;
                // The callback copies the declared fields into seen, so they can be compared after
                // the read has returned. It captures locals by reference and must not outlive this
                // round of the loop.
                const Image::SizeCheck check = [&](const Image::Picture& declared, std::string& e) {
                    ++asked;
                    seen.width = declared.width;
                    seen.height = declared.height;
                    seen.depth = declared.depth;
                    seen.bits = declared.bits;
                    seen.levelShift = declared.levelShift;
                    seen.hasColour = declared.hasColour;
                    seen.hasAlpha = declared.hasAlpha;
                    seen.storedAs = declared.storedAs;
                    EXPECT_FALSE(declared.gray || declared.rgb || declared.gray16 ||
                                 declared.rgb16 || declared.alpha);
                    if (!accept) e = "Refused by the caller.";
                    return accept;
                };
                Image::Picture picture;
                // The string is shared by several reads, so it is emptied to make sure that the
                // reason checked below comes from this one.
                error.clear();
                EXPECT_EQ(Image::readPicture(path.c_str(), picture, options, check, error), accept);
                EXPECT_EQ(asked, 1);
                EXPECT_EQ(seen.width, W);
                EXPECT_EQ(seen.height, H);
                EXPECT_EQ(seen.depth, plain.depth);
                EXPECT_EQ(seen.bits, plain.bits);
                EXPECT_EQ(seen.levelShift, plain.levelShift);
                EXPECT_EQ(seen.hasColour, c.hasColour);
                EXPECT_EQ(seen.hasAlpha, plain.hasAlpha);
                EXPECT_EQ(seen.storedAs, plain.storedAs);
                if (accept && plain.depth == 16) {
                    // The assertion stops the test before a null buffer is dereferenced. Gray
                    // samples are compared by value, the colour buffer only by its presence.
                    ASSERT_TRUE(picture.gray16);
                    EXPECT_TRUE(std::equal(picture.gray16.get(), picture.gray16.get() + samples,
                                           plain.gray16.get()));
                    EXPECT_EQ(picture.rgb16 != nullptr, plain.rgb16 != nullptr);
                } else if (accept) {
                    ASSERT_TRUE(picture.gray);
                    EXPECT_EQ(Bytes(picture.gray.get(), picture.gray.get() + W * H),
                              Bytes(plain.gray.get(), plain.gray.get() + W * H));
                    EXPECT_EQ(picture.rgb != nullptr, plain.rgb != nullptr);
                } else {
                    EXPECT_EQ(error, "Refused by the caller.");
                    EXPECT_FALSE(picture.gray || picture.gray16);
                    EXPECT_EQ(picture.width, 0);
                }
            }
        }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Formats, SizeCheck,
    ::testing::Values(
        SizeCheckCase{"bmpGray", testbmp::makeBmp(W, H, 8, pattern(1)), false},
        SizeCheckCase{"bmpColour", testbmp::makeBmp(W, H, 24, pattern(3)), true},
        SizeCheckCase{"pngGray", byWriter(Image::writePng, 1), false},
        SizeCheckCase{"pngColour", byWriter(Image::writePng, 3), true},
        SizeCheckCase{"pgm", byWriter(Image::writePnm, 1), false},
        SizeCheckCase{"ppm", byWriter(Image::writePnm, 3), true},
        SizeCheckCase{"jpegGray", jpeg(1), false},
        SizeCheckCase{"jpegColour", jpeg(3), true},
        SizeCheckCase{"tiffGray", tiff(1), false},
        SizeCheckCase{"tiffColour", tiff(3), true},
        SizeCheckCase{"webp", webp(), true},
        SizeCheckCase{"gifGrayTable", gif(false), false},
        SizeCheckCase{"gifColourTable", gif(true), true},
        SizeCheckCase{"png16Gray", byWriter16(png16, 1), false},
        SizeCheckCase{"png16Colour", byWriter16(png16, 3), true},
        SizeCheckCase{"tiff16Colour", byWriter16(Image::writeTiff16, 3), true},
        SizeCheckCase{"pgm16", byWriter16(Image::writePnm16, 1), false}),
    testcases::byName);
// clang-format on

}  // namespace
