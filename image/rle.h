// rle.h: the RLE8 and RLE4 streams of BMP files, decoded into 8-bit indices (internal).
#ifndef IMAGE_RLE_H
#define IMAGE_RLE_H

#include <cstdint>
#include <cstring>

namespace Image {

// Compressed bytes held in memory.
class MemoryStream {
  public:
    MemoryStream(const unsigned char* bytes, std::int64_t size) : next(bytes), left(size) {}
    // Takes count bytes into dst; false, taking nothing, when fewer are left.
    bool take(unsigned char* dst, std::int64_t count) {
        if (left < count) return false;
        std::memcpy(dst, next, count);
        next += count;
        left -= count;
        return true;
    }

  private:
    const unsigned char* next;
    std::int64_t left;
};

// The position machine of RLE8 and RLE4 (the nibbles of 4-bit indices), as Bmp::decodeRLE8 and
// decodeRLE4 describe it, from a Stream whose take(dst, count) copies the next count bytes (at
// most 256) or returns false when fewer are left.
template <typename Stream>
bool decodeRle(Stream& in, bool fourBit, unsigned char* out, std::int64_t width,
               std::int64_t height) {
    const std::int64_t pixels = width * height;
    // The position is (x, y): y counts the rows begun by end of line and delta, x the pixels
    // written or skipped since; a write goes to pixel y * width + x.
    std::int64_t x = 0;
    std::int64_t y = 0;
    unsigned char unit[2];
    unsigned char bytes[256];
    unsigned char run[256];  // the pixels of one run, at most 255
    const auto put = [&](int count) {
        const std::int64_t pos = y * width + x;
        const std::int64_t end = pos + count < pixels ? pos + count : pixels;
        std::memcpy(out + pos, run, end - pos);
        x += count;
    };
    const auto nibble = [](const unsigned char* b, int i) {
        return static_cast<unsigned char>(i & 1 ? b[i / 2] & 15 : b[i / 2] >> 4);
    };
    for (;;) {
        if (y * width + x >= pixels) return true;
        if (!in.take(unit, 2)) return false;
        const int first = unit[0];
        const int second = unit[1];
        if (first > 0) {
            const unsigned char pair[2] = {static_cast<unsigned char>(second >> 4),
                                           static_cast<unsigned char>(second & 15)};
            if (fourBit)
                for (int i = 0; i < first; ++i) run[i] = pair[i & 1];
            else
                std::memset(run, second, first);
            put(first);
        } else if (second == 0) {
            x = 0;
            ++y;
        } else if (second == 1) {
            return true;
        } else if (second == 2) {
            if (!in.take(unit, 2)) return false;
            x += unit[0];
            y += unit[1];
        } else {
            // An absolute run of second pixels, its bytes padded to a multiple of 2; a pad byte
            // missing at the end of the stream is no loss.
            const int length = fourBit ? (second + 1) / 2 : second;
            if (!in.take(bytes, length + (length & 1)) && !in.take(bytes, length)) return false;
            for (int i = 0; i < second; ++i) run[i] = fourBit ? nibble(bytes, i) : bytes[i];
            put(second);
        }
    }
}

}  // namespace Image

#endif
