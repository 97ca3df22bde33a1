// PBM, PGM, PPM and PAM files through readPicture, their bytes written here: ASCII and binary,
// every maxval width, PAM tuple types, comments, at 8 and at 16 bits with their alpha; and the
// files the reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "array_new_probe.h"
#include "cases.h"
#include "format_helpers.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::scaleTo8;

// Odd width, so that P4 rows end inside a byte.
constexpr int W = 13;
// Three headers in the table below spell 13 and 5 out (p5Comments, p4Comments and
// p4CommentAfterHeight), so a change of W or H must be made there too.
constexpr int H = 5;

// DIGITS puts no separator between samples, so it suits one-digit values only. BITS keeps one bit
// per sample and needs depth 1 and maxval 1.
enum class Raster { ASCII, DIGITS, BINARY, BITS };

// One readable file and what to expect of it. The numeric fields repeat what the header's text
// says and nothing compares the two, so they must be changed together. The table fills the fields
// by position, so their order matters.
struct PnmCase {
    const char* name;
    // It ends with the one character that separates it from the raster, since fileOf adds none.
    std::string header;  // everything before the raster
    Raster raster;
    // 1 and 2 are expected as gray, 3 and 4 as colour; in 2 and 4 the last sample is alpha.
    int depth;        // samples per pixel
    unsigned maxval;  // 1 for PBM
    // Stays false for PAM's BLACKANDWHITE and for a PGM of maxval 1, where 1 is the bright end.
    bool pbm;         // 1 is black
    bool hasColour;
    const char* storedAs;
};

// The same values on each call, so that the file and the expectation built from it agree. Sample 0
// is 0 and sample 1 is maxval, which puts both ends of the range in each case; the rest are
// scattered by a multiplier and cut to 0..maxval by the remainder. For maxval 255, sample 2 is (2
// * 2654435761 >> 5) % 256 = 155.
std::vector<unsigned> samplesFor(const PnmCase& c) {
    std::vector<unsigned> s(static_cast<std::size_t>(W) * H * c.depth);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = i == 1 ? c.maxval : static_cast<unsigned>((i * 2654435761u >> 5) % (c.maxval + 1));
    return s;
}

// The raster of samples: decimal with white space and a comment now and then, P1's digits
// side by side, one or two bytes (big-endian) per sample, or P4's rows of bits.
Bytes fileOf(const PnmCase& c, const std::vector<unsigned>& samples) {
    Bytes b(c.header.begin(), c.header.end());
    const auto text = [&](const std::string& t) { b.insert(b.end(), t.begin(), t.end()); };
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const unsigned v = samples[i];
        switch (c.raster) {
            case Raster::ASCII:
                // The comment follows its number with no space, so '#' itself must end the number,
                // and its 12 would count as a sample if the comment were not skipped. Index 3 gets
                // a comment, 5 a line end and 6 a space; at 10, where both rules apply, the
                // comment wins.
                text(std::to_string(v) + (i % 7 == 3 ? "# a comment 12\n" : i % 5 ? " " : "\n"));
                break;
            case Raster::DIGITS:
                // Breaks come after samples 8, 17, 26 and so on, out of step with the rows of 13,
                // so a reader cannot take line ends for row ends.
                text(std::to_string(v) + (i % 9 == 8 ? "\n#x\n" : ""));
                break;
            case Raster::BINARY:
                // Two bytes start at maxval 256, whatever the sample's own value: with maxval 4095
                // a sample of 5 is written as 00 05.
                if (c.maxval > 255) b.push_back(static_cast<unsigned char>(v >> 8));
                b.push_back(static_cast<unsigned char>(v));
                break;
            case Raster::BITS:
                // i % W is the column, so a new byte starts at columns 0 and 8 and each row begins
                // on a byte of its own: two bytes a row, ten in all. Column 0 comes first, which
                // keeps the next line from changing the header's last byte.
                if (i % W % 8 == 0) b.push_back(0);
                // The leftmost pixel is the highest bit: column 9 is shifted by 6, giving 0x40.
                // The three low bits of a row's second byte stay 0.
                b.back() |= static_cast<unsigned char>(v << (7 - i % W % 8));
                break;
        }
    }
    return b;
}

// The plain tests named PnmRead do not use this fixture. The parametrized ones run under the
// prefix Kinds/, which keeps the two suites apart.
class PnmRead : public ::testing::TestWithParam<PnmCase> {};

TEST_P(PnmRead, GrayAndColourFollowThePolicy) {
    const PnmCase& c = GetParam();
    const std::vector<unsigned> samples = samplesFor(c);
    // Three bytes per pixel even for gray, whose value is repeated in the loop below.
    testfmt::Expected e{W, H, c.hasColour, c.storedAs, Bytes(3 * W * H), {}};
    for (int i = 0; i < W * H; ++i) {
        const unsigned* p = samples.data() + i * c.depth;
        for (int k = 0; k < 3; ++k) {
            // Gray files give their first sample to all three channels. With depth 2 or 4 the last
            // sample is stepped over here; the 16-bit test looks at it.
            const unsigned v = p[c.depth >= 3 ? k : 0];
            e.rgb[3 * i + k] = c.pbm ? (v ? 0 : 255) : scaleTo8(v, c.maxval);
        }
    }
    testfmt::expectPicture(fileOf(c, samples), e);
}

// At 16 bits: samples scaled from maxval by (v * 65535 * 2 + m) / (2 * m) (65535 as stored),
// PBM's 1 black; the bits in use maxval's; a PAM's last sample of 2 or 4 its alpha.
TEST_P(PnmRead, AtSixteenBitsWithAlphaAndBitsInUse) {
    const PnmCase& c = GetParam();
    const std::vector<unsigned> samples = samplesFor(c);
    testfmt::Expected16 e;
    e.bits = testfmt::bitsOf(c.maxval);
    // A maxval of 4095 uses 12 bits, which leaves a shift of 4.
    e.levelShift = 16 - e.bits;
    e.rgb.resize(3 * W * H);
    const bool alpha = c.depth == 2 || c.depth == 4;
    // Without alpha the vector stays empty, so the expectation itself says whether the file has
    // one.
    if (alpha) e.alpha.resize(W * H);
    for (int i = 0; i < W * H; ++i) {
        const unsigned* p = samples.data() + i * c.depth;
        for (int k = 0; k < 3; ++k) {
            const unsigned v = p[c.depth >= 3 ? k : 0];
            e.rgb[3 * i + k] = c.pbm ? (v ? 0 : 65535) : testfmt::scaleTo16(v, c.maxval);
        }
        if (alpha) e.alpha[i] = testfmt::alphaByte(p[c.depth - 1], c.maxval);
    }
    testfmt::expectPicture16(fileOf(c, samples), W, H, c.hasColour, e);
}

// The rule at known values of 12-bit, 7-bit and 16-bit samples, and the 16-bit luma of pure
// colours: (299 R + 587 G + 114 B + 500) / 1000 of the 16-bit samples.
TEST(PnmRead, SixteenBitValuesAndLumaAtKnownPoints) {
    // Results worked out by hand, so that an error shared by the reader and the scaling helpers of
    // the tests above would still show.
    struct Known {
        std::string file;
        std::vector<std::uint16_t> gray;
        int bits;
    };
    // The division drops the fraction: 2047 gives (2047 * 131070 + 4095) / 8190, just below 32760,
    // hence 32759.
    const std::string twelve = "P2\n6 1\n4095\n0 1 2047 2048 4094 4095\n";
    // A maxval that is not a power of two less one: 49 gives (49 * 131070 + 100) / 200 = 32112.65,
    // so 32112.
    const std::string seven = "P2\n4 1\n100\n1 49 50 99\n";
    // Pure red gives (299 * 65535 + 500) / 1000 = 19595, and the last pixel (299 + 587 + 228 +
    // 500) / 1000 = 1.
    const std::string colours = "P3\n4 1\n65535\n65535 0 0  0 65535 0  0 0 65535  1 1 2\n";
    const Known cases[] = {
        {twelve, {0, 16, 32759, 32776, 65519, 65535}, 12},
        {seven, {655, 32112, 32768, 64880}, 7},
        {colours, {19595, 38469, 7471, 1}, 16},
    };
    for (const Known& k : cases) {
        SCOPED_TRACE(k.file);
        Image::Picture picture;
        std::string error;
        // ASSERT, not EXPECT, because the lines below read the picture's samples. A failure ends
        // the whole test, later cases included.
        ASSERT_TRUE(testfmt::readBytes(Bytes(k.file.begin(), k.file.end()), picture,
                                       {false, Image::Depth::SIXTEEN, false}, error))
            << error;
        EXPECT_EQ(picture.bits, k.bits);
        // gray16 is a bare pointer, so the expected list sets how much is read; it must not be
        // longer than the file's pixel count.
        EXPECT_EQ(
            std::vector<std::uint16_t>(picture.gray16.get(), picture.gray16.get() + k.gray.size()),
            k.gray);
    }
}

// In a P4 header this line end is the single separator before the raster; a second one would be
// read as pixels.
const std::string SIZE = std::to_string(W) + " " + std::to_string(H) + "\n";

// Each line in fields must bring its own line end, or ENDHDR would run into the last one.
std::string pam(const std::string& fields) {
    return "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) + "\n" + fields +
           "ENDHDR\n";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, PnmRead,
    ::testing::Values(
        PnmCase{"p1", "P1\n" + SIZE, Raster::ASCII, 1, 1, true, false, "PBM, ASCII"},
        PnmCase{"p1Digits", "P1\n" + SIZE, Raster::DIGITS, 1, 1, true, false, "PBM, ASCII"},
        PnmCase{"p4", "P4\n" + SIZE, Raster::BITS, 1, 1, true, false, "PBM, binary"},
        PnmCase{"p2", "P2\n" + SIZE + "255\n", Raster::ASCII, 1, 255, false, false, "PGM, ASCII, maxval 255"},
        PnmCase{"p2Maxval7", "P2\n" + SIZE + "7\n", Raster::ASCII, 1, 7, false, false, "PGM, ASCII, maxval 7"},
        PnmCase{"p2Maxval65535", "P2\n" + SIZE + "65535\n", Raster::ASCII, 1, 65535, false, false, "PGM, ASCII, maxval 65535"},
        PnmCase{"p5", "P5\n" + SIZE + "255\n", Raster::BINARY, 1, 255, false, false, "PGM, binary, maxval 255"},
        PnmCase{"p5Maxval1", "P5\n" + SIZE + "1\n", Raster::BINARY, 1, 1, false, false, "PGM, binary, maxval 1"},
        PnmCase{"p5Maxval100", "P5\n" + SIZE + "100\n", Raster::BINARY, 1, 100, false, false, "PGM, binary, maxval 100"},
        PnmCase{"p5Maxval256", "P5\n" + SIZE + "256\n", Raster::BINARY, 1, 256, false, false, "PGM, binary, maxval 256"},
        PnmCase{"p5Maxval65535", "P5\n" + SIZE + "65535\n", Raster::BINARY, 1, 65535, false, false, "PGM, binary, maxval 65535"},
        PnmCase{"p5Maxval4095", "P5\n" + SIZE + "4095\n", Raster::BINARY, 1, 4095, false, false, "PGM, binary, maxval 4095"},
        PnmCase{"p3", "P3\n" + SIZE + "255\n", Raster::ASCII, 3, 255, false, true, "PPM, ASCII, maxval 255"},
        PnmCase{"p3Maxval300", "P3\n" + SIZE + "300\n", Raster::ASCII, 3, 300, false, true, "PPM, ASCII, maxval 300"},
        PnmCase{"p6", "P6\n" + SIZE + "255\n", Raster::BINARY, 3, 255, false, true, "PPM, binary, maxval 255"},
        PnmCase{"p6Maxval31", "P6\n" + SIZE + "31\n", Raster::BINARY, 3, 31, false, true, "PPM, binary, maxval 31"},
        PnmCase{"p6Maxval65535", "P6\n" + SIZE + "65535\n", Raster::BINARY, 3, 65535, false, true, "PPM, binary, maxval 65535"},
        // Comments and white space wherever the header allows them.
        PnmCase{"p5Comments", "P5# after the magic\n \t13#width\n#own line\n5\r\n# before\n100\n", Raster::BINARY, 1, 100, false, false, "PGM, binary, maxval 100"},
        PnmCase{"p4Comments", "P4\n#c\n13#c\n5\n", Raster::BITS, 1, 1, true, false, "PBM, binary"},
        // After the last number, the end of the comment's line is the character before the raster.
        PnmCase{"p6CommentAfterMaxval", "P6\n" + SIZE + "255#c\n", Raster::BINARY, 3, 255, false,
                true, "PPM, binary, maxval 255"},
        PnmCase{"p4CommentAfterHeight", "P4 13 5# c\r", Raster::BITS, 1, 1, true, false,
                "PBM, binary"},
        PnmCase{"p2CommentAfterMaxval", "P2\n" + SIZE + "7#c\n", Raster::ASCII, 1, 7, false, false,
                "PGM, ASCII, maxval 7"},
        // PAM: BLACKANDWHITE's 1 is white.
        PnmCase{"pamBlackAndWhite", pam("DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n"), Raster::BINARY, 1, 1, false, false, "PAM, BLACKANDWHITE, maxval 1"},
        PnmCase{"pamBlackAndWhiteAlpha", pam("DEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\n"), Raster::BINARY, 2, 1, false, false, "PAM, BLACKANDWHITE_ALPHA, maxval 1"},
        PnmCase{"pamGrayscale", pam("DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n"), Raster::BINARY, 1, 255, false, false, "PAM, GRAYSCALE, maxval 255"},
        PnmCase{"pamGrayscaleAlpha16", pam("DEPTH 2\nMAXVAL 4095\nTUPLTYPE GRAYSCALE_ALPHA\n"), Raster::BINARY, 2, 4095, false, false, "PAM, GRAYSCALE_ALPHA, maxval 4095"},
        PnmCase{"pamRgb", pam("DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"), Raster::BINARY, 3, 255, false, true, "PAM, RGB, maxval 255"},
        PnmCase{"pamRgbAlpha", pam("TUPLTYPE RGB_ALPHA\nDEPTH 4\nMAXVAL 200\n"), Raster::BINARY, 4, 200, false, true, "PAM, RGB_ALPHA, maxval 200"},
        PnmCase{"pamRgbAlpha16", pam("DEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\n"), Raster::BINARY, 4, 65535, false, true, "PAM, RGB_ALPHA, maxval 65535"},
        PnmCase{"pamWithoutTupltype", pam("DEPTH 3\nMAXVAL 255\n"), Raster::BINARY, 3, 255, false, true, "PAM, depth 3, maxval 255"},
        PnmCase{"pamComments", pam("# a comment\nDEPTH 1\n  \n\tMAXVAL 9 \nTUPLTYPE GRAYSCALE\n"), Raster::BINARY, 1, 9, false, false, "PAM, GRAYSCALE, maxval 9"}),
    testcases::byName);
// clang-format on

struct PnmRefusal {
    const char* name;
    // A string literal stops at its first zero byte here, so samples written as escapes cannot
    // include 0.
    std::string file;
    const char* message;
};

// Counts bytes, not pixels or samples: a 2 x 2 P6 with two-byte samples takes 24. Each byte is 32,
// so a two-byte sample is 0x2020 = 8224.
std::string gray(int bytes) {
    return std::string(static_cast<std::size_t>(bytes), '\x20');
}

class PnmRefused : public ::testing::TestWithParam<PnmRefusal> {};

TEST_P(PnmRefused, WithItsMessageAndNoPicture) {
    const std::string& f = GetParam().file;
    testfmt::expectRefused(Bytes(f.begin(), f.end()), GetParam().message);
}

// The cases try 0 and 65536, the nearest values outside the range. A maxval of 0 would make the
// scaling rule divide by zero.
const char* const MAXVAL = "The PNM file is damaged (its maxval is not 1 to 65535).";
// Also fixes the order of the checks: the samples of sixteenBitCut are 8224 with a maxval of 1000,
// yet the missing byte is what must be reported.
const char* const TRUNCATED = "The PNM file is truncated.";
const char* const HEADER_BAD = "The PNM file is damaged (its header is invalid).";
// A sample equal to maxval is allowed: in aboveMaxval the bytes are 100 and 101 against 100, and
// the second is at fault. In aboveMaxval16, 03 e9 is 1001 against 1000.
const char* const ABOVE = "The PNM file is damaged (a sample larger than its maxval).";
const char* const CHARACTER = "The PNM file is damaged (an invalid character in its samples).";
// 65536 * 32768 is 2147483648, one above the limit. Those files have no raster, so the size must
// be judged before the length. 3333333333 * 3033333333 is about 1.01e19, past a signed 64-bit
// integer, and the width of hugeWidth does not fit in 64 bits by itself.
const char* const TOO_LARGE = "The PNM image is too large: more than 2147483647 pixels.";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PnmRefused,
    ::testing::Values(
        PnmRefusal{"maxval0", "P5\n2 2\n0\n" + gray(4), MAXVAL},
        PnmRefusal{"maxval0Ascii", "P2\n1 1\n0\n0\n", MAXVAL},
        PnmRefusal{"maxval0Pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 0\nENDHDR\n\x01", MAXVAL},
        PnmRefusal{"maxval65536", "P5\n2 2\n65536\n" + gray(8), MAXVAL},
        PnmRefusal{"binaryCut", "P5\n2 2\n255\n" + gray(3), TRUNCATED},
        PnmRefusal{"sixteenBitCut", "P6\n2 2\n1000\n" + gray(23), TRUNCATED},
        PnmRefusal{"bitsCut", "P4\n9 2\n" + gray(3), TRUNCATED},
        PnmRefusal{"pamCut", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n" + gray(7), TRUNCATED},
        PnmRefusal{"asciiCut", "P2\n2 2\n255\n1 2 3", TRUNCATED},
        PnmRefusal{"asciiBitsCut", "P1\n3 1\n01", TRUNCATED},
        PnmRefusal{"headerCutAfterWidth", "P5\n13", TRUNCATED},
        PnmRefusal{"headerCutAfterMaxval", "P5\n2 2\n255", TRUNCATED},
        PnmRefusal{"headerCutInComment", "P5\n2 2 # no end", TRUNCATED},
        PnmRefusal{"magicOnly", "P6", TRUNCATED},
        PnmRefusal{"letterForWidth", "P5\nx 2\n255\n" + gray(4), HEADER_BAD},
        PnmRefusal{"noSpaceAfterMaxval", "P5\n2 2\n255x" + gray(4), HEADER_BAD},
        PnmRefusal{"headerCutInCommentAfterMaxval", "P5\n2 2\n255#c", TRUNCATED},
        PnmRefusal{"aboveMaxval", "P5\n2 1\n100\n\x64\x65", ABOVE},
        PnmRefusal{"aboveMaxval16", "P5\n1 1\n1000\n\x03\xe9", ABOVE},
        PnmRefusal{"aboveMaxvalAscii", "P3\n1 1\n7\n1 8 2\n", ABOVE},
        PnmRefusal{"letterInSamples", "P2\n2 1\n255\n1 a\n", CHARACTER},
        PnmRefusal{"signInSamples", "P2\n2 1\n255\n1 -2\n", CHARACTER},
        PnmRefusal{"twoInBits", "P1\n2 1\n12\n", CHARACTER},
        PnmRefusal{"zeroWidth", "P5\n0 2\n255\n", "The PNM image has no pixels."},
        PnmRefusal{"zeroHeightPam", "P7\nWIDTH 2\nHEIGHT 0\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "The PNM image has no pixels."},
        PnmRefusal{"tooManyPixels", "P5\n65536 32768\n255\n", TOO_LARGE},
        PnmRefusal{"hugeWidth", "P4\n99999999999999999999 1\n", TOO_LARGE},
        // Found by fuzzing: sides of ten digits each, whose product overflowed.
        PnmRefusal{"hugeWidthAndHeight", "P5\n3333333333 3033333333\n255\n", TOO_LARGE},
        PnmRefusal{"hugeWidthAndHeightPam", "P7\nWIDTH 99999999999\nHEIGHT 99999999999\nDEPTH 1\nMAXVAL 1\nENDHDR\n", TOO_LARGE},
        PnmRefusal{"pamWithoutMaxval", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n\x01", "The PNM file is damaged (its PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL)."},
        PnmRefusal{"pamWithoutEnd", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\n", TRUNCATED},
        PnmRefusal{"pamUnknownField", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nCOLOUR 3\n", "The PNM file is damaged (its PAM header is invalid)."},
        PnmRefusal{"pamUnknownTupltype", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE CMYK\nENDHDR\n\x01", "The PAM file's TUPLTYPE is not supported."},
        PnmRefusal{"pamDepthMismatch", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 9\nTUPLTYPE RGB\nENDHDR\n\x01", "The PNM file is damaged (its PAM DEPTH does not match its TUPLTYPE)."}),
    testcases::byName);
// clang-format on

// Headers claiming 40000 x 40000 pixels (1.6 GB of gray) in files of a few bytes are refused
// before the picture is allocated: binary rasters by the file's length, ASCII ones by one byte
// per sample at least. The largest request left is the reader's own 64 KiB buffer.
TEST(PnmRead, HugeClaimsCutShortAllocateNothingForThem) {
    // 1600000000 pixels is below the limit for TOO_LARGE, so these files get as far as the length
    // check. The P6 one claims 9.6 GB of samples, a count that does not fit in 32 bits.
    for (const std::string& f : std::vector<std::string>{
             "P5\n40000 40000\n255\n" + gray(100), "P6\n40000 40000\n65535\n" + gray(100),
             "P4\n40000 40000\n" + gray(100), "P2\n40000 40000\n9\n1 2 3\n",
             "P7\nWIDTH 40000\nHEIGHT 40000\nDEPTH 4\nMAXVAL 255\nENDHDR\n"}) {
        SCOPED_TRACE(f.substr(0, 2));
        Image::Picture picture;
        std::string error;
        // The recorded span also takes in the copy of f into Bytes, which is far below the limit.
        // The expectations stay outside it, so that their own allocations are not counted.
        testalloc::startRecording();
        const bool read = testfmt::readBytes(Bytes(f.begin(), f.end()), picture, false, error);
        testalloc::stopRecording();
        EXPECT_FALSE(read);
        EXPECT_EQ(error, TRUNCATED);
        EXPECT_LE(testalloc::largestRequest(), std::size_t{64 * 1024});
    }
}

}  // namespace
