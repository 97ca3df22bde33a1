// write_webp.cpp: the WebP writer of write.h, through libwebp's encoder with its default method
// (4) on one thread; the bytes go to the descriptor as the encoder emits them.
//
// The encoder takes the planes it codes natively: Y'CbCr 4:2:0 for lossy (libwebp converts R G B
// itself; a gray image's luma is filled in here with neutral chroma), ARGB for lossless.
#include <webp/encode.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "write.h"
#include "write_common.h"

namespace Image {

namespace {

// Where the encoder's bytes go, and the errno of the write that failed.
struct Sink {
    int fd;
    int savedErrno;
};

int emit(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
    auto* sink = static_cast<Sink*>(picture->custom_ptr);
    if (writeAll(sink->fd, data, static_cast<std::int64_t>(size))) return 1;
    sink->savedErrno = errno;
    return 0;
}

// The picture the encoder owns and frees on every return.
struct OwnedPicture {
    WebPPicture picture;
    OwnedPicture() { WebPPictureInit(&picture); }
    ~OwnedPicture() { WebPPictureFree(&picture); }
    OwnedPicture(const OwnedPicture&) = delete;
    OwnedPicture& operator=(const OwnedPicture&) = delete;
};

// Fills picture (its size set) from gray or R G B pixels for the encoder's native planes; false
// when the planes cannot be allocated.
bool fill(WebPPicture& picture, int channels, const unsigned char* pixels, bool lossless) {
    const std::size_t width = static_cast<std::size_t>(picture.width);
    const std::size_t height = static_cast<std::size_t>(picture.height);
    picture.use_argb = lossless;
    if (channels == 3) return WebPPictureImportRGB(&picture, pixels, 3 * picture.width);
    if (!WebPPictureAlloc(&picture)) return false;
    if (lossless) {
        for (std::size_t y = 0; y < height; ++y) {
            std::uint32_t* out = picture.argb + y * static_cast<std::size_t>(picture.argb_stride);
            for (std::size_t x = 0; x < width; ++x)
                out[x] = 0xff000000u | pixels[y * width + x] * 0x010101u;
        }
        return true;
    }
    // Studio-range luma as libwebp's decoder expects it: 16 + 219 v / 255, rounded; chroma 128.
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* out = picture.y + y * static_cast<std::size_t>(picture.y_stride);
        for (std::size_t x = 0; x < width; ++x)
            out[x] = static_cast<std::uint8_t>(16 + (219 * pixels[y * width + x] + 127) / 255);
    }
    const std::size_t chromaRows = (height + 1) / 2;
    for (std::size_t y = 0; y < chromaRows; ++y) {
        const std::size_t offset = y * static_cast<std::size_t>(picture.uv_stride);
        std::memset(picture.u + offset, 128, (width + 1) / 2);
        std::memset(picture.v + offset, 128, (width + 1) / 2);
    }
    return true;
}

std::string reason(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
            return "insufficient memory";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
        case VP8_ENC_ERROR_PARTITION_OVERFLOW:
            return "a partition of the coded image is too large";
        case VP8_ENC_ERROR_FILE_TOO_BIG:
            return "the file would be larger than 4 GiB";
        default:
            return "libwebp's error " + std::to_string(static_cast<int>(code));
    }
}

}  // namespace

bool writeWebp(int fd, int width, int height, int channels, const unsigned char* pixels,
               const WriteOptions& options, std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    if (!options.lossless && (options.quality < 1 || options.quality > 100)) {
        error = "The WebP quality must be from 1 to 100.";
        return false;
    }
    if (!fitsWebp(width, height, channels, error)) return false;
    WebPConfig config;
    if (!WebPConfigInit(&config)) {
        error = "The WebP encoder does not match the version this program was built with.";
        return false;
    }
    config.lossless = options.lossless;
    if (!options.lossless) config.quality = static_cast<float>(options.quality);
    OwnedPicture holder;
    WebPPicture& picture = holder.picture;
    picture.width = width;
    picture.height = height;
    if (!fill(picture, channels, pixels, options.lossless)) {
        error = encodeFailure("WebP", reason(VP8_ENC_ERROR_OUT_OF_MEMORY));
        return false;
    }
    Sink sink = {fd, 0};
    picture.writer = emit;
    picture.custom_ptr = &sink;
    if (WebPEncode(&config, &picture)) return true;
    if (picture.error_code == VP8_ENC_ERROR_BAD_WRITE)
        error = writeFailure("WebP", sink.savedErrno);
    else
        error = encodeFailure("WebP", reason(picture.error_code));
    return false;
}

bool fitsWebp(int width, int height, int, std::string& error) {
    if (width <= WEBP_MAX_DIMENSION && height <= WEBP_MAX_DIMENSION) return true;
    error = "Image is too large for a WebP file: at most " + std::to_string(WEBP_MAX_DIMENSION) +
            " pixels a side.";
    return false;
}

bool writeWebp(int fd, int width, int height, int channels, const unsigned char* pixels,
               std::string& error) {
    return writeWebp(fd, width, height, channels, pixels, WriteOptions{}, error);
}

}  // namespace Image
