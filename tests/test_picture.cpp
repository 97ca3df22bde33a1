// readPicture's own paths (file names, descriptors, pipes, bytes in memory, formats it does not
// know), the format table, BMP files through it, and the PNG, PNM and BMP writers read back
// through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Bmp.h"
#include "bmp_builder.h"
#include "cases.h"
#include "format_helpers.h"
#include "formats.h"
#include "picture.h"
#include "write.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::TempDir;

TEST(ReadPicture, FileNamesAndDescriptors) {
    TempDir dir;
    const Bytes bmp = testbmp::makeBmp(3, 2, 24, testbmp::ramp(18));
    const std::string file = dir.write("picture.png", bmp);  // the name says nothing
    Image::Picture byName;
    std::string error;
    ASSERT_TRUE(Image::readPicture(file.c_str(), byName, false, error)) << error;
    EXPECT_EQ(byName.width, 3);
    EXPECT_EQ(byName.storedAs, "BMP, 24 bits per pixel, uncompressed, no palette");

    // A descriptor is read from offset 0 whatever its offset, and left open.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 20, SEEK_SET), 20);
    Image::Picture byFd;
    EXPECT_TRUE(Image::readPicture(fd, byFd, false, error)) << error;
    EXPECT_EQ(Bytes(byFd.gray.get(), byFd.gray.get() + 6),
              Bytes(byName.gray.get(), byName.gray.get() + 6));
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0);
    ::close(fd);

    // Bytes in memory read as the file they hold; none at all are no image.
    Image::Picture inMemory;
    EXPECT_TRUE(Image::readPicture(bmp.data(), bmp.size(), inMemory, true, error)) << error;
    EXPECT_EQ(inMemory.storedAs, byName.storedAs);
    EXPECT_EQ(Bytes(inMemory.gray.get(), inMemory.gray.get() + 6),
              Bytes(byName.gray.get(), byName.gray.get() + 6));
    EXPECT_TRUE(inMemory.rgb);
    EXPECT_FALSE(Image::readPicture(nullptr, 0, inMemory, false, error));
    EXPECT_EQ(error, "The file is not an image of a supported format.");
    EXPECT_FALSE(inMemory.gray);
}

TEST(ReadPicture, RefusalsBeforeAnyFormat) {
    TempDir dir;
    Image::Picture picture;
    std::string error;
    EXPECT_FALSE(Image::readPicture((dir.path() + "/missing").c_str(), picture, false, error));
    EXPECT_EQ(error, "Failed to open the file: No such file or directory.");
    EXPECT_FALSE(Image::readPicture(static_cast<const char*>(nullptr), picture, false, error));
    EXPECT_EQ(error, "No file name was given.");
    // Opening a directory read-only succeeds and only reading it fails, so the message speaks of
    // reading where the missing file's speaks of opening.
    EXPECT_FALSE(Image::readPicture(dir.path().c_str(), picture, false, error));
    EXPECT_EQ(error, "Failed to read the file: Is a directory.");
    EXPECT_FALSE(Image::readPicture(-1, picture, false, error));
    EXPECT_EQ(error, "Failed to read the file: Bad file descriptor.");
    // Near misses of real signatures: a PNG or BMP signature cut short, a P number past P7, and a
    // RIFF container whose type differs from WEBP in its last letter.
    for (const std::string bytes : {"", "B", "\x89PN", "GIF88a", "P8\n1 1\n", "RIFF....WEBQ"}) {
        SCOPED_TRACE(bytes);
        testfmt::expectRefused(Bytes(bytes.begin(), bytes.end()),
                               "The file is not an image of a supported format.");
    }
}

// Writes bytes to a pipe from another thread and closes it, so that a reader of more than the
// pipe's buffer never waits for itself; read is the pipe's reading end.
class PipeFeed {
  public:
    explicit PipeFeed(const Bytes& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        writer = std::thread([fd = fds[1], &bytes] {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (put <= 0) break;
                done += static_cast<std::size_t>(put);
            }
            ::close(fd);
        });
    }
    ~PipeFeed() {
        ::close(read);
        writer.join();
    }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    int read = -1;

  private:
    std::thread writer;
};

// A descriptor that cannot seek is read from where it is to its end, then decoded: a pipe holding
// more than its buffer reads as the same bytes in memory do, with its colour; one whose first
// bytes a reader took before gives the file after them; an empty one is no image.
TEST(ReadPicture, PipesReadWhole) {
    const Bytes bmp = testbmp::makeBmp(300, 300, 24, testbmp::ramp(270000, 7));
    Image::Picture expected;
    std::string error;
    ASSERT_TRUE(Image::readPicture(bmp.data(), bmp.size(), expected, true, error)) << error;
    const auto same = [&](const Image::Picture& p) {
        ASSERT_EQ(p.width, 300);
        ASSERT_EQ(p.height, 300);
        EXPECT_EQ(p.storedAs, expected.storedAs);
        EXPECT_EQ(Bytes(p.gray.get(), p.gray.get() + 90000),
                  Bytes(expected.gray.get(), expected.gray.get() + 90000));
        ASSERT_TRUE(p.rgb);
        EXPECT_EQ(Bytes(p.rgb.get(), p.rgb.get() + 270000),
                  Bytes(expected.rgb.get(), expected.rgb.get() + 270000));
    };
    {
        const PipeFeed pipe(bmp);
        Image::Picture picture;
        ASSERT_TRUE(Image::readPicture(pipe.read, picture, true, error)) << error;
        same(picture);
    }
    {
        Bytes prefixed = {'j', 'u', 'n', 'k'};
        prefixed.insert(prefixed.end(), bmp.begin(), bmp.end());
        const PipeFeed pipe(prefixed);
        unsigned char taken[4];
        ASSERT_EQ(::read(pipe.read, taken, 4), 4);
        Image::Picture picture;
        ASSERT_TRUE(Image::readPicture(pipe.read, picture, true, error)) << error;
        same(picture);
    }
    const Bytes none;
    const PipeFeed empty(none);
    Image::Picture picture;
    EXPECT_FALSE(Image::readPicture(empty.read, picture, false, error));
    EXPECT_EQ(error, "The file is not an image of a supported format.");
    EXPECT_FALSE(picture.gray);
}

// A pipe's bytes are held up to the limit, a byte more is refused: at the first buffer's size and
// past it, where the buffer has grown.
TEST(ReadPicture, PipesHeldUpToTheirLimit) {
    for (const std::int64_t limit : {std::int64_t{10}, std::int64_t{65536}, std::int64_t{100000}}) {
        SCOPED_TRACE(limit);
        const Bytes whole = testbmp::ramp(static_cast<std::size_t>(limit), 3);
        {
            const PipeFeed pipe(whole);
            std::unique_ptr<unsigned char[]> held;
            std::size_t size = 0;
            std::string error;
            ASSERT_TRUE(Image::readStream(pipe.read, limit, held, size, error)) << error;
            EXPECT_EQ(Bytes(held.get(), held.get() + size), whole);
        }
        Bytes over = whole;
        over.push_back(0);
        const PipeFeed pipe(over);
        std::unique_ptr<unsigned char[]> held;
        std::size_t size = 0;
        std::string error;
        EXPECT_FALSE(Image::readStream(pipe.read, limit, held, size, error));
        EXPECT_EQ(error, "The file is too large to hold in memory: more than " +
                             std::to_string(limit) + " bytes.");
    }
}

// The row whose sniff takes the first bytes of file, as readPicture tries them; null for none.
const Image::Format* sniffed(const Bytes& file) {
    const std::size_t size = file.size() < Image::SNIFF_BYTES ? file.size() : Image::SNIFF_BYTES;
    for (std::size_t k = 0; k < Image::FORMAT_COUNT; ++k)
        if (Image::FORMATS[k]->sniff(file.data(), size)) return Image::FORMATS[k];
    return nullptr;
}

// Each format is known by its own first bytes, and bytes a little off them are no format's.
TEST(FormatTable, EachSniffKnowsItsFormat) {
    const struct {
        std::string head;
        const char* format;  // null: none
    } cases[] = {
        {"BM", "BMP"},
        {"\x89PNG\r\n\x1a\n", "PNG"},
        {"\xff\xd8\xff", "JPEG"},
        {std::string("II*\0", 4), "TIFF"},
        {std::string("MM\0*", 4), "TIFF"},
        {std::string("II+\0", 4), "TIFF"},
        {std::string("MM\0+", 4), "TIFF"},
        {std::string("RIFF\0\0\0\0WEBP", 12), "WebP"},
        {"GIF87a", "GIF"},
        {"GIF89a", "GIF"},
        {"P1", "PNM/PAM"},
        {"P7", "PNM/PAM"},
        {"BN", nullptr},
        {"\x89PNG\r\n\x1a", nullptr},
        {"\xff\xd8", nullptr},
        {std::string("II*\1", 4), nullptr},
        {std::string("MM\1*", 4), nullptr},
        {std::string("II,\0", 4), nullptr},
        {"II*", nullptr},
        {std::string("RIFF\0\0\0\0WEBQ", 12), nullptr},
        {"GIF88a", nullptr},
        {"P0", nullptr},
        {"P8", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        const Image::Format* format = sniffed(Bytes(c.head.begin(), c.head.end()));
        EXPECT_EQ(format ? format->name : "none", std::string(c.format ? c.format : "none"));
    }
}

// The README and the man pages are written by hand; each lists the formats as the help texts do.
TEST(FormatTable, DocumentsListEveryFormat) {
    for (const char* doc : {"README.md", "man/histview.1.in", "man/bmpequalize.1.in"}) {
        SCOPED_TRACE(doc);
        std::ifstream in(std::string(SOURCE_DIR) + "/" + doc);
        ASSERT_TRUE(in) << "cannot open it";
        std::string text;
        // Lines joined by one space, as a list may be broken across them.
        for (std::string line; std::getline(in, line);) text += line + ' ';
        EXPECT_NE(text.find(Image::formatList()), std::string::npos)
            << "it does not list " << Image::formatList();
    }
}

// One 3 x 2 BMP and what reading it must give. The stored rows carry no padding: palette1 passes
// one byte per row, though BMP rows are padded to multiples of 4 bytes.
struct BmpCase {
    const char* name;
    int bitCount;
    testbmp::Format format;
    Bytes pixels;  // as stored, top row first
    Bytes rgb;     // the colour each pixel shows
    bool hasColour;
    const char* storedAs;
};

class BmpPicture : public ::testing::TestWithParam<BmpCase> {};

// The gray is convertToGray's, the colour the file's own: palette entries, 5-5-5 widened,
// bit fields, B G R swapped.
TEST_P(BmpPicture, GrayAndColourOfTheFile) {
    const BmpCase& c = GetParam();
    testbmp::Format f = c.format;
    // The format helpers below leave the bit count alone, so it is set here on a copy, the
    // parameter being const.
    f.bitCount = c.bitCount;
    const Bytes file = testbmp::makeFile(3, 2, f, c.pixels);
    testfmt::expectPicture(file, {3, 2, c.hasColour, c.storedAs, c.rgb, {}});
}

testbmp::Format withPalette(Bytes palette) {
    testbmp::Format f;
    f.palette = std::move(palette);
    return f;
}

testbmp::Format withMasks(std::vector<std::uint32_t> masks) {
    testbmp::Format f;
    f.compression = Image::BI_BITFIELDS;
    f.masks = std::move(masks);
    return f;
}

// Entries B G R X: 0 red, 1 green-blue, 2 gray 77; entry 3 and on are past the palette.
const Bytes COLOURS = {0, 0, 255, 0, 200, 100, 0, 0, 77, 77, 77, 0};
// Blue, green and red are equal in both entries, so the picture must be reported as having no
// colour even though it is stored with a palette.
const Bytes GRAYS = {9, 9, 9, 0, 200, 200, 200, 0};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, BmpPicture,
    ::testing::Values(
        BmpCase{"palette8", 8, withPalette(COLOURS), {0, 1, 2, 2, 1, 5}, {255, 0, 0, 0, 100, 200, 77, 77, 77, 77, 77, 77, 0, 100, 200, 0, 0, 0}, true, "BMP, 8 bits per pixel, uncompressed, 3 palette entries"},
        BmpCase{"grayPalette8", 8, withPalette(GRAYS), {0, 1, 1, 0, 0, 1}, {9, 9, 9, 200, 200, 200, 200, 200, 200, 9, 9, 9, 9, 9, 9, 200, 200, 200}, false, "BMP, 8 bits per pixel, uncompressed, 2 palette entries"},
        BmpCase{"palette1", 1, withPalette({0, 0, 255, 0, 255, 255, 255, 0}), {0xa0, 0x40}, {255, 255, 255, 255, 0, 0, 255, 255, 255, 255, 0, 0, 255, 255, 255, 255, 0, 0}, true, "BMP, 1 bit per pixel, uncompressed, 2 palette entries"},
        BmpCase{"x1r5g5b5", 16, {}, {0x00, 0x7c, 0xe0, 0x03, 0x1f, 0x00, 0xff, 0x7f, 0x21, 0x04, 0x00, 0x00}, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 8, 8, 8, 0, 0, 0}, true, "BMP, 16 bits per pixel, uncompressed, no palette"},
        BmpCase{"bgr24", 24, {}, testbmp::ramp(18), {15, 8, 1, 36, 29, 22, 57, 50, 43, 78, 71, 64, 99, 92, 85, 120, 113, 106}, true, "BMP, 24 bits per pixel, uncompressed, no palette"},
        BmpCase{"bitFields565", 16, withMasks({0xf800, 0x07e0, 0x001f}), {0x00, 0xf8, 0xe0, 0x07, 0x1f, 0x00, 0xff, 0xff, 0x00, 0x00, 0x20, 0x08}, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 8, 4, 0}, true, "BMP, 16 bits per pixel, bit fields, no palette"}),
    testcases::byName);
// clang-format on

struct BrokenBmp {
    const char* name;
    Bytes file;
    const char* message;
};

class BrokenBmpPicture : public ::testing::TestWithParam<BrokenBmp> {};

// Image::Bmp's message names no format; through readPicture it is prefixed with one that does,
// as every other format's refusal is. A file without pixels has readPicture's own message.
TEST_P(BrokenBmpPicture, RefusedNamingTheFormat) {
    testfmt::expectRefused(GetParam().file, GetParam().message);
}

Bytes cut(Bytes file, std::size_t length) {
    file.resize(length);
    return file;
}

Bytes with32(Bytes file, std::size_t at, std::uint32_t value) {
    testbmp::put32(file, at, value);
    return file;
}

std::vector<BrokenBmp> brokenBmps() {
    const Bytes gray = testbmp::makeBmp(5, 3, 8, testbmp::ramp(15));
    const Bytes rle = testbmp::makeRle8(2, 1, {2, 9, 0, 1});
    // clang-format off
    return {
        {"magicOnly", {'B', 'M'}, "The BMP file cannot be read: BMP header is truncated."},
        {"cutInInfoHeader", cut(gray, 30), "The BMP file cannot be read: BMP header is truncated."},
        {"rle4At8Bits", with32(gray, 30, Image::BI_RLE4), "The BMP file cannot be read: Unsupported compression mode."},
        {"negativeWidth", with32(gray, 18, static_cast<std::uint32_t>(-5)), "The BMP file cannot be read: Image width is negative."},
        {"pixelsCutShort", cut(gray, gray.size() - 4), "The BMP file cannot be read: Pixel data is truncated."},
        {"rleStreamCutShort", cut(rle, rle.size() - 3), "The BMP file cannot be read: RLE8 data is truncated."},
        {"noPixels", testbmp::makeBmp(0, 3, 8, {}), "The BMP image has no pixels."},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Refusals, BrokenBmpPicture, ::testing::ValuesIn(brokenBmps()),
                         testcases::byName);

// A folder's file written through a descriptor by one of the writers.
using Writer = bool (*)(int, int, int, int, const unsigned char*, std::string&);

// Returns the bytes the writer produced. The writer is checked with EXPECT because ASSERT returns
// without a value and so cannot be used in a function that returns one.
Bytes writeWith(Writer write, const TempDir& dir, int width, int height, int channels,
                const Bytes& pixels) {
    const std::string file = dir.path() + "/written";
    // Each call reuses the same name, so O_TRUNC is needed: without it a shorter image would keep
    // the tail of a longer one written before.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string error;
    EXPECT_TRUE(write(fd, width, height, channels, pixels.data(), error)) << error;
    ::close(fd);
    return dir.readBack("written");
}

// A writer with the descriptions readPicture must give of its one-channel and three-channel
// output.
struct WriterCase {
    const char* name;
    Writer write;
    const char* storedAsGray;
    const char* storedAsColour;
};

class Writers : public ::testing::TestWithParam<WriterCase> {};

// Gray and colour images of widths that pad BMP rows by 0 to 3 bytes read back as written.
TEST_P(Writers, ReadBackAsWritten) {
    const WriterCase& c = GetParam();
    TempDir dir;
    // For colour, widths 1 to 5 make rows of 3, 6, 9, 12 and 15 bytes, padded by 1, 2, 3, 0 and 1;
    // for gray the padding is 3, 2, 1, 0 and 3.
    for (int width : {1, 2, 3, 4, 5}) {
        const int height = 3;
        const Bytes gray = testbmp::ramp(static_cast<std::size_t>(width) * height, 3);
        const Bytes rgb = testbmp::ramp(static_cast<std::size_t>(width) * height * 3, 5);
        SCOPED_TRACE("width " + std::to_string(width));
        Bytes grayAsRgb;
        // The expected picture lists three bytes per pixel even for gray, so each level is
        // repeated for red, green and blue.
        for (unsigned char g : gray) grayAsRgb.insert(grayAsRgb.end(), 3, g);
        testfmt::expectPicture(writeWith(c.write, dir, width, height, 1, gray),
                               {width, height, false, c.storedAsGray, grayAsRgb, {}});
        testfmt::expectPicture(writeWith(c.write, dir, width, height, 3, rgb),
                               {width, height, true, c.storedAsColour, rgb, {}});
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Formats, Writers,
    ::testing::Values(
        WriterCase{"png", Image::writePng, "PNG, 8-bit gray", "PNG, 8-bit RGB"},
        WriterCase{"pnm", Image::writePnm, "PGM, binary, maxval 255", "PPM, binary, maxval 255"},
        WriterCase{"bmp", Image::writeBmp, "BMP, 8 bits per pixel, uncompressed, 256 palette entries", "BMP, 24 bits per pixel, uncompressed, no palette"}),
    testcases::byName);
// clang-format on

// The names the help texts list, and the write column: what each writer writes is known as its
// row's format.
TEST(FormatTable, NamesAndWriters) {
    EXPECT_EQ(Image::formatNames(),
              (std::vector<std::string>{"BMP", "PNG", "JPEG", "TIFF", "WebP", "GIF", "PNM/PAM"}));
    EXPECT_EQ(Image::formatList(), "BMP, PNG, JPEG, TIFF, WebP, GIF or PNM/PAM");
    EXPECT_EQ(Image::formatList(true), "BMP, PNG, JPEG, TIFF, WebP or PNM/PAM");
    TempDir dir;
    for (std::size_t k = 0; k < Image::FORMAT_COUNT; ++k) {
        const Image::Format& row = *Image::FORMATS[k];
        if (!row.write) continue;
        SCOPED_TRACE(row.name);
        for (int channels : {1, 3}) {
            const Bytes file = writeWith(row.write, dir, 3, 2, channels,
                                         testbmp::ramp(6 * static_cast<std::size_t>(channels)));
            EXPECT_EQ(sniffed(file), &row);
        }
    }
}

// writeBmp and Bmp::save are one writer: the same bytes.
TEST(WriteBmp, SameBytesAsSave) {
    TempDir dir;
    for (int channels : {1, 3}) {
        for (int width : {1, 2, 3, 5}) {
            const Bytes pixels = testbmp::ramp(static_cast<std::size_t>(width) * 4 * channels);
            Image::Bmp bmp;
            const std::string saved = dir.path() + "/saved.bmp";
            // ASSERT stops the test if saving fails; otherwise the comparison could read the file
            // left by the previous width.
            ASSERT_TRUE(bmp.save(saved.c_str(), width, 4, channels, pixels.data()));
            EXPECT_EQ(writeWith(Image::writeBmp, dir, width, 4, channels, pixels),
                      dir.readBack("saved.bmp"))
                << channels << " channels, width " << width;
        }
    }
}

// Failed writes carry the system's reason; invalid images are refused before anything is written.
TEST(Writers, Refusals) {
    const Bytes pixels(300 * 300 * 3, 7);
    // /dev/full opens normally but fails every write with "No space left on device", which gives a
    // repeatable write error without filling a disk.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    struct Call {
        Writer write;
        const char* message;
    };
    for (const Call& c :
         {Call{Image::writePng, "Failed to write the PNG file: No space left on device."},
          Call{Image::writePnm, "Failed to write the PNM file: No space left on device."},
          Call{Image::writeBmp, "Failed to write the BMP file: No space left on device."}}) {
        std::string error;
        EXPECT_FALSE(c.write(full, 300, 300, 3, pixels.data(), error));
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(c.write(-1, 2, 2, 1, pixels.data(), error));
        // The ending ": Bad file descriptor." is 22 characters long, so finding it at size - 22
        // means that it closes the message, whatever the format's own wording before it.
        EXPECT_EQ(error.find(": Bad file descriptor."), error.size() - 22) << error;
        for (int channels : {0, 2, 4}) {
            // Only 1 and 3 channels are accepted. The descriptor is still the full device, so a
            // writer that wrote before checking would report the lack of space instead of this
            // message.
            EXPECT_FALSE(c.write(full, 2, 2, channels, pixels.data(), error));
            EXPECT_EQ(error, "The image to write is invalid.");
        }
        EXPECT_FALSE(c.write(full, 0, 2, 1, pixels.data(), error));
        EXPECT_EQ(error, "The image to write is invalid.");
        EXPECT_FALSE(c.write(full, 2, 2, 1, nullptr, error));
        EXPECT_EQ(error, "The image to write is invalid.");
    }
    std::string error;
    // 65536 x 65536 gray pixels are 2^32 bytes, one more than BMP's 32-bit size field can hold.
    // The buffer has only 270000 bytes, so the refusal must come before the pixels are read.
    EXPECT_FALSE(Image::writeBmp(full, 65536, 65536, 1, pixels.data(), error));
    EXPECT_EQ(error, "Image is too large for a BMP file.");
    ::close(full);
}

}  // namespace
