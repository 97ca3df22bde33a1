// formats.h: the file formats behind readPicture, a row each in one table (internal).
//
// A format is its own file: a sniff that knows the format from a file's first bytes, a decoder,
// and the row that names them (with the writer of write.h, where the format is written). The
// table in picture.cpp lists the rows in the order the sniffs are tried.
//
// A decoder reads the file through request.source from offset 0, fills picture whole or returns
// false with a one-sentence error naming the format; on false, picture may hold anything and
// readPicture empties it. A decoder checks the declared size against MAX_PIXELS before it
// allocates, sets bits and levelShift and asks request.accepts (which sets depth) just before it
// allocates the pixels, and allocates rgb (rgb16) only when request.withColour is true and the
// file has colour, alpha only when request.withAlpha is true and the file has it. The decoders of
// deeper samples (PNG, TIFF, PNM) allocate at the depth accepts set; the others read at 8 bits,
// their colour too at depth 16 where the gray is its luma, and end with widenTo16.
#ifndef IMAGE_FORMATS_H
#define IMAGE_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "picture.h"

namespace Image {

// dip counts pixels in int. The fuzz target builds the decoders with a smaller limit of its own
// (HISTVIEW_MAX_PIXELS), so that a few bytes claiming a legitimately huge image cost megabytes,
// not gigabytes, per input; the same code runs and refuses past it.
#ifdef HISTVIEW_MAX_PIXELS
constexpr std::int64_t MAX_PIXELS = HISTVIEW_MAX_PIXELS;
#else
constexpr std::int64_t MAX_PIXELS = 2147483647;
#endif

// The most bytes readPicture takes from a descriptor that cannot seek (a pipe, a socket, a
// terminal), which it holds in memory to decode: an image at the pixel limit stored uncompressed
// with the most bytes a pixel any format reads (16-bit R G B A, as PAM and TIFF store it), and
// 1 MiB for headers, palettes and metadata.
constexpr std::int64_t MAX_STREAM_BYTES = 8 * MAX_PIXELS + (std::int64_t{1} << 20);

// The one read of a descriptor: pread of count bytes at offset into dst, again after EINTR and
// after a short read, until all are in, the file ends or a read fails. Returns the bytes read;
// failure is the errno of the read that failed, or 0.
std::size_t preadFully(int fd, std::int64_t offset, void* dst, std::size_t count, int& failure);

// The bytes of the file a decoder reads: an open descriptor, read with preadFully (its own offset
// neither used nor moved by a read), or bytes in memory, only read, which must outlive the source.
class Source {
  public:
    explicit Source(int fd) : fd(fd) {}
    // bytes may be null when size is 0.
    Source(const unsigned char* bytes, std::size_t size)
        : bytes(size == 0 ? &NO_BYTES : bytes), length(size) {}

    // Copies up to count bytes at offset to dst; fewer only at the end of the file (none at a
    // negative offset) or when a read fails, failure then holding its errno (else 0).
    std::size_t readAt(std::int64_t offset, void* dst, std::size_t count, int& failure) const;
    // The file's length in bytes: a regular file's, the memory's, or for another descriptor its
    // end as seeking there finds it (which moves its offset); -1 with failure set when there is
    // none (a pipe).
    std::int64_t size(int& failure) const;
    // The bytes in memory and their count; null and 0 for a descriptor.
    const unsigned char* memory() const { return bytes; }
    std::size_t memorySize() const { return length; }
    // The descriptor, -1 for bytes in memory.
    int descriptor() const { return fd; }

  private:
    // What an empty file in memory points at: memory() is null for descriptors only.
    static constexpr unsigned char NO_BYTES = 0;

    int fd = -1;
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;  // of bytes
};

// A source's bytes from offset 0 on, in order: a descriptor's through a 64 KiB buffer, memory's
// where they are (no copy but the one to a caller's dst).
class Reader {
  public:
    explicit Reader(const Source& source);
    // Copies up to count bytes to dst; fewer only at the end of the file or when a read fails.
    std::size_t read(unsigned char* dst, std::size_t count);
    // The next byte, or -1 at the end of the file or when a read fails.
    int get() { return used < held ? data[used++] : refillAndGet(); }
    // The next bytes, as many as are at hand (a buffer's for a descriptor, all that is left in
    // memory), taken at once: at points at them until the next call. 0 at the end of the file or
    // when a read fails.
    std::size_t take(const unsigned char*& at);
    // The errno of a read that failed; 0 when every read succeeded.
    int failure() const { return savedErrno; }
    // Whether a read, get or take came back short: the file ended, or a read failed.
    bool cutShort() const { return shortRead; }
    // The offset in the file of the next byte read or get gives.
    std::int64_t position() const { return offset - static_cast<std::int64_t>(held - used); }

  private:
    int refillAndGet();
    bool refill();

    const Source& source;
    std::int64_t offset = 0;                  // of the byte after those held
    std::unique_ptr<unsigned char[]> buffer;  // a descriptor's
    const unsigned char* data = nullptr;      // the bytes held: the buffer, or the memory
    std::size_t held = 0;                     // bytes at data
    std::size_t used = 0;                     // of them already taken
    int savedErrno = 0;
    bool shortRead = false;
};

// What readPicture asks of a decoder: the file, whether colour is wanted, the caller's size check
// (empty: every size is taken), the depth and whether alpha is wanted.
struct ReadRequest {
    const Source& source;
    bool withColour;
    const SizeCheck& check;
    Depth depth;
    bool withAlpha;

    // Sets declared.depth, 16 or 8, from the depth asked and declared.bits, which a decoder has set
    // with width, height, levelShift, hasColour, hasAlpha and storedAs; then whether the caller
    // takes it: false with error set when its check refuses.
    bool accepts(Picture& declared, std::string& error) const {
        const bool deep = depth == Depth::SIXTEEN || (depth == Depth::AS_FILE && declared.bits > 8);
        declared.depth = deep ? 16 : 8;
        return !check || check(declared, error);
    }
};

// The bytes a sniff is given: the file's first ones, fewer when the file is shorter.
constexpr std::size_t SNIFF_BYTES = 12;

// A file format: its name as the help texts list it, whether size bytes (at most SNIFF_BYTES)
// at a file's start are its own, its decoder (above), and its writer (write.h), null where the
// format is not written.
struct Format {
    const char* name;
    bool (*sniff)(const unsigned char* head, std::size_t size);
    bool (*read)(const ReadRequest& request, Picture& picture, std::string& error);
    bool (*write)(int fd, int width, int height, int channels, const unsigned char* pixels,
                  std::string& error);
};

// The rows, in the order the sniffs are tried, and their count.
extern const Format* const FORMATS[];
extern const std::size_t FORMAT_COUNT;

// The bytes the checks of TIFF files' Deflate data have inflated in this process so far, all
// reads together: the measure by which the tests bound that work.
std::uint64_t tiffDeflateCheckBytes();

// Whether head (size bytes) starts with magic (length bytes), at offset at.
inline bool startsWith(const unsigned char* head, std::size_t size, const char* magic,
                       std::size_t length, std::size_t at = 0) {
    return size >= at + length && std::memcmp(head + at, magic, length) == 0;
}

// The bytes of a file read through fd, which cannot seek, to its end, into bytes; false with a
// one-sentence error when a read fails or the file holds more than limit bytes.
bool readStream(int fd, std::int64_t limit, std::unique_ptr<unsigned char[]>& bytes,
                std::size_t& size, std::string& error);

// The decoders' messages, one wording for each meaning; format names the format ("PNG").
// "The PNG file is truncated.": the file ends before the image does.
inline std::string truncated(const char* format) {
    return std::string("The ") + format + " file is truncated.";
}
// "The PNG file is damaged (IDAT: invalid block type).": the file's bytes are not what the
// format allows; reason, when given, says how.
inline std::string damaged(const char* format, const std::string& reason = std::string()) {
    return std::string("The ") + format + " file is damaged" +
           (reason.empty() ? "" : " (" + reason + ")") + ".";
}
// "Failed to read the PNG file: Input/output error.": a read failed with errno failure.
inline std::string readFailed(const char* format, int failure) {
    return std::string("Failed to read the ") + format + " file: " + std::strerror(failure) + ".";
}
// "The PNG image has no pixels.": its width or height is 0.
inline std::string noPixels(const char* format) {
    return std::string("The ") + format + " image has no pixels.";
}
// A decoder's library out of memory (an allocation of ours throws std::bad_alloc instead).
constexpr const char* OUT_OF_MEMORY = "Not enough memory for the image.";

// "The PNG image is too large: more than 2147483647 pixels.": its declared size is past
// MAX_PIXELS.
inline std::string tooLarge(const char* format) {
    return std::string("The ") + format + " image is too large: more than " +
           std::to_string(MAX_PIXELS) + " pixels.";
}

// The gray of an 8-bit colour: ITU-R BT.601 luma in thousandths, rounded to nearest.
inline unsigned char luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<unsigned char>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// A sample v of 0..maxval scaled to 8 bits, rounded to nearest: (v * 255 * 2 + maxval) /
// (2 * maxval) in integers; maxval is 1 to 65535, v at most maxval.
inline unsigned char scaleTo8(unsigned v, unsigned maxval) {
    return static_cast<unsigned char>((v * 510u + maxval) / (2u * maxval));
}

// A sample v of 0..maxval scaled to 16 bits, rounded to nearest: (v * 65535 * 2 + maxval) /
// (2 * maxval) in integers; maxval is 1 to 65535, v at most maxval. 65535 keeps v as it is.
inline std::uint16_t scaleTo16(unsigned v, unsigned maxval) {
    return static_cast<std::uint16_t>((std::uint64_t{v} * 131070u + maxval) / (2u * maxval));
}

// The gray of a 16-bit colour: the luma above at 16 bits.
inline std::uint16_t luma16(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint16_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// An alpha sample v of 0..maxval as Picture::alpha holds it: 0 only for 0, else scaled to 8 bits
// and at least 1.
inline unsigned char alphaByte(unsigned v, unsigned maxval) {
    const unsigned char a = scaleTo8(v, maxval);
    return v == 0 ? 0 : a == 0 ? 1 : a;
}

// The fewest bits that hold v: 1 for 0 and 1, 12 for 4095, 16 for 65535.
inline int bitsFor(unsigned v) {
    int bits = 1;
    while (bits < 16 && (v >> bits) != 0) ++bits;
    return bits;
}

// Turns the 8-bit read of a decoder of 8-bit samples into its 16-bit picture: rgb16 = rgb * 257
// where keepColour, gray16 the luma16 of that colour where lumaOfColour and rgb is there (the
// colour decoded for it), else gray * 257; gray and rgb are then freed.
void widenTo16(Picture& picture, bool lumaOfColour, bool keepColour);

// Allocates the picture's pixel buffers for pixels pixels at its depth: gray and, with colour,
// rgb at 8 bits, gray16 and rgb16 at 16; alpha with alpha.
void allocatePicture(Picture& picture, std::size_t pixels, bool colour, bool alpha);

// Shared by Image::Bmp::save and writeBmp. bmpFits: whether w x h pixels of channelCount bytes
// (all positive) fit the 32-bit sizes of a BMP file. emitBmp: the uncompressed file (8-bit
// with a gray palette for channelCount 1, else 8 * channelCount bits, R G B (X) stored as
// B G R (X)) written to fd from its offset; false with errno set when a write fails.
bool bmpFits(int w, int h, int channelCount);
bool emitBmp(int fd, int w, int h, int channelCount, const unsigned char* pixels);

// Copies length bytes of bytesPerPixel-byte pixels with bytes 0 and 2 of every pixel exchanged
// for 3 and 4 bytes per pixel (R G B (X) <-> B G R (X)), as they are otherwise.
void copyRowRGB(const unsigned char* src, unsigned char* dst, std::int64_t length,
                int bytesPerPixel);

}  // namespace Image

#endif
