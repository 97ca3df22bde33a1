// The reader against the BMP conformance corpus, the inputs the fuzzer found, and the memory a
// header's claimed size may cost.
//
// The corpus folder is the HISTVIEW_BMPSUITE environment variable, else the folder CMake was given
// in its cache variable of the same name; with neither, the corpus test is skipped.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Bmp.h"
#include "array_new_probe.h"
#include "bmp_builder.h"
#include "bmp_checks.h"
#include "picture.h"
#include "sha256.h"

namespace {

using testbmp::Bytes;
using testbmp::expectEmpty;
using testbmp::expectRefused;
using testbmp::makeBmp;
using testbmp::makeRle8;
using testbmp::put32;
using testbmp::ramp;
using testbmp::Refusal;
using testbmp::TempDir;

std::string corpusFolder() {
    if (const char* env = std::getenv("HISTVIEW_BMPSUITE"); env && *env) return env;
    return HISTVIEW_BMPSUITE;
}

// One sentence: a capital first letter, a full stop at the end and none before it.
void expectOneSentence(const std::string& message) {
    ASSERT_GE(message.size(), 2u);
    EXPECT_TRUE(message[0] >= 'A' && message[0] <= 'Z') << message;
    EXPECT_EQ(message.back(), '.') << message;
    EXPECT_EQ(message.find(". "), std::string::npos) << message;
}

// A row of conformance.tsv: file (relative to the corpus folder), "read" or "refuse", and for read
// rows width, height, then bit count, data size and the SHA-256 of the first dataSize bytes of
// data where the layout is fixed (bitCount 0 and an empty hash where the table has "-"), and the
// SHA-256 of the gray image the file shows.
struct Row {
    std::string file;
    bool read = false;
    int width = 0;
    int height = 0;
    int bitCount = 0;
    int dataSize = 0;
    std::string sha256;
    std::string graySha256;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.file;
}

std::vector<Row> corpusRows() {
    std::vector<Row> rows;
    const std::string folder = corpusFolder();
    if (folder.empty()) return rows;
    std::ifstream tsv(folder + "/conformance.tsv");
    std::string line;
    while (std::getline(tsv, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Row row;
        std::string expect;
        std::getline(fields, row.file, '\t');
        std::getline(fields, expect, '\t');
        row.read = expect == "read";
        if (row.read) {
            std::string bitCount;
            std::string dataSize;
            fields >> row.width >> row.height >> bitCount >> dataSize >> row.sha256 >>
                row.graySha256;
            if (bitCount != "-") {
                row.bitCount = std::stoi(bitCount);
                row.dataSize = std::stoi(dataSize);
            } else {
                row.sha256.clear();
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// "g/pal8-0.bmp" -> "g_pal8_0", a name GoogleTest accepts.
std::string testName(const std::string& file) {
    std::string name = file.substr(0, file.rfind('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

TEST(Conformance, CorpusIsPresent) {
    const std::string folder = corpusFolder();
    if (folder.empty()) {
        std::cout << "Conformance corpus not configured (HISTVIEW_BMPSUITE): skipped.\n";
        GTEST_SKIP();
    }
    EXPECT_FALSE(corpusRows().empty()) << "no rows in " << folder << "/conformance.tsv";
}

class Corpus : public ::testing::TestWithParam<Row> {};

TEST_P(Corpus, ReadsOrRefusesAsExpected) {
    const Row& row = GetParam();
    // Loaded first, so a refusal has something to empty.
    TempDir dir;
    const std::string good = dir.write("good.bmp", makeBmp(2, 2, 24, ramp(12)));
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(good.c_str()));

    const std::string path = corpusFolder() + "/" + row.file;
    if (row.read) {
        ASSERT_TRUE(bmp.read(path.c_str())) << bmp.getError();
        EXPECT_EQ(bmp.getWidth(), row.width);
        EXPECT_EQ(bmp.getHeight(), row.height);
        if (!row.sha256.empty()) {
            EXPECT_EQ(bmp.getBitCount(), row.bitCount);
            ASSERT_EQ(bmp.getDataSize(), row.dataSize);
            EXPECT_EQ(testsha::sha256(bmp.getData(), static_cast<std::size_t>(bmp.getDataSize())),
                      row.sha256);
        }
        // The gray the file shows is what readPicture gives.
        Image::Picture picture;
        std::string error;
        ASSERT_TRUE(Image::readPicture(path.c_str(), picture, false, error)) << error;
        ASSERT_EQ(picture.width, row.width);
        ASSERT_EQ(picture.height, row.height);
        EXPECT_EQ(
            testsha::sha256(picture.gray.get(), static_cast<std::size_t>(row.width) * row.height),
            row.graySha256);
    } else {
        EXPECT_FALSE(bmp.read(path.c_str()));
        expectEmpty(bmp);
        expectOneSentence(bmp.getError());
        Image::Picture picture;
        std::string error;
        EXPECT_FALSE(Image::readPicture(path.c_str(), picture, true, error));
        EXPECT_FALSE(picture.gray);
        // A file that does not start with "BM" is no BMP file to readPicture; the rest it refuses
        // with Bmp's message.
        char magic[2] = {};
        std::ifstream(path, std::ios::binary).read(magic, 2);
        if (magic[0] == 'B' && magic[1] == 'M')
            EXPECT_EQ(error, std::string("The BMP file cannot be read: ") + bmp.getError());
        else
            EXPECT_EQ(error, "The file is not an image of a supported format.");
    }
}

INSTANTIATE_TEST_SUITE_P(Bmpsuite, Corpus, ::testing::ValuesIn(corpusRows()),
                         [](const auto& info) { return testName(info.param.file); });
// Without a corpus there are no rows; CorpusIsPresent reports the skip.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);

Bytes withSize(Bytes file, std::int32_t width, std::int32_t height) {
    put32(file, 18, static_cast<std::uint32_t>(width));
    put32(file, 22, static_cast<std::uint32_t>(height));
    return file;
}

// Tiny files whose headers claim 16384 x 16384 pixels, or the largest size within the limit
// (width * height * bitCount <= 2^31 - 1), must not make read() allocate for pixels the file
// does not hold. The largest request allowed is the file stream's own buffer.
const std::size_t STREAM_BUFFER_BOUND = 64 * 1024;

std::vector<Refusal> hugeClaims() {
    const Bytes gray = makeBmp(1, 1, 8, ramp(1));
    const Bytes rgb = makeBmp(1, 1, 24, ramp(3));
    // No end of bitmap and the image not full: a truncated stream.
    const Bytes rle = makeRle8(1, 1, {1, 9, 0, 0});
    testbmp::Format f;
    f.bitCount = 1;
    const Bytes one = testbmp::makeFile(1, 1, f, {0});
    f.bitCount = 32;
    f.compression = Image::BI_BITFIELDS;
    f.masks = {0xFF0000, 0xFF00, 0xFF};
    const Bytes bitFields = testbmp::makeFile(1, 1, f, ramp(4));
    // clang-format off
    return {
        // 16384 * 16384 * 8 is 2^31, one bit over the limit.
        {"Gray16384Square", withSize(gray, 16384, 16384), "Image is too large."},
        {"Rgb16384Square", withSize(rgb, 16384, 16384), "Image is too large."},
        {"Rle8At16384Square", withSize(rle, 16384, 16384), "Image is too large."},
        {"GrayLargestWithinLimit", withSize(gray, 16384, 16383), "Pixel data is truncated."},
        {"RgbLargestWithinLimit", withSize(rgb, 16384, 5461), "Pixel data is truncated."},
        // The new formats: at most 268,435,455 pixels whatever their bit count.
        {"OneBitOverLimit", withSize(one, 16384, 16384), "Image is too large."},
        {"OneBitLargestWithinLimit", withSize(one, 16384, 16383), "Pixel data is truncated."},
        {"BitFieldsLargestWithinLimit", withSize(bitFields, 16384, 16383), "Pixel data is truncated."},
    };
    // clang-format on
}

// False where something else has taken array new's place (valgrind puts in its own allocator), so
// the recording would see nothing. The direct call cannot be elided as a new-expression can.
bool recordingWorks() {
    testalloc::startRecording();
    ::operator delete[](::operator new[](100));
    testalloc::stopRecording();
    return testalloc::largestRequest() == 100;
}

const char* const NOT_RECORDED =
    "cannot run: array new is not replaceable here (under valgrind, say), so the requests are not "
    "recorded";

class HugeClaim : public ::testing::TestWithParam<Refusal> {};

TEST_P(HugeClaim, IsRefusedWithoutAllocatingForIt) {
    const bool recorded = recordingWorks();
    testalloc::startRecording();
    expectRefused(GetParam());
    testalloc::stopRecording();
    const std::size_t largest = testalloc::largestRequest();
    if (!recorded) GTEST_FAIL() << NOT_RECORDED;
    EXPECT_LT(largest, STREAM_BUFFER_BOUND);
}

INSTANTIATE_TEST_SUITE_P(Table, HugeClaim, ::testing::ValuesIn(hugeClaims()), testcases::byName);

// bmp.read(file) with array new recorded: its result and the largest request it made.
std::pair<bool, std::size_t> readRecorded(Image::Bmp& bmp, const std::string& file) {
    testalloc::startRecording();
    const bool read = bmp.read(file.c_str());
    testalloc::stopRecording();
    return {read, testalloc::largestRequest()};
}

// An RLE stream can fill any image from a few bytes, so its image buffer is allocated at the
// claimed size before decoding. The worst case is the limit: 268,435,455 one-byte pixels in one
// buffer, which dataRGB shares; the stream passes through a fixed buffer of at most 64 KiB.
TEST(HugeClaimRle8, AllocatesTheImageSizeAndNoMore) {
    const bool recorded = recordingWorks();
    const int width = 16384;
    const int height = 16383;  // the largest height within the limit at this width
    TempDir dir;
    const std::string file = dir.write("a.bmp", withSize(makeRle8(1, 1, {0, 1}), width, height));
    Image::Bmp bmp;
    const auto [read, largest] = readRecorded(bmp, file);
    ASSERT_TRUE(read) << bmp.getError();
    EXPECT_EQ(bmp.getDataSize(), width * height);
    if (!recorded) GTEST_FAIL() << NOT_RECORDED;
    EXPECT_EQ(largest, static_cast<std::size_t>(width) * height);
}

// However long the stream, it costs the fixed buffer: 16 MiB of units that move nowhere (a delta
// of 0, 0) in front of a 1 x 1 image, then its pixel.
TEST(HugeClaimRle8, LongStreamIsNotLoadedWhole) {
    const bool recorded = recordingWorks();
    Bytes stream;
    stream.reserve((std::size_t{16} << 20) + 4);
    while (stream.size() < (std::size_t{16} << 20)) stream.insert(stream.end(), {0, 2, 0, 0});
    stream.insert(stream.end(), {1, 7, 0, 1});
    TempDir dir;
    const std::string file = dir.write("a.bmp", makeRle8(1, 1, stream));
    stream = Bytes();
    Image::Bmp bmp;
    const auto [read, largest] = readRecorded(bmp, file);
    ASSERT_TRUE(read) << bmp.getError();
    EXPECT_EQ(bmp.getData()[0], 7);
    if (!recorded) GTEST_FAIL() << NOT_RECORDED;
    EXPECT_LE(largest, STREAM_BUFFER_BOUND);
}

}  // namespace
