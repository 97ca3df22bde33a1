// bmp_picture.cpp: BMP files as a Picture, through Image::Bmp and Image::convertToGray.
#include <cstdint>
#include <cstring>
#include <string>

#include "Bmp.h"
#include "formats.h"
#include "gray.h"
#include "write.h"

namespace {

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
std::string storedAs(const Image::Bmp& bmp) {
    const int bits = bmp.getFileBitCount();
    const int entries = bmp.getPaletteSize();
    std::string s = "BMP, " + std::to_string(bits) + (bits == 1 ? " bit" : " bits") +
                    " per pixel, " + compressionName(bmp.getCompression()) + ", ";
    if (entries == 0)
        s += "no palette";
    else
        s += std::to_string(entries) + (entries == 1 ? " palette entry" : " palette entries");
    return s;
}

// Whether the palette holds an entry that is not gray (stored B G R X).
bool paletteHasColour(const Image::Bmp& bmp) {
    const unsigned char* p = bmp.getPalette();
    for (int k = 0; k < bmp.getPaletteSize(); ++k, p += 4)
        if (p[0] != p[1] || p[1] != p[2]) return true;
    return false;
}

// The colour every pixel shows as R G B, by the same rules as convertToGray: palette entries
// (black past the palette), x1r5g5b5 widened by repeating bits, B G R (X or A) otherwise.
void colourOf(const Image::Bmp& bmp, unsigned char* rgb) {
    const std::int64_t n = std::int64_t{bmp.getWidth()} * bmp.getHeight();
    const unsigned char* src = bmp.getDataRGB();
    switch (bmp.getBitCount()) {
        case 8: {
            unsigned char lut[256 * 3] = {};
            const unsigned char* palette = bmp.getPalette();
            for (int k = 0; k < bmp.getPaletteSize(); ++k) {
                lut[3 * k] = palette[4 * k + 2];
                lut[3 * k + 1] = palette[4 * k + 1];
                lut[3 * k + 2] = palette[4 * k];
            }
            for (std::int64_t i = 0; i < n; ++i) std::memcpy(rgb + 3 * i, lut + 3 * src[i], 3);
            break;
        }
        case 16:
            for (std::int64_t i = 0; i < n; ++i) {
                const unsigned v = src[2 * i] | (src[2 * i + 1] << 8);
                const unsigned c[3] = {(v >> 10) & 31, (v >> 5) & 31, v & 31};
                for (int j = 0; j < 3; ++j)
                    rgb[3 * i + j] = static_cast<unsigned char>((c[j] << 3) | (c[j] >> 2));
            }
            break;
        case 24:
            std::memcpy(rgb, src, static_cast<std::size_t>(n) * 3);
            break;
        default:  // 32: R G B X or R G B A
            for (std::int64_t i = 0; i < n; ++i) std::memcpy(rgb + 3 * i, src + 4 * i, 3);
            break;
    }
}

bool sniffBmp(const unsigned char* head, std::size_t size) {
    return Image::startsWith(head, size, "BM", 2);
}

bool readBmp(const Image::ReadRequest& request, Image::Picture& picture, std::string& error) {
    using namespace Image;
    const Source& source = request.source;
    Bmp bmp;
    const bool loaded = source.memory() ? bmp.read(source.memory(), source.memorySize())
                                        : bmp.read(source.descriptor());
    if (!loaded) {
        // Bmp's own messages ("Pixel data is truncated.") leave the format unsaid, as Bmp reads
        // nothing else; a caller of readPicture may not know which format the bytes were.
        error = std::string("The BMP file cannot be read: ") + bmp.getError();
        return false;
    }
    const std::int64_t n = std::int64_t{bmp.getWidth()} * bmp.getHeight();
    if (n == 0) {
        error = noPixels("BMP");
        return false;
    }
    if (n > MAX_PIXELS) {
        error = tooLarge("BMP");
        return false;
    }
    picture.width = bmp.getWidth();
    picture.height = bmp.getHeight();
    // 8-bit files without a palette are gray as stored; indexed files have colour when an entry
    // does; 16-, 24- and 32-bit files store colour.
    picture.hasColour = bmp.getBitCount() != 8 || paletteHasColour(bmp);
    picture.storedAs = storedAs(bmp);
    if (!request.accepts(picture, error)) return false;
    picture.gray.reset(new unsigned char[n]);
    convertToGray(bmp, picture.gray.get());
    if (request.withColour && picture.hasColour) {
        picture.rgb.reset(new unsigned char[3 * n]);
        colourOf(bmp, picture.rgb.get());
    }
    return true;
}

}  // namespace

namespace Image {

extern const Format BMP_FORMAT = {"BMP", sniffBmp, readBmp, writeBmp};

}  // namespace Image
