// gif.cpp: GIF files through giflib: the first frame, placed in its logical screen.
//
// The picture is the logical screen, grown to hold the first frame where that frame extends past
// it (the screen is then taken to start at 0, 0 as before), so that no decoded pixel is lost;
// pixels outside the frame show the background colour's entry of the global colour table (black
// without one, or when the index is past it). A pixel whose index is past its colour table is
// black. The transparent index of a graphics control extension is ignored. The frames after the
// first, and the bytes after its image data, are not read.
#include <gif_lib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "formats.h"

namespace {

int gifRead(GifFileType* gif, GifByteType* dst, int length) {
    auto* reader = static_cast<Image::FdReader*>(gif->UserData);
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

// Why giflib stopped with code. giflib reports a file that ends early as any of several errors,
// and an impossible LZW code size as a failed read, so the reader says whether the file ended.
std::string failure(int code, const Image::FdReader& reader) {
    if (reader.failure())
        return std::string("Failed to read the GIF file: ") + std::strerror(reader.failure()) + ".";
    if (reader.cutShort() || code == D_GIF_ERR_EOF_TOO_SOON) return "GIF file is truncated.";
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return "Not enough memory for the GIF decoder.";
    if (code == D_GIF_ERR_READ_FAILED) return "GIF file is damaged: its image data is invalid.";
    const char* reason = GifErrorString(code);
    return std::string("GIF file is damaged: ") + (reason ? reason : "unknown error") + ".";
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

// Reads records up to the first image descriptor, skipping extensions; false at an error or when
// the file ends with no image.
bool findFirstFrame(GifFileType* gif, const Image::FdReader& reader, std::string& error) {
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
            error = "GIF file holds no image.";
            return false;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* block;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
                error = failure(gif->Error, reader);
                return false;
            }
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
                    error = failure(gif->Error, reader);
                    return false;
                }
            }
        }
    }
}

}  // namespace

namespace Image {

bool readGifPicture(int fd, Picture& picture, bool withColour, std::string& error) {
    FdReader reader(fd);
    int code = 0;
    const GifCleanup cleanup{DGifOpen(&reader, gifRead, &code)};
    GifFileType* gif = cleanup.gif;
    if (!gif) {
        error = failure(code, reader);
        return false;
    }
    if (!findFirstFrame(gif, reader, error)) return false;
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
        error = "GIF image has no pixels.";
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

    const std::int64_t pixels = width * height;
    if (!sizeAccepted(picture, error)) return false;
    picture.gray.reset(new unsigned char[pixels]);
    const bool colour = withColour && picture.hasColour;
    if (colour) picture.rgb.reset(new unsigned char[3 * pixels]);
    const std::unique_ptr<GifPixelType[]> line(new GifPixelType[frame.Width > 0 ? frame.Width : 1]);
    for (int n = 0; frame.Width > 0 && n < frame.Height; ++n) {
        if (DGifGetLine(gif, line.get(), frame.Width) == GIF_ERROR) {
            error = failure(gif->Error, reader);
            return false;
        }
        const std::int64_t at =
            (std::int64_t{frame.Top} + frameRow(n, frame.Height, frame.Interlace)) * width +
            frame.Left;
        unsigned char* g = picture.gray.get() + at;
        for (int x = 0; x < frame.Width; ++x) g[x] = frameColours.gray[line[x]];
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
    return true;
}

}  // namespace Image
