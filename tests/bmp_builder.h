// bmp_builder.h: BMP file bytes built in tests, one header field overridable at a time.
#ifndef TESTS_BMP_BUILDER_H
#define TESTS_BMP_BUILDER_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Bmp.h"

namespace testbmp {

using Bytes = std::vector<unsigned char>;

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// The format of a built file. Every field has the value of a plain 40-byte-header file.
struct Format {
    int bitCount = 8;
    std::uint32_t compression = Image::BI_RGB;
    // 12 is the OS/2 core header (16-bit sizes, 3-byte palette entries); fields that do not fit
    // a shorter header are left out.
    std::uint32_t infoSize = 40;
    // Bit-field masks (red, green, blue, alpha): after a 40-byte header, else in the header.
    std::vector<std::uint32_t> masks;
    Bytes palette;  // the entries as stored, 4 bytes each (3 with the core header)
    std::uint32_t clrUsed = 0;
    bool topDown = false;
};

// Bytes per stored row, without its padding.
inline std::size_t rowBytes(int width, int bitCount) {
    return (static_cast<std::size_t>(width) * bitCount + 7) / 8;
}

// A file of width x height pixels: file header, info header, masks, palette, then the pixel
// data at bfOffBits. pixels: the rows as stored, top row first, rowBytes() each, written bottom
// row first (top row first when topDown) with zero padding to a multiple of 4 bytes; for RLE
// compression the stream itself.
inline Bytes makeFile(int width, int height, const Format& f, const Bytes& pixels) {
    const bool core = f.infoSize == 12;
    const bool rle = f.compression == Image::BI_RLE8 || f.compression == Image::BI_RLE4;
    const std::size_t length = rowBytes(width, f.bitCount);
    const std::size_t stride = (length + 3) / 4 * 4;
    const std::size_t imageSize = rle ? pixels.size() : stride * height;
    Bytes b(14 + (f.infoSize > 56 ? f.infoSize : 56), 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 14, f.infoSize);
    const std::uint32_t h = static_cast<std::uint32_t>(f.topDown ? -height : height);
    if (core) {
        put16(b, 18, static_cast<std::uint32_t>(width));
        put16(b, 20, h);
        put16(b, 22, 1);
        put16(b, 24, static_cast<std::uint32_t>(f.bitCount));
    } else {
        put32(b, 18, static_cast<std::uint32_t>(width));
        put32(b, 22, h);
        put16(b, 26, 1);
        put16(b, 28, static_cast<std::uint32_t>(f.bitCount));
        put32(b, 30, f.compression);
        put32(b, 34, static_cast<std::uint32_t>(imageSize));
        put32(b, 46, f.clrUsed);
        for (std::size_t c = 0; c < f.masks.size() && f.infoSize > 40; ++c)
            put32(b, 54 + 4 * c, f.masks[c]);
    }
    b.resize(14 + f.infoSize);
    for (std::size_t c = 0; c < f.masks.size() && f.infoSize == 40; ++c) {
        b.resize(b.size() + 4);
        put32(b, b.size() - 4, f.masks[c]);
    }
    b.insert(b.end(), f.palette.begin(), f.palette.end());
    const std::size_t offset = b.size();
    put32(b, 10, static_cast<std::uint32_t>(offset));
    if (rle) {
        b.insert(b.end(), pixels.begin(), pixels.end());
    } else {
        b.resize(offset + imageSize, 0);
        for (int r = 0; r < height; ++r) {
            const std::size_t stored = f.topDown ? r : height - 1 - r;
            for (std::size_t i = 0; i < length; ++i)
                b[offset + stored * stride + i] = pixels[r * length + i];
        }
    }
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    return b;
}

// entries palette entries of 4 bytes, B = G = R = k, 0 for entry k.
inline Bytes grayPalette(int entries = 256) {
    Bytes p(4 * static_cast<std::size_t>(entries), 0);
    for (int k = 0; k < entries; ++k)
        p[4 * k] = p[4 * k + 1] = p[4 * k + 2] = static_cast<unsigned char>(k);
    return p;
}

// An uncompressed file with a 40-byte info header and, for 8 bits, a 256-entry gray palette.
// pixels are in stored byte order (B G R for 24-bit), top row first, packed.
inline Bytes makeBmp(int width, int height, int bitCount, const Bytes& pixels,
                     bool topDown = false) {
    Format f;
    f.bitCount = bitCount;
    f.topDown = topDown;
    if (bitCount == 8) f.palette = grayPalette();
    return makeFile(width, height, f, pixels);
}

// An 8-bit RLE8 file of the given stream, with a gray palette.
inline Bytes makeRle8(int width, int height, const Bytes& stream) {
    Format f;
    f.compression = Image::BI_RLE8;
    f.palette = grayPalette();
    return makeFile(width, height, f, stream);
}

// count bytes start, start + 7, start + 14, ... modulo 256: distinct pixel bytes for up to 256.
inline Bytes ramp(std::size_t count, unsigned start = 1) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<unsigned char>(start + i * 7);
    return b;
}

// Writes bytes as the whole of file.
inline void saveFile(const std::string& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// With HISTVIEW_FIXTURE_DIR set, a copy of a file a test reads, of at most 64 KiB (the fuzzer's
// largest input), goes to that folder, so that every fixture, the hostile ones above all, seeds
// the fuzzer.
inline void keepAsFixture(const std::string& name, const Bytes& bytes) {
    const char* fixtures = std::getenv("HISTVIEW_FIXTURE_DIR");
    if (!fixtures || !*fixtures || bytes.size() > 65536) return;
    static int copies = 0;
    saveFile(std::string(fixtures) + "/" + std::to_string(getpid()) + "-" +
                 std::to_string(copies++) + "-" + name,
             bytes);
}

// A folder of its own under the system's temporary directory, removed with its files.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "histview-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes bytes to a file of this folder and returns its path (and keeps it as a fixture).
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string file = path_ + "/" + name;
        saveFile(file, bytes);
        keepAsFixture(name, bytes);
        return file;
    }

    Bytes readBack(const std::string& name) const {
        std::ifstream in(path_ + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
};

}  // namespace testbmp

#endif
