// make_seeds: writes the fuzzer's starting inputs into the folder given as its argument. They are
// the kinds of file the unit tests build: every bit depth with and without row padding, both row
// orders, the core and OS/2 v2 headers, palettes cut short, bit fields with their masks after the
// header or in it, and RLE8 and RLE4 streams that use every kind of unit.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bmp_builder.h"

namespace {

using testbmp::Bytes;
using testbmp::Format;
using testbmp::grayPalette;
using testbmp::makeBmp;
using testbmp::makeFile;
using testbmp::makeRle8;
using testbmp::put32;
using testbmp::ramp;

void write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir + "/" + name + ".bmp", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file of the format whose pixels are the bytes 1, 8, 15, ...: rows for uncompressed files.
Bytes formatFile(int width, int height, const Format& f) {
    return makeFile(width, height, f, ramp(testbmp::rowBytes(width, f.bitCount) * height));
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
        {"bf565-40", 16, 3, 40, {0xF800, 0x7E0, 0x1F}},
        {"bf555-52", 16, 3, 52, {0x7C00, 0x3E0, 0x1F}},
        {"bf4444-56", 16, 3, 56, {0xF00, 0xF0, 0xF, 0xF000}},
        {"abf4444-40", 16, 6, 40, {0xF00, 0xF0, 0xF, 0xF000}},
        {"bf-xrgb-40", 32, 3, 40, {0xFF0000, 0xFF00, 0xFF}},
        {"bf-bgra-124", 32, 3, 124, {0xFF00, 0xFF0000, 0xFF000000, 0xFF}},
        {"bf1010102-108", 32, 3, 108, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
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
    rle4.compression = 2;
    rle4.palette = grayPalette(16);
    const Bytes rle4Units = {3,    0x12, 0, 0, 0, 3, 0x45, 0x60, 0,    0, 0, 5, 0x12,
                             0x34, 0x50, 0, 0, 2, 1, 1,    2,    0x77, 0, 0, 0, 1};
    write(dir, "rle4-units", makeFile(5, 4, rle4, rle4Units));
    rle4.topDown = true;
    write(dir, "rle4-topdown", makeFile(5, 4, rle4, rle4Units));
    write(dir, "rle4-cut", makeFile(5, 4, rle4, {3, 0x12, 0, 0, 0, 5, 0x12}));
    return 0;
}
