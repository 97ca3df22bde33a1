// png.cpp: PNG files through libpng: every bit depth and colour type, Adam7 interlace.
//
// libpng reports errors by longjmp. Its calls are made from the small functions below that hold
// only plain data, so that no C++ object with a destructor is ever jumped over; buffers are
// allocated by the caller between those calls. Rows are taken as stored (no libpng transform) and
// turned into 8 bits here (scaleTo8), since libpng's own 16-to-8 reductions round otherwise, or
// into 16 bits (scaleTo16: 16-bit samples as stored). sBIT gives the bits in use; tRNS (a palette
// entry's alpha, or the one colour that is transparent) and alpha samples give the alpha.
//
// Memory: one stored row besides the picture. An Adam7 file is read without libpng's interlace
// handling, which would need every stored row of the image at once: each pass's reduced rows come
// as stored, and their pixels go straight to their places in the gray (and colour) image, each
// pixel being in exactly one pass.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "formats.h"
#include "write.h"

namespace {

// What the decoding reads from and why it stopped. Plain data: it lives across setjmp.
struct PngState {
    Image::Reader* reader;
    png_structp png;
    png_infop info;
    bool truncated;     // the file ended, or a read failed, before libpng had what it needed
    char message[160];  // libpng's reason otherwise
    png_uint_32 width;
    png_uint_32 height;
    int depth;
    int colourType;
    int interlace;
    std::size_t rowBytes;
    png_colorp palette;
    int paletteEntries;
    int significant;       // bits in use of a colour sample: sBIT, else the depth (palette: 8)
    bool transparency;     // a tRNS chunk
    png_bytep transAlpha;  // palette: the alpha of the first transCount entries
    int transCount;
    png_color_16 transColour;  // gray or RGB: the colour that is transparent, at the file's depth
};

void pngRead(png_structp png, png_bytep dst, std::size_t length) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (state->reader->read(dst, length) != length) {
        state->truncated = true;
        png_error(png, "truncated");
    }
}

void pngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Creates libpng's structures and reads the header chunks; false when libpng stopped.
bool openPng(PngState* s) {
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, pngError, pngWarning);
    if (!s->png) return false;
    s->info = png_create_info_struct(s->png);
    if (!s->info) return false;
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_read_fn(s->png, s, pngRead);
    // Our limits: each side up to the pixel limit, the pixel count checked by the caller before
    // anything is allocated for rows; ancillary chunks, which are never used, at most 8 MiB each.
    png_set_user_limits(s->png, static_cast<png_uint_32>(Image::MAX_PIXELS),
                        static_cast<png_uint_32>(Image::MAX_PIXELS));
    png_set_chunk_malloc_max(s->png, 8 << 20);
#ifdef HISTVIEW_FUZZING
    // Nearly every mutation the fuzzer makes would fail its CRC and stop here; it is after what
    // lies past the CRC check, which the unit tests cover.
    png_set_crc_action(s->png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#else
    // A CRC failure in any chunk refuses the file, ancillary chunks too.
    png_set_crc_action(s->png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
#endif
    png_read_info(s->png, s->info);
    png_get_IHDR(s->png, s->info, &s->width, &s->height, &s->depth, &s->colourType, &s->interlace,
                 nullptr, nullptr);
    return true;
}

// Prepares the reading of rows, where libpng allocates its own row buffers: called once the size
// is known to be within the limit. rowBytes is that of a whole row, the widest of any pass.
bool startRows(PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_update_info(s->png, s->info);
    s->rowBytes = png_get_rowbytes(s->png, s->info);
    s->palette = nullptr;
    s->paletteEntries = 0;
    if (s->colourType == PNG_COLOR_TYPE_PALETTE)
        png_get_PLTE(s->png, s->info, &s->palette, &s->paletteEntries);
    const bool palette = s->colourType == PNG_COLOR_TYPE_PALETTE;
    s->significant = palette ? 8 : s->depth;
    png_color_8p sbit = nullptr;
    if (png_get_sBIT(s->png, s->info, &sbit) && sbit) {
        const bool gray = (s->colourType & PNG_COLOR_MASK_COLOR) == 0;
        const int most = gray ? sbit->gray : std::max({sbit->red, sbit->green, sbit->blue});
        // libpng refuses a chunk of 0 bits or of more than the samples have.
        if (most >= 1 && most <= s->significant) s->significant = most;
    }
    png_color_16p colour = nullptr;
    s->transAlpha = nullptr;
    s->transCount = 0;
    s->transparency = png_get_tRNS(s->png, s->info, &s->transAlpha, &s->transCount, &colour) != 0;
    if (colour) s->transColour = *colour;
    return true;
}

// Reads the next stored row into row: the image's next row, or an interlaced file's next row of
// the current pass (passes without pixels are skipped); false when libpng stopped.
bool readRow(PngState* s, unsigned char* row) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_row(s->png, row, nullptr);
    return true;
}

// Reads the chunks after the image data up to IEND, checking their CRCs.
bool readEnd(PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_end(s->png, nullptr);
    return true;
}

// Releases libpng's structures on every return.
struct PngCleanup {
    PngState& s;
    ~PngCleanup() {
        if (s.png) png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr);
    }
};

const char* colourTypeName(int type) {
    switch (type) {
        case PNG_COLOR_TYPE_GRAY:
            return "gray";
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return "gray+alpha";
        case PNG_COLOR_TYPE_RGB:
            return "RGB";
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return "RGBA";
        default:
            return "palette";
    }
}

// Turns stored rows into the gray (and colour) of the picture at its depth, and its alpha.
// Samples below 8 bits are packed from the most significant bit on, 16-bit samples are
// big-endian.
class RowDecoder {
  public:
    RowDecoder(const PngState& s, Image::Picture& picture, bool withColour)
        : width(s.width),
          depth(s.depth),
          type(s.colourType),
          gray(picture.gray.get()),
          rgb(withColour ? picture.rgb.get() : nullptr),
          gray16(picture.gray16.get()),
          rgb16(withColour ? picture.rgb16.get() : nullptr),
          alpha(picture.alpha.get()),
          maxval((1u << (depth < 16 ? depth : 16)) - 1),
          transparency(s.transparency),
          transColour(s.transColour) {
        for (unsigned v = 0; v <= maxval && v < 256; ++v) {
            scale[v] = Image::scaleTo8(v, maxval);
            scale16[v] = Image::scaleTo16(v, maxval);
        }
        // Palette entries as R G B and their gray; indices past the palette are black and, as
        // those past tRNS's entries, opaque.
        for (int k = 0; k < s.paletteEntries; ++k) {
            colours[3 * k] = s.palette[k].red;
            colours[3 * k + 1] = s.palette[k].green;
            colours[3 * k + 2] = s.palette[k].blue;
            grays[k] = Image::luma(s.palette[k].red, s.palette[k].green, s.palette[k].blue);
            grays16[k] = Image::luma16(s.palette[k].red * 257u, s.palette[k].green * 257u,
                                       s.palette[k].blue * 257u);
        }
        std::memset(alphas, 255, sizeof alphas);
        for (int k = 0;
             s.transAlpha && type == PNG_COLOR_TYPE_PALETTE && k < s.transCount && k < 256; ++k)
            alphas[k] = s.transAlpha[k];
        const bool colourType = type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA;
        const bool alphaType =
            type == PNG_COLOR_TYPE_GRAY_ALPHA || type == PNG_COLOR_TYPE_RGB_ALPHA;
        samples = (colourType ? 3 : 1) + (alphaType ? 1 : 0);
    }

    // A stored row of width pixels into output row y.
    void put(const unsigned char* row, std::size_t y) {
        put(row, y, 0, std::integral_constant<std::size_t, 1>(), width);
    }

    // A stored row of count pixels into output row y, pixel k at column x0 + k * step (an Adam7
    // pass's reduced row).
    template <typename Step>
    void put(const unsigned char* row, std::size_t y, std::size_t x0, Step step,
             std::size_t count) {
        if (gray) put8(row, y, x0, step, count);
        if (gray16 || alpha) putDeep(row, y, x0, step, count);
    }

  private:
    // The 8-bit gray (and colour) of a stored row, placed as put says.
    template <typename Step>
    void put8(const unsigned char* row, std::size_t y, std::size_t x0, Step step,
              std::size_t count) {
        unsigned char* g = gray + y * width + x0;
        unsigned char* c = rgb ? rgb + (y * width + x0) * 3 : nullptr;
        if (depth < 8) {
            const int perByte = 8 / depth;
            const unsigned mask = (1u << depth) - 1;
            for (std::size_t k = 0; k < count; ++k) {
                const int shift = 8 - depth * static_cast<int>(k % perByte + 1);
                const unsigned v = (row[k / perByte] >> shift) & mask;
                putOne(type == PNG_COLOR_TYPE_PALETTE ? v : scale[v], g, c, k * step);
            }
        } else if (type == PNG_COLOR_TYPE_PALETTE) {
            for (std::size_t k = 0; k < count; ++k) putOne(row[k], g, c, k * step);
        } else if (samples <= 2) {
            const std::size_t bytes = samples * (depth / 8);
            for (std::size_t k = 0; k < count; ++k) putOne(sample(row + k * bytes), g, c, k * step);
        } else {
            const std::size_t bytes = depth / 8;
            const std::size_t pixelBytes = samples * bytes;
            for (std::size_t k = 0; k < count; ++k) {
                const unsigned char* p = row + k * pixelBytes;
                const unsigned char r = sample(p);
                const unsigned char gr = sample(p + bytes);
                const unsigned char b = sample(p + 2 * bytes);
                const std::size_t x = k * step;
                g[x] = Image::luma(r, gr, b);
                if (c) {
                    c[3 * x] = r;
                    c[3 * x + 1] = gr;
                    c[3 * x + 2] = b;
                }
            }
        }
    }

    // The 16-bit gray (and colour) and the alpha of a stored row, each where asked for.
    template <typename Step>
    void putDeep(const unsigned char* row, std::size_t y, std::size_t x0, Step step,
                 std::size_t count) {
        const std::size_t first = y * width + x0;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t at = first + k * step;
            const std::size_t base = k * samples;
            const unsigned v = raw(row, base);
            unsigned c[3] = {v, v, v};
            if (samples >= 3) {
                c[1] = raw(row, base + 1);
                c[2] = raw(row, base + 2);
            }
            if (alpha) alpha[at] = alphaOf(row, base, c);
            if (!gray16) continue;
            if (type == PNG_COLOR_TYPE_PALETTE) {
                gray16[at] = grays16[v];
                for (int i = 0; rgb16 && i < 3; ++i)
                    rgb16[3 * at + i] = static_cast<std::uint16_t>(colours[3 * v + i] * 257);
                continue;
            }
            for (unsigned& s : c) s = depth == 16 ? s : scale16[s];
            gray16[at] =
                samples >= 3 ? Image::luma16(c[0], c[1], c[2]) : static_cast<std::uint16_t>(c[0]);
            for (int i = 0; rgb16 && i < 3; ++i)
                rgb16[3 * at + i] = static_cast<std::uint16_t>(c[i]);
        }
    }

    // The alpha of the pixel whose first sample is sample base of row and whose colour samples,
    // as stored, are c (a palette index: c[0]).
    unsigned char alphaOf(const unsigned char* row, std::size_t base, const unsigned* c) const {
        if (type == PNG_COLOR_TYPE_PALETTE) return alphas[c[0]];
        if (samples == 2 || samples == 4)
            return Image::alphaByte(raw(row, base + samples - 1), maxval);
        const bool keyed = samples == 1 ? c[0] == transColour.gray
                                        : c[0] == transColour.red && c[1] == transColour.green &&
                                              c[2] == transColour.blue;
        return transparency && keyed ? 0 : 255;
    }
    // Sample i of a stored row, counted in samples from its start, as stored.
    unsigned raw(const unsigned char* row, std::size_t i) const {
        if (depth == 8) return row[i];
        if (depth == 16) return static_cast<unsigned>(row[2 * i] << 8 | row[2 * i + 1]);
        const std::size_t perByte = 8 / static_cast<std::size_t>(depth);
        const int shift = 8 - depth * static_cast<int>(i % perByte + 1);
        return (row[i / perByte] >> shift) & maxval;
    }
    // An 8- or 16-bit sample as 8 bits.
    unsigned char sample(const unsigned char* p) const {
        return depth == 8 ? p[0] : Image::scaleTo8((p[0] << 8) | p[1], 65535);
    }
    // A palette index, or a gray level already 8 bits.
    void putOne(unsigned v, unsigned char* g, unsigned char* c, std::size_t x) const {
        if (type == PNG_COLOR_TYPE_PALETTE) {
            g[x] = grays[v];
            if (c) std::memcpy(c + 3 * x, colours + 3 * v, 3);
        } else {
            g[x] = static_cast<unsigned char>(v);
        }
    }

    std::size_t width;
    int depth;
    int type;
    unsigned char* gray;
    unsigned char* rgb;
    std::uint16_t* gray16;
    std::uint16_t* rgb16;
    unsigned char* alpha;
    unsigned maxval;  // of a sample: 2^depth - 1
    bool transparency;
    png_color_16 transColour;
    std::size_t samples = 1;
    unsigned char scale[256] = {};
    std::uint16_t scale16[256] = {};
    unsigned char colours[256 * 3] = {};
    unsigned char grays[256] = {};
    std::uint16_t grays16[256] = {};
    unsigned char alphas[256];
};

std::string failure(const PngState& s) {
    if (s.truncated)
        return s.reader->failure() ? Image::readFailed("PNG", s.reader->failure())
                                   : Image::truncated("PNG");
    if (std::strstr(s.message, "CRC")) return Image::damaged("PNG", "a CRC check failed");
    return Image::damaged("PNG", s.message);
}

bool sniffPng(const unsigned char* head, std::size_t size) {
    return Image::startsWith(head, size, "\x89PNG\r\n\x1a\n", 8);
}

bool readPng(const Image::ReadRequest& request, Image::Picture& picture, std::string& error) {
    using namespace Image;
    const bool withColour = request.withColour;
    Reader reader(request.source);
    PngState s = {};
    s.reader = &reader;
    const PngCleanup cleanup{s};
    if (!openPng(&s)) {
        error = s.png && s.info ? failure(s) : OUT_OF_MEMORY;
        return false;
    }
    const std::int64_t pixels = std::int64_t{s.width} * s.height;
    if (pixels > MAX_PIXELS) {
        error = tooLarge("PNG");
        return false;
    }
    if (!startRows(&s)) {
        error = failure(s);
        return false;
    }
    picture.width = static_cast<int>(s.width);
    picture.height = static_cast<int>(s.height);
    bool paletteColour = false;
    for (int k = 0; k < s.paletteEntries; ++k)
        paletteColour = paletteColour || s.palette[k].red != s.palette[k].green ||
                        s.palette[k].green != s.palette[k].blue;
    picture.hasColour = s.colourType == PNG_COLOR_TYPE_RGB ||
                        s.colourType == PNG_COLOR_TYPE_RGB_ALPHA || paletteColour;
    const bool interlaced = s.interlace == PNG_INTERLACE_ADAM7;
    picture.storedAs = "PNG, " + std::to_string(s.depth) + "-bit " + colourTypeName(s.colourType) +
                       (interlaced ? ", interlaced" : "");
    picture.hasAlpha = (s.colourType & PNG_COLOR_MASK_ALPHA) != 0 || s.transparency;
    picture.bits = s.significant;
    picture.levelShift = 16 - s.significant;

    if (!request.accepts(picture, error)) return false;
    const bool colour = withColour && picture.hasColour;
    allocatePicture(picture, static_cast<std::size_t>(pixels), colour,
                    request.withAlpha && picture.hasAlpha);
    RowDecoder decoder(s, picture, colour);
    const std::unique_ptr<unsigned char[]> row(new unsigned char[s.rowBytes]);
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const png_uint_32 rows = interlaced ? PNG_PASS_ROWS(s.height, pass) : s.height;
        const png_uint_32 columns = interlaced ? PNG_PASS_COLS(s.width, pass) : s.width;
        for (png_uint_32 n = 0; columns > 0 && n < rows; ++n) {
            if (!readRow(&s, row.get())) {
                error = failure(s);
                return false;
            }
            if (interlaced)
                decoder.put(row.get(), PNG_ROW_FROM_PASS_ROW(n, pass), PNG_PASS_START_COL(pass),
                            std::size_t{1} << PNG_PASS_COL_SHIFT(pass), columns);
            else
                decoder.put(row.get(), n);
        }
    }
    if (!readEnd(&s)) {
        error = failure(s);
        return false;
    }
    return true;
}

}  // namespace

namespace Image {

extern const Format PNG_FORMAT = {"PNG", sniffPng, readPng, writePng};

}  // namespace Image
