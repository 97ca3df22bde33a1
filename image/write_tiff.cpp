// write_tiff.cpp: the TIFF writer of write.h, through libtiff.
//
// One page of 8- or 16-bit samples (this machine's byte order, which the header names), contiguous,
// in strips of about STRIP_BYTES compressed with Deflate
// at libtiff's default level after horizontal differencing (predictor 2, which made photographs
// a third smaller). libtiff writes through the callbacks below at the
// descriptor's own offset, taken relative to where the file starts, and seeks back to write the
// directory's offset into the header; a descriptor that cannot seek gets the file from a memfd.
// libtiff's differencing works in place, so each strip is copied to a buffer of its own first.
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "write.h"
#include "write_common.h"

namespace Image {

namespace {

// Uncompressed bytes of a strip, or one row if that is longer. Each strip is compressed apart
// (libtiff hands a whole strip to libdeflate when it has it): on a 24-megapixel photograph
// strips of 16 KiB took three quarters of the time of 256 KiB ones for a file 0.4 % larger.
constexpr std::int64_t STRIP_BYTES = 16 * 1024;
// Uncompressed bytes from which the file is a BigTIFF: a classic TIFF's offsets are 32-bit, and
// Deflate may grow incompressible strips a little, besides the directory.
constexpr std::int64_t BIG_TIFF_BYTES = (std::int64_t{1} << 32) - (std::int64_t{1} << 28);
// Bytes copied at a time from the memfd to a descriptor that cannot seek.
constexpr std::size_t COPY_BYTES = 64 * 1024;

// The file libtiff writes: fd from offset base on, and why the writing stopped.
struct Sink {
    int fd = -1;
    off_t base = 0;
    int savedErrno = 0;  // of the first write or seek that failed
    std::string error;   // libtiff's first message
};

Sink& sinkOf(thandle_t handle) {
    return *static_cast<Sink*>(handle);
}

tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t size) {
    const ssize_t got = ::read(sinkOf(handle).fd, buffer, static_cast<std::size_t>(size));
    return got < 0 ? -1 : got;
}

tmsize_t writeBytes(thandle_t handle, void* buffer, tmsize_t size) {
    Sink& sink = sinkOf(handle);
    if (writeAll(sink.fd, static_cast<const unsigned char*>(buffer), size)) return size;
    if (sink.savedErrno == 0) sink.savedErrno = errno;
    return -1;
}

toff_t seekTo(thandle_t handle, toff_t offset, int whence) {
    Sink& sink = sinkOf(handle);
    off_t to = static_cast<off_t>(offset);
    if (whence == SEEK_SET) to += sink.base;
    const off_t at = ::lseek(sink.fd, to, whence);
    if (at < 0) {
        if (sink.savedErrno == 0) sink.savedErrno = errno;
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(at - sink.base);
}

toff_t fileSize(thandle_t handle) {
    Sink& sink = sinkOf(handle);
    const off_t here = ::lseek(sink.fd, 0, SEEK_CUR);
    const off_t end = ::lseek(sink.fd, 0, SEEK_END);
    ::lseek(sink.fd, here, SEEK_SET);
    return end < sink.base ? 0 : static_cast<toff_t>(end - sink.base);
}

int closeFile(thandle_t) {
    return 0;
}

int noMap(thandle_t, void**, toff_t*) {
    return 0;
}

void noUnmap(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* handle, const char* module, const char* format, va_list args) {
    Sink& sink = sinkOf(handle);
    if (!sink.error.empty()) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    sink.error = module && *module ? std::string(module) + ": " + text : text;
    return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// The TIFF file of depth-bit samples (8 or 16) written to the seekable descriptor of sink; false
// with sink telling why.
bool encode(Sink& sink, int width, int height, int channels, int depth,
            const unsigned char* pixels) {
    const std::int64_t rowBytes = std::int64_t{width} * channels * (depth / 8);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &sink);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &sink);
    const bool big = rowBytes * height >= BIG_TIFF_BYTES;
    TIFF* tiff = TIFFClientOpenExt("", big ? "w8" : "w", &sink, readBytes, writeBytes, seekTo,
                                   closeFile, fileSize, noMap, noUnmap, options);
    TIFFOpenOptionsFree(options);
    if (!tiff) return false;
    const int rowsPerStrip =
        static_cast<int>(std::clamp<std::int64_t>(STRIP_BYTES / rowBytes, 1, height));
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, depth);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rowsPerStrip));
    const std::unique_ptr<unsigned char[]> strip(
        new unsigned char[static_cast<std::size_t>(rowsPerStrip * rowBytes)]);
    bool ok = sink.error.empty();
    for (int first = 0, s = 0; ok && first < height; first += rowsPerStrip, ++s) {
        const std::int64_t bytes = std::min(rowsPerStrip, height - first) * rowBytes;
        std::memcpy(strip.get(), pixels + first * rowBytes, static_cast<std::size_t>(bytes));
        ok = TIFFWriteEncodedStrip(tiff, static_cast<std::uint32_t>(s), strip.get(), bytes) >= 0;
    }
    ok = ok && TIFFFlush(tiff) == 1;
    TIFFClose(tiff);
    return ok && sink.error.empty() && sink.savedErrno == 0;
}

// Copies the memfd's bytes from its start to fd; false with errno set when a read or write fails.
bool copyOut(int memory, int fd) {
    unsigned char buffer[COPY_BYTES];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(memory, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!writeAll(fd, buffer, got)) return false;
        at += got;
    }
}

// The file of depth-bit samples at pixels written to fd, as writeTiff says.
bool writeDepth(int fd, int width, int height, int channels, int depth, const unsigned char* pixels,
                std::string& error) {
    Sink sink;
    sink.fd = fd;
    sink.base = ::lseek(fd, 0, SEEK_CUR);
    int memory = -1;
    if (sink.base < 0) {  // a pipe or a terminal: the file is made in memory first
        memory = ::memfd_create("tiff", MFD_CLOEXEC);
        if (memory < 0) {
            error =
                encodeFailure("TIFF", std::string("no memory file (") + std::strerror(errno) + ")");
            return false;
        }
        sink.fd = memory;
        sink.base = 0;
    }
    bool ok = encode(sink, width, height, channels, depth, pixels);
    if (ok && memory >= 0 && !copyOut(memory, fd)) {
        sink.savedErrno = errno;
        ok = false;
    }
    if (memory >= 0) ::close(memory);
    if (ok) return true;
    if (sink.savedErrno != 0)
        error = writeFailure("TIFF", sink.savedErrno);
    else
        error = encodeFailure("TIFF", sink.error.empty() ? "libtiff stopped" : sink.error);
    return false;
}

}  // namespace

bool writeTiff(int fd, int width, int height, int channels, const unsigned char* pixels,
               std::string& error) {
    return validImage(width, height, channels, pixels, error) &&
           writeDepth(fd, width, height, channels, 8, pixels, error);
}

bool writeTiff16(int fd, int width, int height, int channels, const std::uint16_t* pixels,
                 std::string& error) {
    return validImage(width, height, channels, pixels, error) &&
           writeDepth(fd, width, height, channels, 16,
                      reinterpret_cast<const unsigned char*>(pixels), error);
}

}  // namespace Image
