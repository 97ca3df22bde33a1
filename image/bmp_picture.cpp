// bmp_picture.cpp: BMP files as a Picture. An uncompressed file is read once, front to back,
// through a buffer of about 128 KiB: each stored row goes straight to its place in the picture's
// gray (and R G B) rows, turned into them while it is in the cache, so that the picture's own
// buffers are all a read costs. RLE and bit-field files, which Image::Bmp decodes whole, go
// through it. Both take the gray and colour of the same StoredPixels.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "Bmp.h"
#include "bmp_header.h"
#include "bmp_pixels.h"
#include "formats.h"
#include "write.h"

namespace {

using Image::bmp::Header;
using Image::bmp::StoredPixels;

const char* compressionName(int compression) {
    switch (compression) {
        case Image::BI_RGB:
            return "uncompressed";
        case Image::BI_RLE8:
            return "RLE8";
        case Image::BI_RLE4:
            return "RLE4";
        case Image::BI_BITFIELDS:
            return "bit fields";
        default:
            return "alpha bit fields";
    }
}

// "BMP, 8 bits per pixel, RLE8, 256 palette entries": the bits as stored, the compression and
// the palette entries read.
std::string storedAs(int bits, int compression, int entries) {
    std::string s = "BMP, " + std::to_string(bits) + (bits == 1 ? " bit" : " bits") +
                    " per pixel, " + compressionName(compression) + ", ";
    if (entries == 0)
        s += "no palette";
    else
        s += std::to_string(entries) + (entries == 1 ? " palette entry" : " palette entries");
    return s;
}

// A file read forward once from its start through a Reader, its first bytes kept: the header is
// parsed from them, then the palette and the pixels, which may begin among them (a core header
// is 26 bytes), are taken at offsets that only go forward.
class ForwardFile {
  public:
    explicit ForwardFile(const Image::Source& source) : reader(source) {}
    // Reads the first count bytes (at most HEADER_BYTES) and keeps them; false when the file
    // gives fewer.
    bool readStart(int count) {
        kept = count;
        return reader.read(start, count) == static_cast<std::size_t>(count);
    }
    const unsigned char* startBytes() const { return start; }
    // Copies count bytes from offset at on to dst: from the kept bytes where they hold them, the
    // rest from the file, skipping forward to them. Bytes past the kept ones must not lie behind
    // those already read. False when the file gives fewer.
    bool copy(std::int64_t at, unsigned char* dst, std::int64_t count) {
        if (at < kept) {
            const std::int64_t n = count < kept - at ? count : kept - at;
            std::memcpy(dst, start + at, static_cast<std::size_t>(n));
            at += n;
            dst += n;
            count -= n;
        }
        if (count == 0) return true;
        unsigned char skipped[4096];
        while (reader.position() < at) {
            const std::int64_t gap = at - reader.position();
            const std::size_t n = gap < std::int64_t{sizeof skipped} ? gap : sizeof skipped;
            if (reader.read(skipped, n) != n) return false;
        }
        return reader.read(dst, static_cast<std::size_t>(count)) == static_cast<std::size_t>(count);
    }

  private:
    Image::Reader reader;
    unsigned char start[Image::bmp::HEADER_BYTES];
    int kept = 0;
};

// Bytes of stored rows read at a time: the buffer stays in the second-level cache while its rows
// are turned into the picture's, and a read of 64 KiB or more goes from the page cache straight
// into it, not through the Reader's own buffer.
const std::int64_t CHUNK_BYTES = 128 * 1024;
// A row longer than the buffer is read in pieces of this many bytes, 12 * 10922: a whole number
// of 1-, 2-, 3- and 4-byte pixels (and of bytes of 1-, 2- and 4-bit pixels).
const std::int64_t ROW_PIECE_BYTES = 131064;

// Reads the stored rows at h.offBits and hands every row, or piece of a row, to
// put(outputRow, firstByte, bytes, count) with outputRow counted from the top of the picture: the
// stored order is bottom row first unless topDown. Each read takes the rows' padding with them
// but the last row's, which the file may lack. False when the file gives fewer bytes.
template <typename Put>
bool readRows(ForwardFile& file, const Header& h, Put put) {
    const std::int64_t rows = h.rows;
    const std::int64_t stride = h.stride();
    const std::int64_t rowBytes = h.rowBytes();
    const auto place = [&](std::int64_t storedRow) {
        return h.topDown ? storedRow : rows - 1 - storedRow;
    };
    if (stride > CHUNK_BYTES) {
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[ROW_PIECE_BYTES]);
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t extent = r + 1 < rows ? stride : rowBytes;
            for (std::int64_t first = 0; first < rowBytes; first += ROW_PIECE_BYTES) {
                const std::int64_t read =
                    extent - first < ROW_PIECE_BYTES ? extent - first : ROW_PIECE_BYTES;
                if (!file.copy(h.offBits + r * stride + first, buffer.get(), read)) return false;
                const std::int64_t count = rowBytes - first < read ? rowBytes - first : read;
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
        const std::int64_t bytes =
            (count - 1) * stride + (first + count < rows ? stride : rowBytes);
        if (!file.copy(h.offBits + first * stride, buffer.get(), bytes)) return false;
        for (std::int64_t r = 0; r < count; ++r)
            put(place(first + r), 0, buffer.get() + r * stride, rowBytes);
    }
    return true;
}

// Buffers from this size (bytes) on have their 2 MiB-aligned interior marked for transparent huge
// pages, where the kernel offers them: the first write of the rows then maps 2 MiB at a time
// instead of 4 KiB, and on virtual machines a 4 KiB page fault can cost more than filling the page.
const std::int64_t HUGE_PAGE_MIN = std::int64_t{4} << 20;
const std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

std::unique_ptr<unsigned char[]> pictureBuffer(std::int64_t bytes) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]);
#ifdef MADV_HUGEPAGE
    if (bytes >= HUGE_PAGE_MIN) {
        // Only a hint: without huge pages the buffer works the same.
        const auto begin = reinterpret_cast<std::uintptr_t>(buffer.get());
        const std::uintptr_t from = (begin + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        const std::uintptr_t to = (begin + bytes) / HUGE_PAGE * HUGE_PAGE;
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#endif
    return buffer;
}

// readBmp's refusal of a file Image::Bmp refuses: its message, the format named.
bool refuse(const char* message, std::string& error) {
    // Bmp's own messages ("Pixel data is truncated.") leave the format unsaid, as Bmp reads
    // nothing else; a caller of readPicture may not know which format the bytes were.
    error = std::string("The BMP file cannot be read: ") + message;
    return false;
}

// Sets picture's size, colour, alpha and storedAs and checks them before any pixel buffer: false
// with error set when there are no pixels, too many, or the caller's check refuses them.
bool declare(const Image::ReadRequest& request, Image::Picture& picture, std::int64_t width,
             std::int64_t height, bool hasColour, bool hasAlpha, std::string stored,
             std::string& error) {
    const std::int64_t n = width * height;
    if (n == 0) {
        error = Image::noPixels("BMP");
        return false;
    }
    if (n > Image::MAX_PIXELS) {
        error = Image::tooLarge("BMP");
        return false;
    }
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.hasColour = hasColour;
    picture.hasAlpha = hasAlpha;
    picture.storedAs = std::move(stored);
    picture.bits = 8;
    picture.levelShift = 8;
    return request.accepts(picture, error);
}

// An RLE or bit-field file, whole through Image::Bmp, then turned into the picture's buffers;
// alphaMask: a bit-field file's alpha mask is not zero, so that the fourth byte of each pixel
// Image::Bmp gives is its alpha.
bool readThroughBmp(const Image::ReadRequest& request, Image::Picture& picture, bool alphaMask,
                    std::string& error) {
    const Image::Source& source = request.source;
    Image::Bmp bmp;
    const bool loaded = source.memory() ? bmp.read(source.memory(), source.memorySize())
                                        : bmp.read(source.descriptor());
    if (!loaded) return refuse(bmp.getError(), error);
    const StoredPixels pixels = StoredPixels::of(bmp);
    if (!declare(request, picture, bmp.getWidth(), bmp.getHeight(), pixels.hasColour(), alphaMask,
                 storedAs(bmp.getFileBitCount(), bmp.getCompression(), bmp.getPaletteSize()),
                 error))
        return false;
    const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
    picture.gray = pictureBuffer(static_cast<std::int64_t>(n));
    pixels.gray(bmp.getData(), n, picture.gray.get());
    // At 16 bits the gray is the luma of the colour at 16 bits: the colour is made for it.
    if ((request.withColour || picture.depth == 16) && picture.hasColour) {
        picture.rgb = pictureBuffer(3 * static_cast<std::int64_t>(n));
        pixels.colour(bmp.getData(), n, picture.rgb.get());
    }
    if (request.withAlpha && alphaMask) {
        picture.alpha.reset(new unsigned char[n]);
        const unsigned char* bgra = bmp.getData();
        for (std::size_t i = 0; i < n; ++i) picture.alpha[i] = bgra[4 * i + 3];
    }
    if (picture.depth == 16) Image::widenTo16(picture, true, request.withColour);
    return true;
}

bool sniffBmp(const unsigned char* head, std::size_t size) {
    return Image::startsWith(head, size, "BM", 2);
}

bool readBmp(const Image::ReadRequest& request, Image::Picture& picture, std::string& error) {
    using namespace Image;
    // The checks and their messages are Image::Bmp::read's, in its order.
    int failure = 0;
    const std::int64_t fileLength = request.source.size(failure);
    if (fileLength < 0) return refuse("Failed to open a BMP file to read.", error);
    ForwardFile file(request.source);
    if (!file.readStart(bmp::headerBytes(fileLength)))
        return refuse("Failed to read the BMP header.", error);
    bmp::Header h;
    if (const char* message = bmp::parseHeader(file.startBytes(), fileLength, h))
        return refuse(message, error);
    if (h.rle() || h.bitFields())
        return readThroughBmp(request, picture, h.bitFields() && h.masks[3] != 0, error);

    const int entries = bmp::paletteEntries(h);
    unsigned char stored[4 * 256];
    unsigned char palette[4 * 256];
    if (!file.copy(h.paletteAt, stored, std::int64_t{entries} * h.paletteEntryBytes))
        return refuse("Failed to read the palette.", error);
    bmp::unpackPalette(h, stored, entries, palette);
    const StoredPixels pixels(h.bitCount, palette, entries, h.bitCount == 8 && entries == 0);
    if (!declare(request, picture, h.width, h.rows, pixels.hasColour(), false,
                 storedAs(h.bitCount, static_cast<int>(h.compression), entries), error))
        return false;

    const std::int64_t width = h.width;
    // At 16 bits the gray is the luma of the colour at 16 bits: the colour is read for it.
    const bool colour = (request.withColour || picture.depth == 16) && picture.hasColour;
    picture.gray = pictureBuffer(width * h.rows);
    if (colour) picture.rgb = pictureBuffer(3 * width * h.rows);
    unsigned char* gray = picture.gray.get();
    unsigned char* rgb = picture.rgb.get();
    const int bits = h.bitCount;
    const bool read = readRows(
        file, h,
        [&](std::int64_t row, std::int64_t firstByte, const unsigned char* src,
            std::int64_t count) {
            // Pieces start on whole pixels; the last byte of a row of 1-, 2- or 4-bit indices
            // may hold bits past its last pixel.
            const std::int64_t first = firstByte * 8 / bits;
            const std::int64_t last = (firstByte + count) * 8 / bits;
            const std::size_t n = static_cast<std::size_t>((last < width ? last : width) - first);
            pixels.gray(src, n, gray + row * width + first);
            if (colour) pixels.colour(src, n, rgb + 3 * (row * width + first));
        });
    if (!read) return refuse("Failed to read the pixel data.", error);
    if (picture.depth == 16) widenTo16(picture, true, request.withColour);
    return true;
}

}  // namespace

namespace Image {

extern const Format BMP_FORMAT = {"BMP", sniffBmp, readBmp, writeBmp};

}  // namespace Image
