// write_png.cpp: the PNG writer of write.h. The rows are filtered here, compressed by zlib's
// deflate in large pieces, and the chunks (IHDR, IDAT, IEND) written with their CRCs straight to
// the descriptor. libpng would copy every row, filter it, and hand zlib one row at a time: with
// the same zlib settings its path took about 7 % longer on a 24-megapixel photograph.
//
// Nothing of the image is held twice: a row is filtered a segment at a time (a filtered byte needs
// only its own pixel, its left and upper neighbours and the upper-left one), so a row of any
// length costs one buffer of SEGMENT bytes. A 16-bit image's rows are turned big-endian first,
// into two row buffers, the row and the one above it.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "write.h"
#include "write_common.h"

namespace Image {

namespace {

// The filter types of PNG's filter method 0; each predicts a byte from its neighbours a (left),
// b (above) and c (above left), zero outside the image, and stores the difference modulo 256.
constexpr int NONE = 0;
constexpr int SUB = 1;      // a
constexpr int UP = 2;       // b
constexpr int AVERAGE = 3;  // floor((a + b) / 2)
constexpr int PAETH = 4;    // whichever of a, b, c is nearest a + b - c
constexpr int FILTER_TYPES = 5;

// Filtered bytes handed to deflate at a time, and compressed bytes an IDAT chunk holds: pieces
// large enough that the calls cost nothing next to the compression, small enough to stay in the
// second-level cache.
constexpr std::size_t SEGMENT = 128 * 1024;
constexpr std::size_t IDAT_BYTES = 256 * 1024;
// The bytes every PNG file starts with.
const unsigned char SIGNATURE[] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
// A chunk's length and type before its data, and its CRC after.
constexpr std::size_t CHUNK_HEAD = 8;
constexpr std::size_t CHUNK_TAIL = 4;

void putBigEndian(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Completes the chunk at chunk (length bytes of data after its 8-byte head, 4 bytes free after
// them) with its length, type and CRC, and writes it; false with errno set when the write fails.
bool putChunk(int fd, const char* type, unsigned char* chunk, std::uint32_t length) {
    putBigEndian(chunk, length);
    std::memcpy(chunk + 4, type, 4);
    const uLong crc = crc32(0, chunk + 4, 4 + length);  // the type and the data
    putBigEndian(chunk + CHUNK_HEAD + length, static_cast<std::uint32_t>(crc));
    return writeAll(fd, chunk, CHUNK_HEAD + length + CHUNK_TAIL);
}

unsigned char paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c);  // the distances of a + b - c to a, b and c
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// out[i] = s[i] - predicted(i) modulo 256 for i below n, in blocks of BLOCK bytes: inner loops
// of a known count, which the compiler turns into vector code even at -O2 (out overlaps no
// input), then the bytes left over.
constexpr std::int64_t BLOCK = 16;

template <typename Predicted>
void subtract(const unsigned char* s, std::int64_t n, unsigned char* __restrict out,
              Predicted predicted) {
    std::int64_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        for (int k = 0; k < BLOCK; ++k)
            out[i + k] = static_cast<unsigned char>(s[i + k] - predicted(i + k));
    }
    for (; i < n; ++i) out[i] = static_cast<unsigned char>(s[i] - predicted(i));
}

// Bytes x0 to x1 of row filtered by type into out, bpp bytes a pixel; above is the row above,
// or null for the first row, whose upper neighbours are zeros.
void filterBytes(int type, const unsigned char* row, const unsigned char* above, std::int64_t x0,
                 std::int64_t x1, int bpp, unsigned char* out) {
    // With zeros above, UP predicts zero and PAETH the left neighbour.
    if (!above && type == UP) type = NONE;
    if (!above && type == PAETH) type = SUB;
    std::int64_t x = x0;
    for (; x < x1 && x < bpp; ++x) {  // the first pixel: no left neighbours
        const int b = above ? above[x] : 0;
        const int predicted = type == UP || type == PAETH ? b : type == AVERAGE ? b / 2 : 0;
        *out++ = static_cast<unsigned char>(row[x] - predicted);
    }
    if (x >= x1) return;
    const std::int64_t n = x1 - x;
    const unsigned char* s = row + x;
    const unsigned char* a = s - bpp;
    const unsigned char* b = above ? above + x : nullptr;
    switch (type) {
        case SUB:
            subtract(s, n, out, [a](std::int64_t i) { return a[i]; });
            break;
        case UP:
            subtract(s, n, out, [b](std::int64_t i) { return b[i]; });
            break;
        case AVERAGE:
            if (b) {
                subtract(s, n, out, [a, b](std::int64_t i) { return (a[i] + b[i]) >> 1; });
            } else {
                subtract(s, n, out, [a](std::int64_t i) { return a[i] >> 1; });
            }
            break;
        case PAETH: {
            const unsigned char* c = b - bpp;
            subtract(s, n, out,
                     [a, b, c](std::int64_t i) { return paethPredictor(a[i], b[i], c[i]); });
            break;
        }
        default:
            std::memcpy(out, s, static_cast<std::size_t>(n));
    }
}

// The filter type whose bytes for the row have the least sum of absolute values, each byte taken
// as a signed difference: the heuristic the PNG format's authors recommend. scratch holds
// SEGMENT bytes.
int leastSumFilter(const unsigned char* row, const unsigned char* above, std::int64_t rowBytes,
                   int bpp, unsigned char* scratch) {
    int best = NONE;
    std::uint64_t bestSum = UINT64_MAX;
    for (int type = NONE; type < FILTER_TYPES; ++type) {
        std::uint64_t sum = 0;
        for (std::int64_t x = 0; x < rowBytes && sum < bestSum; x += SEGMENT) {
            const std::int64_t end = std::min<std::int64_t>(rowBytes, x + SEGMENT);
            filterBytes(type, row, above, x, end, bpp, scratch);
            for (std::int64_t i = 0; i < end - x; ++i)
                sum += scratch[i] < 128 ? scratch[i] : 256 - scratch[i];
        }
        if (sum < bestSum) {
            bestSum = sum;
            best = type;
        }
    }
    return best;
}

// The zlib stream of the filtered rows, cut into IDAT chunks that go to fd as they fill.
class IdatWriter {
  public:
    explicit IdatWriter(int fd)
        : fd(fd), chunk(new unsigned char[CHUNK_HEAD + IDAT_BYTES + CHUNK_TAIL]) {}
    ~IdatWriter() {
        if (started) deflateEnd(&stream);
    }
    IdatWriter(const IdatWriter&) = delete;
    IdatWriter& operator=(const IdatWriter&) = delete;

    // Starts the stream with zlib's level and strategy.
    bool start(int level, int strategy) {
        zlibCode = deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy);
        started = zlibCode == Z_OK;
        resetOutput();
        return started;
    }
    // Compresses count bytes, at most SEGMENT; with last, ends the stream and writes what is left.
    bool add(unsigned char* bytes, std::size_t count, bool last) {
        stream.next_in = bytes;
        stream.avail_in = static_cast<uInt>(count);
        for (;;) {
            zlibCode = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (zlibCode != Z_OK && zlibCode != Z_STREAM_END && zlibCode != Z_BUF_ERROR)
                return false;
            const std::size_t held = IDAT_BYTES - stream.avail_out;
            const bool done = last ? zlibCode == Z_STREAM_END : stream.avail_in == 0;
            if (held == IDAT_BYTES || (done && last && held > 0)) {
                if (!putChunk(fd, "IDAT", chunk.get(), static_cast<std::uint32_t>(held))) {
                    savedErrno = errno;
                    return false;
                }
                resetOutput();
            }
            if (done) return true;
        }
    }
    // Why the stream stopped: the errno of a failed write, else zlib's code.
    int failedWrite() const { return savedErrno; }
    int code() const { return zlibCode; }

  private:
    void resetOutput() {
        stream.next_out = chunk.get() + CHUNK_HEAD;
        stream.avail_out = static_cast<uInt>(IDAT_BYTES);
    }

    int fd;
    std::unique_ptr<unsigned char[]> chunk;  // head, IDAT_BYTES of data, CRC
    z_stream stream{};
    bool started = false;
    int savedErrno = 0;
    int zlibCode = Z_OK;
};

// How a pngLevel compresses: zlib's level and strategy, and the filter of every row (-1: each
// row's own by leastSumFilter).
struct Compression {
    int zlibLevel;
    int strategy;
    int filter;
};

Compression compressionOf(int pngLevel) {
    if (pngLevel == 0) return {0, Z_DEFAULT_STRATEGY, NONE};
    // On photographs runs are the only repeats worth finding: Z_RLE at level 1 gave a file as
    // small as level 9's string matching in a quarter of the time, and AVERAGE the smallest of the
    // single filters (4 % below SUB and UP, 6 % below PAETH).
    if (pngLevel == 1) return {1, Z_RLE, AVERAGE};
    return {pngLevel, Z_FILTERED, -1};
}

// The PNG of height rows of rowBytes stored bytes each, of width pixels of channels samples of
// depth bits (8 or 16), rowAt(y) giving row y (valid until the call for y + 2), as writePng says.
template <typename RowAt>
bool writeRows(int fd, int width, int height, int channels, int depth, RowAt rowAt,
               const WriteOptions& options, std::string& error) {
    if (options.pngLevel < 0 || options.pngLevel > 9) {
        error = "The PNG level must be from 0 to 9.";
        return false;
    }
    const Compression compression = compressionOf(options.pngLevel);
    const int bpp = channels * depth / 8;  // bytes a pixel, for the filters
    const std::int64_t rowBytes = std::int64_t{width} * bpp;

    unsigned char header[CHUNK_HEAD + 13 + CHUNK_TAIL];  // IHDR
    unsigned char* fields = header + CHUNK_HEAD;
    putBigEndian(fields, static_cast<std::uint32_t>(width));
    putBigEndian(fields + 4, static_cast<std::uint32_t>(height));
    fields[8] = static_cast<unsigned char>(depth);  // bits per sample
    fields[9] = channels == 1 ? 0 : 2;              // colour type: gray, or RGB
    fields[10] = fields[11] = fields[12] = 0;       // deflate, filter method 0, not interlaced
    IdatWriter idat(fd);
    if (!writeAll(fd, SIGNATURE, sizeof SIGNATURE) || !putChunk(fd, "IHDR", header, 13)) {
        error = writeFailure("PNG", errno);
        return false;
    }
    const std::unique_ptr<unsigned char[]> stage(new unsigned char[SEGMENT]);
    const std::unique_ptr<unsigned char[]> scratch(
        compression.filter < 0 ? new unsigned char[SEGMENT] : nullptr);
    bool ok = idat.start(compression.zlibLevel, compression.strategy);
    std::size_t used = 0;  // bytes of the stage filled
    const auto makeRoom = [&] {
        if (ok && used == SEGMENT) {
            ok = idat.add(stage.get(), used, false);
            used = 0;
        }
        return ok;
    };
    const unsigned char* above = nullptr;
    for (int y = 0; y < height && makeRoom(); ++y) {
        const unsigned char* row = rowAt(y);
        const int type = compression.filter >= 0
                             ? compression.filter
                             : leastSumFilter(row, above, rowBytes, bpp, scratch.get());
        stage[used++] = static_cast<unsigned char>(type);
        for (std::int64_t x = 0, n = 0; x < rowBytes && makeRoom(); x += n) {
            n = std::min(rowBytes - x, static_cast<std::int64_t>(SEGMENT - used));
            filterBytes(type, row, above, x, x + n, bpp, stage.get() + used);
            used += static_cast<std::size_t>(n);
        }
        above = row;
    }
    if (ok && idat.add(stage.get(), used, true)) {
        unsigned char end[CHUNK_HEAD + CHUNK_TAIL];
        if (putChunk(fd, "IEND", end, 0)) return true;
        error = writeFailure("PNG", errno);
    } else if (idat.failedWrite() != 0) {
        error = writeFailure("PNG", idat.failedWrite());
    } else {
        error = encodeFailure("PNG", zError(idat.code()));
    }
    return false;
}

}  // namespace

bool writePng(int fd, int width, int height, int channels, const unsigned char* pixels,
              const WriteOptions& options, std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    const std::int64_t rowBytes = std::int64_t{width} * channels;
    return writeRows(
        fd, width, height, channels, 8, [&](int y) { return pixels + y * rowBytes; }, options,
        error);
}

bool writePng(int fd, int width, int height, int channels, const unsigned char* pixels,
              std::string& error) {
    return writePng(fd, width, height, channels, pixels, WriteOptions{}, error);
}

bool writePng16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
                const WriteOptions& options, std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    const std::int64_t samples = std::int64_t{width} * channels;
    const std::unique_ptr<unsigned char[]> rows(new unsigned char[4 * samples]);
    return writeRows(
        fd, width, height, channels, 16,
        [&](int y) {
            unsigned char* row = rows.get() + (y % 2) * 2 * samples;
            const std::uint16_t* from = pixels + y * samples;
            for (std::int64_t i = 0; i < samples; ++i) {
                row[2 * i] = static_cast<unsigned char>(from[i] >> 8);
                row[2 * i + 1] = static_cast<unsigned char>(from[i]);
            }
            return static_cast<const unsigned char*>(row);
        },
        options, error);
}

}  // namespace Image
