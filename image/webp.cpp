// webp.cpp: WebP files, lossy and lossless, through libwebp.
//
// libwebp decodes a still image whole into a buffer of ours: its R G B samples as stored, alpha
// dropped (neither composited nor multiplied in). The gray is the BT.601 luma of that colour.
// Animated files are refused: their first frame alone is not what a viewer of them shows.
//
// Memory: the file's bytes, the R G B image (3 bytes a pixel; it is the picture's own colour
// when colour is asked for) and the gray; a lossless file adds libwebp's own 4-byte-a-pixel
// ARGB image while it decodes. libwebp has no row-by-row output to a caller's buffer.
#include <sys/stat.h>
#include <webp/decode.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "formats.h"
#include "pixel_kernels.h"

namespace Image {

namespace {

// The whole file from offset 0; false with error set when it cannot be read.
bool readAll(int fd, std::vector<std::uint8_t>& bytes, std::string& error) {
    struct stat status;
    int failure = ::fstat(fd, &status) == 0 ? 0 : errno;
    if (!failure) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        FdReader reader(fd);
        bytes.resize(reader.read(bytes.data(), bytes.size()));
        failure = reader.failure();
    }
    if (failure)
        error = std::string("Failed to read the WebP file: ") + std::strerror(failure) + ".";
    return !failure;
}

// The refusal for a libwebp status other than VP8_STATUS_OK.
std::string refusal(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "The WebP file is cut short.";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "The WebP file uses a feature this libwebp does not decode.";
        case VP8_STATUS_OUT_OF_MEMORY:
            throw std::bad_alloc();
        default:
            return "The WebP file is damaged.";
    }
}

}  // namespace

bool readWebpPicture(int fd, Picture& picture, bool withColour, std::string& error) {
    std::vector<std::uint8_t> file;
    if (!readAll(fd, file, error)) return false;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        error = "The WebP decoder does not match the version this program was built with.";
        return false;
    }
    VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &config.input);
    if (status != VP8_STATUS_OK) {
        error = refusal(status);
        return false;
    }
    const WebPBitstreamFeatures& features = config.input;
    if (features.has_animation) {
        error = "Animated WebP files are not read.";
        return false;
    }
    const int w = features.width, h = features.height;
    if (w <= 0 || h <= 0) {
        error = refusal(VP8_STATUS_BITSTREAM_ERROR);
        return false;
    }
    if (static_cast<std::int64_t>(w) * h > MAX_PIXELS) {
        error = tooLarge("WebP");
        return false;
    }
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    picture.width = w;
    picture.height = h;
    picture.hasColour = true;
    picture.storedAs = std::string("WebP, ") +
                       (features.format == 2   ? "lossless"
                        : features.format == 1 ? "lossy"
                                               : "lossy and lossless") +
                       (features.has_alpha ? ", alpha" : "");
    if (!sizeAccepted(picture, error)) return false;
    picture.gray.reset(new unsigned char[pixels]);
    std::unique_ptr<unsigned char[]> scratch;
    unsigned char* rgb;
    if (withColour) {
        picture.rgb.reset(new unsigned char[pixels * 3]);
        rgb = picture.rgb.get();
    } else {
        scratch.reset(new unsigned char[pixels * 3]);
        rgb = scratch.get();
    }
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgb;
    config.output.u.RGBA.stride = 3 * w;
    config.output.u.RGBA.size = pixels * 3;
    status = WebPDecode(file.data(), file.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        error = refusal(status);
        return false;
    }
    kernels::lumaRgb(rgb, picture.gray.get(), pixels);
    return true;
}

}  // namespace Image
