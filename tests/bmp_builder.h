// bmp_builder.h: BMP file bytes built in tests, one header field overridable at a time.
#ifndef TESTS_BMP_BUILDER_H
#define TESTS_BMP_BUILDER_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// An uncompressed file: 14-byte file header, 40-byte info header, a 256-entry gray palette for
// 8-bit images, then rows. pixels are in stored byte order (B G R for 24-bit), top row first,
// packed; they are written bottom row first (or top row first when topDown) with zero padding
// to a multiple of 4 bytes.
inline Bytes makeBmp(int width, int height, int bitCount, const Bytes& pixels,
                     bool topDown = false) {
    const std::size_t rowLength = static_cast<std::size_t>(width) * bitCount / 8;
    const std::size_t stride = (rowLength + 3) / 4 * 4;
    const std::size_t palette = bitCount == 8 ? 1024 : 0;
    const std::size_t offset = 54 + palette;
    Bytes b(offset + stride * height, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    put32(b, 10, static_cast<std::uint32_t>(offset));
    put32(b, 14, 40);
    put32(b, 18, static_cast<std::uint32_t>(width));
    put32(b, 22, static_cast<std::uint32_t>(topDown ? -height : height));
    put16(b, 26, 1);
    put16(b, 28, static_cast<std::uint32_t>(bitCount));
    put32(b, 34, static_cast<std::uint32_t>(stride * height));
    for (std::size_t k = 0; k < palette / 4; ++k)
        b[54 + 4 * k] = b[55 + 4 * k] = b[56 + 4 * k] = static_cast<unsigned char>(k);
    for (int r = 0; r < height; ++r) {
        const int stored = topDown ? r : height - 1 - r;
        for (std::size_t i = 0; i < rowLength; ++i)
            b[offset + stored * stride + i] = pixels[r * rowLength + i];
    }
    return b;
}

// An 8-bit RLE8 file of the given stream, with a gray palette.
inline Bytes makeRle8(int width, int height, const Bytes& stream) {
    Bytes b = makeBmp(width, 0, 8, {});
    put32(b, 22, static_cast<std::uint32_t>(height));
    put32(b, 30, 1);
    put32(b, 34, static_cast<std::uint32_t>(stream.size()));
    b.insert(b.end(), stream.begin(), stream.end());
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    return b;
}

// Bytes 0, 1, 2, ... of count, as distinct pixel bytes.
inline Bytes ramp(std::size_t count, unsigned start = 1) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<unsigned char>(start + i * 7);
    return b;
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

    // Writes bytes to a file of this folder and returns its path.
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string file = path_ + "/" + name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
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
