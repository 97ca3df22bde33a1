// JPEG files through readPicture, written in the test with libjpeg's own encoder and checked
// against libjpeg's own decode of the same bytes.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cases.h"
#include "format_helpers.h"
#include "picture.h"

namespace {

// A file saved over while it is read: once a read of descriptor fd has returned its byte at
// offset at - 1, the descriptor's contents become after.
struct Rewrite {
    int fd = -1;
    std::size_t at = 0;
    testfmt::Bytes after;
    bool done = false;  // the contents are after's
};
Rewrite rewrite;

}  // namespace

// readPicture's reads go through pread: the system's, followed by the rewrite when it is due.
extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    const ssize_t got = static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, count, offset));
    if (fd == rewrite.fd && !rewrite.done && got > 0 &&
        static_cast<std::size_t>(offset + got) >= rewrite.at) {
        const testfmt::Bytes& after = rewrite.after;
        rewrite.done = ftruncate(fd, 0) == 0 && pwrite(fd, after.data(), after.size(), 0) ==
                                                    static_cast<ssize_t>(after.size());
        rewrite.fd = -1;
    }
    return got;
}

// Allocations that fail come back as null, so that libjpeg's can fail as they do on a machine
// short of memory (only the child of LibjpegsAllocationFailureIsOutOfMemory makes them fail).
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::TempDir;

// An asymmetric test image: every pixel differs from its mirror and its transpose.
Bytes pattern(int w, int h, int channels) {
    Bytes pixels(static_cast<std::size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[(static_cast<std::size_t>(y) * w + x) * channels + c] =
                    static_cast<unsigned char>(x * 9 + y * 4 + c * 70 + (x * y) % 7 * 3);
    return pixels;
}

struct Encoding {
    J_COLOR_SPACE space = JCS_YCbCr;  // the file's colour space
    int lumaH = 2, lumaV = 2;         // the luma component's sampling factors
    bool progressive = false;
    bool arithmetic = false;
    int restartRows = 0;  // restart interval in MCU rows
    int quality = 90;
    Bytes exif;                         // an APP1 marker's bytes, or none
    std::vector<jpeg_scan_info> scans;  // a progressive scan script of its own, or none
    bool ownChannels = false;           // the pixels are the file's channels, not R G B
};

// The JPEG file of w x h pixels of pixels (1, 3 or 4 channels as the colour space has).
Bytes encode(int w, int h, const Bytes& pixels, const Encoding& e) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    const bool inks = e.space == JCS_CMYK || e.space == JCS_YCCK;
    cinfo.input_components = e.space == JCS_GRAYSCALE ? 1 : inks ? 4 : 3;
    cinfo.in_color_space = e.ownChannels              ? e.space
                           : e.space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                           : inks                     ? JCS_CMYK
                                                      : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, e.space);
    jpeg_set_quality(&cinfo, e.quality, TRUE);
    cinfo.comp_info[0].h_samp_factor = e.space == JCS_YCbCr ? e.lumaH : 1;
    cinfo.comp_info[0].v_samp_factor = e.space == JCS_YCbCr ? e.lumaV : 1;
    if (e.progressive) jpeg_simple_progression(&cinfo);
    if (!e.scans.empty()) {
        cinfo.scan_info = e.scans.data();
        cinfo.num_scans = static_cast<int>(e.scans.size());
    }
    cinfo.arith_code = e.arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = e.restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    if (!e.exif.empty())
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, e.exif.data(),
                          static_cast<unsigned>(e.exif.size()));
    const std::size_t stride = static_cast<std::size_t>(w) * cinfo.input_components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(pixels.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

// libjpeg's own decode of file to space with the accurate integer IDCT, no orientation applied.
Bytes reference(const Bytes& file, J_COLOR_SPACE space) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = space;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride =
        static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
    Bytes pixels(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return pixels;
}

Bytes gray(const Image::Picture& p) {
    return Bytes(p.gray.get(), p.gray.get() + static_cast<std::size_t>(p.width) * p.height);
}

Bytes rgb(const Image::Picture& p) {
    if (!p.rgb) return {};
    return Bytes(p.rgb.get(), p.rgb.get() + static_cast<std::size_t>(p.width) * p.height * 3);
}

Image::Picture read(const Bytes& file, bool withColour) {
    Image::Picture picture;
    std::string error;
    EXPECT_TRUE(testfmt::readBytes(file, picture, withColour, error)) << error;
    return picture;
}

// Each gray level as an R G B colour, as expectPicture takes a gray file's pixels.
Bytes grayAsRgb(const Bytes& gray) {
    Bytes rgb;
    for (unsigned char v : gray) rgb.insert(rgb.end(), 3, v);
    return rgb;
}

struct KindCase {
    const char* name;
    Encoding encoding;
    const char* storedAs;
};

Encoding with(J_COLOR_SPACE space, int h, int v, bool progressive, bool arithmetic, int restart) {
    Encoding e;
    e.space = space;
    e.lumaH = h;
    e.lumaV = v;
    e.progressive = progressive;
    e.arithmetic = arithmetic;
    e.restartRows = restart;
    return e;
}

// A 4:2:0 script refined deeper than libjpeg's or mozjpeg's: the DC in two bits, the luma's AC
// in two bands from bit 3 and refined bit by bit, the chroma's from bit 2. It visits each luma
// block 7 times and each chroma block 5, as many as an encoder of its own might.
Encoding deepRefinement() {
    Encoding e = with(JCS_YCbCr, 2, 2, false, false, 0);
    e.scans = {{3, {0, 1, 2, 0}, 0, 0, 0, 1},  {1, {0, 0, 0, 0}, 1, 8, 0, 3},
               {1, {0, 0, 0, 0}, 9, 63, 0, 3}, {1, {1, 0, 0, 0}, 1, 63, 0, 2},
               {1, {2, 0, 0, 0}, 1, 63, 0, 2}, {1, {0, 0, 0, 0}, 1, 63, 3, 2},
               {1, {0, 0, 0, 0}, 1, 63, 2, 1}, {1, {1, 0, 0, 0}, 1, 63, 2, 1},
               {1, {2, 0, 0, 0}, 1, 63, 2, 1}, {3, {0, 1, 2, 0}, 0, 0, 1, 0},
               {1, {0, 0, 0, 0}, 1, 63, 1, 0}, {1, {1, 0, 0, 0}, 1, 63, 1, 0},
               {1, {2, 0, 0, 0}, 1, 63, 1, 0}};
    return e;
}

class JpegKinds : public ::testing::TestWithParam<KindCase> {};

// 37 x 23 pixels: neither a whole number of 8- nor of 16-pixel blocks. The gray is libjpeg's
// own gray decode (the file's Y), the colour its RGB decode.
TEST_P(JpegKinds, GrayAndColourAreLibjpegsOwnDecode) {
    const KindCase& c = GetParam();
    const int w = 37, h = 23;
    const bool isGray = c.encoding.space == JCS_GRAYSCALE;
    const Bytes file = encode(w, h, pattern(w, h, isGray ? 1 : 3), c.encoding);
    testfmt::Expected e;
    e.width = w;
    e.height = h;
    e.hasColour = !isGray;
    e.storedAs = c.storedAs;
    e.gray = reference(file, JCS_GRAYSCALE);
    e.rgb = isGray ? grayAsRgb(e.gray) : reference(file, JCS_RGB);
    testfmt::expectPicture(file, e);
    // At 16 bits: the file's Y and its colour widened.
    testfmt::expectWidened(file, e);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegKinds,
    ::testing::Values(
        KindCase{"Baseline420", with(JCS_YCbCr, 2, 2, false, false, 0), "JPEG, 4:2:0, baseline"},
        KindCase{"Baseline444", with(JCS_YCbCr, 1, 1, false, false, 0), "JPEG, 4:4:4, baseline"},
        KindCase{"Baseline422", with(JCS_YCbCr, 2, 1, false, false, 0), "JPEG, 4:2:2, baseline"},
        KindCase{"Gray", with(JCS_GRAYSCALE, 1, 1, false, false, 0), "JPEG, gray, baseline"},
        KindCase{"Progressive420", with(JCS_YCbCr, 2, 2, true, false, 0), "JPEG, 4:2:0, progressive"},
        KindCase{"ProgressiveGray", with(JCS_GRAYSCALE, 1, 1, true, false, 0), "JPEG, gray, progressive"},
        KindCase{"Arithmetic444", with(JCS_YCbCr, 1, 1, false, true, 0), "JPEG, 4:4:4, arithmetic"},
        KindCase{"ProgressiveArithmetic", with(JCS_YCbCr, 2, 2, true, true, 0), "JPEG, 4:2:0, progressive, arithmetic"},
        KindCase{"ProgressiveDeepRefinement", deepRefinement(), "JPEG, 4:2:0, progressive"},
        KindCase{"RestartMarkers", with(JCS_YCbCr, 2, 2, false, false, 1), "JPEG, 4:2:0, baseline"},
        KindCase{"RgbColourSpace", with(JCS_RGB, 1, 1, false, false, 0), "JPEG, RGB, baseline"}),
    testcases::byName);
// clang-format on

// Adobe CMYK as browsers show it: the stored values are inverted (255 is no ink), so
// R = C * K / 255, rounded; the gray is the BT.601 luma of that colour. YCCK is the same CMYK
// with C M Y stored as YCbCr, which libjpeg turns back.
TEST(Jpeg, CmykIsInvertedAdobeCmyk) {
    const int w = 16, h = 8;
    for (const J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
        SCOPED_TRACE(space);
        Encoding inks;
        inks.space = space;
        const Bytes file = encode(w, h, pattern(w, h, 4), inks);
        const Bytes cmyk = reference(file, JCS_CMYK);
        testfmt::Expected e;
        e.width = w;
        e.height = h;
        e.hasColour = true;
        e.storedAs = space == JCS_CMYK ? "JPEG, CMYK, baseline" : "JPEG, YCCK, baseline";
        for (std::size_t i = 0; i < cmyk.size(); i += 4)
            for (int k = 0; k < 3; ++k)
                e.rgb.push_back(
                    static_cast<unsigned char>((cmyk[i + k] * cmyk[i + 3] + 127) / 255));
        testfmt::expectPicture(file, e);
        // At 16 bits the gray is the 16-bit luma of the colour widened, as for other formats.
        testfmt::expectWidened(file, e);
    }
}

// An APP1 Exif marker holding IFD0 with only the Orientation tag.
Bytes exifOrientation(int value, bool bigEndian) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](int v) {
        if (bigEndian) {
            b.push_back(static_cast<unsigned char>(v >> 8));
            b.push_back(static_cast<unsigned char>(v));
        } else {
            b.push_back(static_cast<unsigned char>(v));
            b.push_back(static_cast<unsigned char>(v >> 8));
        }
    };
    auto u32 = [&](int v) {
        if (bigEndian) {
            u16(v >> 16);
            u16(v & 0xffff);
        } else {
            u16(v & 0xffff);
            u16(v >> 16);
        }
    };
    b.push_back(bigEndian ? 'M' : 'I');
    b.push_back(bigEndian ? 'M' : 'I');
    u16(42);
    u32(8);       // IFD0 right after the header
    u16(1);       // one entry
    u16(0x0112);  // Orientation
    u16(3);       // SHORT
    u32(1);       // one value, in the entry's first two value bytes
    u16(value);
    u16(0);
    u32(0);  // no next IFD
    return b;
}

// The stored image (w x h, one byte per pixel) as it is shown: 2 mirrors left-right, 3 turns a
// half turn, 4 mirrors top-bottom, 5 mirrors across the main diagonal, 6 turns a quarter
// clockwise, 7 mirrors across the other diagonal, 8 turns a quarter anticlockwise.
Bytes upright(const Bytes& stored, int w, int h, int orientation, int& outW, int& outH) {
    const bool swap = orientation >= 5;
    outW = swap ? h : w;
    outH = swap ? w : h;
    Bytes out(stored.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int ox = x, oy = y;
            switch (orientation) {
                case 2:
                    ox = w - 1 - x;
                    break;
                case 3:
                    ox = w - 1 - x;
                    oy = h - 1 - y;
                    break;
                case 4:
                    oy = h - 1 - y;
                    break;
                case 5:
                    ox = y;
                    oy = x;
                    break;
                case 6:
                    ox = h - 1 - y;
                    oy = x;
                    break;
                case 7:
                    ox = h - 1 - y;
                    oy = w - 1 - x;
                    break;
                case 8:
                    ox = y;
                    oy = w - 1 - x;
                    break;
            }
            out[static_cast<std::size_t>(oy) * outW + ox] =
                stored[static_cast<std::size_t>(y) * w + x];
        }
    return out;
}

// Every orientation on a 4:2:0 file taller than the 16-row strip a transposing orientation
// gathers, and wider than tall; the colour turns with the gray.
TEST(Jpeg, ExifOrientationShowsTheUprightImage) {
    const int w = 29, h = 21;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        Encoding e;
        e.exif = exifOrientation(orientation, orientation % 2 == 0);
        const Bytes file = encode(w, h, pattern(w, h, 3), e);
        const Image::Picture picture = read(file, true);
        int outW, outH;
        EXPECT_EQ(gray(picture),
                  upright(reference(file, JCS_GRAYSCALE), w, h, orientation, outW, outH));
        EXPECT_EQ(picture.width, outW);
        EXPECT_EQ(picture.height, outH);
        const Bytes colour = reference(file, JCS_RGB);
        const Bytes shown = rgb(picture);
        for (int c = 0; c < 3; ++c) {
            Bytes plane(static_cast<std::size_t>(w) * h), shownPlane(plane.size());
            for (std::size_t i = 0; i < plane.size(); ++i) {
                plane[i] = colour[3 * i + c];
                shownPlane[i] = shown[3 * i + c];
            }
            EXPECT_EQ(shownPlane, upright(plane, w, h, orientation, outW, outH)) << "channel " << c;
        }
    }
}

// Exif markers that name no usable orientation leave the image as stored.
TEST(Jpeg, UnusableOrientationIsIgnored) {
    const int w = 9, h = 5;
    Bytes wrongType = exifOrientation(6, false);
    wrongType[6 + 8 + 2 + 2] = 4;  // LONG instead of SHORT
    Bytes truncated = exifOrientation(6, false);
    truncated.resize(6 + 8 + 2 + 6);
    for (const Bytes& exif :
         {exifOrientation(0, false), exifOrientation(9, true), wrongType, truncated}) {
        Encoding e;
        e.space = JCS_GRAYSCALE;
        e.exif = exif;
        const Bytes file = encode(w, h, pattern(w, h, 1), e);
        const Image::Picture picture = read(file, false);
        EXPECT_EQ(picture.width, w);
        EXPECT_EQ(gray(picture), reference(file, JCS_GRAYSCALE));
    }
}

// The colour comes from the gray's own decode yet is libjpeg's JCS_RGB output bit for bit, for
// every pair of values of the second and third channels (Cb and Cr, or G and B): a 4:4:4 file of
// 256 x 256 blocks at quality 100 whose block (i, j) holds i and j flat in those channels, which
// decode exactly, and the first channel sweeping 0 to 255 across the block.
TEST(Jpeg, ColourIsLibjpegsForEveryChroma) {
    const int side = 8 * 256;
    Bytes pixels(static_cast<std::size_t>(side) * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 3];
            p[0] = static_cast<unsigned char>(x / 8 + y / 8 + 4 * (y % 8 * 8 + x % 8));
            p[1] = static_cast<unsigned char>(x / 8);
            p[2] = static_cast<unsigned char>(y / 8);
        }
    for (const J_COLOR_SPACE space : {JCS_YCbCr, JCS_RGB}) {
        SCOPED_TRACE(space);
        Encoding e = with(space, 1, 1, false, false, 0);
        e.quality = 100;
        e.ownChannels = true;
        const Bytes file = encode(side, side, pixels, e);
        const Bytes decoded = reference(file, space);
        std::vector<bool> pairs(65536);
        for (std::size_t i = 0; i < decoded.size(); i += 3)
            pairs[decoded[i + 1] << 8 | decoded[i + 2]] = true;
        ASSERT_EQ(std::count(pairs.begin(), pairs.end(), true), 65536) << "pairs decoded";
        const Image::Picture picture = read(file, true);
        EXPECT_EQ(picture.storedAs,
                  space == JCS_RGB ? "JPEG, RGB, baseline" : "JPEG, 4:4:4, baseline");
        // Compared whole: a failure would print millions of bytes.
        EXPECT_TRUE(gray(picture) == reference(file, JCS_GRAYSCALE)) << "the gray differs";
        EXPECT_TRUE(rgb(picture) == (space == JCS_RGB ? decoded : reference(file, JCS_RGB)))
            << "the colour differs";
    }
}

// A larger image saved over the file while its colour is read, once its last byte has been read
// (where a second read of the file would meet the new header) or once its first 64 KiB have
// (in the middle of its data). The read gives the file as it was, or refuses it; it never
// decodes the new header's rows into the picture made for the old one.
TEST(Jpeg, FileSavedOverWhileReadIsReadOnce) {
    Encoding e;
    e.quality = 100;
    const int w = 400, h = 300;
    const Bytes before = encode(w, h, pattern(w, h, 3), e);
    ASSERT_GT(before.size(), 65536u) << "the file must outlast one read";
    for (const std::size_t at : {before.size(), std::size_t{65536}}) {
        SCOPED_TRACE(at);
        const int fd = memfd_create("saved-over", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
        rewrite = {fd, at, encode(2 * w, 2 * h, pattern(2 * w, 2 * h, 3), Encoding()), false};
        Image::Picture picture;
        std::string error;
        const bool ok = Image::readPicture(fd, picture, true, error);
        const bool savedOver = rewrite.done;
        rewrite = Rewrite();
        close(fd);
        ASSERT_TRUE(savedOver) << "the file was not saved over while it was read";
        if (at < before.size() && !ok) {
            EXPECT_EQ(error.rfind("The JPEG file ", 0), 0u) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        ASSERT_EQ(picture.width, w);
        ASSERT_EQ(picture.height, h);
        if (at < before.size()) continue;
        EXPECT_EQ(gray(picture), reference(before, JCS_GRAYSCALE));
        EXPECT_EQ(rgb(picture), reference(before, JCS_RGB));
    }
}

// The offset of the first byte after the SOS marker's header, where the entropy data starts.
std::size_t entropyStart(const Bytes& file) {
    for (std::size_t i = 2; i + 3 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) return i + 2 + (file[i + 2] << 8 | file[i + 3]);
    return 0;
}

// The offset of the SOF marker's height field.
std::size_t frameSize(const Bytes& file) {
    for (std::size_t i = 2; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) return i + 5;
    return 0;
}

// A progressive gray file of 16 x 16 pixels (4 blocks) whose scan script refines every AC
// coefficient alone, bit by bit: valid, but 631 scans, or the first count of them. It may decode
// 16 visits a block, 16 scans of its 4 blocks.
Bytes manyScans(std::size_t count = 631) {
    Encoding e;
    e.space = JCS_GRAYSCALE;
    e.scans.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
        e.scans.push_back({1, {0, 0, 0, 0}, k, k, 0, 9});
        for (int al = 8; al >= 0; --al) e.scans.push_back({1, {0, 0, 0, 0}, k, k, al + 1, al});
    }
    e.scans.resize(count);
    return encode(16, 16, pattern(16, 16, 1), e);
}

// The offset of the count-th SOS marker (from 1).
std::size_t scanStart(const Bytes& file, int count) {
    for (std::size_t i = 2; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA && --count == 0) return i;
    return 0;
}

struct RefusalCase {
    const char* name;
    Bytes (*make)();
    const char* error;
};

Bytes photo() {
    return encode(64, 48, pattern(64, 48, 3), Encoding());
}

class JpegRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(JpegRefusals, NamesTheFault) {
    const RefusalCase& c = GetParam();
    testfmt::expectRefused(c.make(), c.error);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegRefusals,
    ::testing::Values(
        RefusalCase{"CutShortInTheImage", [] { Bytes f = photo(); f.resize(entropyStart(f) + 40); return f; }, "The JPEG file is truncated."},
        RefusalCase{"CutShortBeforeTheEnd", [] { Bytes f = photo(); f.resize(f.size() - 2); return f; }, "The JPEG file is truncated."},
        RefusalCase{"TruncatedHeader", [] { Bytes f = photo(); f.resize(30); return f; }, "The JPEG file is truncated."},
        // A marker inside the entropy data ends the scan before its last block.
        RefusalCase{"MarkerInTheData", [] { Bytes f = photo(); const std::size_t at = entropyStart(f) + 20; f[at] = 0xFF; f[at + 1] = 0xD9; return f; }, "The JPEG file is damaged (Corrupt JPEG data: premature end of data segment)."},
        RefusalCase{"NoFrame", [] { Bytes f = {0xFF, 0xD8, 0xFF, 0xD9}; return f; }, "The JPEG file cannot be read (JPEG datastream contains no image)."},
        // 65000 x 65000 pixels, past 2^31 - 1, in a file of a few kilobytes.
        RefusalCase{"Oversized", [] { Bytes f = photo(); const std::size_t at = frameSize(f); f[at] = f[at + 2] = 0xFD; f[at + 1] = f[at + 3] = 0xE8; return f; }, "The JPEG image is too large: more than 2147483647 pixels."},
        RefusalCase{"TooManyScans", [] { return manyScans(); }, "The JPEG file has too many scans for its size."},
        // Far fewer scans than the 500 once allowed, but each a pass over the whole image.
        RefusalCase{"TooManyScansForItsSize", [] { return manyScans(40); }, "The JPEG file has too many scans for its size."},
        // Refused at the scan past the budget, before the file's end is read.
        RefusalCase{"TooManyScansBeforeTheEnd", [] { Bytes f = manyScans(); f.resize(scanStart(f, 100)); return f; }, "The JPEG file has too many scans for its size."}),
    testcases::byName);
// clang-format on

// libjpeg's own allocations failing read as every other allocation failing. A child process caps
// its address space 64 MiB above what it holds and reads a progressive 4:2:0 file whose frame
// claims 8000 x 6000 pixels: the gray, 48 MB, would fit; libjpeg's coefficients, 144 MB, cannot.
TEST(Jpeg, LibjpegsAllocationFailureIsOutOfMemory) {
    Encoding e;
    e.progressive = true;
    Bytes file = encode(64, 48, pattern(64, 48, 3), e);
    const std::size_t at = frameSize(file);
    ASSERT_NE(at, 0u);
    const unsigned char size[] = {6000 >> 8, 6000 & 0xFF, 8000 >> 8, 8000 & 0xFF};
    std::copy(size, size + 4, file.begin() + static_cast<std::ptrdiff_t>(at));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
        std::fclose(statm);
        const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
        const rlimit cap = {limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        Image::Picture picture;
        std::string error;
        testfmt::readBytes(file, picture, false, error);
        const bool sent =
            write(out[1], error.data(), error.size()) == static_cast<ssize_t>(error.size());
        _exit(sent ? 0 : 4);
    }
    close(out[1]);
    std::string message;
    char buffer[256];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's status " << status;
    EXPECT_EQ(message, "Not enough memory for the image.");
}

// OpenCV's gray decode (where Debian's python3 has cv2) is libjpeg's gray decode too, and turns
// the image as the EXIF orientation says.
TEST(Jpeg, SameGrayAsOpenCv) {
    const char* python = PYTHON3;
    if (std::system((std::string(python) + " -c 'import cv2' 2>/dev/null").c_str()) != 0)
        GTEST_FAIL() << "cannot run: "
                     << "python3 with cv2 is not installed";
    TempDir dir;
    const int w = 45, h = 30;
    for (int orientation : {1, 6}) {
        for (bool progressive : {false, true}) {
            Encoding e;
            e.progressive = progressive;
            e.exif = exifOrientation(orientation, false);
            const std::string path = dir.write("a.jpg", encode(w, h, pattern(w, h, 3), e));
            const std::string out = dir.path() + "/cv.raw";
            const std::string command = std::string(python) +
                                        " -c 'import cv2,sys; cv2.imread(sys.argv[1], "
                                        "cv2.IMREAD_GRAYSCALE).tofile(sys.argv[2])' " +
                                        path + " " + out;
            ASSERT_EQ(std::system(command.c_str()), 0);
            Image::Picture picture;
            std::string error;
            ASSERT_TRUE(Image::readPicture(path.c_str(), picture, false, error)) << error;
            EXPECT_EQ(gray(picture), dir.readBack("cv.raw")) << orientation << progressive;
        }
    }
}

}  // namespace
