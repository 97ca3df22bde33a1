// GIF files through readPicture, written here with giflib's own encoder: the first frame in its
// logical screen, local and global colour tables, interlaced rows; and the files it refuses.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "format_helpers.h"
#include "gif_encoder.h"
#include "picture.h"

namespace {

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

void PrintTo(const GifCase& c, std::ostream* os) {
    *os << c.name;
}

class GifRead : public ::testing::TestWithParam<GifCase> {};

TEST_P(GifRead, FirstFrameInItsScreen) {
    const GifCase& c = GetParam();
    const Bytes file = testgif::encode(c.layout);
    const Frame& f = c.layout.frames[0];
    const int width = std::max(c.layout.width, f.left + f.width);
    const int height = std::max(c.layout.height, f.top + f.height);
    testfmt::Expected e{width, height, c.hasColour, c.storedAs, Bytes(3 * width * height), {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const GifColorType colour = expectedAt(c.layout, x, y);
            unsigned char* rgb = e.rgb.data() + 3 * (y * width + x);
            rgb[0] = colour.Red;
            rgb[1] = colour.Green;
            rgb[2] = colour.Blue;
        }
    }
    testfmt::expectPicture(file, e);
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

INSTANTIATE_TEST_SUITE_P(
    Kinds, GifRead,
    ::testing::Values(
        GifCase{"global256", screen(13, 11, colourTable(256, 5), 0, {frame(0, 0, 13, 11)}), true,
                "GIF, 8-bit global colour table"},
        GifCase{"global2", screen(13, 11, colourTable(2, 9), 0, {frame(0, 0, 13, 11)}), true,
                "GIF, 1-bit global colour table"},
        GifCase{"grayGlobal", screen(13, 11, grayTable(16), 0, {frame(0, 0, 13, 11)}), false,
                "GIF, 4-bit global colour table"},
        GifCase{"localOverGlobal",
                screen(13, 11, grayTable(4), 0, {frame(0, 0, 13, 11, false, colourTable(8, 3))}),
                true, "GIF, 3-bit local colour table"},
        GifCase{"localWithoutGlobal",
                screen(13, 11, {}, 0, {frame(0, 0, 13, 11, false, colourTable(32, 1))}), true,
                "GIF, 5-bit local colour table"},
        // Heights 11 and 1 to 5: passes that are empty or hold one row.
        GifCase{"interlaced", screen(13, 11, colourTable(64, 2), 0, {frame(0, 0, 13, 11, true)}),
                true, "GIF, 6-bit global colour table, interlaced"},
        GifCase{"interlacedHeight3", screen(5, 3, colourTable(4, 2), 0, {frame(0, 0, 5, 3, true)}),
                true, "GIF, 2-bit global colour table, interlaced"},
        GifCase{"interlacedHeight5", screen(5, 5, colourTable(4, 2), 0, {frame(0, 0, 5, 5, true)}),
                true, "GIF, 2-bit global colour table, interlaced"},
        // The background entry is the global table's, even under a local table.
        GifCase{"frameInsideScreen",
                screen(17, 15, colourTable(16, 4), 6, {frame(3, 2, 9, 7, false, grayTable(8))}),
                true, "GIF, 3-bit local colour table"},
        GifCase{"grayFrameColourBackgroundHidden",
                screen(9, 7, colourTable(16, 4), 6, {frame(0, 0, 9, 7, false, grayTable(8))}),
                false, "GIF, 3-bit local colour table"},
        GifCase{"backgroundPastTable", screen(12, 10, colourTable(4, 4), 9, {frame(2, 2, 5, 5)}),
                true, "GIF, 2-bit global colour table"},
        // A frame past the screen's right and bottom edges grows the picture.
        GifCase{"framePastScreen", screen(8, 6, colourTable(8, 8), 2, {frame(4, 3, 9, 7, true)}),
                true, "GIF, 3-bit global colour table, interlaced"},
        GifCase{"transparentIndexIgnored",
                screen(13, 11, colourTable(4, 6), 0, {frame(0, 0, 13, 11)}, true), true,
                "GIF, 2-bit global colour table"},
        GifCase{"secondFrameIgnored",
                screen(13, 11, colourTable(16, 6), 0,
                       {frame(0, 0, 13, 11), frame(0, 0, 13, 11, false, grayTable(2))}),
                true, "GIF, 4-bit global colour table"}));

// The bytes of one small frame, damaged in the ways a file can be.
Bytes validFile() {
    return testgif::encode(screen(13, 11, colourTable(256, 5), 0, {frame(0, 0, 13, 11)}));
}

// Offset of the first image descriptor (0x2c) of validFile(): after the header, the screen, the
// global table of 256 entries and the graphics control extension giflib writes for GIF89a.
const std::size_t DESCRIPTOR = 13 + 3 * 256;

struct GifRefusal {
    const char* name;
    Bytes (*damage)(Bytes);
    const char* message;
};

void PrintTo(const GifRefusal& c, std::ostream* os) {
    *os << c.name;
}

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

INSTANTIATE_TEST_SUITE_P(
    Table, GifRefused,
    ::testing::Values(
        GifRefusal{"cutInScreen", cutInScreen, "GIF file is truncated."},
        GifRefusal{"cutInTable", cutInTable, "GIF file is truncated."},
        GifRefusal{"cutInDescriptor", cutInDescriptor, "GIF file is truncated."},
        GifRefusal{"cutInImageData", cutInImageData, "GIF file is truncated."},
        GifRefusal{"noImage", noImage, "GIF file holds no image."},
        GifRefusal{"badRecord", badRecord, "GIF file is damaged: Wrong record type detected."},
        GifRefusal{"badCodeSize", badCodeSize, "GIF file is damaged: its image data is invalid."},
        GifRefusal{"tooManyPixels", tooManyPixels,
                   "GIF image is too large: more than 2147483647 pixels."}));

}  // namespace
