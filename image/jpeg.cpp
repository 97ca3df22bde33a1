// jpeg.cpp: JPEG files, through libjpeg-turbo's libjpeg API.
//
// The gray is the file's own luma as libjpeg decodes it to JCS_GRAYSCALE with the accurate
// integer IDCT: chroma is entropy-decoded but never transformed. Colour, when asked for, comes
// from the same one decode: a YCbCr file is decoded to JCS_YCbCr, whose Y is that gray and whose
// colour is turned to R G B here with libjpeg's own fixed-point arithmetic (bit for bit its
// JCS_RGB output); an RGB file is decoded to JCS_RGB and its gray computed as libjpeg's
// JCS_GRAYSCALE computes it. The file is read once, from its start to its end, so a file
// rewritten while it is read can change the pixels but never the size of the image. Rows go from
// jpeg_read_scanlines straight to their upright place in the picture, so the EXIF orientation
// costs no second image: a transposing orientation gathers STRIP stored rows and scatters them
// as short runs of columns.
//
// Memory: a baseline file is decoded a few rows at a time, so the picture is all it costs. A file
// of several scans (progressive, or one scan per component) is held whole by libjpeg as DCT
// coefficients until its last scan has arrived: 128 bytes (64 coefficients of 2 bytes) per 8 x 8
// block of each component, 2 bytes a pixel for gray, 3 for 4:2:0 and 6 for 4:4:4, on top of the
// picture. The picture is allocated only once every scan is in, so a file refused in its scans
// costs no picture.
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
#include "write.h"

namespace Image {

namespace {

// The work of taking in a file's scans: each scan decodes every block of the components it
// holds, however few coefficients it carries, so the cost is the blocks of all scans summed. A
// file may spend SCAN_VISITS_PER_BLOCK times the blocks of its image. libjpeg's default
// progressive script visits each luma block 6 times (DC, two AC bands, an AC refinement, the DC
// refinement, the last AC refinement) and each chroma block 4, and mozjpeg's searched scripts no
// more than about as many; 16 leaves room for scripts of an encoder's own. A file of hundreds of
// one-coefficient scans, each a pass over the whole image, is refused when a scan would pass the
// budget, before that scan is decoded.
constexpr std::int64_t SCAN_VISITS_PER_BLOCK = 16;
// Stored rows gathered before a transposing orientation scatters them into columns.
constexpr int STRIP = 16;

struct Decoder {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    std::jmp_buf exit;
    Reader reader;        // the file from its start, read once, handed to libjpeg as it comes
    std::string message;  // the refusal, when it is not libjpeg's own error
    // Blocks decoded by the scans begun so far, and the most the file may decode.
    std::int64_t visits = 0;
    std::int64_t budget = 0;
    int scansCounted = 0;  // the scans whose blocks visits holds

    explicit Decoder(const Source& source) : reader(source) { cinfo.err = nullptr; }
    ~Decoder() {
        if (cinfo.err) jpeg_destroy_decompress(&cinfo);
    }
};

Decoder& decoderOf(j_common_ptr cinfo) {
    return *static_cast<Decoder*>(cinfo->client_data);
}

// Ends the read with message, back in run(). Every string is built and destroyed before the
// jump, which skips destructors.
[[noreturn]] void fail(j_common_ptr cinfo, const char* message) {
    Decoder& decoder = decoderOf(cinfo);
    decoder.message = message;
    std::longjmp(decoder.exit, 1);
}

// Ends the read with libjpeg's message: a warning of damaged data, or its error, which stops it.
[[noreturn]] void refuse(j_common_ptr cinfo, bool warning) {
    Decoder& decoder = decoderOf(cinfo);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    decoder.message = warning ? damaged("JPEG", text)
                              : std::string("The JPEG file cannot be read (") + text + ").";
    std::longjmp(decoder.exit, 1);
}

// libjpeg's own allocations failing say what every other allocation failing says.
void onError(j_common_ptr cinfo) {
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) fail(cinfo, OUT_OF_MEMORY);
    refuse(cinfo, false);
}

// Warnings that mean missing or corrupt image data end the read; the two about unknown
// revision numbers do not.
void onMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR) return;
    refuse(cinfo, true);
}

// libjpeg calls this before each row of blocks it takes in from a file of several scans (and
// before each call reading rows out), so a new scan is seen once its header is read and before
// any of its blocks is decoded.
void onProgress(j_common_ptr cinfo) {
    const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    Decoder& decoder = decoderOf(cinfo);
    if (dinfo->input_scan_number == decoder.scansCounted) return;
    decoder.scansCounted = dinfo->input_scan_number;
    for (int i = 0; i < dinfo->comps_in_scan; ++i) {
        const jpeg_component_info* component = dinfo->cur_comp_info[i];
        decoder.visits +=
            static_cast<std::int64_t>(component->width_in_blocks) * component->height_in_blocks;
    }
    if (decoder.visits > decoder.budget)
        fail(cinfo, "The JPEG file has too many scans for its size.");
}

// The budget of block visits of the image of the header just read.
std::int64_t scanBudget(const jpeg_decompress_struct& cinfo) {
    std::int64_t blocks = 0;
    for (int i = 0; i < cinfo.num_components; ++i)
        blocks += static_cast<std::int64_t>(cinfo.comp_info[i].width_in_blocks) *
                  cinfo.comp_info[i].height_in_blocks;
    return SCAN_VISITS_PER_BLOCK * blocks;
}

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
    Decoder& decoder = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    const unsigned char* at = nullptr;
    const std::size_t got = decoder.reader.take(at);
    if (got == 0) {
        const int failure = decoder.reader.failure();
        decoder.message = failure ? readFailed("JPEG", failure) : truncated("JPEG");
        std::longjmp(decoder.exit, 1);
    }
    decoder.source.next_input_byte = at;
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

// The converters below turn one row of the decoder's output, pixels wide, into the picture's:
// R G B written over the row in place (3 bytes a pixel from its start) and the row's gray to
// gray.
using Convert = void (*)(unsigned char* row, int pixels, unsigned char* gray);

// Adobe's inverted CMYK (255 is no ink), 4 bytes a pixel: R = C * K / 255 rounded and so on; the
// gray is the luma of that colour.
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

// libjpeg's YCbCr to R G B in 16-bit fixed point with Cb and Cr centred on 0 (c = Cb - 128,
// d = Cr - 128): R = Y + round(1.402 d), G = Y + floor(-0.34414 c - 0.71414 d + 1/2),
// B = Y + round(1.772 c), each clamped to 0..255, the constants rounded to 1/65536 as libjpeg
// rounds them. Held as libjpeg holds it, in tables over the 256 values of Cb and Cr, and a clamp
// of -256..511 (index + 256) to 0..255.
struct YccTables {
    int crR[256], cbB[256], crG[256], cbG[256];
    unsigned char clamp[768];
    constexpr YccTables() : crR(), cbB(), crG(), cbG(), clamp() {
        for (int i = 0; i < 256; ++i) {
            const int x = i - 128;
            crR[i] = (91881 * x + 32768) >> 16;
            cbB[i] = (116130 * x + 32768) >> 16;
            crG[i] = -46802 * x;
            cbG[i] = -22554 * x + 32768;
        }
        for (int i = 0; i < 768; ++i)
            clamp[i] = static_cast<unsigned char>(i < 256 ? 0 : i > 511 ? 255 : i - 256);
    }
};
constexpr YccTables YCC;

// Y Cb Cr, 3 bytes a pixel, as libjpeg's JCS_RGB output turns it (YccTables). The gray is Y,
// libjpeg's JCS_GRAYSCALE output of the same file.
void yccToRgb(unsigned char* row, int pixels, unsigned char* gray) {
    const unsigned char* clamp = YCC.clamp + 256;
    for (int i = 0; i < pixels; ++i) {
        unsigned char* p = row + 3 * i;
        const int y = p[0], cb = p[1], cr = p[2];
        gray[i] = p[0];
        p[0] = clamp[y + YCC.crR[cr]];
        p[1] = clamp[y + ((YCC.cbG[cb] + YCC.crG[cr]) >> 16)];
        p[2] = clamp[y + YCC.cbB[cb]];
    }
}

// R G B, 3 bytes a pixel, left as it is; the gray is libjpeg's JCS_GRAYSCALE output of an RGB
// file: (0.299 R + 0.587 G + 0.114 B) in 16-bit fixed point, rounded.
void rgbLuma(unsigned char* row, int pixels, unsigned char* gray) {
    for (int i = 0; i < pixels; ++i) {
        const unsigned char* p = row + 3 * i;
        gray[i] =
            static_cast<unsigned char>((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
    }
}

// One decode of the file to the picture: the decoder's output, components bytes a pixel, turned
// by convert into the gray of gray and the colour of rgb (image null when colour is not asked
// for), or, with convert null, the gray itself. strip: STRIP rows of the decoder's output, and
// grayStrip: STRIP rows of gray, for rows that cannot be decoded straight into their place.
struct Pass {
    Placement gray;
    Placement rgb;
    Convert convert = nullptr;
    int components = 1;
    unsigned char* strip = nullptr;
    unsigned char* grayStrip = nullptr;
};

// Whether each decoded row can go straight to its place: the orientation keeps rows as rows, and
// the decoder's output is the gray, or is 3 bytes a pixel converted where the colour goes.
bool direct(const Pass& pass) {
    return !pass.gray.transposed() && (!pass.convert || (pass.rgb.image && pass.components == 3));
}

// Decodes every scanline of a started decompression. Under run(): owns nothing.
void readRows(j_decompress_ptr cinfo, const Pass& pass) {
    const int w = pass.gray.storedWidth;
    const bool mirrored = pass.gray.orientation == 2 || pass.gray.orientation == 3;
    if (direct(pass)) {
        while (cinfo->output_scanline < cinfo->output_height) {
            const int r = static_cast<int>(cinfo->output_scanline);
            unsigned char* gray = rowOf(pass.gray, r);
            JSAMPROW row = pass.convert ? rowOf(pass.rgb, r) : gray;
            jpeg_read_scanlines(cinfo, &row, 1);
            if (pass.convert) pass.convert(row, w, gray);
            if (mirrored) mirror(gray, w, 1);
            if (mirrored && pass.convert) mirror(row, w, 3);
        }
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(w) * pass.components;
    while (cinfo->output_scanline < cinfo->output_height) {
        const int first = static_cast<int>(cinfo->output_scanline);
        const int want = std::min(STRIP, pass.gray.storedHeight - first);
        JSAMPROW rows[STRIP];
        for (int k = 0; k < want; ++k) rows[k] = pass.strip + k * stride;
        for (int got = 0; got < want;)
            got += static_cast<int>(jpeg_read_scanlines(cinfo, rows + got, want - got));
        if (!pass.convert) {
            place(pass.gray, pass.strip, stride, first, want);
            continue;
        }
        for (int k = 0; k < want; ++k)
            pass.convert(rows[k], w, pass.grayStrip + static_cast<std::size_t>(k) * w);
        place(pass.gray, pass.grayStrip, w, first, want);
        if (pass.rgb.image) place(pass.rgb, pass.strip, stride, first, want);
    }
}

bool sniffJpeg(const unsigned char* head, std::size_t size) {
    return startsWith(head, size, "\xff\xd8\xff", 3);
}

bool readJpeg(const ReadRequest& request, Picture& picture, std::string& error) {
    const bool withColour = request.withColour;
    Decoder decoder(request.source);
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
    decoder.source.bytes_in_buffer = 0;
    decoder.source.next_input_byte = nullptr;
    decoder.progress.progress_monitor = onProgress;
    const bool started = run(decoder, [&] {
        jpeg_create_decompress(cinfo);
        cinfo->src = &decoder.source;
        cinfo->progress = &decoder.progress;
        jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
        jpeg_read_header(cinfo, TRUE);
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
    const int orientation = orientationOf(cinfo);
    picture.hasColour = stored != JCS_GRAYSCALE;
    picture.storedAs = describe(*cinfo);
    picture.width = orientation >= 5 ? h : w;
    picture.height = orientation >= 5 ? w : h;
    picture.bits = 8;
    picture.levelShift = 8;
    if (!request.accepts(picture, error)) return false;
    // At 16 bits a CMYK file's gray is the luma of its colour at 16 bits, the others' their Y
    // widened.
    const bool deep = picture.depth == 16;
    const bool colour = (withColour || (deep && cmyk)) && picture.hasColour;

    // The one decode: to the gray alone where that is all the picture needs, else to an output
    // that gives both the gray and the colour.
    J_COLOR_SPACE space = JCS_GRAYSCALE;
    Pass pass;
    if (cmyk) {
        space = JCS_CMYK;
        pass.convert = cmykToRgb;
    } else if (colour) {
        space = stored == JCS_RGB ? JCS_RGB : JCS_YCbCr;
        pass.convert = stored == JCS_RGB ? rgbLuma : yccToRgb;
    }
    decoder.budget = scanBudget(*cinfo);
    // A file of several scans is taken in whole here, before the picture is allocated.
    const bool decoding = run(decoder, [&] {
        cinfo->out_color_space = space;
        cinfo->dct_method = JDCT_ISLOW;
        jpeg_start_decompress(cinfo);
    });
    if (!decoding) {
        error = decoder.message;
        return false;
    }
    pass.components = cinfo->output_components;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    picture.gray.reset(new unsigned char[pixels]);
    pass.gray = {picture.gray.get(), 1, w, h, orientation};
    if (colour) {
        picture.rgb.reset(new unsigned char[pixels * 3]);
        pass.rgb = {picture.rgb.get(), 3, w, h, orientation};
    }
    std::unique_ptr<unsigned char[]> strip, grayStrip;
    if (!direct(pass)) {
        strip.reset(new unsigned char[STRIP * static_cast<std::size_t>(w) * pass.components]);
        if (pass.convert) grayStrip.reset(new unsigned char[STRIP * static_cast<std::size_t>(w)]);
    }
    pass.strip = strip.get();
    pass.grayStrip = grayStrip.get();
    const bool ok = run(decoder, [&] {
        readRows(cinfo, pass);
        jpeg_finish_decompress(cinfo);
    });
    if (!ok) {
        error = decoder.message;
        return false;
    }
    if (deep) widenTo16(picture, cmyk, withColour);
    return true;
}

}  // namespace

extern const Format JPEG_FORMAT = {"JPEG", sniffJpeg, readJpeg, writeJpeg};

}  // namespace Image
