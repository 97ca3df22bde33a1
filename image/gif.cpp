// gif.cpp: GIF files through giflib: the first frame, placed in its logical screen.
//
// The picture is the logical screen, grown to hold the first frame where that frame extends past
// it (the screen is then taken to start at 0, 0 as before), so that no decoded pixel is lost;
// pixels outside the frame show the background colour's entry of the global colour table (black
// without one, or when the index is past it). A pixel whose index is past its colour table is
// black. The transparent index of the graphics control extension before the first frame leaves a
// pixel its colour; asked for alpha, its pixels are the transparent ones (alpha 0) and every other
// pixel, the background around the frame included, is opaque. The frames after the first, and
// the first frame's image data past the code of its last pixel, are not read.
//
// giflib parses the file; the frame's LZW codes are decoded here (LzwDecoder), from the raw
// sub-blocks giflib hands over, because giflib's own decoder takes a code past its table and
// decodes it from whatever the table held, so that a damaged file reads as a whole picture of
// wrong pixels.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "formats.h"

namespace {

std::string invalidData() {
    return Image::damaged("GIF", "its image data is invalid");
}

int gifRead(GifFileType* gif, GifByteType* dst, int length) {
    auto* reader = static_cast<Image::Reader*>(gif->UserData);
    return static_cast<int>(reader->read(dst, static_cast<std::size_t>(length)));
}

// Closes giflib's decoder on every return.
struct GifCleanup {
    GifFileType* gif;
    ~GifCleanup() {
        int ignored;
        if (gif) DGifCloseFile(gif, &ignored);
    }
};

// Why giflib stopped with code. giflib reports a file that ends early as a failed read, as does
// an impossible LZW code size, so the reader says whether the file ended.
std::string failure(int code, const Image::Reader& reader) {
    if (reader.failure()) return Image::readFailed("GIF", reader.failure());
    if (reader.cutShort()) return Image::truncated("GIF");
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return Image::OUT_OF_MEMORY;
    if (code == D_GIF_ERR_READ_FAILED) return invalidData();
    const char* reason = GifErrorString(code);
    return Image::damaged("GIF", reason ? reason : "unknown error");
}

// A colour table as R G B for every index 0 to 255 (black past its entries) and their gray.
struct Colours {
    unsigned char rgb[256 * 3] = {};
    unsigned char gray[256] = {};
    bool colour = false;  // an entry is not gray

    explicit Colours(const ColorMapObject* map) {
        const int entries = map ? (map->ColorCount < 256 ? map->ColorCount : 256) : 0;
        for (int k = 0; k < entries; ++k) {
            const GifColorType& c = map->Colors[k];
            rgb[3 * k] = c.Red;
            rgb[3 * k + 1] = c.Green;
            rgb[3 * k + 2] = c.Blue;
            gray[k] = Image::luma(c.Red, c.Green, c.Blue);
            colour = colour || c.Red != c.Green || c.Green != c.Blue;
        }
    }
};

// The screen row a frame's nth stored row goes to: interlaced frames store every 8th row from 0,
// every 8th from 4, every 4th from 2, then every 2nd from 1.
int frameRow(int n, int height, bool interlaced) {
    if (!interlaced) return n;
    const int pass1 = (height + 7) / 8;
    const int pass2 = (height + 3) / 8;
    const int pass3 = (height + 1) / 4;
    if (n < pass1) return 8 * n;
    n -= pass1;
    if (n < pass2) return 8 * n + 4;
    n -= pass2;
    if (n < pass3) return 4 * n + 2;
    return 2 * (n - pass3) + 1;
}

// Reads records up to the first image descriptor, skipping extensions but for the transparent
// index of the last graphics control extension, -1 without one; false at an error or when the
// file ends with no image.
bool findFirstFrame(GifFileType* gif, const Image::Reader& reader, int& transparent,
                    std::string& error) {
    transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            error = failure(gif->Error, reader);
            return false;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_OK) return true;
            error = failure(gif->Error, reader);
            return false;
        }
        if (type == TERMINATE_RECORD_TYPE) {
            error = "The GIF file holds no image.";
            return false;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* block;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
                error = failure(gif->Error, reader);
                return false;
            }
            GraphicsControlBlock control;
            if (code == GRAPHICS_EXT_FUNC_CODE && block &&
                DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                transparent = control.TransparentColor;
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
                    error = failure(gif->Error, reader);
                    return false;
                }
            }
        }
    }
}

// The LZW codes of a frame's image data turned into its indices, checked as they are read:
//
// - codes are read least significant bit first, (code size + 1) bits wide after each clear code,
//   one bit wider once the next free table entry no longer fits that width, up to 12 bits;
// - every code but a clear code, an end code and the first after a clear code adds the table
//   entry next; a code past that entry (greater than next, or any table code right after a clear
//   code) refers to nothing and the file is refused;
// - a table of 4096 entries adds no more and its codes go on at 12 bits until a clear code (a
//   deferred clear), as the format allows;
// - an end code, or the end of the sub-blocks, before the frame is full refuses the file; once
//   the frame is full nothing more is read, so codes past its last pixel, the end code and the
//   sub-blocks left are never looked at (encoders that write a few codes too many are common,
//   and those codes would change no pixel).
class LzwDecoder {
  public:
    LzwDecoder(GifFileType* gif, const Image::Reader& reader) : gif(gif), reader(reader) {}

    // Reads the code size and the first sub-block; false with error set when they cannot be read
    // or the code size is 0 (whose first codes, one bit wide, cannot hold the end code) or past 8
    // (giflib refuses those first; the table's single indices are bytes).
    bool start(std::string& error) {
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) {
            error = failure(gif->Error, reader);
            return false;
        }
        if (codeSize < 1 || codeSize > 8) {
            error = invalidData();
            return false;
        }
        minimumWidth = codeSize + 1;
        clear = 1 << codeSize;
        for (int k = 0; k < clear; ++k) {
            suffix[k] = head[k] = static_cast<unsigned char>(k);
            length[k] = 1;
        }
        clearTable();
        take(block);
        return true;
    }

    // The frame's next count indices in stored order; false with error set when the codes are
    // invalid or end first, or a read fails.
    bool read(GifPixelType* dst, int count, std::string& error) {
        int done = 0;
        // The rest of the last string first.
        if (pendingAt < pendingEnd) {
            done = std::min(count, pendingEnd - pendingAt);
            std::memcpy(dst, pending + pendingAt, static_cast<std::size_t>(done));
            pendingAt += done;
        }
        while (done < count) {
            int code = 0;
            if (!nextCode(code, error)) return false;
            if (code == clear) {
                clearTable();
                continue;
            }
            if (code == clear + 1) {
                error = Image::damaged("GIF", ENDS_EARLY);
                return false;
            }
            if (previous < 0 ? code >= next : next < MAX_CODES && code > next) {
                error = Image::damaged("GIF", PAST_TABLE);
                return false;
            }
            if (previous >= 0 && next < MAX_CODES) {
                // string(previous) + the first index of string(code); when code is next itself,
                // string(code) starts as string(previous) does.
                prefix[next] = static_cast<std::uint16_t>(previous);
                suffix[next] = head[code < next ? code : previous];
                head[next] = head[previous];
                length[next] = static_cast<std::uint16_t>(length[previous] + 1);
                ++next;
            }
            if (next >= 1 << width && width < 12) ++width;
            previous = code;
            // The string of code, written from its last index back to its first.
            const int n = length[code];
            const bool fits = n <= count - done;
            unsigned char* out = (fits ? dst + done : pending) + n;
            int c = code;
            for (; c >= clear; c = prefix[c]) *--out = suffix[c];
            *--out = static_cast<unsigned char>(c);
            if (fits) {
                done += n;
            } else {
                std::memcpy(dst + done, pending, static_cast<std::size_t>(count - done));
                pendingAt = count - done;
                pendingEnd = n;
                done = count;
            }
        }
        return true;
    }

  private:
    static constexpr int MAX_CODES = 4096;  // 12-bit codes
    static constexpr const char* PAST_TABLE = "its image data holds a code past the code table";
    static constexpr const char* ENDS_EARLY = "its image data ends before the frame is full";

    void clearTable() {
        width = minimumWidth;
        next = clear + 2;
        previous = -1;
    }

    // A sub-block from giflib: its length, then its bytes; null at the terminator.
    void take(const GifByteType* block) {
        at = block ? block + 1 : nullptr;
        left = block ? block[0] : 0;
        ended = !block;
    }

    bool nextCode(int& code, std::string& error) {
        while (held < width) {
            if (left == 0) {
                GifByteType* block = nullptr;
                if (ended) {
                    error = Image::damaged("GIF", ENDS_EARLY);
                    return false;
                }
                if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
                    error = failure(gif->Error, reader);
                    return false;
                }
                take(block);
                continue;
            }
            bits |= std::uint32_t{*at++} << held;
            held += 8;
            --left;
        }
        code = static_cast<int>(bits & ((1u << width) - 1));
        bits >>= width;
        held -= width;
        return true;
    }

    GifFileType* gif;
    const Image::Reader& reader;
    // The sub-block being read: its bytes not yet taken; ended once the terminator is read.
    const GifByteType* at = nullptr;
    int left = 0;
    bool ended = false;
    std::uint32_t bits = 0;  // the next held bits, least significant first
    int held = 0;
    int minimumWidth = 0;  // bits of a code after a clear code
    int width = 0;         // bits of the next code
    int clear = 0;         // the clear code; the end code follows it, then the first table entry
    int next = 0;          // the table entry the next code adds
    int previous = -1;     // the last code, -1 after a clear code
    // The table: entry k is string(prefix[k]) followed by suffix[k], length[k] indices starting
    // with head[k]; the entries below clear are the single indices.
    std::uint16_t prefix[MAX_CODES] = {};
    unsigned char suffix[MAX_CODES] = {};
    unsigned char head[MAX_CODES] = {};
    std::uint16_t length[MAX_CODES] = {};
    // A string that did not fit the indices asked for: pending[pendingAt, pendingEnd) are left.
    unsigned char pending[MAX_CODES] = {};
    int pendingAt = 0;
    int pendingEnd = 0;
};

bool sniffGif(const unsigned char* head, std::size_t size) {
    return Image::startsWith(head, size, "GIF87a", 6) || Image::startsWith(head, size, "GIF89a", 6);
}

bool readGif(const Image::ReadRequest& request, Image::Picture& picture, std::string& error) {
    using namespace Image;
    const bool withColour = request.withColour;
    Reader reader(request.source);
    int code = 0;
    const GifCleanup cleanup{DGifOpen(&reader, gifRead, &code)};
    GifFileType* gif = cleanup.gif;
    if (!gif) {
        error = failure(code, reader);
        return false;
    }
    int transparent = NO_TRANSPARENT_COLOR;
    if (!findFirstFrame(gif, reader, transparent, error)) return false;
    const GifImageDesc& frame = gif->Image;
    const std::int64_t right = std::int64_t{frame.Left} + frame.Width;
    const std::int64_t bottom = std::int64_t{frame.Top} + frame.Height;
    const std::int64_t width = right > gif->SWidth ? right : gif->SWidth;
    const std::int64_t height = bottom > gif->SHeight ? bottom : gif->SHeight;
    if (width * height > MAX_PIXELS) {
        error = tooLarge("GIF");
        return false;
    }
    if (width == 0 || height == 0) {
        error = noPixels("GIF");
        return false;
    }

    const Colours frameColours(frame.ColorMap ? frame.ColorMap : gif->SColorMap);
    const Colours global(gif->SColorMap);
    const int background = gif->SBackGroundColor;
    const bool backgroundShows =
        frame.Left > 0 || frame.Top > 0 || right < width || bottom < height;
    const unsigned char* backgroundRgb = global.rgb + 3 * background;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.hasColour =
        frameColours.colour || (backgroundShows && (backgroundRgb[0] != backgroundRgb[1] ||
                                                    backgroundRgb[1] != backgroundRgb[2]));
    const int bits = frame.ColorMap   ? frame.ColorMap->BitsPerPixel
                     : gif->SColorMap ? gif->SColorMap->BitsPerPixel
                                      : 0;
    picture.storedAs = "GIF, " +
                       (bits ? std::to_string(bits) + "-bit " +
                                   (frame.ColorMap ? "local" : "global") + " colour table"
                             : std::string("no colour table")) +
                       (frame.Interlace ? ", interlaced" : "");
    picture.hasAlpha = transparent != NO_TRANSPARENT_COLOR;
    picture.bits = 8;
    picture.levelShift = 8;

    const std::int64_t pixels = width * height;
    if (!request.accepts(picture, error)) return false;
    picture.gray.reset(new unsigned char[pixels]);
    // At 16 bits the gray is the luma of the colour at 16 bits: the colour is read for it.
    const bool colour = (withColour || picture.depth == 16) && picture.hasColour;
    if (colour) picture.rgb.reset(new unsigned char[3 * pixels]);
    if (request.withAlpha && picture.hasAlpha) picture.alpha.reset(new unsigned char[pixels]);
    unsigned char* const alpha = picture.alpha.get();
    const std::unique_ptr<GifPixelType[]> line(new GifPixelType[frame.Width > 0 ? frame.Width : 1]);
    // A frame without pixels has image data all the same, never read.
    const std::unique_ptr<LzwDecoder> lzw(new LzwDecoder(gif, reader));
    if (frame.Width > 0 && frame.Height > 0 && !lzw->start(error)) return false;
    for (int n = 0; frame.Width > 0 && n < frame.Height; ++n) {
        if (!lzw->read(line.get(), frame.Width, error)) return false;
        const std::int64_t at =
            (std::int64_t{frame.Top} + frameRow(n, frame.Height, frame.Interlace)) * width +
            frame.Left;
        unsigned char* g = picture.gray.get() + at;
        for (int x = 0; x < frame.Width; ++x) g[x] = frameColours.gray[line[x]];
        for (int x = 0; alpha && x < frame.Width; ++x)
            alpha[at + x] = line[x] == transparent ? 0 : 255;
        if (!colour) continue;
        unsigned char* c = picture.rgb.get() + 3 * at;
        for (int x = 0; x < frame.Width; ++x)
            std::memcpy(c + 3 * x, frameColours.rgb + 3 * line[x], 3);
    }
    // The background around the frame, once the frame is whole: a damaged frame costs no fill of
    // a screen that may be far larger.
    const auto fill = [&](std::int64_t at, std::int64_t count) {
        std::memset(picture.gray.get() + at, global.gray[background],
                    static_cast<std::size_t>(count));
        if (alpha) std::memset(alpha + at, 255, static_cast<std::size_t>(count));
        for (std::int64_t i = at; colour && i < at + count; ++i)
            std::memcpy(picture.rgb.get() + 3 * i, backgroundRgb, 3);
    };
    for (std::int64_t y = 0; backgroundShows && y < height; ++y) {
        if (y < frame.Top || y >= bottom || frame.Width == 0) {
            fill(y * width, width);
        } else {
            fill(y * width, frame.Left);
            fill(y * width + right, width - right);
        }
    }
    if (picture.depth == 16) widenTo16(picture, true, withColour);
    return true;
}

}  // namespace

namespace Image {

extern const Format GIF_FORMAT = {"GIF", sniffGif, readGif, nullptr};

}  // namespace Image
