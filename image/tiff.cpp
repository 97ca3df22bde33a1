// tiff.cpp: TIFF and BigTIFF files (the first page), through libtiff.
//
// Gray (MinIsBlack, and MinIsWhite inverted), RGB and palette images of 1 to 16 bits a sample,
// in any compression this libtiff decodes, in strips or tiles, with contiguous or separate
// planes, at 8 bits or at 16 (16-bit samples as stored, others scaled by scaleTo16; a palette's
// 16-bit colour map as it is). Extra samples are never multiplied in; asked for, the first one,
// when it is alpha (associated or not), is the alpha. MaxSampleValue gives the bits in use of gray
// and RGB samples. JPEG-compressed YCbCr is decoded by libtiff to RGB and read as RGB.
//
// Deflate data is checked against its Adler-32 checksums, which libtiff's decoder leaves unread,
// as far as the image needs it. Each WebP strip's image must have the strip's size.
//
// Memory: contiguous strips are read a row at a time (libtiff itself holds one compressed strip;
// it cuts an uncompressed single strip into small ones), tiles a tile at a time, separate-plane
// strips a strip of each plane at a time; tiles and samples a pixel are bounded (see
// boundedTiles and MAX_SAMPLES). Nothing of the image is held beyond the picture.
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "formats.h"
#include "pixel_kernels.h"
#include "write.h"

namespace Image {

namespace {

// The open file: libtiff reads it through these callbacks, from our own offset, and reports
// its errors here rather than on standard error.
struct File {
    explicit File(const Source& source) : source(source) {}
    const Source& source;
    toff_t offset = 0;
    int failure = 0;        // the errno of a read that failed, 0 while none has
    std::string error;      // libtiff's first error message, empty while there is none
    bool decoding = false;  // the pixels are being read: see onWarning
    TIFF* tiff = nullptr;
    ~File() {
        if (tiff) TIFFClose(tiff);
    }
};

tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t size) {
    File& file = *static_cast<File*>(handle);
    int failure = 0;
    const std::size_t done = file.source.readAt(static_cast<std::int64_t>(file.offset), buffer,
                                                static_cast<std::size_t>(size), failure);
    if (failure && !file.failure) file.failure = failure;
    file.offset += done;
    return static_cast<tmsize_t>(done);
}

tmsize_t writeBytes(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t fileSize(thandle_t handle) {
    int failure;
    const std::int64_t size = static_cast<File*>(handle)->source.size(failure);
    return size < 0 ? 0 : static_cast<toff_t>(size);
}

toff_t seekTo(thandle_t handle, toff_t offset, int whence) {
    File& file = *static_cast<File*>(handle);
    if (whence == SEEK_CUR) offset += file.offset;
    if (whence == SEEK_END) offset += fileSize(handle);
    file.offset = offset;
    return offset;
}

int closeFile(thandle_t) {
    return 0;
}

int noMap(thandle_t, void**, toff_t*) {
    return 0;
}

void noUnmap(thandle_t, void*, toff_t) {}

// Keeps the first message as the file's error.
void record(File& file, const char* module, const char* text) {
    if (file.error.empty())
        file.error = module && *module ? std::string(module) + ": " + text : text;
}

int onError(TIFF*, void* handle, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    record(*static_cast<File*>(handle), module, text);
    return 1;
}

// Warnings (unknown tags, odd but readable fields) do not stop the read and are not printed,
// except those of the pixel data that mean it is missing or corrupt, which libtiff's decoders
// only warn of and then fill in: libjpeg's (corrupt or cut-short JPEG data, reported by libtiff
// as "JPEGLib" or, for old-style JPEG, "LibJpeg"; not its two notes on unknown revision numbers),
// the fax decoders' lines cut short, and any that says the data is corrupt.
int onWarning(TIFF*, void* handle, const char* module, const char* format, va_list args) {
    File& file = *static_cast<File*>(handle);
    if (!file.decoding || !file.error.empty()) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    const std::string name = module ? module : "";
    const bool libjpeg = name == "JPEGLib" || name == "LibJpeg";
    const bool note = std::strstr(text, "Unknown Adobe color transform") ||
                      std::strstr(text, "unknown JFIF revision");
    if ((libjpeg && !note) || name.rfind("Fax", 0) == 0 || std::strstr(text, "orrupt"))
        record(file, module, text);
    return 1;
}

enum class Kind { GRAY, RGB, PALETTE };

// How the samples of one image become gray and colour, and alpha.
struct Layout {
    Kind kind = Kind::GRAY;
    int bits = 8;                          // per sample: 1 to 16
    bool invert = false;                   // MinIsWhite
    int samples = 1;                       // samples per pixel in the file
    bool separate = false;                 // one plane per sample
    std::vector<unsigned char> palette;    // R G B per entry, 2^bits entries, already 8-bit
    std::vector<std::uint16_t> palette16;  // the same at 16 bits: the colour map itself
    std::vector<std::uint16_t> scale16;    // a sample's 16-bit value by its own, below 16 bits
    int alphaSample = -1;  // the sample (and, separate, the plane) of alpha; -1 for none
    int colourSamples = 1;
    long maxSample = -1;   // MaxSampleValue where it lowers the bits in use, else -1
    bool wideMap = false;  // a colour map entry is not an 8-bit value times 257
};

// Sample i (counted in samples from the row's start) of a row of bits-bit samples, packed from
// the most significant bit (a sample of 9 to 15 bits may span three bytes), 16-bit ones in this
// machine's order.
unsigned fetch(const unsigned char* row, std::size_t i, int bits) {
    if (bits == 8) return row[i];
    if (bits == 16) {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    const std::size_t bit = i * static_cast<std::size_t>(bits);
    const unsigned char* p = row + (bit >> 3);
    const int first = static_cast<int>(bit & 7);  // bits of *p before the sample's
    const int bytes = (first + bits + 7) / 8;     // those the sample touches, none past the row
    unsigned v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | p[k];
    return (v >> (8 * bytes - first - bits)) & ((1u << bits) - 1);
}

// Converts count pixels: sample s of pixel x is sample x * stride + s of plane[s] (contiguous:
// all planes the same row, stride the samples per pixel) or x of plane[s] (separate, stride 1).
// Writes count gray bytes to gray and, when rgb is not null, count R G B pixels.
void convert(const Layout& layout, const unsigned char* const plane[3], int count,
             unsigned char* gray, unsigned char* rgb) {
    const int bits = layout.bits;
    const unsigned m = (1u << bits) - 1;
    const std::size_t stride = layout.separate ? 1 : static_cast<std::size_t>(layout.samples);
    auto offset = [&](int s) { return layout.separate ? 0 : static_cast<std::size_t>(s); };
    switch (layout.kind) {
        case Kind::GRAY:
            for (int x = 0; x < count; ++x) {
                const unsigned v = bits == 8 ? plane[0][x * stride]
                                             : scaleTo8(fetch(plane[0], x * stride, bits), m);
                gray[x] = static_cast<unsigned char>(layout.invert ? 255 - v : v);
            }
            return;
        case Kind::RGB:
            if (bits == 8 && stride == 3) {
                kernels::lumaRgb(plane[0], gray, static_cast<std::size_t>(count));
                if (rgb) std::memcpy(rgb, plane[0], 3 * static_cast<std::size_t>(count));
                return;
            }
            for (int x = 0; x < count; ++x) {
                unsigned c[3];
                for (int s = 0; s < 3; ++s) {
                    const std::size_t i = x * stride + offset(s);
                    c[s] = bits == 8 ? plane[s][i] : scaleTo8(fetch(plane[s], i, bits), m);
                }
                gray[x] = luma(c[0], c[1], c[2]);
                if (rgb)
                    for (int s = 0; s < 3; ++s) rgb[3 * x + s] = static_cast<unsigned char>(c[s]);
            }
            return;
        case Kind::PALETTE:
            for (int x = 0; x < count; ++x) {
                const unsigned char* entry = &layout.palette[3 * fetch(plane[0], x * stride, bits)];
                gray[x] = luma(entry[0], entry[1], entry[2]);
                if (rgb) std::memcpy(rgb + 3 * x, entry, 3);
            }
            return;
    }
}

// The same at 16 bits, into gray16 and (not null) rgb16; highest becomes at least the largest
// colour sample as stored.
void convert16(const Layout& layout, const unsigned char* const plane[3], int count,
               std::uint16_t* gray, std::uint16_t* rgb, unsigned& highest) {
    const int bits = layout.bits;
    const std::size_t stride = layout.separate ? 1 : static_cast<std::size_t>(layout.samples);
    const auto at16 = [&](unsigned v) {
        return bits == 16 ? static_cast<std::uint16_t>(v) : layout.scale16[v];
    };
    for (int x = 0; x < count; ++x) {
        if (layout.kind == Kind::PALETTE) {
            const std::uint16_t* entry = &layout.palette16[3 * fetch(plane[0], x * stride, bits)];
            gray[x] = luma16(entry[0], entry[1], entry[2]);
            if (rgb) std::memcpy(rgb + 3 * x, entry, 3 * sizeof *entry);
            continue;
        }
        if (layout.kind == Kind::GRAY) {
            const unsigned v = fetch(plane[0], x * stride, bits);
            highest = std::max(highest, v);
            gray[x] = static_cast<std::uint16_t>(layout.invert ? 65535 - at16(v) : at16(v));
            continue;
        }
        std::uint16_t c[3];
        for (int s = 0; s < 3; ++s) {
            const unsigned v = fetch(
                plane[s], x * stride + (layout.separate ? 0 : static_cast<std::size_t>(s)), bits);
            highest = std::max(highest, v);
            c[s] = at16(v);
        }
        gray[x] = luma16(c[0], c[1], c[2]);
        if (rgb) std::memcpy(rgb + 3 * x, c, sizeof c);
    }
}

// The alpha of count pixels, from the alpha sample of each in plane (contiguous: the row of all
// samples; separate: the alpha plane's row).
void convertAlpha(const Layout& layout, const unsigned char* plane, int count,
                  unsigned char* alpha) {
    const std::size_t stride = layout.separate ? 1 : static_cast<std::size_t>(layout.samples);
    const std::size_t offset = layout.separate ? 0 : static_cast<std::size_t>(layout.alphaSample);
    const unsigned m = (1u << layout.bits) - 1;
    for (int x = 0; x < count; ++x)
        alpha[x] = alphaByte(fetch(plane, x * stride + offset, layout.bits), m);
}

std::string compressionName(int compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return "uncompressed";
        case COMPRESSION_LZW:
            return "LZW";
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return "Deflate";
        case COMPRESSION_PACKBITS:
            return "PackBits";
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG:
            return "JPEG";
        case COMPRESSION_CCITTRLE:
            return "CCITT RLE";
        case COMPRESSION_CCITTFAX3:
            return "CCITT G3";
        case COMPRESSION_CCITTFAX4:
            return "CCITT G4";
        case COMPRESSION_LZMA:
            return "LZMA";
        case COMPRESSION_ZSTD:
            return "Zstandard";
        case COMPRESSION_WEBP:
            return "WebP";
        default:
            return "compression " + std::to_string(compression);
    }
}

// The picture's rows, width pixels each: gray and, when colour is set, R G B, at 8 bits or at
// 16, and alpha where it is asked for; highest, at 16 bits, the largest colour sample so far.
struct Target {
    unsigned char* gray;
    unsigned char* rgb;
    std::uint16_t* gray16;
    std::uint16_t* rgb16;
    unsigned char* alpha;
    int width;
    unsigned* highest;
};

// plane[0] to plane[2] are the colour's planes as convert takes them, plane[3] the alpha's.
void convertRun(const Layout& layout, const unsigned char* const plane[4], const Target& to, int x,
                int y, int count) {
    const std::size_t at = static_cast<std::size_t>(y) * to.width + x;
    if (to.gray) convert(layout, plane, count, to.gray + at, to.rgb ? to.rgb + 3 * at : nullptr);
    if (to.gray16)
        convert16(layout, plane, count, to.gray16 + at, to.rgb16 ? to.rgb16 + 3 * at : nullptr,
                  *to.highest);
    if (to.alpha) convertAlpha(layout, plane[3], count, to.alpha + at);
}

// The planes a pixel comes from, 0 on: the first, or for separate RGB the first three; separate
// planes with the alpha read, up to the alpha's.
int planesUsed(const Layout& layout, const Target& to) {
    if (layout.separate && to.alpha) return layout.alphaSample + 1;
    return layout.separate && layout.kind == Kind::RGB ? 3 : 1;
}

// The rows of a pixel's planes for convertRun, from buffers of planes planes, each bytes long,
// at offset row of each: the colour's (separate gray or palette: the first only) and the alpha's
// (the last read; contiguous: the same row).
void pointPlanes(const Layout& layout, const unsigned char* buffers, std::size_t bytes, int planes,
                 std::size_t row, const unsigned char* plane[4]) {
    const int colourPlanes = layout.separate && layout.kind == Kind::RGB ? 3 : 1;
    for (int p = 0; p < 3; ++p) plane[p] = buffers + std::min(p, colourPlanes - 1) * bytes + row;
    plane[3] = buffers + (planes - 1) * bytes + row;
}

// The buffers libtiff decodes into are zeroed once: a decoder that returns without writing all of
// a row (libtiff 4.5 takes the rows that libdeflate stopped short of, in a Deflate strip too long
// for them) leaves zeros or the bytes of a row before, never the heap's. calloc leaves the zeroing
// of a large buffer's pages to the system as they are touched, so that one declared larger than
// the file's data costs no memory when its decoding fails at once.
struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], Free>;

Buffer zeroed(std::size_t bytes) {
    void* p = std::calloc(bytes, 1);
    if (!p) throw std::bad_alloc();
    return Buffer(static_cast<unsigned char*>(p));
}

bool readStrips(TIFF* tiff, const Layout& layout, const Target& to, int height) {
    const tmsize_t rowBytes = TIFFScanlineSize(tiff);
    if (rowBytes <= 0) return false;
    if (!layout.separate) {
        const Buffer row = zeroed(static_cast<std::size_t>(rowBytes));
        const unsigned char* plane[4] = {row.get(), row.get(), row.get(), row.get()};
        for (int y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff, row.get(), static_cast<std::uint32_t>(y), 0) < 0)
                return false;
            convertRun(layout, plane, to, 0, y, to.width);
        }
        return true;
    }
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::min<std::uint32_t>(std::max<std::uint32_t>(rowsPerStrip, 1), height);
    const tmsize_t stripBytes = TIFFStripSize(tiff);
    if (stripBytes <= 0) return false;
    const int planes = planesUsed(layout, to);
    const Buffer strips = zeroed(static_cast<std::size_t>(stripBytes) * planes);
    for (int y = 0; y < height; y += static_cast<int>(rowsPerStrip)) {
        const int rows = std::min(static_cast<int>(rowsPerStrip), height - y);
        for (int p = 0; p < planes; ++p) {
            const std::uint32_t strip = TIFFComputeStrip(tiff, static_cast<std::uint32_t>(y),
                                                         static_cast<std::uint16_t>(p));
            if (TIFFReadEncodedStrip(tiff, strip, strips.get() + p * stripBytes, rowBytes * rows) <
                rowBytes * rows)
                return false;
        }
        for (int r = 0; r < rows; ++r) {
            const unsigned char* plane[4];
            pointPlanes(layout, strips.get(), static_cast<std::size_t>(stripBytes), planes,
                        static_cast<std::size_t>(r * rowBytes), plane);
            convertRun(layout, plane, to, 0, y + r, to.width);
        }
    }
    return true;
}

bool readTiles(TIFF* tiff, const Layout& layout, const Target& to, int height) {
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t tileBytes = TIFFTileSize(tiff);
    const tmsize_t rowBytes = TIFFTileRowSize(tiff);
    if (tileWidth == 0 || tileHeight == 0 || tileBytes <= 0 || rowBytes <= 0) return false;
    const int planes = planesUsed(layout, to);
    const Buffer tiles = zeroed(static_cast<std::size_t>(tileBytes) * planes);
    for (std::uint32_t ty = 0; ty < static_cast<std::uint32_t>(height); ty += tileHeight) {
        for (std::uint32_t tx = 0; tx < static_cast<std::uint32_t>(to.width); tx += tileWidth) {
            for (int p = 0; p < planes; ++p) {
                const std::uint32_t tile =
                    TIFFComputeTile(tiff, tx, ty, 0, static_cast<std::uint16_t>(p));
                if (TIFFReadEncodedTile(tiff, tile, tiles.get() + p * tileBytes, tileBytes) <
                    tileBytes)
                    return false;
            }
            const int count = static_cast<int>(std::min<std::uint32_t>(tileWidth, to.width - tx));
            const int rows = static_cast<int>(std::min<std::uint32_t>(tileHeight, height - ty));
            for (int r = 0; r < rows; ++r) {
                const unsigned char* plane[4];
                pointPlanes(layout, tiles.get(), static_cast<std::size_t>(tileBytes), planes,
                            static_cast<std::size_t>(r * rowBytes), plane);
                convertRun(layout, plane, to, static_cast<int>(tx), static_cast<int>(ty) + r,
                           count);
            }
        }
    }
    return true;
}

// The decoded bytes of one plane of the image (all of it when the planes are contiguous), rows
// padded to whole bytes as libtiff gives them.
std::uint64_t planeBytes(const Layout& layout, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t samples = layout.separate ? 1 : static_cast<std::uint64_t>(layout.samples);
    return (width * samples * static_cast<std::uint64_t>(layout.bits) + 7) / 8 * height;
}

// A tile's buffer is sized by the tile the file declares, which nothing ties to the image: a
// 16 x 16 image may declare one tile of 65536 x 32768 pixels (2 GiB decoded). A tile may pass the
// image's edges (its sides are multiples of 16, and one tile of 256 x 256 often holds a smaller
// image), so the bound is four times the image's own bytes (tiles up to twice the image each way)
// plus 16 MiB, which holds a 1024 x 1024 tile of 64-bit pixels whatever the image's size.
bool boundedTiles(TIFF* tiff, const Layout& layout, std::uint32_t width, std::uint32_t height,
                  std::string& error) {
    constexpr std::uint64_t MARGIN = 16 << 20;
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
    if (TIFFTileSize64(tiff) <= 4 * planeBytes(layout, width, height) + MARGIN) return true;
    error = "The TIFF file's tiles of " + std::to_string(tileWidth) + " x " +
            std::to_string(tileHeight) + " pixels are too large for its image of " +
            std::to_string(width) + " x " + std::to_string(height) + ".";
    return false;
}

// libtiff 4.5 decodes a WebP strip or tile into a buffer of the size the file declares for it
// and returns its rows whatever the size of the WebP image in it: an image narrower or shorter
// leaves bytes of that buffer, libtiff's own, unwritten, and they reach the picture. Newer
// libtiff refuses such data; so do we, from each one's WebP header, before any is decoded. (A
// header's first 64 bytes give the size: its VP8X, VP8 or VP8L header lies within 30 of the
// start, and libwebp's decoder later refuses an image of another size than its VP8X canvas.)
bool webpSizesMatch(TIFF* tiff, const Source& source, std::uint32_t width, std::uint32_t height,
                    std::string& error) {
    const bool tiled = TIFFIsTiled(tiff);
    std::uint32_t across = width, down = height;
    if (tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &across);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &down);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &down);
        down = std::max<std::uint32_t>(down, 1);
    }
    const std::uint32_t striles = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (std::uint32_t s = 0; s < striles; ++s) {
        const std::uint64_t length = TIFFGetStrileByteCount(tiff, s);
        if (length == 0) continue;  // never written: libtiff's own decoder judges it
        unsigned char head[64];
        int failure;
        const std::size_t got =
            source.readAt(static_cast<std::int64_t>(TIFFGetStrileOffset(tiff, s)), head,
                          std::min<std::uint64_t>(length, 64), failure);
        // The rows of strip s: rows per strip, fewer in the image's last strip.
        const std::uint64_t top = static_cast<std::uint64_t>(s) * down;
        const std::uint64_t rows = tiled          ? down
                                   : top < height ? std::min<std::uint64_t>(down, height - top)
                                                  : 0;
        int w = 0, h = 0;
        if (got == 0 || !WebPGetInfo(head, got, &w, &h)) {
            error = damaged("TIFF", "a WebP strip or tile is not a WebP image");
            return false;
        }
        if (static_cast<std::uint64_t>(w) != across || static_cast<std::uint64_t>(h) != rows) {
            error =
                damaged("TIFF", "a WebP strip or tile holds " + std::to_string(w) + " x " +
                                    std::to_string(h) + " pixels where " + std::to_string(across) +
                                    " x " + std::to_string(rows) + " are declared");
            return false;
        }
    }
    return true;
}

std::atomic<std::uint64_t> deflateCheckBytes{0};  // inflated by deflateChecksPass, all reads

// Deflate strips and tiles end in an Adler-32 of their bytes, which libtiff's decoder does not
// always reach: it stops once it has the rows' bytes. So each stream is inflated once more here,
// 64 KiB of the file at a time into a buffer thrown away, to its end and its checksum. The work is
// bounded by the image, not by the streams, which a few bytes of file can make inflate to
// gigabytes and any number of strips may share: each distinct stream (offset, length) is inflated
// once, and no further than a whole strip's or tile's bytes (the image's last strip too, which
// some writers fill to whole rows) and one byte more. A stream that goes on past that holds more
// than its strip: libtiff reads such a strip whole through libdeflate, which stops short of it,
// and its checksum lies past the bound; it fails the check. False when a check fails, or a stream
// is damaged, ends early, runs past its strip's bytes in the file or decodes to more than them.
bool deflateChecksPass(TIFF* tiff, const Source& source) {
    constexpr std::size_t PIECE = 65536;
    const std::unique_ptr<unsigned char[]> in(new unsigned char[PIECE]);
    const std::unique_ptr<unsigned char[]> out(new unsigned char[PIECE]);
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    const bool tiled = TIFFIsTiled(tiff);
    const std::uint64_t allowed = (tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff)) + 1;
    const std::uint32_t striles = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> streams;  // offset, length in the file
    streams.reserve(striles);
    for (std::uint32_t s = 0; s < striles; ++s) {
        const std::uint64_t length = TIFFGetStrileByteCount(tiff, s);
        // A strip never written (no bytes) is left to libtiff's own decoder.
        if (length != 0) streams.emplace_back(TIFFGetStrileOffset(tiff, s), length);
    }
    std::sort(streams.begin(), streams.end());
    streams.erase(std::unique(streams.begin(), streams.end()), streams.end());
    for (const auto& [start, length] : streams) {
        std::uint64_t offset = start, left = length;
        inflateReset(&z);
        z.avail_in = 0;
        int status = Z_OK;
        while (status == Z_OK && z.total_out < allowed) {
            if (z.avail_in == 0) {
                if (left == 0) return false;
                int failure;
                const std::size_t got = source.readAt(
                    static_cast<std::int64_t>(offset), in.get(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE)), failure);
                if (got == 0) return false;
                offset += static_cast<std::uint64_t>(got);
                left -= static_cast<std::uint64_t>(got);
                z.next_in = in.get();
                z.avail_in = static_cast<uInt>(got);
            }
            z.next_out = out.get();
            z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(PIECE, allowed - z.total_out));
            status = inflate(&z, Z_NO_FLUSH);
        }
        deflateCheckBytes += z.total_out;
        if (status != Z_STREAM_END) return false;
    }
    return true;
}

// Samples past the colour's are skipped, but each still takes its bytes in the row, strip and tile
// buffers: a file of 4096 x 1 pixels declaring 65535 samples a pixel would cost 256 MiB of them.
// Photoshop, which writes the most (its alpha and spot channels), keeps at most 56 channels.
constexpr int MAX_SAMPLES = 64;

// Reads the first page's fields into layout; false with error set when the file holds what is
// not read.
bool describe(TIFF* tiff, Layout& layout, Picture& picture, std::string& error) {
    std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0,
                  planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) {
        error =
            "The TIFF file does not say how its samples are colours (no "
            "PhotometricInterpretation).";
        return false;
    }
    if (format == SAMPLEFORMAT_INT) {
        error = "The TIFF file's samples are signed integers, which are not read.";
        return false;
    }
    if (format == SAMPLEFORMAT_IEEEFP) {
        error = "The TIFF file's samples are floating-point numbers, which are not read.";
        return false;
    }
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        error = "The TIFF file's samples are complex numbers, which are not read.";
        return false;
    }
    if (bits < 1 || bits > 16) {
        error =
            "The TIFF file has " + std::to_string(bits) + "-bit samples; 1 to 16 bits are read.";
        return false;
    }
    if (samples > MAX_SAMPLES) {
        error = "The TIFF file has " + std::to_string(samples) + " samples per pixel; at most " +
                std::to_string(MAX_SAMPLES) + " are read.";
        return false;
    }
    if (!TIFFIsCODECConfigured(compression)) {
        error =
            "The TIFF file's " + compressionName(compression) + " is not decoded by this libtiff.";
        return false;
    }
    std::string kind;
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            layout.kind = Kind::GRAY;
            layout.invert = photometric == PHOTOMETRIC_MINISWHITE;
            kind = layout.invert ? "gray (MinIsWhite)" : "gray";
            break;
        case PHOTOMETRIC_YCBCR:
            if (compression != COMPRESSION_JPEG) {
                error = "The TIFF file's YCbCr samples are read only when JPEG-compressed.";
                return false;
            }
            // libjpeg turns the YCbCr into RGB, one sample per channel at full size.
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            kind = "YCbCr";
            layout.kind = Kind::RGB;
            break;
        case PHOTOMETRIC_RGB:
            layout.kind = Kind::RGB;
            kind = "RGB";
            break;
        case PHOTOMETRIC_PALETTE: {
            layout.kind = Kind::PALETTE;
            kind = "palette";
            std::uint16_t *red, *green, *blue;
            if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) {
                error = "The TIFF file's palette image has no colour map.";
                return false;
            }
            const std::size_t entries = std::size_t(1) << bits;
            layout.palette.resize(3 * entries);
            layout.palette16.resize(3 * entries);
            for (std::size_t i = 0; i < entries; ++i) {
                layout.palette16[3 * i] = red[i];
                layout.palette16[3 * i + 1] = green[i];
                layout.palette16[3 * i + 2] = blue[i];
                layout.wideMap = layout.wideMap || red[i] % 257 || green[i] % 257 || blue[i] % 257;
                layout.palette[3 * i] = scaleTo8(red[i], 65535);
                layout.palette[3 * i + 1] = scaleTo8(green[i], 65535);
                layout.palette[3 * i + 2] = scaleTo8(blue[i], 65535);
                if (red[i] != green[i] || green[i] != blue[i]) picture.hasColour = true;
            }
            break;
        }
        default: {
            const char* name = photometric == PHOTOMETRIC_SEPARATED ? "CMYK"
                               : photometric == PHOTOMETRIC_CIELAB ||
                                       photometric == PHOTOMETRIC_ICCLAB ||
                                       photometric == PHOTOMETRIC_ITULAB
                                   ? "L*a*b*"
                                   : nullptr;
            error = std::string("The TIFF file's ") +
                    (name ? name : "photometric interpretation " + std::to_string(photometric)) +
                    " pixels are not read; gray, RGB, palette and JPEG-compressed YCbCr are.";
            return false;
        }
    }
    if (layout.kind == Kind::RGB) {
        picture.hasColour = true;
        if (samples < 3) {
            error = "The TIFF file's RGB image has fewer than 3 samples per pixel.";
            return false;
        }
    }
    if (samples < 1) {
        error = "The TIFF file has no samples per pixel.";
        return false;
    }
    layout.bits = bits;
    layout.samples = photometric == PHOTOMETRIC_YCBCR ? 3 : samples;
    layout.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    layout.colourSamples = layout.kind == Kind::RGB ? 3 : 1;
    if (bits < 16) {
        layout.scale16.resize(std::size_t(1) << bits);
        for (unsigned v = 0; v < layout.scale16.size(); ++v)
            layout.scale16[v] = scaleTo16(v, (1u << bits) - 1);
    }
    // The first extra sample, right after the colour's, when it is alpha.
    std::uint16_t extras = 0;
    std::uint16_t* types = nullptr;
    if (photometric != PHOTOMETRIC_YCBCR &&
        TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extras, &types) && extras > 0 && types &&
        samples - extras == layout.colourSamples &&
        (types[0] == EXTRASAMPLE_ASSOCALPHA || types[0] == EXTRASAMPLE_UNASSALPHA)) {
        layout.alphaSample = layout.colourSamples;
        picture.hasAlpha = true;
    }
    // A palette's colours are its 16-bit map's, 8-bit values where they are all v * 257; YCbCr is
    // decoded to 8 bits.
    picture.bits = layout.kind == Kind::PALETTE       ? (layout.wideMap ? 16 : 8)
                   : photometric == PHOTOMETRIC_YCBCR ? 8
                                                      : bits;
    picture.levelShift = 16 - picture.bits;
    std::uint16_t most = 0;
    if (layout.kind != Kind::PALETTE && !layout.invert && photometric != PHOTOMETRIC_YCBCR &&
        TIFFGetField(tiff, TIFFTAG_MAXSAMPLEVALUE, &most) && bitsFor(most) < bits) {
        layout.maxSample = most;
        picture.bits = bitsFor(most);
    }
    picture.storedAs = std::string(TIFFIsBigTIFF(tiff) ? "BigTIFF, " : "TIFF, ") +
                       std::to_string(bits) + "-bit " + kind + ", " + compressionName(compression);
    if (TIFFIsTiled(tiff)) picture.storedAs += ", tiled";
    if (layout.separate) picture.storedAs += ", separate planes";
    return true;
}

bool sniffTiff(const unsigned char* head, std::size_t size) {
    // TIFF's 42 or BigTIFF's 43, in the byte order "II" or "MM" names.
    if (size < 4) return false;
    if (startsWith(head, size, "II", 2)) return (head[2] == 42 || head[2] == 43) && head[3] == 0;
    return startsWith(head, size, "MM", 2) && head[2] == 0 && (head[3] == 42 || head[3] == 43);
}

bool readTiff(const ReadRequest& request, Picture& picture, std::string& error) {
    File file(request.source);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    // No single allocation of libtiff's past the largest decoded strip or tile of an image within
    // the pixel limit (4 samples of 16 bits a pixel), whatever a damaged directory claims.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(8 * MAX_PIXELS));
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &file);
    file.tiff = TIFFClientOpenExt("", "r", &file, readBytes, writeBytes, seekTo, closeFile,
                                  fileSize, noMap, noUnmap, options);
    TIFFOpenOptionsFree(options);
    // A read that failed shows to libtiff as a file that ends; the system's reason is the one
    // given.
    auto refuse = [&] {
        error = file.failure ? readFailed("TIFF", file.failure) : damaged("TIFF", file.error);
        return false;
    };
    if (!file.tiff || !file.error.empty()) return refuse();
    std::uint32_t width = 0, height = 0;
    TIFFGetField(file.tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(file.tiff, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0) {
        error = noPixels("TIFF");
        return false;
    }
    if (static_cast<std::uint64_t>(width) * height > static_cast<std::uint64_t>(MAX_PIXELS)) {
        error = tooLarge("TIFF");
        return false;
    }
    Layout layout;
    if (!describe(file.tiff, layout, picture, error)) return false;
    if (!file.error.empty()) return refuse();
    if (TIFFIsTiled(file.tiff) && !boundedTiles(file.tiff, layout, width, height, error))
        return false;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(file.tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_WEBP &&
        !webpSizesMatch(file.tiff, request.source, width, height, error))
        return false;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (!request.accepts(picture, error)) return false;
    allocatePicture(picture, pixels, request.withColour && picture.hasColour,
                    request.withAlpha && picture.hasAlpha);
    unsigned highest = 0;
    const Target to{picture.gray.get(),
                    picture.rgb.get(),
                    picture.gray16.get(),
                    picture.rgb16.get(),
                    picture.alpha.get(),
                    picture.width,
                    &highest};
    file.decoding = true;
    const bool ok = TIFFIsTiled(file.tiff) ? readTiles(file.tiff, layout, to, picture.height)
                                           : readStrips(file.tiff, layout, to, picture.height);
    if (!ok || !file.error.empty()) return refuse();
    // A sample past MaxSampleValue makes it no bound: the levels in use are the depth's.
    if (picture.gray16 && layout.maxSample >= 0 &&
        highest > static_cast<unsigned>(layout.maxSample))
        picture.bits = layout.bits;
    if ((compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) &&
        !deflateChecksPass(file.tiff, request.source)) {
        error = damaged("TIFF", "its Deflate data fails its check");
        return false;
    }
    return true;
}

}  // namespace

std::uint64_t tiffDeflateCheckBytes() {
    return deflateCheckBytes;
}

extern const Format TIFF_FORMAT = {"TIFF", sniffTiff, readTiff, writeTiff};

}  // namespace Image
