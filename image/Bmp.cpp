#include "Bmp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>

#include "bmp_header.h"
#include "formats.h"
#include "rle.h"

namespace {

const char* const NO_ERROR = "No error.";

using Image::BI_RGB;
using Image::BI_RLE8;

// The 14-byte file header, the 12-byte OS/2 core header (ending at file offset 26) and the 40-byte
// BITMAPINFOHEADER.
const int FILE_HEADER_SIZE = 14;
const int CORE_HEADER_SIZE = 12;
const int INFO_HEADER_SIZE = 40;
const int CORE_HEADER_END = FILE_HEADER_SIZE + CORE_HEADER_SIZE;

std::uint16_t readU16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int32_t readS32(const unsigned char* p) {
    return static_cast<std::int32_t>(readU32(p));
}

// A file opened by name for reading, closed when it goes out of scope (on every return of read()
// and when an allocation throws).
class NamedFile {
  public:
    explicit NamedFile(const char* name) : fd(::open(name, O_RDONLY | O_CLOEXEC)) {}
    ~NamedFile() {
        if (fd >= 0) ::close(fd);
    }
    NamedFile(const NamedFile&) = delete;
    NamedFile& operator=(const NamedFile&) = delete;

    const int fd;
};

// The file read: a descriptor that can pread, or bytes in memory.
class InputFile {
  public:
    explicit InputFile(const Image::Source& source) : source(source) {}

    // The length of the file; negative when it is not known (a descriptor that cannot seek).
    std::int64_t length() const {
        int failure;
        return source.size(failure);
    }

    // Reads count bytes at offset; false unless all of them arrived.
    bool readAt(std::int64_t offset, unsigned char* dst, std::int64_t count) const {
        int failure;
        const auto n = static_cast<std::size_t>(count);
        return source.readAt(offset, dst, n, failure) == n;
    }

  private:
    const Image::Source& source;
};

// Buffers from this size (bytes) on are 2 MiB-aligned and ask for transparent huge pages, where the
// kernel offers them: the first touch of the image then maps 2 MiB at a time instead of 4 KiB, and
// on virtual machines a 4 KiB page fault can cost more than copying the page. Smaller buffers come
// from plain array new.
const std::int64_t HUGE_PAGE_MIN = std::int64_t{4} << 20;
const std::size_t HUGE_PAGE = std::size_t{2} << 20;

unsigned char* allocatePixels(std::int64_t size) {
    if (size < HUGE_PAGE_MIN) return new unsigned char[size > 0 ? size : 1];
    auto* p = static_cast<unsigned char*>(
        ::operator new[](static_cast<std::size_t>(size), std::align_val_t(HUGE_PAGE)));
#ifdef MADV_HUGEPAGE
    // Only a hint: without huge pages the buffer works the same.
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + size) / 4096 * 4096;
    ::madvise(p, end - reinterpret_cast<std::uintptr_t>(p), MADV_HUGEPAGE);
#endif
    return p;
}

// Releases what allocatePixels(size) returned; null does nothing.
void releasePixels(unsigned char* p, std::int64_t size) {
    if (size < HUGE_PAGE_MIN)
        delete[] p;
    else
        ::operator delete[](p, std::align_val_t(HUGE_PAGE));
}

// Bytes of stored rows read or written at a time: the rows pass through a buffer this small, which
// stays in the second-level cache, between the file and their places in the image; the kernel
// copies between the page cache and a cached buffer well over twice as fast as to a cold image.
const std::int64_t CHUNK_BYTES = 64 * 1024;
// A row longer than the buffer is read in pieces of this many bytes: 12 * 5461, a whole number of
// 1-, 2-, 3- and 4-byte pixels (and of bytes of 1-, 2- and 4-bit pixels).
const std::int64_t ROW_PIECE_BYTES = 65532;

using Image::BI_ALPHABITFIELDS;
using Image::BI_BITFIELDS;
using Image::BI_RLE4;

// Info header lengths (bytes) with a meaning of their own: the Windows headers 40 (info), 52 and
// 56 (masks in the header); 16 to 64 is otherwise an OS/2 v2 header; above 64 Windows again (V4,
// V5 and longer).
const std::uint32_t OS2_MIN = 16;
const std::uint32_t OS2_MAX = 64;
// The bytes of a file's start that its header is parsed from.
const int HEADER_READ = Image::bmp::HEADER_BYTES;
const int MASKS_AT = FILE_HEADER_SIZE + INFO_HEADER_SIZE;

// The new formats (bit counts below 8, RLE4, bit fields) stay within 2^28 - 1 pixels whatever
// their bit count, so that any image is at most 268,435,455 pixels of one to four bytes.
const std::int64_t NEW_FORMAT_MAX_PIXELS = 268435455;

using Image::bmp::Header;

// How an image lies in memory: bits per pixel of getData() and whether dataRGB is data.
struct Layout {
    int bitCount;
    bool shared;
};

Layout layoutOf(const Header& h) {
    if (h.bitFields()) return {32, false};
    if (h.bitCount <= 8) return {8, true};
    return {h.bitCount, h.bitCount == 16};
}

bool isContiguous(std::uint32_t mask) {
    const std::uint32_t low = mask & (~mask + 1);  // the lowest set bit
    return ((mask + low) & mask) == 0;
}

bool compressionFits(const Header& h, bool windows) {
    switch (h.compression) {
        case BI_RGB:
            return true;
        case BI_RLE8:
            return h.bitCount == 8;
        case BI_RLE4:
            return h.bitCount == 4;
        case BI_BITFIELDS:
        case BI_ALPHABITFIELDS:  // on OS/2 v2 headers 3 is Huffman coding
            return windows && (h.bitCount == 16 || h.bitCount == 32);
        default:  // JPEG, PNG, OS/2 RLE24 and unknown codes
            return false;
    }
}

// The bit-field masks of a file whose first got bytes (at most HEADER_READ) are b: after a 40-byte
// header three (four with alpha bit fields); in a longer header red, green and blue, and from 56
// bytes on alpha. No palette is read after them: bit fields are 16- and 32-bit only. nullptr, or
// the reason to refuse them.
const char* readMasks(const unsigned char* b, int got, std::uint32_t infoSize, Header& h) {
    const int count =
        infoSize == 40 ? (h.compression == BI_ALPHABITFIELDS ? 4 : 3) : (infoSize >= 56 ? 4 : 3);
    if (got < MASKS_AT + 4 * count) return "Bit-field masks are truncated.";
    for (int c = 0; c < count; ++c) {
        h.masks[c] = readU32(b + MASKS_AT + 4 * c);
        if (!isContiguous(h.masks[c])) return "Bit-field mask is not one run of set bits.";
    }
    return nullptr;
}

// Takes the rows from biHeight and checks the sizes against the limits and the file: nullptr, or
// the reason to refuse them.
const char* checkSizes(Header& h, std::int32_t biHeight) {
    if (h.width < 0) return "Image width is negative.";
    if (biHeight == INT32_MIN) return "Image height is out of range.";
    if (h.offBits < 0 || h.offBits > h.fileLength) return "Pixel data offset is out of the file.";
    h.topDown = biHeight < 0;
    h.rows = h.topDown ? -std::int64_t{biHeight} : biHeight;
    // width * rows stays below 2^62 in 64 bits; times the bit count it could overflow, so the
    // pixel count is compared with the limit divided by the bit count instead.
    const std::int64_t pixels = std::int64_t{h.width} * h.rows;
    const bool known = h.bitCount >= 8 && !h.bitFields();
    if (pixels > (known ? INT32_MAX / h.bitCount : NEW_FORMAT_MAX_PIXELS))
        return "Image is too large.";

    // Stored rows are padded to a multiple of 4 bytes; the last row's padding may be missing.
    const std::int64_t stored = h.rows == 0 ? 0 : (h.rows - 1) * h.stride() + h.rowBytes();
    if (!h.rle() && h.fileLength - h.offBits < stored) return "Pixel data is truncated.";
    return nullptr;
}

}  // namespace

namespace Image {
namespace bmp {

const char* parseHeader(const unsigned char* head, std::int64_t fileLength, Header& h) {
    h.fileLength = fileLength;
    // Only the bytes the file really holds are parsed; bytes past its end stay 0 and a header cut
    // short is refused before any of its missing fields could be used.
    unsigned char b[HEADER_READ] = {};
    const int got = headerBytes(fileLength);
    std::memcpy(b, head, got);
    if (got < 2) return "BMP header is truncated.";
    if (b[0] != 0x42 || b[1] != 0x4D) return "Magic ID is invalid.";
    if (got < FILE_HEADER_SIZE + 4) return "BMP header is truncated.";

    const std::uint32_t infoSize = readU32(b + 14);
    const bool core = infoSize == CORE_HEADER_SIZE;
    const bool windows = infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize > OS2_MAX;
    if (!core && infoSize < OS2_MIN) return "Unsupported format.";
    // The fields used end with biClrUsed, within the first 40 bytes of the info header.
    const int used =
        core ? CORE_HEADER_END : FILE_HEADER_SIZE + static_cast<int>(infoSize < 40 ? infoSize : 40);
    if (got < used) return "BMP header is truncated.";
    // Fields past the length of a short OS/2 v2 header count as 0.
    std::memset(b + used, 0, used < MASKS_AT ? MASKS_AT - used : 0);

    h.offBits = readS32(b + 10);
    std::int32_t biHeight;
    if (core) {
        h.width = readU16(b + 18);
        biHeight = readU16(b + 20);
        h.bitCount = static_cast<std::int16_t>(readU16(b + 24));
        h.paletteEntryBytes = 3;
    } else {
        h.width = readS32(b + 18);
        biHeight = readS32(b + 22);
        h.bitCount = static_cast<std::int16_t>(readU16(b + 28));
        h.compression = readU32(b + 30);
    }
    const int bits = h.bitCount;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return "Unsupported format.";
    if (!compressionFits(h, windows)) return "Unsupported compression mode.";

    h.paletteAt = FILE_HEADER_SIZE + std::int64_t{infoSize};
    if (h.bitFields())
        if (const char* error = readMasks(b, got, infoSize, h)) return error;
    if (bits <= 8) {
        const std::int64_t claimed = core ? 0 : readU32(b + 46);
        h.paletteEntries = claimed == 0 || claimed > (1 << bits) ? 1 << bits : claimed;
    }
    return checkSizes(h, biHeight);
}

int paletteEntries(const Header& h) {
    const std::int64_t end = h.offBits < h.fileLength ? h.offBits : h.fileLength;
    const std::int64_t fit = end > h.paletteAt ? (end - h.paletteAt) / h.paletteEntryBytes : 0;
    return static_cast<int>(fit < h.paletteEntries ? fit : h.paletteEntries);
}

void unpackPalette(const Header& h, const unsigned char* stored, int entries,
                   unsigned char* palette) {
    for (int k = 0; k < entries; ++k) {
        std::memcpy(palette + 4 * k, stored + k * h.paletteEntryBytes, 3);
        palette[4 * k + 3] = h.paletteEntryBytes == 4 ? stored[4 * k + 3] : 0;
    }
}

}  // namespace bmp
}  // namespace Image

namespace {

// Reads and checks the headers (and bit-field masks) of a file; nullptr on success, else the
// reason for refusing it.
const char* readHeader(const InputFile& file, Header& h) {
    const std::int64_t fileLength = file.length();
    if (fileLength < 0) return "Failed to open a BMP file to read.";
    unsigned char b[HEADER_READ];
    if (!file.readAt(0, b, Image::bmp::headerBytes(fileLength)))
        return "Failed to read the BMP header.";
    return Image::bmp::parseHeader(b, fileLength, h);
}

// Reads the palette entries the file holds into palette as B G R X; returns their number, -1
// when the file gives fewer bytes than it has.
int readPalette(const InputFile& file, const Header& h, unsigned char* palette) {
    const int entries = Image::bmp::paletteEntries(h);
    unsigned char stored[4 * 256];
    if (!file.readAt(h.paletteAt, stored, std::int64_t{entries} * h.paletteEntryBytes)) return -1;
    Image::bmp::unpackPalette(h, stored, entries, palette);
    return entries;
}

// Reads the stored rows of an uncompressed image and hands every row, or piece of a row, to
// put(outputRow, firstByte, bytes, count) with outputRow counted from the top of the picture: the
// stored order is bottom row first unless topDown. False when the file gives fewer bytes.
template <typename Put>
bool readRows(const InputFile& file, const Header& h, Put put) {
    const std::int64_t rows = h.rows;
    const std::int64_t stride = h.stride();
    const std::int64_t rowBytes = h.rowBytes();
    if (rows == 0 || rowBytes == 0) return true;
    const auto place = [&](std::int64_t storedRow) {
        return h.topDown ? storedRow : rows - 1 - storedRow;
    };
    if (stride > CHUNK_BYTES) {
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[ROW_PIECE_BYTES]);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t first = 0; first < rowBytes; first += ROW_PIECE_BYTES) {
                const std::int64_t count =
                    rowBytes - first < ROW_PIECE_BYTES ? rowBytes - first : ROW_PIECE_BYTES;
                if (!file.readAt(h.offBits + r * stride + first, buffer.get(), count)) return false;
                put(place(r), first, buffer.get(), count);
            }
        }
        return true;
    }
    const std::int64_t rowsPerChunk = CHUNK_BYTES / stride;
    const std::int64_t bufferRows = rowsPerChunk < rows ? rowsPerChunk : rows;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferRows * stride]);
    for (std::int64_t first = 0; first < rows; first += bufferRows) {
        const std::int64_t count = rows - first < bufferRows ? rows - first : bufferRows;
        if (!file.readAt(h.offBits + first * stride, buffer.get(), (count - 1) * stride + rowBytes))
            return false;
        for (std::int64_t r = 0; r < count; ++r)
            put(place(first + r), 0, buffer.get() + r * stride, rowBytes);
    }
    return true;
}

// Packed rows of 8, 16, 24 or 32 bits: the bytes as stored into data, dataRGB's order beside them.
bool decodeDirect(const InputFile& file, const Header& h, unsigned char* data,
                  unsigned char* dataRGB) {
    const int bytesPerPixel = h.bitCount / 8;
    const std::int64_t rowLength = std::int64_t{h.width} * bytesPerPixel;
    return readRows(
        file, h,
        [&](std::int64_t row, std::int64_t first, const unsigned char* src, std::int64_t count) {
            const std::int64_t at = row * rowLength + first;
            std::memcpy(data + at, src, count);
            if (dataRGB != data) Image::copyRowRGB(src, dataRGB + at, count, bytesPerPixel);
        });
}

// Rows of 1-, 2- or 4-bit indices, packed from the most significant bit on: one index per byte.
bool decodeIndices(const InputFile& file, const Header& h, unsigned char* data) {
    const int bits = h.bitCount;
    const int perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    return readRows(
        file, h,
        [&](std::int64_t row, std::int64_t first, const unsigned char* src, std::int64_t count) {
            unsigned char* out = data + row * h.width;
            const std::int64_t begin = first * perByte;
            const std::int64_t end =
                begin + count * perByte < h.width ? begin + count * perByte : std::int64_t{h.width};
            for (std::int64_t x = begin; x < end; ++x) {
                const int shift = 8 - bits * static_cast<int>(x % perByte + 1);
                out[x] = static_cast<unsigned char>((src[(x - begin) / perByte] >> shift) & mask);
            }
        });
}

// One bit-field channel: its mask's position and width, and the widening of its values to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    unsigned char widen[256] = {};  // for bits <= 8: the value's bits repeated from the top

    explicit Channel(std::uint32_t m) : mask(m) {
        for (; m && !(m & 1); m >>= 1) ++shift;
        for (; m & 1; m >>= 1) ++bits;
        for (int v = 0; bits > 0 && bits <= 8 && v < (1 << bits); ++v) {
            int w = 0;
            for (int s = 8 - bits; s > -bits; s -= bits) w |= s >= 0 ? v << s : v >> -s;
            widen[v] = static_cast<unsigned char>(w);
        }
    }
    unsigned char of(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel & mask) >> shift;
        return bits > 8 ? static_cast<unsigned char>(v >> (bits - 8)) : widen[v];
    }
};

// Rows of 16- or 32-bit pixels split by the masks into B G R A (data) and R G B A (dataRGB).
bool decodeBitFields(const InputFile& file, const Header& h, unsigned char* data,
                     unsigned char* dataRGB) {
    const Channel red(h.masks[0]);
    const Channel green(h.masks[1]);
    const Channel blue(h.masks[2]);
    const Channel alpha(h.masks[3]);
    const int bytesPerPixel = h.bitCount / 8;
    return readRows(
        file, h,
        [&](std::int64_t row, std::int64_t first, const unsigned char* src, std::int64_t count) {
            const std::int64_t at = (row * h.width + first / bytesPerPixel) * 4;
            unsigned char* bgra = data + at;
            unsigned char* rgba = dataRGB + at;
            for (std::int64_t k = 0; k < count; k += bytesPerPixel, bgra += 4, rgba += 4) {
                const std::uint32_t p = bytesPerPixel == 2 ? readU16(src + k) : readU32(src + k);
                bgra[0] = rgba[2] = blue.of(p);
                bgra[1] = rgba[1] = green.of(p);
                bgra[2] = rgba[0] = red.of(p);
                bgra[3] = rgba[3] = alpha.bits ? alpha.of(p) : 255;
            }
        });
}

// Compressed bytes from offset to the end of a file, read CHUNK_BYTES at a time as they are taken.
class FileStream {
  public:
    FileStream(const InputFile& f, std::int64_t offset, std::int64_t end)
        : file(f),
          position(offset),
          left(end - offset),
          buffer(new unsigned char[left < CHUNK_BYTES ? (left > 0 ? left : 1) : CHUNK_BYTES]) {}
    // Takes count bytes (at most CHUNK_BYTES) into dst; false when fewer are left or a read fails.
    bool take(unsigned char* dst, std::int64_t count) {
        if (held - used < count) {
            std::memmove(buffer.get(), buffer.get() + used, held - used);
            held -= used;
            used = 0;
            const std::int64_t room = CHUNK_BYTES - held;
            const std::int64_t more = left < room ? left : room;
            if (!file.readAt(position, buffer.get() + held, more)) return false;
            position += more;
            left -= more;
            held += more;
            if (held < count) return false;
        }
        std::memcpy(dst, buffer.get() + used, count);
        used += count;
        return true;
    }

  private:
    const InputFile& file;
    std::int64_t position;  // of the next byte to read from the file
    std::int64_t left;      // bytes of the file not yet read
    std::unique_ptr<unsigned char[]> buffer;
    std::int64_t held = 0;  // bytes in the buffer
    std::int64_t used = 0;  // of them already taken
};

// An RLE8 or RLE4 stream from the file into data (zeroed first), flipped to top row first.
const char* decodeRleFile(const InputFile& file, const Header& h, unsigned char* data) {
    const bool fourBit = h.compression == BI_RLE4;
    std::memset(data, 0, static_cast<std::size_t>(std::int64_t{h.width} * h.rows));
    FileStream in(file, h.offBits, h.fileLength);
    if (!Image::decodeRle(in, fourBit, data, h.width, h.rows))
        return fourBit ? "RLE4 data is truncated." : "RLE8 data is truncated.";
    if (!h.topDown) Image::Bmp::flipImage(data, h.width, static_cast<int>(h.rows), 1);
    return nullptr;
}

// The pixels of a parsed file into the buffers of its layout; nullptr or the reason it failed.
const char* decodePixels(const InputFile& file, const Header& h, unsigned char* data,
                         unsigned char* dataRGB) {
    if (h.rle()) return decodeRleFile(file, h, data);
    bool read;
    if (h.bitFields())
        read = decodeBitFields(file, h, data, dataRGB);
    else if (h.bitCount < 8)
        read = decodeIndices(file, h, data);
    else
        read = decodeDirect(file, h, data, dataRGB);
    return read ? nullptr : "Failed to read the pixel data.";
}

}  // namespace

namespace Image {

Bmp::Bmp()
    : width(0),
      height(0),
      bitCount(0),
      dataSize(0),
      data(nullptr),
      dataRGB(nullptr),
      bufferBytes(0),
      errorMessage(NO_ERROR),
      fileBitCount(0),
      compression(0),
      paletteSize(0),
      palette() {}

Bmp::Bmp(const Bmp& rhs)
    : width(rhs.width),
      height(rhs.height),
      bitCount(rhs.bitCount),
      dataSize(rhs.dataSize),
      data(nullptr),
      dataRGB(nullptr),
      bufferBytes(0),
      errorMessage(rhs.errorMessage),
      fileBitCount(rhs.fileBitCount),
      compression(rhs.compression),
      paletteSize(rhs.paletteSize),
      palette() {
    std::memcpy(palette, rhs.palette, sizeof palette);
    try {
        copyBuffers(rhs);
    } catch (...) {
        releaseBuffers();
        throw;
    }
}

Bmp& Bmp::operator=(const Bmp& rhs) {
    if (this == &rhs) return *this;
    width = rhs.width;
    height = rhs.height;
    bitCount = rhs.bitCount;
    dataSize = rhs.dataSize;
    errorMessage = rhs.errorMessage;
    fileBitCount = rhs.fileBitCount;
    compression = rhs.compression;
    paletteSize = rhs.paletteSize;
    std::memcpy(palette, rhs.palette, sizeof palette);
    // The old arrays go before the first allocation: a throwing new then leaves no pointer to a
    // released array, nor an old array shorter than the dataSize just taken from rhs.
    releaseBuffers();
    copyBuffers(rhs);
    return *this;
}

Bmp::~Bmp() {
    releaseBuffers();
}

void Bmp::allocateBuffers(std::int64_t bytes, bool shared) {
    bufferBytes = bytes;
    data = allocatePixels(bytes);
    dataRGB = shared ? data : allocatePixels(bytes);
}

void Bmp::copyBuffers(const Bmp& rhs) {
    bufferBytes = dataSize;
    if (rhs.data) {
        data = allocatePixels(dataSize);
        std::memcpy(data, rhs.data, dataSize);
    }
    if (rhs.dataRGB == rhs.data) {
        dataRGB = data;
    } else if (rhs.dataRGB) {
        dataRGB = allocatePixels(dataSize);
        std::memcpy(dataRGB, rhs.dataRGB, dataSize);
    }
}

void Bmp::releaseBuffers() {
    if (dataRGB != data) releasePixels(dataRGB, bufferBytes);
    dataRGB = nullptr;
    releasePixels(data, bufferBytes);
    data = nullptr;
    bufferBytes = 0;
}

void Bmp::init() {
    width = height = bitCount = dataSize = 0;
    fileBitCount = compression = paletteSize = 0;
    errorMessage = NO_ERROR;
    releaseBuffers();
}

bool Bmp::fail(const char* message) {
    init();
    errorMessage = message;
    return false;
}

bool Bmp::read(const char* fileName) {
    init();
    if (!fileName) return fail("File name is not defined (NULL pointer).");

    const NamedFile file(fileName);
    if (file.fd < 0) return fail("Failed to open a BMP file to read.");
    return read(file.fd);
}

bool Bmp::read(int fd) {
    return read(Source(fd));
}

bool Bmp::read(const void* bytes, std::size_t size) {
    return read(Source(static_cast<const unsigned char*>(bytes), size));
}

bool Bmp::read(const Source& source) {
    init();
    const InputFile file(source);
    Header h;
    if (const char* error = readHeader(file, h)) return fail(error);
    paletteSize = readPalette(file, h, palette);
    if (paletteSize < 0) return fail("Failed to read the palette.");

    // Each row goes from the file to its place in the buffers in one pass: no separate
    // compaction, flip or copy (RLE streams are flipped once decoded).
    const Layout layout = layoutOf(h);
    const std::int64_t imageBytes = std::int64_t{h.width} * h.rows * layout.bitCount / 8;
    allocateBuffers(imageBytes, layout.shared);
    if (const char* error = decodePixels(file, h, data, dataRGB)) return fail(error);

    width = h.width;
    height = static_cast<int>(h.rows);
    bitCount = layout.bitCount;
    dataSize = static_cast<int>(imageBytes);
    fileBitCount = h.bitCount;
    compression = static_cast<int>(h.compression);
    return true;
}

void Bmp::flipImage(unsigned char* buffer, int width, int height, int bytesPerPixel) {
    if (!buffer || height < 2 || width <= 0 || bytesPerPixel <= 0) return;
    const std::size_t rowLength = static_cast<std::size_t>(width) * bytesPerPixel;
    unsigned char* row = new unsigned char[rowLength];
    for (int i = 0; i < height / 2; ++i) {
        unsigned char* top = buffer + i * rowLength;
        unsigned char* bottom = buffer + (height - 1 - i) * rowLength;
        std::memcpy(row, top, rowLength);
        std::memcpy(top, bottom, rowLength);
        std::memcpy(bottom, row, rowLength);
    }
    delete[] row;
}

void Bmp::swapRedBlue(unsigned char* buffer, int size, int bytesPerPixel) {
    if (!buffer || bytesPerPixel < 3 || size < 0 || size % bytesPerPixel != 0) return;
    for (int k = 0; k < size; k += bytesPerPixel) {
        const unsigned char t = buffer[k];
        buffer[k] = buffer[k + 2];
        buffer[k + 2] = t;
    }
}

void Bmp::buildGrayScalePalette(unsigned char* palette, int paletteSize) {
    if (!palette) return;
    for (int i = 0; i + 3 < paletteSize; i += 4) {
        const unsigned char k = static_cast<unsigned char>(i / 4);
        palette[i] = palette[i + 1] = palette[i + 2] = k;
        palette[i + 3] = 0;
    }
}

int Bmp::getColorCount(const unsigned char* pixels, int byteCount) {
    if (!pixels) return 0;
    bool seen[256] = {};
    for (int i = 0; i < byteCount; ++i) seen[pixels[i]] = true;
    int count = 0;
    for (bool s : seen) count += s;
    return count;
}

bool Bmp::save(const char* filePath, int w, int h, int channelCount, const unsigned char* pixels) {
    errorMessage = NO_ERROR;
    if (!filePath || !pixels) {
        errorMessage = "File name is not specified (NULL pointer).";
        return false;
    }
    if (w == 0 || h == 0) {
        errorMessage = "Zero width or height.";
        return false;
    }
    if (w < 0 || h < 0) {
        errorMessage = "Negative width or height.";
        return false;
    }
    if (channelCount <= 0) {
        errorMessage = "Channel count must be positive.";
        return false;
    }

    if (!bmpFits(w, h, channelCount)) {
        errorMessage = "Image is too large for a BMP file.";
        return false;
    }
    const int fd = ::open(filePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        // "optput" is kept on purpose: scripts match the message as it has always been.
        errorMessage = "Failed to open an optput file.";
        return false;
    }
    bool written;
    try {
        written = emitBmp(fd, w, h, channelCount, pixels);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0 || !written) {
        errorMessage = "Failed to write the output file.";
        return false;
    }
    return true;
}

void Bmp::printSelf() const {
    std::cout << "===== Bmp =====\n"
              << "Width: " << width << " pixels\n"
              << "Height: " << height << " pixels\n"
              << "Bit Count: " << bitCount << " bits\n"
              << "Data Size: " << dataSize << " bytes\n"
              << std::endl;
}

}  // namespace Image
