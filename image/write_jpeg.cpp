// write_jpeg.cpp: the JPEG writer of write.h, through libjpeg-turbo's libjpeg API.
//
// libjpeg reports errors by calling error_exit, which must not return: it longjmps back to the
// setjmp in encode(). Only libjpeg and the callbacks below run between the two, and nothing
// alive there has a destructor; the output buffer belongs to the caller of encode().
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "write.h"
#include "write_common.h"

namespace Image {

namespace {

// Compressed bytes written to the descriptor at a time.
constexpr std::size_t OUTPUT_BUFFER = 64 * 1024;
// Rows handed to jpeg_write_scanlines at a time: the 16 of one 4:2:0 block row.
constexpr int ROWS = 16;
// The largest side a JPEG file's 16-bit size fields hold in libjpeg.
constexpr int MAX_SIDE = JPEG_MAX_DIMENSION;

// Everything encode() shares with the callbacks. Plain data: it lives across setjmp.
struct Encoder {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_destination_mgr destination;
    std::jmp_buf exit;
    int fd;
    unsigned char* buffer;  // OUTPUT_BUFFER bytes
    int savedErrno;         // errno of the failed write, 0 when libjpeg itself stopped
    char message[JMSG_LENGTH_MAX];
};

Encoder& encoderOf(j_common_ptr cinfo) {
    return *static_cast<Encoder*>(cinfo->client_data);
}

[[noreturn]] void onError(j_common_ptr cinfo) {
    Encoder& encoder = encoderOf(cinfo);
    (*cinfo->err->format_message)(cinfo, encoder.message);
    std::longjmp(encoder.exit, 1);
}

// libjpeg's warnings and notes: none of them is printed.
void onMessage(j_common_ptr, int) {}

// Writes count bytes of the buffer, or stops the encoding when the write fails.
void flush(j_compress_ptr cinfo, std::size_t count) {
    Encoder& encoder = encoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    if (!writeAll(encoder.fd, encoder.buffer, static_cast<std::int64_t>(count))) {
        encoder.savedErrno = errno;
        std::longjmp(encoder.exit, 1);
    }
}

void initDestination(j_compress_ptr cinfo) {
    cinfo->dest->next_output_byte = encoderOf(reinterpret_cast<j_common_ptr>(cinfo)).buffer;
    cinfo->dest->free_in_buffer = OUTPUT_BUFFER;
}

boolean emptyBuffer(j_compress_ptr cinfo) {
    flush(cinfo, OUTPUT_BUFFER);
    initDestination(cinfo);
    return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
    flush(cinfo, OUTPUT_BUFFER - cinfo->dest->free_in_buffer);
}

// The encoding itself; false when libjpeg or a write stopped it.
bool encode(Encoder* encoder, int width, int height, int channels, const unsigned char* pixels,
            int quality) {
    jpeg_compress_struct& cinfo = encoder->cinfo;
    cinfo.err = jpeg_std_error(&encoder->errors);
    encoder->errors.error_exit = onError;
    encoder->errors.emit_message = onMessage;
    cinfo.client_data = encoder;
    if (setjmp(encoder->exit)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    encoder->destination.init_destination = initDestination;
    encoder->destination.empty_output_buffer = emptyBuffer;
    encoder->destination.term_destination = termDestination;
    cinfo.dest = &encoder->destination;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);  // YCbCr for RGB, one component for gray
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (channels == 3) {  // 4:2:0: the luma at full size, each chroma at half in both directions
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 2;
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = 1;
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    JSAMPROW rows[ROWS];
    while (cinfo.next_scanline < cinfo.image_height) {
        const JDIMENSION first = cinfo.next_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(ROWS, cinfo.image_height - first);
        // libjpeg only reads the rows it is given, through pointers that are not const.
        for (JDIMENSION r = 0; r < count; ++r)
            rows[r] = const_cast<JSAMPROW>(pixels + (first + r) * rowBytes);
        jpeg_write_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

bool writeJpeg(int fd, int width, int height, int channels, const unsigned char* pixels,
               const WriteOptions& options, std::string& error) {
    if (!validImage(width, height, channels, pixels, error)) return false;
    if (options.quality < 1 || options.quality > 100) {
        error = "The JPEG quality must be from 1 to 100.";
        return false;
    }
    if (!fitsJpeg(width, height, channels, error)) return false;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[OUTPUT_BUFFER]);
    const std::unique_ptr<Encoder> encoder(new Encoder{});
    encoder->fd = fd;
    encoder->buffer = buffer.get();
    if (encode(encoder.get(), width, height, channels, pixels, options.quality)) return true;
    if (encoder->savedErrno != 0)
        error = writeFailure("JPEG", encoder->savedErrno);
    else
        error = encodeFailure("JPEG", encoder->message);
    return false;
}

bool fitsJpeg(int width, int height, int, std::string& error) {
    if (width <= MAX_SIDE && height <= MAX_SIDE) return true;
    error = "Image is too large for a JPEG file: at most " + std::to_string(MAX_SIDE) +
            " pixels a side.";
    return false;
}

bool writeJpeg(int fd, int width, int height, int channels, const unsigned char* pixels,
               std::string& error) {
    return writeJpeg(fd, width, height, channels, pixels, WriteOptions{}, error);
}

}  // namespace Image
