// png_encoder.h: PNG files written with libpng's own encoder, for the tests and the fuzzer's
// seeds.
#ifndef TESTS_PNG_ENCODER_H
#define TESTS_PNG_ENCODER_H

#include <png.h>

#include <cstdint>
#include <vector>

namespace testpng {

using Bytes = std::vector<unsigned char>;

struct PngLayout {
    int width = 13;
    int height = 11;
    int depth = 8;
    int colourType = PNG_COLOR_TYPE_GRAY;
    bool interlaced = false;
    std::vector<png_color> palette;
    bool transparency = false;  // a tRNS chunk, which must change nothing
    bool gamma = false;         // a gAMA chunk far from 1 / 2.2, which must change nothing
    int significant = 0;        // an sBIT chunk of this many bits for each channel; 0: none
};

inline int channelsOf(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

inline void appendBytes(png_structp png, png_bytep data, std::size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

inline void noFlush(png_structp) {}

// The file libpng writes for width x height samples (palette indices for palette files), channels
// per pixel in the file's order, each below 2^depth. Only plain data lives across setjmp here.
inline bool encode(const PngLayout* layout, const std::uint16_t* samples, Bytes* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendBytes, noFlush);
    png_set_IHDR(png, info, layout->width, layout->height, layout->depth, layout->colourType,
                 layout->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!layout->palette.empty())
        png_set_PLTE(png, info, layout->palette.data(), static_cast<int>(layout->palette.size()));
    if (layout->transparency) {
        png_byte alphas[4] = {0, 0, 0, 0};
        png_color_16 colour = {0, 0, 0, 0, 0};
        png_set_tRNS(png, info, alphas, layout->colourType == PNG_COLOR_TYPE_PALETTE ? 4 : 0,
                     &colour);
    }
    if (layout->gamma) {
        png_set_gAMA(png, info, 0.2);
    }
    if (layout->significant > 0) {
        const auto bits = static_cast<png_byte>(layout->significant);
        png_color_8 sbit = {bits, bits, bits, bits, bits};
        png_set_sBIT(png, info, &sbit);
    }
    png_write_info(png, info);
    const int channels = channelsOf(layout->colourType);
    const int W = layout->width;
    const std::size_t rowBytes = (static_cast<std::size_t>(W) * channels * layout->depth + 7) / 8;
    std::vector<png_byte> image(rowBytes * layout->height, 0);
    std::vector<png_bytep> rows(layout->height);
    for (int y = 0; y < layout->height; ++y) {
        png_bytep row = image.data() + y * rowBytes;
        rows[y] = row;
        for (int i = 0; i < W * channels; ++i) {
            const unsigned v = samples[y * W * channels + i];
            if (layout->depth == 16) {
                row[2 * i] = static_cast<png_byte>(v >> 8);
                row[2 * i + 1] = static_cast<png_byte>(v);
            } else if (layout->depth == 8) {
                row[i] = static_cast<png_byte>(v);
            } else {
                const int bit = i * layout->depth;
                row[bit / 8] |= static_cast<png_byte>(v << (8 - layout->depth - bit % 8));
            }
        }
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace testpng

#endif
