// jpeg.cpp: JPEG files, through libjpeg-turbo's libjpeg API.
//
// The gray is the file's own luma as libjpeg decodes it to JCS_GRAYSCALE with the accurate
// integer IDCT: chroma is entropy-decoded but never transformed. Colour, when asked for, is a
// second decode of the same file to JCS_RGB. Rows go from jpeg_read_scanlines straight to their
// upright place in the picture, so the EXIF orientation costs no second image: a transposing
// orientation gathers STRIP stored rows and scatters them as short runs of columns.
//
// CMYK and YCCK files are read as a browser shows them, as Adobe's inverted CMYK (255 is no ink):
// R = C * K / 255 and so on, rounded; their gray is the luma of that colour.
//
// libjpeg reports errors by calling error_exit, which must not return: it longjmps back to the
// setjmp in run(). Only the functions called through run() sit between the two, and they hold
// nothing with a destructor; every buffer is owned by the caller of run().
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "formats.h"

namespace Image {

namespace {

// More scans than any encoder writes (a progressive colour file has about ten); each costs a pass
// over the whole coefficient image, so a file of thousands of tiny scans is refused early.
constexpr int MAX_SCANS = 500;
// Bytes read from the file at a time.
constexpr std::size_t INPUT_BUFFER = 65536;
// Stored rows gathered before a transposing orientation scatters them into columns.
constexpr int STRIP = 16;

struct Decoder {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    std::jmp_buf exit;
    int fd = -1;
    std::unique_ptr<FdReader> reader;  // from the start of the file, for each decode
    std::unique_ptr<unsigned char[]> input{new unsigned char[INPUT_BUFFER]};
    std::string message;  // the refusal, when it is not libjpeg's own error

    Decoder() { cinfo.err = nullptr; }
    ~Decoder() {
        if (cinfo.err) jpeg_destroy_decompress(&cinfo);
    }
};

Decoder& decoderOf(j_common_ptr cinfo) {
    return *static_cast<Decoder*>(cinfo->client_data);
}

[[noreturn]] void refuse(j_common_ptr cinfo, const char* what) {
    Decoder& decoder = decoderOf(cinfo);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    decoder.message = std::string("The JPEG file ") + what + " (" + text + ").";
    std::longjmp(decoder.exit, 1);
}

void onError(j_common_ptr cinfo) {
    refuse(cinfo, "cannot be read");
}

// Warnings that mean missing or corrupt image data end the read; the two about unknown
// revision numbers do not.
void onMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR) return;
    refuse(cinfo, "is damaged");
}

void onProgress(j_common_ptr cinfo) {
    const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->progressive_mode && dinfo->input_scan_number > MAX_SCANS) {
        Decoder& decoder = decoderOf(cinfo);
        decoder.message = "The JPEG file has more than " + std::to_string(MAX_SCANS) + " scans.";
        std::longjmp(decoder.exit, 1);
    }
}

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
    Decoder& decoder = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    const std::size_t got = decoder.reader->read(decoder.input.get(), INPUT_BUFFER);
    if (got == 0) {
        const int failure = decoder.reader->failure();
        decoder.message =
            failure ? std::string("Failed to read the JPEG file: ") + std::strerror(failure) + "."
                    : "The JPEG file is cut short.";
        std::longjmp(decoder.exit, 1);
    }
    decoder.source.next_input_byte = decoder.input.get();
    decoder.source.bytes_in_buffer = got;
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr& source = *cinfo->src;
    if (count <= 0) return;
    while (static_cast<std::size_t>(count) > source.bytes_in_buffer) {
        count -= static_cast<long>(source.bytes_in_buffer);
        fillInput(cinfo);
    }
    source.next_input_byte += count;
    source.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void termSource(j_decompress_ptr) {}

// Runs step on the decoder under the error handler: true when it finished, false when libjpeg or
// the source refused the file (decoder.message says why). step must own nothing with a
// destructor, since a refusal longjmps out of it.
template <typename Step>
bool run(Decoder& decoder, Step step) {
    if (setjmp(decoder.exit)) return false;
    step();
    return true;
}

// The EXIF orientation (1 to 8) in an APP1 marker's bytes, or 1 when it has none: "Exif\0\0",
// then a TIFF header and IFD0, whose tag 0x0112 is a SHORT.
int exifOrientation(const unsigned char* data, std::size_t size) {
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
    const unsigned char* tiff = data + 6;
    const std::size_t length = size - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    auto u16 = [&](std::size_t at) {
        return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) {
        return little ? static_cast<std::uint32_t>(u16(at)) |
                            static_cast<std::uint32_t>(u16(at + 2)) << 16
                      : static_cast<std::uint32_t>(u16(at)) << 16 |
                            static_cast<std::uint32_t>(u16(at + 2));
    };
    if (u16(2) != 42) return 1;
    const std::uint32_t ifd = u32(4);
    if (ifd > length - 2) return 1;
    const int entries = u16(ifd);
    for (int i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
        if (entry + 12 > length) return 1;
        if (u16(entry) != 0x0112) continue;
        const int value = u16(entry + 8);
        return u16(entry + 2) == 3 && value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

int orientationOf(j_decompress_ptr cinfo) {
    for (jpeg_saved_marker_ptr marker = cinfo->marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1) {
            const int orientation = exifOrientation(marker->data, marker->data_length);
            if (orientation != 1) return orientation;
        }
    }
    return 1;
}

std::string describe(const jpeg_decompress_struct& cinfo) {
    std::string text = "JPEG, ";
    const jpeg_component_info* luma = &cinfo.comp_info[0];
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            text += "gray";
            break;
        case JCS_RGB:
            text += "RGB";
            break;
        case JCS_CMYK:
            text += "CMYK";
            break;
        case JCS_YCCK:
            text += "YCCK";
            break;
        default: {
            // The luma's sampling relative to the chroma's: 2 x 2 over 1 x 1 is 4:2:0.
            int h = luma->h_samp_factor, v = luma->v_samp_factor;
            const jpeg_component_info* chroma = &cinfo.comp_info[1];
            if (cinfo.num_components >= 3 && h % chroma->h_samp_factor == 0 &&
                v % chroma->v_samp_factor == 0) {
                h /= chroma->h_samp_factor;
                v /= chroma->v_samp_factor;
            }
            const char* name = h == 1 && v == 1   ? "4:4:4"
                               : h == 2 && v == 1 ? "4:2:2"
                               : h == 2 && v == 2 ? "4:2:0"
                               : h == 1 && v == 2 ? "4:4:0"
                               : h == 4 && v == 1 ? "4:1:1"
                                                  : nullptr;
            text += name ? name : "YCbCr " + std::to_string(h) + "x" + std::to_string(v);
        }
    }
    if (cinfo.progressive_mode) text += ", progressive";
    if (cinfo.arith_code) text += ", arithmetic";
    if (!cinfo.progressive_mode && !cinfo.arith_code) text += ", baseline";
    return text;
}

// Where decoded rows go: the picture's buffer of channels bytes per pixel, upright, from a file
// of storedWidth x storedHeight pixels with the given EXIF orientation. Stored pixel (c, r) goes to
// (c, r) mirrored as orientations 2 to 4 say, or transposed to (r, c) then mirrored for 5 to 8.
struct Placement {
    unsigned char* image = nullptr;
    int channels = 1;
    int storedWidth = 0, storedHeight = 0;
    int orientation = 1;
    bool transposed() const { return orientation >= 5; }
    std::size_t rowBytes() const {
        return static_cast<std::size_t>(transposed() ? storedHeight : storedWidth) * channels;
    }
};

// Reverses the order of the pixels of one row in place.
void mirror(unsigned char* row, int pixels, int channels) {
    unsigned char* left = row;
    unsigned char* right = row + static_cast<std::size_t>(pixels - 1) * channels;
    for (; left < right; left += channels, right -= channels)
        std::swap_ranges(left, left + channels, right);
}

// The destination row of stored row r in an orientation that keeps rows as rows.
unsigned char* rowOf(const Placement& place, int r) {
    const bool flipped = place.orientation == 3 || place.orientation == 4;
    return place.image +
           static_cast<std::size_t>(flipped ? place.storedHeight - 1 - r : r) * place.rowBytes();
}

// Puts count stored rows from src (stride bytes apart, the first being stored row first) in
// place. A transposing orientation writes each stored column as a run of count pixels in one
// destination row, so that the strip, not the image, takes the scattered reads.
void place(const Placement& to, const unsigned char* src, std::size_t stride, int first,
           int count) {
    const int c = to.channels;
    if (!to.transposed()) {
        for (int k = 0; k < count; ++k) {
            unsigned char* row = rowOf(to, first + k);
            std::memcpy(row, src + k * stride, static_cast<std::size_t>(to.storedWidth) * c);
            if (to.orientation == 2 || to.orientation == 3) mirror(row, to.storedWidth, c);
        }
        return;
    }
    const bool reverseX = to.orientation == 6 || to.orientation == 7;  // x = storedHeight-1-r
    const bool reverseY = to.orientation == 7 || to.orientation == 8;  // y = storedWidth-1-c
    for (int column = 0; column < to.storedWidth; ++column) {
        const int y = reverseY ? to.storedWidth - 1 - column : column;
        unsigned char* out = to.image + static_cast<std::size_t>(y) * to.rowBytes();
        const unsigned char* in = src + static_cast<std::size_t>(column) * c;
        for (int k = 0; k < count; ++k) {
            const int x = reverseX ? to.storedHeight - 1 - (first + k) : first + k;
            std::memcpy(out + static_cast<std::size_t>(x) * c, in + k * stride, c);
        }
    }
}

// Adobe's inverted CMYK (255 is no ink) of one row as R G B written over the same row (3 bytes a
// pixel from its start), and its gray to gray.
void cmykToRgb(unsigned char* row, int pixels, unsigned char* gray) {
    for (int i = 0; i < pixels; ++i) {
        const unsigned char* in = row + 4 * i;
        const unsigned k = in[3];
        const unsigned r = (in[0] * k + 127) / 255;
        const unsigned g = (in[1] * k + 127) / 255;
        const unsigned b = (in[2] * k + 127) / 255;
        row[3 * i] = static_cast<unsigned char>(r);
        row[3 * i + 1] = static_cast<unsigned char>(g);
        row[3 * i + 2] = static_cast<unsigned char>(b);
        gray[i] = luma(r, g, b);
    }
}

// One decode of the file, to the gray or colour picture of target (and for CMYK output, whose
// conversion is ours, to rgb too when its image is set). strip: STRIP rows of the decoder's
// output; grayStrip: STRIP rows of gray, for CMYK only.
struct Pass {
    Placement target;
    Placement rgb;  // CMYK output only: the colour, or image null when not asked for
    bool cmyk = false;
    unsigned char* strip = nullptr;
    unsigned char* grayStrip = nullptr;
};

// Decodes every scanline of a started decompression. Rows that need no conversion and keep their
// orientation go straight to their destination. Under run(): owns nothing.
void readRows(j_decompress_ptr cinfo, const Pass& pass) {
    const Placement& to = pass.target;
    if (!pass.cmyk && !to.transposed()) {
        while (cinfo->output_scanline < cinfo->output_height) {
            const int r = static_cast<int>(cinfo->output_scanline);
            JSAMPROW row = rowOf(to, r);
            jpeg_read_scanlines(cinfo, &row, 1);
            if (to.orientation == 2 || to.orientation == 3)
                mirror(row, to.storedWidth, to.channels);
        }
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(to.storedWidth) *
                               static_cast<std::size_t>(cinfo->output_components);
    while (cinfo->output_scanline < cinfo->output_height) {
        const int first = static_cast<int>(cinfo->output_scanline);
        const int want = std::min(STRIP, to.storedHeight - first);
        JSAMPROW rows[STRIP];
        for (int k = 0; k < want; ++k) rows[k] = pass.strip + k * stride;
        for (int got = 0; got < want;)
            got += static_cast<int>(jpeg_read_scanlines(cinfo, rows + got, want - got));
        if (!pass.cmyk) {
            place(to, pass.strip, stride, first, want);
            continue;
        }
        for (int k = 0; k < want; ++k)
            cmykToRgb(rows[k], to.storedWidth, pass.grayStrip + k * to.storedWidth);
        place(to, pass.grayStrip, to.storedWidth, first, want);
        if (pass.rgb.image) place(pass.rgb, pass.strip, stride, first, want);
    }
}

// Reads the header from the start of the file (decoder.reader just made). Under run().
void readHeader(Decoder& decoder) {
    j_decompress_ptr cinfo = &decoder.cinfo;
    decoder.source.bytes_in_buffer = 0;
    decoder.source.next_input_byte = nullptr;
    jpeg_read_header(cinfo, TRUE);
}

// Decodes the whole image of the header just read to space, as pass says. Under run().
void decode(Decoder& decoder, J_COLOR_SPACE space, const Pass& pass) {
    j_decompress_ptr cinfo = &decoder.cinfo;
    cinfo->out_color_space = space;
    cinfo->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(cinfo);
    readRows(cinfo, pass);
    jpeg_finish_decompress(cinfo);
}

}  // namespace

bool readJpegPicture(int fd, Picture& picture, bool withColour, std::string& error) {
    Decoder decoder;
    decoder.fd = fd;
    j_decompress_ptr cinfo = &decoder.cinfo;
    cinfo->err = jpeg_std_error(&decoder.errors);
    decoder.errors.error_exit = onError;
    decoder.errors.emit_message = onMessage;
    cinfo->client_data = &decoder;
    decoder.source.init_source = initSource;
    decoder.source.fill_input_buffer = fillInput;
    decoder.source.skip_input_data = skipInput;
    decoder.source.resync_to_restart = jpeg_resync_to_restart;
    decoder.source.term_source = termSource;
    decoder.progress.progress_monitor = onProgress;
    decoder.reader.reset(new FdReader(fd));
    const bool started = run(decoder, [&] {
        jpeg_create_decompress(cinfo);
        cinfo->src = &decoder.source;
        cinfo->progress = &decoder.progress;
        jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
        readHeader(decoder);
        jpeg_calc_output_dimensions(cinfo);
    });
    if (!started) {
        error = decoder.message;
        return false;
    }
    const J_COLOR_SPACE stored = cinfo->jpeg_color_space;
    const bool cmyk = stored == JCS_CMYK || stored == JCS_YCCK;
    if (stored != JCS_GRAYSCALE && stored != JCS_YCbCr && stored != JCS_RGB && !cmyk) {
        error = "The JPEG file's colour space is not supported.";
        return false;
    }
    const int w = static_cast<int>(cinfo->output_width);
    const int h = static_cast<int>(cinfo->output_height);
    if (static_cast<std::int64_t>(w) * h > MAX_PIXELS) {
        error = tooLarge("JPEG");
        return false;
    }
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    const int orientation = orientationOf(cinfo);
    picture.hasColour = stored != JCS_GRAYSCALE;
    picture.storedAs = describe(*cinfo);
    picture.width = orientation >= 5 ? h : w;
    picture.height = orientation >= 5 ? w : h;
    if (!sizeAccepted(picture, error)) return false;
    picture.gray.reset(new unsigned char[pixels]);
    const bool colour = withColour && picture.hasColour;
    if (colour) picture.rgb.reset(new unsigned char[pixels * 3]);

    Pass pass;
    pass.target = {picture.gray.get(), 1, w, h, orientation};
    std::unique_ptr<unsigned char[]> strip, grayStrip;
    if (cmyk || orientation >= 5)
        strip.reset(new unsigned char[STRIP * static_cast<std::size_t>(w) * 4]);
    if (cmyk) grayStrip.reset(new unsigned char[STRIP * static_cast<std::size_t>(w)]);
    pass.strip = strip.get();
    pass.grayStrip = grayStrip.get();
    pass.cmyk = cmyk;
    if (cmyk && colour) pass.rgb = {picture.rgb.get(), 3, w, h, orientation};
    bool ok = run(decoder, [&] { decode(decoder, cmyk ? JCS_CMYK : JCS_GRAYSCALE, pass); });
    if (ok && colour && !cmyk) {
        Pass rgbPass;
        rgbPass.target = {picture.rgb.get(), 3, w, h, orientation};
        rgbPass.strip = strip.get();
        decoder.reader.reset(new FdReader(fd));
        ok = run(decoder, [&] {
            readHeader(decoder);
            decode(decoder, JCS_RGB, rgbPass);
        });
    }
    if (!ok) error = decoder.message;
    return ok;
}

}  // namespace Image
