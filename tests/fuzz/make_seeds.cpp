// make_seeds: writes the fuzzer's starting inputs into the folder given as its argument. They are
// the kinds of file the unit tests build: every bit depth with and without row padding, both row
// orders, the core header, and RLE8 streams that use every kind of unit.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "bmp_builder.h"

namespace {

using testbmp::Bytes;
using testbmp::makeBmp;
using testbmp::makeRle8;
using testbmp::put16;
using testbmp::put32;
using testbmp::ramp;

void write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir + "/" + name + ".bmp", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The core-header layout: 12-byte info header with 16-bit width and height, 3-byte palette
// entries, then bottom-up rows padded to 4 bytes.
Bytes coreHeaderFile(int width, int height) {
    const int stride = (width + 3) / 4 * 4;
    const int offset = 14 + 12 + 3 * 256;
    Bytes b(static_cast<std::size_t>(offset + stride * height), 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    put32(b, 10, offset);
    put32(b, 14, 12);
    put16(b, 18, static_cast<std::uint32_t>(width));
    put16(b, 20, static_cast<std::uint32_t>(height));
    put16(b, 22, 1);
    put16(b, 24, 8);
    const Bytes pixels = ramp(static_cast<std::size_t>(stride) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) b[offset + i] = pixels[i];
    return b;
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
    write(dir, "core-header", coreHeaderFile(5, 3));

    // Encoded runs, an odd absolute run with its pad byte, end of line, delta and end of bitmap.
    const Bytes units = {3, 1, 0, 0, 0, 3, 4, 5, 6, 0, 0, 0, 2, 1, 1, 2, 7, 0, 0, 0, 1};
    write(dir, "rle8-units", makeRle8(4, 3, units));
    Bytes topDown = makeRle8(4, 3, units);
    put32(topDown, 22, static_cast<std::uint32_t>(-3));
    write(dir, "rle8-topdown", topDown);
    write(dir, "rle8-run-on", makeRle8(3, 2, {5, 9, 0, 4, 1, 2, 3, 4}));
    return 0;
}
