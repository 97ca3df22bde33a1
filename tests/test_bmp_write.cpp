// Tests of Image::Bmp's writer, its copy constructor and assignment, and printSelf.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Bmp.h"
#include "array_new_probe.h"
#include "bmp_builder.h"
#include "bmp_checks.h"

namespace {

// Array new of this program passes through the probe, so that a test can see the sizes
// Image::Bmp asks for and make one of its allocations fail.
class ProbeScope {
  public:
    explicit ProbeScope(int failAt = 0) { testalloc::startRecording(failAt); }
    ~ProbeScope() { testalloc::stopRecording(); }
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;
};

using testbmp::Bytes;
using testbmp::dataOf;
using testbmp::makeBmp;
using testbmp::put32;
using testbmp::ramp;
using testbmp::rgbOf;
using testbmp::TempDir;
using testcases::operator<<;

const std::string NO_ERROR = "No error.";

// Exchanges bytes 0 and 2 of every pixel of channels bytes.
Bytes swapped(Bytes b, int channels) {
    for (std::size_t k = 0; k + 2 < b.size(); k += channels) std::swap(b[k], b[k + 2]);
    return b;
}

// An image loaded from a 3 x 2 24-bit file: rows of 9 bytes are stored with 3 bytes of padding,
// which the reader drops, so its arrays hold dataSize (18) bytes, not the 24 stored.
class Loaded {
  public:
    Loaded() : file(dir.write("loaded.bmp", makeBmp(3, 2, 24, ramp(18, 40)))) {
        bmp.read(file.c_str());
    }
    TempDir dir;
    std::string file;
    Image::Bmp bmp;
};

// The object's image as save must leave it.
struct Snapshot {
    explicit Snapshot(const Image::Bmp& b)
        : width(b.getWidth()),
          height(b.getHeight()),
          bitCount(b.getBitCount()),
          data(b.getData()),
          dataRGB(b.getDataRGB()),
          bytes(dataOf(b)),
          rgb(rgbOf(b)) {}
    bool operator==(const Snapshot& o) const {
        return width == o.width && height == o.height && bitCount == o.bitCount && data == o.data &&
               dataRGB == o.dataRGB && bytes == o.bytes && rgb == o.rgb;
    }
    int width, height, bitCount;
    const unsigned char* data;
    const unsigned char* dataRGB;
    Bytes bytes, rgb;
};

struct FileCase {
    const char* name;
    int w, h, channels;
    Bytes pixels;        // as passed to save: top row first, R G B order
    std::uint32_t size;  // bfSize, and the length of the file
    std::uint32_t offBits, sizeImage, clrUsed;
    Bytes stored;  // the pixel array of the file, bottom row first
};

std::vector<FileCase> fileCases() {
    // clang-format off
    return {
        {"gray1x1", 1, 1, 1, {7}, 1082, 1078, 4, 256, {7, 0, 0, 0}},
        {"rgb2x2", 2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 70, 54, 16, 0, {9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0}},
        {"rgb4x1", 4, 1, 3, ramp(12), 66, 54, 12, 0, swapped(ramp(12), 3)},
        {"rgbx3x2", 3, 2, 4, ramp(24), 78, 54, 24, 0, [] { Bytes b = swapped(ramp(24), 4); std::rotate(b.begin(), b.begin() + 12, b.end()); return b; }()},
        // 16-bit: no palette, no exchange of bytes, rows of 6 bytes padded to 8.
        {"bits16x3x1", 3, 1, 2, {1, 2, 3, 4, 5, 6}, 62, 54, 8, 0, {1, 2, 3, 4, 5, 6, 0, 0}},
        // An odd height keeps its middle row in the middle.
        {"gray1x3", 1, 3, 1, {10, 20, 30}, 1090, 1078, 12, 256, {30, 0, 0, 0, 20, 0, 0, 0, 10, 0, 0, 0}},
    };
    // clang-format on
}

class BmpWriteFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(BmpWriteFile, ExactBytes) {
    const FileCase& c = GetParam();
    Loaded loaded;
    const Snapshot before(loaded.bmp);
    const Bytes pixels = c.pixels;
    const std::string file = loaded.dir.path() + "/out.bmp";

    ASSERT_FALSE(loaded.bmp.save(nullptr, c.w, c.h, c.channels, pixels.data()));
    ASSERT_TRUE(loaded.bmp.save(file.c_str(), c.w, c.h, c.channels, pixels.data()));
    EXPECT_EQ(loaded.bmp.getError(), NO_ERROR);
    EXPECT_EQ(pixels, c.pixels);
    EXPECT_TRUE(Snapshot(loaded.bmp) == before);

    const Bytes out = loaded.dir.readBack("out.bmp");
    ASSERT_EQ(out.size(), c.size);
    // Every header field, then the palette, then the pixel array.
    Bytes header(54, 0);
    header[0] = 'B';
    header[1] = 'M';
    put32(header, 2, c.size);
    put32(header, 10, c.offBits);
    put32(header, 14, 40);
    put32(header, 18, c.w);
    put32(header, 22, c.h);
    testbmp::put16(header, 26, 1);
    testbmp::put16(header, 28, 8 * c.channels);
    put32(header, 34, c.sizeImage);
    put32(header, 38, 2835);
    put32(header, 42, 2835);
    put32(header, 46, c.clrUsed);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 54), header);
    if (c.channels == 1) {
        for (int k = 0; k < 256; ++k) {
            const Bytes entry(out.begin() + 54 + 4 * k, out.begin() + 58 + 4 * k);
            const auto v = static_cast<unsigned char>(k);
            ASSERT_EQ(entry, (Bytes{v, v, v, 0})) << "palette entry " << k;
        }
    }
    EXPECT_EQ(Bytes(out.begin() + c.offBits, out.end()), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpWriteFile, ::testing::ValuesIn(fileCases()), testcases::byName);

struct Refusal {
    const char* name;
    const char* file;  // relative to a temporary folder; null for a null pointer
    int w, h, channels;
    bool nullPixels;
    const char* message;
};

const char* const NULL_POINTER = "File name is not specified (NULL pointer).";
const char* const ZERO = "Zero width or height.";
const char* const NEGATIVE = "Negative width or height.";
const char* const CHANNELS = "Channel count must be positive.";
const char* const TOO_LARGE = "Image is too large for a BMP file.";
// "optput" is kept on purpose: scripts that match the message as it has always been keep working.
const char* const NO_OPEN = "Failed to open an optput file.";

// The pixel buffer is 16 bytes whatever the sizes say: a refusal must come before any of them is
// read, and before any buffer of the claimed size is allocated.
// clang-format off
const Refusal REFUSALS[] = {
    {"nullName", nullptr, 1, 1, 1, false, NULL_POINTER},
    {"nullPixels", "a.bmp", 1, 1, 1, true, NULL_POINTER},
    {"zeroWidth", "a.bmp", 0, 1, 1, false, ZERO},
    {"zeroHeight", "a.bmp", 1, 0, 3, false, ZERO},
    {"zeroBeforeNegative", "a.bmp", 0, -1, 1, false, ZERO},
    {"negativeWidth", "a.bmp", -1, 1, 1, false, NEGATIVE},
    {"negativeHeight", "a.bmp", 1, -4, 3, false, NEGATIVE},
    {"noChannels", "a.bmp", 1, 1, 0, false, CHANNELS},
    {"negativeChannels", "a.bmp", 1, 1, -3, false, CHANNELS},
    {"rowOver2GiB", "a.bmp", INT_MAX, 1, 2, false, TOO_LARGE},
    {"pixelsOver2GiB", "a.bmp", 65536, 32768, 1, false, TOO_LARGE},
    // 2^31 - 1078 gray pixels in one row, padded to 2^31 - 1076: the file is 2 bytes too long.
    {"fileJustOver2GiB", "a.bmp", INT_MAX - 1077, 1, 1, false, TOO_LARGE},
    {"largestProducts", "a.bmp", INT_MAX, INT_MAX, 4, false, TOO_LARGE},
    {"bitCountOver16Bits", "a.bmp", 1, 1, 4096, false, TOO_LARGE},
    {"hugeChannelCount", "a.bmp", 1, 1, INT_MAX, false, TOO_LARGE},
    {"missingFolder", "no/such/a.bmp", 1, 1, 1, false, NO_OPEN},
    {"folderName", ".", 1, 1, 1, false, NO_OPEN},
};
// clang-format on

class BmpWriteRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(BmpWriteRefusal, MessageAndNoFile) {
    const Refusal& r = GetParam();
    Loaded loaded;
    const Snapshot before(loaded.bmp);
    const Bytes pixels = ramp(16);
    const std::string file = r.file ? loaded.dir.path() + "/" + r.file : std::string();
    {
        ProbeScope allocations;
        EXPECT_FALSE(loaded.bmp.save(r.file ? file.c_str() : nullptr, r.w, r.h, r.channels,
                                     r.nullPixels ? nullptr : pixels.data()));
        if (std::string(r.message) != NO_OPEN) {
            EXPECT_EQ(testalloc::requestCount(), 0);
        }
    }
    EXPECT_EQ(loaded.bmp.getError(), std::string(r.message));
    EXPECT_TRUE(Snapshot(loaded.bmp) == before);
    // Only the temporary folder itself and the loaded file are there.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(loaded.dir.path())) {
        EXPECT_EQ(e.path().filename(), "loaded.bmp");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpWriteRefusal, ::testing::ValuesIn(REFUSALS), testcases::byName);

// /dev/full accepts the open and fails every write with "no space left": once for a file whose
// rows fit one 64 KiB write buffer, once for one whose rows take many (1024 rows of 3 KiB).
TEST(BmpWrite, WriteFailureIsReported) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_FAIL() << "cannot run: "
                     << "no /dev/full";
    Loaded loaded;
    const Snapshot before(loaded.bmp);
    for (int side : {1, 1024}) {
        SCOPED_TRACE(side);
        const Bytes pixels = ramp(static_cast<std::size_t>(side) * side * 3);
        EXPECT_FALSE(loaded.bmp.save("/dev/full", side, side, 3, pixels.data()));
        EXPECT_EQ(loaded.bmp.getError(), std::string("Failed to write the output file."));
        EXPECT_TRUE(Snapshot(loaded.bmp) == before);
    }
}

// save then read: the numbers, both buffers and the file length, for every row padding.
TEST(BmpWrite, RoundTrip) {
    TempDir dir;
    const std::string file = dir.path() + "/round.bmp";
    for (int channels : {1, 2, 3, 4}) {
        for (int w = 1; w <= 9; ++w) {
            for (int h : {1, 2, 3}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(w) + " x " +
                             std::to_string(h));
                const Bytes pixels = ramp(static_cast<std::size_t>(w) * h * channels);
                Image::Bmp writer;
                ASSERT_TRUE(writer.save(file.c_str(), w, h, channels, pixels.data()));
                const std::size_t stride = (w * channels + 3) / 4 * 4;
                EXPECT_EQ(dir.readBack("round.bmp").size(),
                          (channels == 1 ? 1078 : 54) + stride * h);

                Image::Bmp reader;
                ASSERT_TRUE(reader.read(file.c_str())) << reader.getError();
                EXPECT_EQ(reader.getWidth(), w);
                EXPECT_EQ(reader.getHeight(), h);
                EXPECT_EQ(reader.getBitCount(), 8 * channels);
                EXPECT_EQ(reader.getDataSize(), w * h * channels);
                EXPECT_EQ(rgbOf(reader), pixels);
                EXPECT_EQ(dataOf(reader), channels >= 3 ? swapped(pixels, channels) : pixels);
            }
        }
    }
}

TEST(BmpWrite, GrayScalePalette) {
    Bytes palette(2048 + 4, 0xEE);
    Image::Bmp::buildGrayScalePalette(palette.data(), 2048);
    for (int k : {0, 1, 255, 256, 511}) {
        const auto v = static_cast<unsigned char>(k % 256);
        EXPECT_EQ(Bytes(palette.begin() + 4 * k, palette.begin() + 4 * k + 4), (Bytes{v, v, v, 0}))
            << "entry " << k;
    }
    EXPECT_EQ(Bytes(palette.end() - 4, palette.end()), Bytes(4, 0xEE));

    Bytes untouched(8, 0xEE);
    Image::Bmp::buildGrayScalePalette(untouched.data(), 0);
    Image::Bmp::buildGrayScalePalette(untouched.data(), -4);
    EXPECT_EQ(untouched, Bytes(8, 0xEE));
    Image::Bmp::buildGrayScalePalette(nullptr, 1024);
}

TEST(BmpWrite, ColorCount) {
    Bytes every(256);
    for (int v = 0; v < 256; ++v) every[v] = static_cast<unsigned char>(255 - v);
    const Bytes three = {5, 5, 9};
    EXPECT_EQ(Image::Bmp::getColorCount(nullptr, 10), 0);
    EXPECT_EQ(Image::Bmp::getColorCount(three.data(), 0), 0);
    EXPECT_EQ(Image::Bmp::getColorCount(three.data(), 2), 1);
    EXPECT_EQ(Image::Bmp::getColorCount(three.data(), 3), 2);
    EXPECT_EQ(Image::Bmp::getColorCount(every.data(), 256), 256);
}

void expectSameImage(const Image::Bmp& copy, const Image::Bmp& source) {
    EXPECT_EQ(copy.getWidth(), source.getWidth());
    EXPECT_EQ(copy.getHeight(), source.getHeight());
    EXPECT_EQ(copy.getBitCount(), source.getBitCount());
    EXPECT_EQ(copy.getDataSize(), source.getDataSize());
    EXPECT_STREQ(copy.getError(), source.getError());
    EXPECT_EQ(copy.getData() == nullptr, source.getData() == nullptr);
    EXPECT_EQ(copy.getDataRGB() == nullptr, source.getDataRGB() == nullptr);
    // One buffer for both pointers in the copy where the source has one.
    EXPECT_EQ(copy.getDataRGB() == copy.getData(), source.getDataRGB() == source.getData());
    if (copy.getData()) {
        EXPECT_NE(copy.getData(), source.getData());
        EXPECT_EQ(dataOf(copy), dataOf(source));
    }
    if (copy.getDataRGB()) {
        EXPECT_NE(copy.getDataRGB(), source.getDataRGB());
        EXPECT_EQ(rgbOf(copy), rgbOf(source));
    }
}

TEST(BmpCopy, CopiesOfEmptyFailedAndLoadedImages) {
    Loaded loaded;
    Image::Bmp failed;
    EXPECT_FALSE(failed.read((loaded.dir.path() + "/missing.bmp").c_str()));
    const Image::Bmp empty;
    Image::Bmp gray;
    ASSERT_TRUE(gray.read(loaded.dir.write("gray.bmp", makeBmp(5, 3, 8, ramp(15))).c_str()));

    const Image::Bmp* const sources[] = {&empty, &failed, &loaded.bmp, &gray};
    for (const Image::Bmp* source : sources) {
        const Image::Bmp copy(*source);
        expectSameImage(copy, *source);
        Image::Bmp assigned;
        assigned = *source;
        expectSameImage(assigned, *source);
        Image::Bmp overwritten(loaded.bmp);
        overwritten = *source;
        expectSameImage(overwritten, *source);
    }
}

// Each copied array holds exactly dataSize bytes, the file's row padding left out as the reader
// leaves it out.
TEST(BmpCopy, ArraysOfExactlyDataSize) {
    Loaded loaded;
    const std::size_t size = loaded.bmp.getDataSize();
    ASSERT_EQ(size, 18u);
    {
        ProbeScope allocations;
        const Image::Bmp copy(loaded.bmp);
        EXPECT_EQ(testalloc::requests(), (std::vector<std::size_t>{size, size}));
    }
    Image::Bmp target;
    {
        ProbeScope allocations;
        target = loaded.bmp;
        EXPECT_EQ(testalloc::requests(), (std::vector<std::size_t>{size, size}));
    }
    // An 8-bit image (rows of 5 bytes stored in 8) has one array of dataSize for both pointers.
    Image::Bmp gray;
    ASSERT_TRUE(gray.read(loaded.dir.write("gray.bmp", makeBmp(5, 3, 8, ramp(15))).c_str()));
    {
        ProbeScope allocations;
        const Image::Bmp copy(gray);
        target = gray;
        EXPECT_EQ(testalloc::requests(), (std::vector<std::size_t>{15, 15}));
    }
}

// Buffers of their own: a change to one image or its destruction leaves the other intact. A
// 24-bit image has two arrays, an 8-bit one a single array that both its pointers share.
TEST(BmpCopy, IndependentBuffers) {
    struct Source {
        const char* name;
        Bytes file;
        bool oneArray;
    };
    const Source sources[] = {
        {"24-bit", makeBmp(3, 2, 24, ramp(18, 40)), false},
        {"8-bit", makeBmp(5, 3, 8, ramp(15)), true},
    };
    TempDir dir;
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        auto source = std::make_unique<Image::Bmp>();
        ASSERT_TRUE(source->read(dir.write("a.bmp", s.file).c_str()));
        const Bytes data = dataOf(*source);
        const Bytes rgb = rgbOf(*source);
        EXPECT_EQ(rgb, s.oneArray ? data : swapped(data, 3));
        Image::Bmp copy(*source);
        Image::Bmp assigned;
        assigned = *source;
        // The arrays were allocated writable; only the accessors hand them out as const.
        const_cast<unsigned char*>(copy.getData())[0] ^= 0xFF;
        const_cast<unsigned char*>(assigned.getDataRGB())[0] ^= 0xFF;
        EXPECT_EQ(dataOf(*source), data);
        EXPECT_EQ(rgbOf(*source), rgb);

        source.reset();
        Bytes changedData = data;
        changedData[0] ^= 0xFF;
        Bytes changedRgb = rgb;
        changedRgb[0] ^= 0xFF;
        EXPECT_EQ(copy.getDataRGB() == copy.getData(), s.oneArray);
        EXPECT_EQ(dataOf(copy), changedData);
        EXPECT_EQ(rgbOf(copy), s.oneArray ? changedData : rgb);
        EXPECT_EQ(assigned.getDataRGB() == assigned.getData(), s.oneArray);
        EXPECT_EQ(dataOf(assigned), s.oneArray ? changedRgb : data);
        EXPECT_EQ(rgbOf(assigned), changedRgb);
    }
}

TEST(BmpCopy, SelfAssignmentChangesNothing) {
    Loaded loaded;
    const Snapshot before(loaded.bmp);
    Image::Bmp& same = loaded.bmp;
    {
        ProbeScope allocations;
        EXPECT_EQ(&(loaded.bmp = same), &loaded.bmp);
        EXPECT_EQ(testalloc::requestCount(), 0);
    }
    EXPECT_TRUE(Snapshot(loaded.bmp) == before);
    EXPECT_EQ(loaded.bmp.getError(), NO_ERROR);
}

// Repeated assignment between loaded images releases what it replaces; the leak checker fails the
// run otherwise.
TEST(BmpCopy, RepeatedAssignment) {
    Loaded a;
    TempDir dir;
    Image::Bmp b;
    ASSERT_TRUE(b.read(dir.write("b.bmp", makeBmp(5, 3, 8, ramp(15))).c_str()));
    for (int i = 0; i < 100; ++i) {
        Image::Bmp& target = i % 2 ? a.bmp : b;
        target = i % 2 ? b : a.bmp;
    }
    expectSameImage(a.bmp, b);
}

// An assignment whose first or second allocation fails takes the source's numbers and message,
// and every array it keeps holds dataSize bytes of the source's: a copy of the target then reads
// no released memory and nothing past an array's end.
TEST(BmpCopy, FailedAssignment) {
    TempDir dir;
    Image::Bmp source;
    ASSERT_TRUE(source.read(dir.write("big.bmp", makeBmp(4, 4, 24, ramp(48, 90))).c_str()));
    for (int failAt : {1, 2}) {
        SCOPED_TRACE(failAt);
        Image::Bmp target;
        ASSERT_TRUE(target.read(dir.write("small.bmp", makeBmp(1, 1, 8, {3})).c_str()));
        {
            ProbeScope allocations(failAt);
            EXPECT_THROW(target = source, std::bad_alloc);
        }
        EXPECT_EQ(target.getWidth(), 4);
        EXPECT_EQ(target.getHeight(), 4);
        EXPECT_EQ(target.getBitCount(), 24);
        EXPECT_EQ(target.getDataSize(), 48);
        if (target.getData()) {
            EXPECT_EQ(dataOf(target), dataOf(source));
        }
        if (target.getDataRGB()) {
            EXPECT_EQ(rgbOf(target), rgbOf(source));
        }
        const Image::Bmp copy(target);
        EXPECT_EQ(copy.getDataSize(), 48);
    }
}

std::string printed(const Image::Bmp& bmp) {
    std::ostringstream out;
    std::streambuf* const old = std::cout.rdbuf(out.rdbuf());
    bmp.printSelf();
    std::cout.rdbuf(old);
    return out.str();
}

TEST(BmpReport, EmptyAndLoaded) {
    EXPECT_EQ(printed(Image::Bmp()),
              "===== Bmp =====\nWidth: 0 pixels\nHeight: 0 pixels\nBit Count: 0 bits\n"
              "Data Size: 0 bytes\n\n");

    TempDir dir;
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(dir.write("big.bmp", makeBmp(256, 256, 8, ramp(65536))).c_str()));
    EXPECT_EQ(printed(bmp),
              "===== Bmp =====\nWidth: 256 pixels\nHeight: 256 pixels\nBit Count: 8 bits\n"
              "Data Size: 65536 bytes\n\n");
}

}  // namespace
