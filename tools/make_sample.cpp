// make_sample.cpp: writes the viewer's sample image, a 256 x 256 8-bit gray BMP file.
//
// The scene is low in contrast on purpose: every level lies between about 100 and 150, so the
// original looks flat and histogram equalization spreads it visibly over 0 to 255. It has smooth
// gradients, a shaded disk, a striped rectangle, a triangle, fine noise and the letters "TAVI".
// Integer arithmetic only, so the file is the same byte for byte on every machine.
//
// Usage: make_sample OUTPUT.bmp

#include <cstdint>
#include <iostream>
#include <vector>

#include "Bmp.h"

namespace {

constexpr int SIZE = 256;  // width and height in pixels

// 5 x 7 glyphs, one row a string, '#' set; rows top to bottom.
const char* const GLYPHS[4][7] = {
    {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."},  // T
    {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"},  // A
    {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."},  // V
    {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."},  // I
};
constexpr int GLYPH_SCALE = 6;  // screen pixels per glyph cell
constexpr int TEXT_X = 22;      // left edge of the text, pixels from the left
constexpr int TEXT_Y = 180;     // top edge of the text, pixels from the top

// Noise in -2 .. 2 from a 32-bit integer hash of the position.
int noise(int x, int y) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h % 5u) - 2;
}

bool insideText(int x, int y) {
    int gx = (x - TEXT_X) / GLYPH_SCALE;  // glyph cell column over the whole text
    int gy = (y - TEXT_Y) / GLYPH_SCALE;
    if (x < TEXT_X || y < TEXT_Y || gy >= 7) return false;
    int letter = gx / 6;  // 5 cells of glyph and 1 of space
    if (letter >= 4 || gx % 6 == 5) return false;
    return GLYPHS[letter][gy][gx % 6] == '#';
}

// Whether (x, y) lies inside the triangle with apex (200, 136) and base from (148, 240) to
// (252, 240), y down.
bool insideTriangle(int x, int y) {
    int offset = x > 200 ? x - 200 : 200 - x;
    return y >= 136 && y <= 240 && 2 * offset <= y - 136;
}

// Gray level at pixel (x, y), x from the left, y from the top.
int level(int x, int y) {
    int v = 104 + (x + 2 * y) * 18 / (3 * (SIZE - 1));  // diagonal gradient, 104 .. 122

    int dx = x - 84, dy = y - 84, r = 56;  // disk, lit from its upper left
    int d2 = dx * dx + dy * dy;
    if (d2 < r * r) {
        int lx = dx + 20, ly = dy + 20;
        v = 146 - (lx * lx + ly * ly) * 16 / (4 * r * r);
    }

    if (x >= 156 && x < 236 && y >= 30 && y < 110) v = 110 + ((y / 5) % 2) * 5 + (x - 156) / 16;

    if (insideTriangle(x, y)) v = 124 + (240 - y) * 12 / 104;

    if (insideText(x, y)) v = 134;

    return v + noise(x, y);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cout << "Usage: " << argv[0] << " OUTPUT.bmp\n";
        return 1;
    }
    std::vector<unsigned char> pixels(SIZE * SIZE);  // top row first
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x)
            pixels[y * SIZE + x] = static_cast<unsigned char>(level(x, y));
    }
    Image::Bmp bmp;
    if (!bmp.save(argv[1], SIZE, SIZE, 1, pixels.data())) {
        std::cout << "[ERROR] " << bmp.getError() << std::endl;
        return 1;
    }
    return 0;
}
