// GIF files through readPicture, written here with giflib's own encoder: the first frame in its
// logical screen, local and global colour tables, interlaced rows; LZW streams written code by
// code; and the files it refuses.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "format_helpers.h"
#include "gif_encoder.h"
#include "picture.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;

using testgif::Frame;
using testgif::GifLayout;
using testgif::indexAt;
using testgif::Table;

Table colourTable(int entries, int seed) {
    Table t(entries);
    for (int k = 0; k < entries; ++k)
        t[k] = {static_cast<GifByteType>(k * 41 + seed), static_cast<GifByteType>(k * 13),
                static_cast<GifByteType>(255 - k * 7 - seed)};
    return t;
}

Table grayTable(int entries) {
    Table t(entries);
    for (int k = 0; k < entries; ++k) {
        const auto v = static_cast<GifByteType>(k * 255 / (entries - 1));
        t[k] = {v, v, v};
    }
    return t;
}

// The colour the policy shows at (x, y) of the picture: the first frame's table where the frame
// covers it, else the global background entry, black without one.
GifColorType expectedAt(const GifLayout& s, int x, int y) {
    const Frame& f = s.frames[0];
    if (x >= f.left && x < f.left + f.width && y >= f.top && y < f.top + f.height) {
        const Table& t = f.local.empty() ? s.global : f.local;
        return t[indexAt(f, s, x - f.left, y - f.top)];
    }
    if (s.background < static_cast<int>(s.global.size())) return s.global[s.background];
    return {0, 0, 0};
}

struct GifCase {
    const char* name;
    GifLayout layout;
    bool hasColour;
    const char* storedAs;
};

class GifRead : public ::testing::TestWithParam<GifCase> {};

// The picture a case shows, and its alpha: with transparency, 0 where the frame has index 1 (the
// encoder's transparent index), 255 elsewhere, the background too; empty without.
testfmt::Expected expected(const GifCase& c, Bytes& alpha) {
    const Frame& f = c.layout.frames[0];
    const int width = std::max(c.layout.width, f.left + f.width);
    const int height = std::max(c.layout.height, f.top + f.height);
    testfmt::Expected e{width, height, c.hasColour, c.storedAs, Bytes(3 * width * height), {}};
    alpha.clear();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const GifColorType colour = expectedAt(c.layout, x, y);
            unsigned char* rgb = e.rgb.data() + 3 * (y * width + x);
            rgb[0] = colour.Red;
            rgb[1] = colour.Green;
            rgb[2] = colour.Blue;
            const bool inFrame =
                x >= f.left && x < f.left + f.width && y >= f.top && y < f.top + f.height;
            if (c.layout.transparency)
                alpha.push_back(inFrame && indexAt(f, c.layout, x - f.left, y - f.top) == 1 ? 0
                                                                                            : 255);
        }
    }
    return e;
}

TEST_P(GifRead, FirstFrameInItsScreen) {
    Bytes alpha;
    testfmt::expectPicture(testgif::encode(GetParam().layout), expected(GetParam(), alpha));
}

// At 16 bits: the colour widened and its 16-bit luma; the transparent index's pixels alpha 0.
TEST_P(GifRead, AtSixteenBitsWithTheTransparentIndex) {
    Bytes alpha;
    const testfmt::Expected e = expected(GetParam(), alpha);
    testfmt::expectWidened(testgif::encode(GetParam().layout), e, alpha);
}

Frame frame(int left, int top, int width, int height, bool interlaced = false, Table local = {}) {
    Frame f;
    f.left = left;
    f.top = top;
    f.width = width;
    f.height = height;
    f.interlaced = interlaced;
    f.local = std::move(local);
    return f;
}

GifLayout screen(int width, int height, Table global, int background, std::vector<Frame> frames,
                 bool transparency = false) {
    GifLayout s;
    s.width = width;
    s.height = height;
    s.global = std::move(global);
    s.background = background;
    s.frames = std::move(frames);
    s.transparency = transparency;
    return s;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, GifRead,
    ::testing::Values(
        GifCase{"global256", screen(13, 11, colourTable(256, 5), 0, {frame(0, 0, 13, 11)}), true, "GIF, 8-bit global colour table"},
        GifCase{"global2", screen(13, 11, colourTable(2, 9), 0, {frame(0, 0, 13, 11)}), true, "GIF, 1-bit global colour table"},
        GifCase{"grayGlobal", screen(13, 11, grayTable(16), 0, {frame(0, 0, 13, 11)}), false, "GIF, 4-bit global colour table"},
        GifCase{"localOverGlobal", screen(13, 11, grayTable(4), 0, {frame(0, 0, 13, 11, false, colourTable(8, 3))}), true, "GIF, 3-bit local colour table"},
        GifCase{"localWithoutGlobal", screen(13, 11, {}, 0, {frame(0, 0, 13, 11, false, colourTable(32, 1))}), true, "GIF, 5-bit local colour table"},
        // Heights 11 and 1 to 5: passes that are empty or hold one row.
        GifCase{"interlaced", screen(13, 11, colourTable(64, 2), 0, {frame(0, 0, 13, 11, true)}), true, "GIF, 6-bit global colour table, interlaced"},
        GifCase{"interlacedHeight3", screen(5, 3, colourTable(4, 2), 0, {frame(0, 0, 5, 3, true)}), true, "GIF, 2-bit global colour table, interlaced"},
        GifCase{"interlacedHeight5", screen(5, 5, colourTable(4, 2), 0, {frame(0, 0, 5, 5, true)}), true, "GIF, 2-bit global colour table, interlaced"},
        // The background entry is the global table's, even under a local table.
        GifCase{"frameInsideScreen", screen(17, 15, colourTable(16, 4), 6, {frame(3, 2, 9, 7, false, grayTable(8))}), true, "GIF, 3-bit local colour table"},
        GifCase{"grayFrameColourBackgroundHidden", screen(9, 7, colourTable(16, 4), 6, {frame(0, 0, 9, 7, false, grayTable(8))}), false, "GIF, 3-bit local colour table"},
        GifCase{"backgroundPastTable", screen(12, 10, colourTable(4, 4), 9, {frame(2, 2, 5, 5)}), true, "GIF, 2-bit global colour table"},
        // A frame past the screen's right and bottom edges grows the picture.
        GifCase{"framePastScreen", screen(8, 6, colourTable(8, 8), 2, {frame(4, 3, 9, 7, true)}), true, "GIF, 3-bit global colour table, interlaced"},
        GifCase{"transparentIndexKeepsItsColour", screen(13, 11, colourTable(4, 6), 0, {frame(0, 0, 13, 11)}, true), true, "GIF, 2-bit global colour table"},
        GifCase{"transparentInsideScreen", screen(17, 15, colourTable(16, 4), 6, {frame(3, 2, 9, 7)}, true), true, "GIF, 4-bit global colour table"},
        GifCase{"secondFrameIgnored", screen(13, 11, colourTable(16, 6), 0, {frame(0, 0, 13, 11), frame(0, 0, 13, 11, false, grayTable(2))}), true, "GIF, 4-bit global colour table"},
        // Enough codes to fill the 4096-entry table several times: 12-bit codes, clear codes.
        GifCase{"tableFilled", screen(640, 400, colourTable(256, 3), 0, {frame(0, 0, 640, 400)}), true, "GIF, 8-bit global colour table"}),
    testcases::byName);
// clang-format on

// ---- LZW streams written code by code ----

using testgif::LzwStream;

// Code size 2: clear code 4, end code 5, the first table entry 6.
LzwStream codes2(std::vector<int> codes, int blockBytes = 255) {
    return LzwStream{2, std::move(codes), blockBytes};
}

struct LzwRead {
    const char* name;
    int width, height;
    LzwStream stream;
    std::vector<int> indices;  // the frame's, top row first
};

// A table filled to its 4096 entries with no clear code, then 12-bit codes of that full table (a
// deferred clear), then a clear code and 9-bit codes again. Literals i * 7 % 256 for i = 0 to
// 3838 add entries 258 to 4095, entry 258 + j being literals j and j + 1.
LzwRead deferredClear() {
    LzwRead r{"deferredClear", 50, 77, LzwStream{8, {256}, 255}, {}};
    const auto literal = [](int i) { return i * 7 % 256; };
    for (int i = 0; i <= 3838; ++i) {
        r.stream.codes.push_back(literal(i));
        r.indices.push_back(literal(i));
    }
    const std::vector<int> full = {5, 4095, 300, 17, 33, 256, 9, 250, 258, 257};
    r.stream.codes.insert(r.stream.codes.end(), full.begin(), full.end());
    const std::vector<int> shown = {
        5, literal(3837), literal(3838), literal(42), literal(43), 17, 33, 9, 250, 9, 250};
    r.indices.insert(r.indices.end(), shown.begin(), shown.end());
    return r;
}

class LzwReads : public ::testing::TestWithParam<LzwRead> {};

TEST_P(LzwReads, TheFrameItsCodesMake) {
    const LzwRead& c = GetParam();
    const Table table = colourTable(1 << c.stream.codeSize, 7);
    ASSERT_EQ(c.indices.size(), static_cast<std::size_t>(c.width * c.height));
    testfmt::Expected e;
    e.width = c.width;
    e.height = c.height;
    e.hasColour = true;
    e.storedAs = "GIF, " + std::to_string(c.stream.codeSize) + "-bit global colour table";
    for (int k : c.indices)
        e.rgb.insert(e.rgb.end(), {table[k].Red, table[k].Green, table[k].Blue});
    testfmt::expectPicture(testgif::rawFile(c.width, c.height, table, c.stream), e);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Streams, LzwReads,
    ::testing::Values(
        // 1; 6 = 1 1 while it is being added (the code of the next entry); 6 again, adding 7 = 1 1
        // 1, after which codes are 4 bits wide; 2. Strings cross the rows of 2 pixels.
        LzwRead{"nextEntryAndWiderCodes", 2, 3, codes2({4, 1, 6, 6, 2, 5}), {1, 1, 1, 1, 1, 2}},
        LzwRead{"oneByteSubBlocks", 2, 3, codes2({4, 1, 6, 6, 2, 5}, 1), {1, 1, 1, 1, 1, 2}},
        LzwRead{"noClearCodeFirst", 2, 3, codes2({1, 6, 6, 2, 5}), {1, 1, 1, 1, 1, 2}},
        // The last string runs past the frame's 4 pixels; the code after it (past the table) and
        // the missing end code are never read.
        LzwRead{"codesPastTheFrame", 4, 1, codes2({4, 1, 6, 6, 15}), {1, 1, 1, 1}},
        deferredClear()),
    testcases::byName);
// clang-format on

struct LzwRefusal {
    const char* name;
    int width, height;
    LzwStream stream;
    const char* message;
};

// The codes, then 16 literals and the end code: a decoder that goes on past a fault fills the
// 4 x 4 frame.
LzwStream thenFull(std::vector<int> codes) {
    codes.insert(codes.end(), 16, 3);
    codes.push_back(5);
    return codes2(std::move(codes));
}

class LzwRefused : public ::testing::TestWithParam<LzwRefusal> {};

TEST_P(LzwRefused, WithItsMessage) {
    const LzwRefusal& c = GetParam();
    testfmt::expectRefused(
        testgif::rawFile(c.width, c.height, colourTable(1 << std::max(c.stream.codeSize, 1), 7),
                         c.stream),
        c.message);
}

const char* const PAST_TABLE =
    "The GIF file is damaged (its image data holds a code past the code table).";
const char* const ENDS_EARLY =
    "The GIF file is damaged (its image data ends before the frame is full).";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Streams, LzwRefused,
    ::testing::Values(
        // After 1 the next entry is 6, 7 is past it; after 1 2 3 6 7 it is 10, and 11 is past it.
        LzwRefusal{"codePastTheNextEntry", 4, 4, thenFull({4, 1, 7}), PAST_TABLE},
        LzwRefusal{"codePastTheNextEntryLater", 4, 4, thenFull({4, 1, 2, 3, 6, 7, 11}), PAST_TABLE},
        // Right after a clear code the table holds nothing, its next entry included, and nothing
        // from before the clear code.
        LzwRefusal{"tableCodeAfterClear", 4, 4, thenFull({4, 6}), PAST_TABLE},
        LzwRefusal{"tableCodeAfterSecondClear", 4, 4, thenFull({4, 1, 2, 4, 6}), PAST_TABLE},
        LzwRefusal{"endCodeEarly", 4, 4, codes2({4, 1, 6, 6, 2, 5}), ENDS_EARLY},
        // The sub-blocks end with 8 of 16 pixels, no end code.
        LzwRefusal{"subBlocksEndEarly", 4, 4, codes2({4, 1, 6, 6, 2, 0, 0}), ENDS_EARLY},
        LzwRefusal{"noSubBlocks", 4, 4, codes2({}), ENDS_EARLY},
        // Code size 0: codes of 1 bit cannot hold the end code.
        LzwRefusal{"codeSizeZero", 4, 4, LzwStream{0, {1, 0, 0, 2}, 255}, "The GIF file is damaged (its image data is invalid)."}),
    testcases::byName);
// clang-format on

// ---- Damaged files ----

// The bytes of one small frame, damaged in the ways a file can be.
Bytes validFile() {
    return testgif::encode(screen(13, 11, colourTable(256, 5), 0, {frame(0, 0, 13, 11)}));
}

// Offset of the first image descriptor (0x2c) of validFile(): after the header, the screen and the
// global table of 256 entries (giflib writes no extension without transparency).
const std::size_t DESCRIPTOR = 13 + 3 * 256;

struct GifRefusal {
    const char* name;
    Bytes (*damage)(Bytes);
    const char* message;
};

Bytes cutInScreen(Bytes f) {
    f.resize(10);
    return f;
}
Bytes cutInTable(Bytes f) {
    f.resize(13 + 100);
    return f;
}
Bytes cutInDescriptor(Bytes f) {
    f.resize(DESCRIPTOR + 5);
    return f;
}
Bytes cutInImageData(Bytes f) {
    f.resize(DESCRIPTOR + 10 + 20);
    return f;
}
Bytes noImage(Bytes f) {
    f.resize(DESCRIPTOR);
    f.push_back(0x3b);
    return f;
}
Bytes badRecord(Bytes f) {
    f[DESCRIPTOR] = 0x77;
    return f;
}
// An LZW minimum code size of 12 leaves no room for the clear and end codes.
Bytes badCodeSize(Bytes f) {
    f[DESCRIPTOR + 10] = 12;
    return f;
}
Bytes tooManyPixels(Bytes f) {
    f[6] = f[7] = f[8] = f[9] = 0xff;  // a 65535 x 65535 screen
    return f;
}

class GifRefused : public ::testing::TestWithParam<GifRefusal> {};

TEST_P(GifRefused, WithItsMessageAndNoPicture) {
    ASSERT_EQ(validFile()[DESCRIPTOR], 0x2c);
    testfmt::expectRefused(GetParam().damage(validFile()), GetParam().message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, GifRefused,
    ::testing::Values(
        GifRefusal{"cutInScreen", cutInScreen, "The GIF file is truncated."},
        GifRefusal{"cutInTable", cutInTable, "The GIF file is truncated."},
        GifRefusal{"cutInDescriptor", cutInDescriptor, "The GIF file is truncated."},
        GifRefusal{"cutInImageData", cutInImageData, "The GIF file is truncated."},
        GifRefusal{"noImage", noImage, "The GIF file holds no image."},
        GifRefusal{"badRecord", badRecord, "The GIF file is damaged (Wrong record type detected)."},
        GifRefusal{"badCodeSize", badCodeSize, "The GIF file is damaged (its image data is invalid)."},
        GifRefusal{"tooManyPixels", tooManyPixels, "The GIF image is too large: more than 2147483647 pixels."}),
    testcases::byName);
// clang-format on

}  // namespace
