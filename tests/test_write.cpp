// The PNG, JPEG, WebP and TIFF writers of write.h, and the 16-bit PNG, TIFF and PNM ones: each
// file read back through readPicture (the lossless ones exactly, the lossy ones within a bound),
// the PNG stream's own choices and byte order, writes at an offset and into a pipe, and every
// refusal with its message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cases.h"
#include "format_helpers.h"
#include "picture.h"
#include "write.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;

using Writer = bool (*)(int fd, int width, int height, int channels, const unsigned char* pixels,
                        const Image::WriteOptions& options, std::string& error);

bool tiff(int fd, int width, int height, int channels, const unsigned char* pixels,
          const Image::WriteOptions&, std::string& error) {
    return Image::writeTiff(fd, width, height, channels, pixels, error);
}

Image::WriteOptions pngLevel(int level) {
    Image::WriteOptions options;
    options.pngLevel = level;
    return options;
}

Image::WriteOptions quality(int q) {
    Image::WriteOptions options;
    options.quality = q;
    return options;
}

Image::WriteOptions lossless(int q = 90) {
    Image::WriteOptions options = quality(q);
    options.lossless = true;
    return options;
}

// What a writer is given and what it writes.
struct Format {
    const char* name;
    Writer write;
    Image::WriteOptions options;
    const char* grayStoredAs;
    const char* colourStoredAs;
    bool grayAsColour;  // WebP has no gray kind
};

// The bytes write gives a memfd; empty, with the error reported, when it fails.
Bytes writtenBy(const std::function<bool(int fd, std::string& error)>& write) {
    const int fd = memfd_create("written", MFD_CLOEXEC);
    std::string error;
    const bool ok = write(fd, error);
    EXPECT_TRUE(ok) << error;
    Bytes bytes(ok ? static_cast<std::size_t>(lseek(fd, 0, SEEK_END)) : 0);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

// The bytes a writer gives, as writtenBy.
Bytes written(const Format& f, int w, int h, int channels, const Bytes& pixels) {
    return writtenBy([&](int fd, std::string& error) {
        return f.write(fd, w, h, channels, pixels.data(), f.options, error);
    });
}

// A photograph in small: shading across and down in each channel, grain of a few levels from a
// fixed sequence, a flat bright band at the top and a dark square.
Bytes photo(int w, int h, int channels) {
    Bytes b(static_cast<std::size_t>(w) * h * channels);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const double grain = static_cast<double>(seed >> 29) - 3.5;  // -3.5 to 3.5
                double v = 128 + 60 * std::sin(6.0 * x / w + c) + 30 * std::cos(4.0 * y / h + c);
                if (y < h / 6) v = 245 - 3 * c;
                if (x > w / 2 && x < w * 3 / 4 && y > h / 2 && y < h * 3 / 4) v = 12 + c;
                v = std::min(255.0, std::max(0.0, v + grain));
                b[(static_cast<std::size_t>(y) * w + x) * channels + c] =
                    static_cast<unsigned char>(v + 0.5);
            }
        }
    }
    return b;
}

// Bytes of no pattern at all: what no compression shrinks.
Bytes noise(std::size_t count) {
    Bytes b(count);
    std::uint32_t seed = 987654321;
    for (unsigned char& v : b) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<unsigned char>(seed >> 24);
    }
    return b;
}

Bytes tripled(const Bytes& gray) {
    Bytes rgb;
    rgb.reserve(3 * gray.size());
    for (unsigned char g : gray) rgb.insert(rgb.end(), 3, g);
    return rgb;
}

std::vector<Format> losslessFormats() {
    std::vector<Format> formats;
    for (int level = 0; level <= 9; ++level) {
        static const char* const names[] = {"png0", "png1", "png2", "png3", "png4",
                                            "png5", "png6", "png7", "png8", "png9"};
        formats.push_back({names[level], Image::writePng, pngLevel(level), "PNG, 8-bit gray",
                           "PNG, 8-bit RGB", false});
    }
    formats.push_back(
        {"tiff", tiff, {}, "TIFF, 8-bit gray, Deflate", "TIFF, 8-bit RGB, Deflate", false});
    formats.push_back(
        {"webpLossless", Image::writeWebp, lossless(), "WebP, lossless", "WebP, lossless", true});
    return formats;
}

// The sizes of the lossless round trips: one pixel, one row, one column, odd sizes, photo-like and
// patternless content.
struct Size {
    int w, h;
    bool noisy;
};
const std::vector<Size> SIZES = {{1, 1, false}, {7, 1, false},   {1, 6, false},
                                 {5, 3, true},  {97, 61, false}, {64, 40, true}};

class Lossless : public ::testing::TestWithParam<Format> {};

// Gray and colour images of every size and (but for WebP, at most 16383 pixels wide) rows longer
// than the PNG writer's 128 KiB segment: every pixel read back as written.
TEST_P(Lossless, ReadBackExactly) {
    const Format& f = GetParam();
    std::vector<Size> sizes = SIZES;
    if (!f.grayAsColour) sizes.push_back({140000, 2, false});
    for (const Size& s : sizes) {
        for (int channels : {1, 3}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) +
                         (s.noisy ? " noise" : "") + ", channels " + std::to_string(channels));
            const std::size_t n = static_cast<std::size_t>(s.w) * s.h;
            const Bytes pixels = s.noisy ? noise(n * channels) : photo(s.w, s.h, channels);
            const bool colour = channels == 3 || f.grayAsColour;
            testfmt::expectPicture(written(f, s.w, s.h, channels, pixels),
                                   {s.w,
                                    s.h,
                                    colour,
                                    channels == 1 ? f.grayStoredAs : f.colourStoredAs,
                                    channels == 1 ? tripled(pixels) : pixels,
                                    {}});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Lossless, ::testing::ValuesIn(losslessFormats()),
                         testcases::byName);

// Peak signal-to-noise ratio of b against a, in decibels; infinite when they are equal.
double psnr(const unsigned char* a, const unsigned char* b, std::size_t count) {
    double squares = 0;
    for (std::size_t i = 0; i < count; ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * count / squares);
}

struct Decoded {
    Image::Picture picture;
    double psnr = 0;  // of the colour (of the gray for a gray file) against the image written
    std::size_t bytes = 0;
};

Decoded decode(const Format& f, int w, int h, int channels, const Bytes& pixels) {
    Decoded d;
    const Bytes file = written(f, w, h, channels, pixels);
    d.bytes = file.size();
    std::string error;
    EXPECT_TRUE(testfmt::readBytes(file, d.picture, true, error)) << error;
    const Image::Picture& p = d.picture;
    if (p.gray && p.width == w && p.height == h)
        d.psnr = p.rgb ? psnr((channels == 3 ? pixels : tripled(pixels)).data(), p.rgb.get(),
                              pixels.size() * 3 / channels)
                       : psnr(pixels.data(), p.gray.get(), pixels.size());
    return d;
}

struct LossyCase {
    const char* name;
    Writer write;
    const char* grayStoredAs;
    const char* colourStoredAs;
    bool grayAsColour;
    double grayPsnr;  // decibels at least, at the default quality 90
    double colourPsnr;
};

const LossyCase LOSSY[] = {
    // clang-format off
    {"jpeg", Image::writeJpeg, "JPEG, gray, baseline", "JPEG, 4:2:0, baseline", false, 40, 35},
    {"webp", Image::writeWebp, "WebP, lossy", "WebP, lossy", true, 40, 35},
    // clang-format on
};

class Lossy : public ::testing::TestWithParam<LossyCase> {};

// A photo-like image of odd sizes (half-size chroma rounds up): read back at its size, gray or
// colour as the format holds it, within a PSNR bound at the default quality; a lower quality
// makes a smaller file and a worse picture, a higher one the reverse. A gray image in WebP
// comes back with equal channels, at most one level apart from rounding.
TEST_P(Lossy, CloseToTheImageAtItsQuality) {
    const LossyCase& c = GetParam();
    const int w = 97;
    const int h = 61;
    for (int channels : {1, 3}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        const Bytes pixels = photo(w, h, channels);
        const auto at = [&](int q) {
            return decode({c.name, c.write, quality(q), "", "", false}, w, h, channels, pixels);
        };
        const Decoded d = at(90);
        const Image::Picture& p = d.picture;
        ASSERT_EQ(p.width, w);
        ASSERT_EQ(p.height, h);
        EXPECT_EQ(p.hasColour, channels == 3 || c.grayAsColour);
        EXPECT_EQ(p.storedAs, channels == 1 ? c.grayStoredAs : c.colourStoredAs);
        EXPECT_GE(d.psnr, channels == 1 ? c.grayPsnr : c.colourPsnr);
        const Decoded low = at(20);
        const Decoded high = at(100);
        EXPECT_LT(low.bytes, d.bytes);
        EXPECT_LT(low.psnr, d.psnr);
        EXPECT_GT(high.bytes, d.bytes);
        EXPECT_GT(high.psnr, d.psnr);
        if (channels == 1 && p.rgb) {
            int spread = 0;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const unsigned char* rgb = p.rgb.get() + 3 * i;
                spread = std::max({spread, std::abs(rgb[0] - rgb[1]), std::abs(rgb[1] - rgb[2]),
                                   std::abs(rgb[0] - rgb[2])});
            }
            EXPECT_LE(spread, 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Lossy, ::testing::ValuesIn(LOSSY), testcases::byName);

// A PNG file's zlib stream, its IDAT chunks joined and inflated, after a check of every chunk's
// CRC; empty when the file is not PNG chunks.
struct PngStream {
    Bytes compressed;
    Bytes filtered;  // one filter type byte and the row's bytes, for each row
};

std::uint32_t bigEndian(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

PngStream pngStream(const Bytes& file) {
    PngStream s;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = bigEndian(&file[at]);
        const unsigned char* type = &file[at + 4];
        EXPECT_EQ(crc32(0, type, 4 + length), bigEndian(type + 4 + length)) << "a chunk's CRC";
        if (std::memcmp(type, "IDAT", 4) == 0)
            s.compressed.insert(s.compressed.end(), type + 4, type + 4 + length);
        at += 12 + length;
    }
    z_stream z{};
    inflateInit(&z);
    unsigned char out[65536];
    z.next_in = s.compressed.data();
    z.avail_in = static_cast<uInt>(s.compressed.size());
    int code = Z_OK;
    while (code == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        code = inflate(&z, Z_NO_FLUSH);
        s.filtered.insert(s.filtered.end(), out, out + (sizeof out - z.avail_out));
    }
    EXPECT_EQ(code, Z_STREAM_END);
    inflateEnd(&z);
    return s;
}

// What each PNG level chooses, seen in its stream: level 0 stores the rows unfiltered and
// uncompressed; the default, 1, filters every row by AVERAGE and compresses at zlib's fastest;
// 9 is zlib's best and picks each row's filter: UP for a row equal to the one above (all
// zeros), SUB for a ramp one level a byte (all ones) below a row 128 levels apart.
TEST(PngStream, EachLevelsCompressionAndFilters) {
    const int w = 64;
    const int h = 16;
    Bytes gray = noise(w * h);
    for (int y = 1; y < h / 2; ++y) std::copy_n(&gray[0], w, &gray[y * w]);
    for (int y = h / 2; y < h; ++y) {
        for (int x = 0; x < w; ++x) gray[y * w + x] = static_cast<unsigned char>(x + 128 * (y % 2));
    }
    const auto filters = [&](const PngStream& s) {
        std::vector<int> types;
        for (std::size_t at = 0; at < s.filtered.size(); at += w + 1)
            types.push_back(s.filtered[at]);
        return types;
    };
    const auto stream = [&](int level) {
        return pngStream(
            written({"png", Image::writePng, pngLevel(level), "", "", false}, w, h, 1, gray));
    };
    const PngStream stored = stream(0);
    EXPECT_EQ(filters(stored), std::vector<int>(h, 0));
    EXPECT_GE(stored.compressed.size(), stored.filtered.size());
    const PngStream fastest = stream(1);
    EXPECT_EQ(fastest.compressed[1] >> 6, 0) << "zlib's FLEVEL: fastest";
    EXPECT_EQ(filters(fastest), std::vector<int>(h, 3));
    const Bytes byDefault = written({"png", Image::writePng, {}, "", "", false}, w, h, 1, gray);
    EXPECT_EQ(pngStream(byDefault).compressed, fastest.compressed);
    const PngStream best = stream(9);
    EXPECT_EQ(best.compressed[1] >> 6, 3) << "zlib's FLEVEL: maximum compression";
    const std::vector<int> types = filters(best);
    ASSERT_EQ(types.size(), std::size_t{h});
    for (int y = 1; y < h / 2; ++y) EXPECT_EQ(types[y], 2) << "row " << y;
    for (int y = h / 2 + 1; y < h; ++y) EXPECT_EQ(types[y], 1) << "row " << y;
}

// Each writer once, with its default options (WebP also lossless).
const Format WRITERS[] = {
    {"png", Image::writePng, {}, "", "", false},
    {"jpeg", Image::writeJpeg, {}, "", "", false},
    {"webpLossy", Image::writeWebp, {}, "", "", true},
    {"webpLossless", Image::writeWebp, lossless(), "", "", true},
    {"tiff", tiff, {}, "", "", false},
};

// The file write gives a descriptor starts at its offset, after what was written before it
// (TIFF's offsets count from the file's start, not the descriptor's), and a pipe, which cannot
// seek, gets the same bytes, alone, as a file.
void expectSameAtAnOffsetAndInAPipe(const std::function<bool(int, std::string&)>& write,
                                    const Bytes& alone) {
    ASSERT_FALSE(alone.empty());
    ASSERT_LT(alone.size(), 65536u) << "the pipe's buffer holds it all";
    const int fd = memfd_create("after", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    std::string error;
    ASSERT_TRUE(write(fd, error)) << error;
    Bytes after(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    ASSERT_EQ(pread(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
    close(fd);
    EXPECT_EQ(Bytes(after.begin() + 4, after.end()), alone);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_TRUE(write(ends[1], error)) << error;
    close(ends[1]);
    Bytes piped(alone.size() + 1);
    std::size_t got = 0;
    for (ssize_t n; (n = read(ends[0], piped.data() + got, piped.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    close(ends[0]);
    piped.resize(got);
    EXPECT_EQ(piped, alone);
}

class AnyDescriptor : public ::testing::TestWithParam<Format> {};

TEST_P(AnyDescriptor, FromItsOffsetAndIntoAPipe) {
    const Format& f = GetParam();
    const Bytes pixels = photo(37, 23, 3);
    expectSameAtAnOffsetAndInAPipe(
        [&](int fd, std::string& error) {
            return f.write(fd, 37, 23, 3, pixels.data(), f.options, error);
        },
        written(f, 37, 23, 3, pixels));
}

INSTANTIATE_TEST_SUITE_P(Formats, AnyDescriptor, ::testing::ValuesIn(WRITERS), testcases::byName);

struct Refusal {
    const char* name;
    Writer write;
    Image::WriteOptions options;
    int fd;  // FULL: /dev/full
    int width;
    int height;
    int channels;
    const char* message;
};

constexpr int FULL = -2;

// clang-format off
const Refusal REFUSALS[] = {
    {"pngFull", Image::writePng, {}, FULL, 300, 300, 3, "Failed to write the PNG file: No space left on device."},
    {"jpegFull", Image::writeJpeg, {}, FULL, 300, 300, 3, "Failed to write the JPEG file: No space left on device."},
    {"webpFull", Image::writeWebp, {}, FULL, 300, 300, 3, "Failed to write the WebP file: No space left on device."},
    {"tiffFull", tiff, {}, FULL, 300, 300, 3, "Failed to write the TIFF file: No space left on device."},
    {"pngClosed", Image::writePng, {}, -1, 2, 2, 1, "Failed to write the PNG file: Bad file descriptor."},
    {"jpegClosed", Image::writeJpeg, {}, -1, 2, 2, 1, "Failed to write the JPEG file: Bad file descriptor."},
    {"webpClosed", Image::writeWebp, {}, -1, 2, 2, 1, "Failed to write the WebP file: Bad file descriptor."},
    {"tiffClosed", tiff, {}, -1, 2, 2, 1, "Failed to write the TIFF file: Bad file descriptor."},
    {"jpegNoChannels", Image::writeJpeg, {}, FULL, 2, 2, 0, "The image to write is invalid."},
    {"jpegFourChannels", Image::writeJpeg, {}, FULL, 2, 2, 4, "The image to write is invalid."},
    {"webpNoWidth", Image::writeWebp, {}, FULL, 0, 2, 1, "The image to write is invalid."},
    {"tiffNegativeHeight", tiff, {}, FULL, 2, -1, 1, "The image to write is invalid."},
    {"tiffTwoChannels", tiff, {}, FULL, 2, 2, 2, "The image to write is invalid."},
    {"pngLevelNegative", Image::writePng, pngLevel(-1), FULL, 2, 2, 1, "The PNG level must be from 0 to 9."},
    {"pngLevel10", Image::writePng, pngLevel(10), FULL, 2, 2, 1, "The PNG level must be from 0 to 9."},
    {"jpegQuality0", Image::writeJpeg, quality(0), FULL, 2, 2, 1, "The JPEG quality must be from 1 to 100."},
    {"jpegQuality101", Image::writeJpeg, quality(101), FULL, 2, 2, 1, "The JPEG quality must be from 1 to 100."},
    {"webpQuality0", Image::writeWebp, quality(0), FULL, 2, 2, 1, "The WebP quality must be from 1 to 100."},
    {"webpQuality101", Image::writeWebp, quality(101), FULL, 2, 2, 1, "The WebP quality must be from 1 to 100."},
    {"jpegTooWide", Image::writeJpeg, {}, FULL, 65501, 1, 1, "Image is too large for a JPEG file: at most 65500 pixels a side."},
    {"jpegTooHigh", Image::writeJpeg, {}, FULL, 1, 65501, 1, "Image is too large for a JPEG file: at most 65500 pixels a side."},
    {"webpTooWide", Image::writeWebp, {}, FULL, 16384, 1, 1, "Image is too large for a WebP file: at most 16383 pixels a side."},
    {"webpTooHigh", Image::writeWebp, {}, FULL, 1, 16384, 1, "Image is too large for a WebP file: at most 16383 pixels a side."},
};
// clang-format on

class Refused : public ::testing::TestWithParam<Refusal> {};

// A failed write carries the system's reason; an invalid image or option, and a size past the
// format's limit, are refused with their message.
TEST_P(Refused, WithItsMessage) {
    const Refusal& r = GetParam();
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    const Bytes pixels = photo(300, 300, 3);
    ASSERT_GE(pixels.size(), std::size_t{65501});
    std::string error;
    EXPECT_FALSE(r.write(r.fd == FULL ? full : r.fd, r.width, r.height, r.channels, pixels.data(),
                         r.options, error));
    EXPECT_EQ(error, r.message);
    close(full);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(REFUSALS), testcases::byName);

// Null pixels are refused by every writer before anything is written.
TEST(Writers, NullPixels) {
    for (Writer write : {Writer{Image::writePng}, Writer{Image::writeJpeg},
                         Writer{Image::writeWebp}, Writer{tiff}}) {
        std::string error;
        EXPECT_FALSE(write(-1, 2, 2, 1, nullptr, {}, error));
        EXPECT_EQ(error, "The image to write is invalid.");
    }
}

// ---- 16 bits ----

using Writer16 = bool (*)(int fd, int width, int height, int channels, const std::uint16_t* pixels,
                          const Image::WriteOptions& options, std::string& error);

bool tiff16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
            const Image::WriteOptions&, std::string& error) {
    return Image::writeTiff16(fd, width, height, channels, pixels, error);
}

bool pnm16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
           const Image::WriteOptions&, std::string& error) {
    return Image::writePnm16(fd, width, height, channels, pixels, error);
}

struct Format16 {
    const char* name;
    Writer16 write;
    Image::WriteOptions options;
    const char* grayStoredAs;
    const char* colourStoredAs;
};

const Format16 FORMATS16[] = {
    // clang-format off
    {"png0", Image::writePng16, pngLevel(0), "PNG, 16-bit gray", "PNG, 16-bit RGB"},
    {"png1", Image::writePng16, pngLevel(1), "PNG, 16-bit gray", "PNG, 16-bit RGB"},
    {"png9", Image::writePng16, pngLevel(9), "PNG, 16-bit gray", "PNG, 16-bit RGB"},
    {"tiff", tiff16, {}, "TIFF, 16-bit gray, Deflate", "TIFF, 16-bit RGB, Deflate"},
    {"pnm", pnm16, {}, "PGM, binary, maxval 65535", "PPM, binary, maxval 65535"},
    // clang-format on
};

// The bytes a 16-bit writer gives, as writtenBy.
Bytes written16(const Format16& f, int w, int h, int channels,
                const std::vector<std::uint16_t>& pixels) {
    return writtenBy([&](int fd, std::string& error) {
        return f.write(fd, w, h, channels, pixels.data(), f.options, error);
    });
}

// 16-bit samples: the photo's levels times 257 with the low byte varied (patternless with
// noisy), so that both bytes of a sample matter.
std::vector<std::uint16_t> photo16(int w, int h, int channels, bool noisy) {
    const std::size_t n = static_cast<std::size_t>(w) * h * channels;
    const Bytes high = noisy ? noise(n) : photo(w, h, channels);
    const Bytes low = noise(n);
    std::vector<std::uint16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint16_t>(high[i] << 8 | low[i]);
    return s;
}

class Lossless16 : public ::testing::TestWithParam<Format16> {};

// As Lossless at 8 bits: every sample read back at 16 bits as written, its gray the 16-bit luma,
// 16 bits in use, rows longer than the PNG writer's segment included.
TEST_P(Lossless16, ReadBackExactly) {
    const Format16& f = GetParam();
    std::vector<Size> sizes = SIZES;
    sizes.push_back({30000, 2, true});
    for (const Size& s : sizes) {
        for (int channels : {1, 3}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + ", channels " +
                         std::to_string(channels));
            const std::vector<std::uint16_t> pixels = photo16(s.w, s.h, channels, s.noisy);
            const Bytes file = written16(f, s.w, s.h, channels, pixels);
            testfmt::Expected16 e;
            e.bits = 16;
            e.levelShift = 0;
            for (std::uint16_t v : pixels) e.rgb.insert(e.rgb.end(), channels == 1 ? 3 : 1, v);
            testfmt::expectPicture16(file, s.w, s.h, channels == 3, e);
            Image::Picture picture;
            std::string error;
            ASSERT_TRUE(testfmt::readBytes(file, picture, false, error)) << error;
            EXPECT_EQ(picture.storedAs, channels == 1 ? f.grayStoredAs : f.colourStoredAs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Lossless16, ::testing::ValuesIn(FORMATS16), testcases::byName);

// The byte order the formats store: PNM's samples and PNG's rows (level 0: unfiltered and
// stored) big-endian, behind an IHDR of bit depth 16; the PNM header names maxval 65535.
TEST(Write16, SamplesBigEndianAsTheFormatsStoreThem) {
    const std::vector<std::uint16_t> pixels = {0x0102, 0xA0B0, 0xFFFE, 0x0001, 0x8000, 0x00FF};
    const std::string pnmHead = "P6\n2 1\n65535\n";
    Bytes pnm(pnmHead.begin(), pnmHead.end());
    pnm.insert(pnm.end(), {1, 2, 0xA0, 0xB0, 0xFF, 0xFE, 0, 1, 0x80, 0, 0, 0xFF});
    EXPECT_EQ(written16(FORMATS16[4], 2, 1, 3, pixels), pnm);
    const Bytes png = written16(FORMATS16[0], 2, 1, 3, pixels);
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[24], 16) << "IHDR's bit depth";
    EXPECT_EQ(png[25], 2) << "IHDR's colour type";
    Bytes row = {0};
    row.insert(row.end(), pnm.begin() + static_cast<std::ptrdiff_t>(pnmHead.size()), pnm.end());
    EXPECT_EQ(pngStream(png).filtered, row);
}

// From the descriptor's offset on, and into a pipe, the same bytes as into a file of their own.
TEST(Write16, FromItsOffsetAndIntoAPipe) {
    const std::vector<std::uint16_t> pixels = photo16(37, 23, 3, false);
    for (const Format16& f : FORMATS16) {
        SCOPED_TRACE(f.name);
        expectSameAtAnOffsetAndInAPipe(
            [&](int fd, std::string& error) {
                return f.write(fd, 37, 23, 3, pixels.data(), f.options, error);
            },
            written16(f, 37, 23, 3, pixels));
    }
}

// The 16-bit writers' refusals: a full disk, an invalid image, PNG's level.
TEST(Write16, Refusals) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    const std::vector<std::uint16_t> pixels = photo16(300, 300, 3, true);
    struct Case {
        const Format16& format;
        int width, height, channels;
        const std::uint16_t* pixels;
        const char* message;
    };
    const Case cases[] = {
        {FORMATS16[1], 300, 300, 3, pixels.data(),
         "Failed to write the PNG file: No space left on device."},
        {FORMATS16[3], 300, 300, 3, pixels.data(),
         "Failed to write the TIFF file: No space left on device."},
        {FORMATS16[4], 300, 300, 3, pixels.data(),
         "Failed to write the PNM file: No space left on device."},
        {FORMATS16[1], 2, 2, 2, pixels.data(), "The image to write is invalid."},
        {FORMATS16[3], 0, 2, 1, pixels.data(), "The image to write is invalid."},
        {FORMATS16[4], 2, 2, 1, nullptr, "The image to write is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.name);
        std::string error;
        EXPECT_FALSE(
            c.format.write(full, c.width, c.height, c.channels, c.pixels, c.format.options, error));
        EXPECT_EQ(error, c.message);
    }
    std::string error;
    EXPECT_FALSE(Image::writePng16(full, 2, 2, 1, pixels.data(), pngLevel(10), error));
    EXPECT_EQ(error, "The PNG level must be from 0 to 9.");
    close(full);
}

// Lossless WebP has no quality: one outside 1 to 100 is not refused.
TEST(WriteWebp, LosslessTakesNoQuality) {
    const Format f = {"webp", Image::writeWebp, lossless(0), "", "", true};
    const Bytes pixels = photo(9, 4, 3);
    testfmt::expectPicture(written(f, 9, 4, 3, pixels), {9, 4, true, "WebP, lossless", pixels, {}});
}

}  // namespace
