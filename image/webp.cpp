// webp.cpp: WebP files, lossy and lossless, through libwebp.
//
// libwebp decodes a still image into a buffer of ours: its R G B samples as stored, alpha dropped
// (neither composited nor multiplied in). The gray is the BT.601 luma of that colour. Animated
// files are refused: their first frame alone is not what a viewer of them shows.
//
// Memory: libwebp writes only whole images, into a buffer of the image's size, but its
// incremental decoder says which rows are final as it goes; the file is handed to it in steps of
// a 32nd of its bytes. A gray read decodes into a mapping whose finished rows are turned into gray
// after each step and whose pages then go back to the system, so that it holds about a step's
// rows, not the 3 bytes a pixel of the image. A colour read decodes into the picture's own R G B
// and takes the gray once libwebp has freed its buffers. Besides: the file's bytes, the gray, and
// for a lossless file libwebp's own 4-byte-a-pixel ARGB image, which its backward references
// need whole. (32 steps: fewer hold more rows at once, more cost a lossless file time, as each
// pause makes libwebp decode up to 8 rows again.) Asked for alpha, a file that has it is decoded
// to R G B A in such a mapping, its gray, colour and alpha all taken from the finished rows.
#include <sys/mman.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "formats.h"
#include "pixel_kernels.h"
#include "write.h"

namespace Image {

namespace {

// The whole file: where it is in memory, or else read from offset 0 into held.
struct WholeFile {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::vector<std::uint8_t> held;
};

// The whole file of source into file; false with error set when it cannot be read.
bool readAll(const Source& source, WholeFile& file, std::string& error) {
    if (source.memory()) {
        file.data = source.memory();
        file.size = source.memorySize();
        return true;
    }
    int failure = 0;
    const std::int64_t size = source.size(failure);
    if (!failure) {
        file.held.resize(static_cast<std::size_t>(size));
        file.held.resize(source.readAt(0, file.held.data(), file.held.size(), failure));
    }
    if (failure) {
        error = readFailed("WebP", failure);
        return false;
    }
    file.data = file.held.data();
    file.size = file.held.size();
    return true;
}

// The refusal for a libwebp status other than VP8_STATUS_OK.
std::string refusal(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return truncated("WebP");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "The WebP file uses a feature this libwebp does not decode.";
        case VP8_STATUS_OUT_OF_MEMORY:
            throw std::bad_alloc();
        default:
            return damaged("WebP");
    }
}

// R G B rows passed through on their way to gray: an anonymous mapping whose whole pages below a
// point go back to the system (MADV_DONTNEED), never to be written again. Throws std::bad_alloc
// when the mapping cannot be made.
class PassingRows {
  public:
    explicit PassingRows(std::size_t bytes) : size(bytes) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<unsigned char*>(p);
    }
    ~PassingRows() { ::munmap(base, size); }
    PassingRows(const PassingRows&) = delete;
    PassingRows& operator=(const PassingRows&) = delete;

    unsigned char* data() const { return base; }

    // Hands back the whole pages below offset end not yet handed back.
    void release(std::size_t end) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t to = end / page * page;
        if (to <= released) return;
        ::madvise(base + released, to - released, MADV_DONTNEED);
        released = to;
    }

  private:
    unsigned char* base = nullptr;
    std::size_t size;
    std::size_t released = 0;  // bytes from base on, whole pages
};

// Whether the file is shorter than its RIFF header's size says. libwebp's incremental decoder
// reads only the chunks it needs and never compares that size with the bytes there are; a file
// cut after its image data (in chunks of metadata) is cut short all the same.
bool riffCutShort(const WholeFile& file) {
    const std::uint8_t* b = file.data;
    if (file.size < 8 || std::memcmp(b, "RIFF", 4) != 0) return false;
    const std::uint32_t size = std::uint32_t{b[4]} | std::uint32_t{b[5]} << 8 |
                               std::uint32_t{b[6]} << 16 | std::uint32_t{b[7]} << 24;
    return size > file.size - 8;
}

// Deletes libwebp's incremental decoder on every return.
struct DecoderCleanup {
    WebPIDecoder* decoder;
    ~DecoderCleanup() { WebPIDelete(decoder); }
};

// Decodes file into config.output with libwebp's incremental decoder, handing it a 32nd more of
// the file each step; after each step calls finished(rows) with the number of rows from the top
// that libwebp will not write again. False with error set when the file is damaged or ends first.
// libwebp's own buffers are freed on return.
template <typename Finished>
bool decodeInSteps(const WholeFile& file, WebPDecoderConfig& config, int height, Finished finished,
                   std::string& error) {
    const DecoderCleanup decoder{WebPIDecode(nullptr, 0, &config)};
    if (!decoder.decoder) throw std::bad_alloc();
    const std::size_t step = file.size / 32 + 1;
    std::size_t given = 0;  // bytes of the file handed to libwebp
    int rows = 0;
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    while (status == VP8_STATUS_SUSPENDED) {
        if (given == file.size) {
            error = refusal(VP8_STATUS_NOT_ENOUGH_DATA);
            return false;
        }
        given = std::min(file.size, given + step);
        status = WebPIUpdate(decoder.decoder, file.data, given);
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) {
            error = refusal(status);
            return false;
        }
        // Null until libwebp has read the headers and set up its output.
        if (WebPIDecGetRGB(decoder.decoder, &rows, nullptr, nullptr, nullptr)) finished(rows);
    }
    // A decode that ended with rows unfinished would leave rows unwritten.
    if (rows != height) {
        error = refusal(VP8_STATUS_BITSTREAM_ERROR);
        return false;
    }
    return true;
}

// The decode of a file with alpha, asked for it, into picture, whose gray is allocated: R G B A
// rows in a passing mapping, each finished row turned into its gray, its alpha and, withColour,
// its R G B.
bool readWithAlpha(const WholeFile& file, WebPDecoderConfig& config, Picture& picture,
                   bool withColour, std::string& error) {
    const std::size_t width = static_cast<std::size_t>(picture.width);
    const std::size_t pixels = width * static_cast<std::size_t>(picture.height);
    picture.alpha.reset(new unsigned char[pixels]);
    if (withColour) picture.rgb.reset(new unsigned char[pixels * 3]);
    PassingRows passing(pixels * 4);
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = passing.data();
    config.output.u.RGBA.stride = static_cast<int>(4 * width);
    config.output.u.RGBA.size = pixels * 4;
    std::size_t done = 0;  // pixels taken from the rows
    const auto finished = [&](int rows) {
        const std::size_t end = static_cast<std::size_t>(rows) * width;
        for (const unsigned char* p = passing.data() + 4 * done; done < end; ++done, p += 4) {
            picture.gray[done] = luma(p[0], p[1], p[2]);
            picture.alpha[done] = p[3];
            if (picture.rgb) std::memcpy(picture.rgb.get() + 3 * done, p, 3);
        }
        passing.release(4 * done);
    };
    return decodeInSteps(file, config, picture.height, finished, error);
}

bool sniffWebp(const unsigned char* head, std::size_t size) {
    return startsWith(head, size, "RIFF", 4) && startsWith(head, size, "WEBP", 4, 8);
}

bool readWebp(const ReadRequest& request, Picture& picture, std::string& error) {
    const bool withColour = request.withColour;
    WholeFile file;
    if (!readAll(request.source, file, error)) return false;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        error = "The WebP decoder does not match the version this program was built with.";
        return false;
    }
    VP8StatusCode status = WebPGetFeatures(file.data, file.size, &config.input);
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
    if (riffCutShort(file)) {
        error = refusal(VP8_STATUS_NOT_ENOUGH_DATA);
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
    picture.hasAlpha = features.has_alpha;
    picture.bits = 8;
    picture.levelShift = 8;
    if (!request.accepts(picture, error)) return false;
    picture.gray.reset(new unsigned char[pixels]);
    // At 16 bits the gray is the luma of the colour at 16 bits: the colour is read for it.
    const bool colour = withColour || picture.depth == 16;
    if (request.withAlpha && picture.hasAlpha) {
        if (!readWithAlpha(file, config, picture, colour, error)) return false;
        if (picture.depth == 16) widenTo16(picture, true, withColour);
        return true;
    }
    std::unique_ptr<PassingRows> passing;
    unsigned char* rgb;
    if (colour) {
        picture.rgb.reset(new unsigned char[pixels * 3]);
        rgb = picture.rgb.get();
    } else {
        passing.reset(new PassingRows(pixels * 3));
        rgb = passing->data();
    }
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgb;
    config.output.u.RGBA.stride = 3 * w;
    config.output.u.RGBA.size = pixels * 3;
    const std::size_t width = static_cast<std::size_t>(w);
    int grayRows = 0;
    // A gray read turns rows into gray as they are finished and hands them back; a colour read
    // keeps every row and takes the gray once libwebp's own buffers are gone.
    const auto finished = [&](int rows) {
        if (!passing) return;
        kernels::lumaRgb(rgb + grayRows * width * 3, picture.gray.get() + grayRows * width,
                         static_cast<std::size_t>(rows - grayRows) * width);
        grayRows = rows;
        passing->release(grayRows * width * 3);
    };
    if (!decodeInSteps(file, config, h, finished, error)) return false;
    if (!passing) kernels::lumaRgb(rgb, picture.gray.get(), pixels);
    if (picture.depth == 16) widenTo16(picture, true, withColour);
    return true;
}

}  // namespace

extern const Format WEBP_FORMAT = {"WebP", sniffWebp, readWebp, writeWebp};

}  // namespace Image
