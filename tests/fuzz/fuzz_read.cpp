// fuzz_read: feeds arbitrary bytes, of any format, to Image::readPicture through a memfd, with
// and without colour, and from memory (which must read as the memfd does), and checks what a read
// promises: a size within MAX_PIXELS, its buffers,
// colour only when asked for and present, the same gray either way, the gray the luma of the
// R G B (except for JPEG, whose gray is its own luma channel), and an empty picture with a
// one-sentence message on a refusal; read at 16 bits with colour and alpha, the same picture and
// refusal, its gray the 16-bit luma of its colour (but JPEG's), every level below 2^bits, and
// alpha exactly where the file has it. BMP files go through Image::Bmp::read as well, which must
// promise its own: the size arithmetic, the accessors, the layout each file format gives, the
// palette's bounds, the gray image (readPicture's), and that getDataRGB() saved and read back
// gives the same image. Any broken promise aborts, so libFuzzer records the input.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Bmp.h"
#include "formats.h"
#include "gray.h"
#include "picture.h"

namespace {

// One folder per process, made on the first input and reused: the saved copy is overwritten by
// every run, so nothing piles up in the temporary directory. The input goes to a memfd, as a
// pipe's bytes do.
struct Scratch {
    int input = -1;
    std::string saved;
    Scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "histview-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = pattern;
        saved = dir + "/saved.bmp";
        input = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (input < 0) {
            std::perror("memfd_create");
            std::abort();
        }
    }
    ~Scratch() {
        ::close(input);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

const Scratch& scratch() {
    static const Scratch s;
    return s;
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_read: %s\n", what);
    std::abort();
}

// The input's bytes as the whole of the memfd.
void writeInput(const std::uint8_t* bytes, std::size_t size) {
    const int fd = scratch().input;
    check(::ftruncate(fd, 0) == 0, "cannot empty the input");
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
        check(put > 0, "cannot write the input");
        done += static_cast<std::size_t>(put);
    }
}

bool isSentence(const std::string& message) {
    return message.size() >= 2 && message[0] >= 'A' && message[0] <= 'Z' && message.back() == '.';
}

bool sameBytes(const unsigned char* a, const unsigned char* b, int size) {
    return size == 0 || std::memcmp(a, b, static_cast<std::size_t>(size)) == 0;
}

// A refused read leaves the empty object and a one-sentence message.
void checkRefusal(const Image::Bmp& bmp) {
    check(bmp.getWidth() == 0 && bmp.getHeight() == 0 && bmp.getBitCount() == 0 &&
              bmp.getDataSize() == 0,
          "a refused read left numbers behind");
    check(!bmp.getData() && !bmp.getDataRGB(), "a refused read left a buffer behind");
    check(isSentence(bmp.getError()), "a refusal message is not a sentence");
}

void checkImage(const Image::Bmp& bmp) {
    const int w = bmp.getWidth();
    const int h = bmp.getHeight();
    const int bits = bmp.getBitCount();
    check(std::strcmp(bmp.getError(), "No error.") == 0, "success without \"No error.\"");
    check(w >= 0 && h >= 0, "negative size after a successful read");
    check(bits == 8 || bits == 16 || bits == 24 || bits == 32, "unexpected bit count");
    const std::int64_t size = static_cast<std::int64_t>(w) * h * bits / 8;
    check(bmp.getDataSize() == size, "dataSize is not width * height * bitCount / 8");
    check(bmp.getData() && bmp.getDataRGB(), "a successful read without buffers");

    // Every byte of both buffers is compared, so the sanitizer sees a buffer shorter than
    // dataSize. Only 8-bit RLE8 images can be large (a few stream bytes fill 268 million pixels),
    // and those take the memcmp path.
    const int bpp = bits / 8;
    const unsigned char* data = bmp.getData();
    const unsigned char* rgb = bmp.getDataRGB();
    if (bpp < 3) {
        check(rgb == data, "an 8- or 16-bit image with two buffers");
        check(sameBytes(rgb, data, bmp.getDataSize()), "getDataRGB() differs from getData()");
        return;
    }
    check(rgb != data, "a 24- or 32-bit image with one buffer");
    for (int k = 0; k < bmp.getDataSize(); k += bpp) {
        check(rgb[k] == data[k + 2] && rgb[k + 1] == data[k + 1] && rgb[k + 2] == data[k] &&
                  (bpp == 3 || rgb[k + 3] == data[k + 3]),
              "getDataRGB() is not getData() in R G B order");
    }
}

// The file's format and the layout it gives: indices (1, 2, 4 bits, RLE4) as 8-bit, bit fields as
// 32-bit, the others as stored; palette entries only for indexed files, at most 2^bitCount.
void checkFormat(const Image::Bmp& bmp) {
    const int fileBits = bmp.getFileBitCount();
    const int compression = bmp.getCompression();
    const bool indexed = fileBits <= 8;
    const bool fields =
        compression == Image::BI_BITFIELDS || compression == Image::BI_ALPHABITFIELDS;
    check(fileBits == 1 || fileBits == 2 || fileBits == 4 || fileBits == 8 || fileBits == 16 ||
              fileBits == 24 || fileBits == 32,
          "unexpected file bit count");
    check(compression == Image::BI_RGB || (compression == Image::BI_RLE8 && fileBits == 8) ||
              (compression == Image::BI_RLE4 && fileBits == 4) ||
              (fields && (fileBits == 16 || fileBits == 32)),
          "unexpected compression for the bit count");
    check(bmp.getBitCount() == (indexed  ? 8
                                : fields ? 32
                                         : fileBits),
          "the layout's bit count does not follow the file's format");
    const int entries = bmp.getPaletteSize();
    check(entries >= 0 && entries <= (indexed ? 1 << fileBits : 0), "palette size out of range");
    if (fileBits < 8) {
        for (int i = 0; i < bmp.getDataSize(); ++i)
            check(bmp.getData()[i] < (1 << fileBits), "an index wider than the file's bit count");
    }
}

// Images above this many bytes skip the round trip: it runs the same code as for a small image
// and would only add seconds of file writing per input, which the per-input timeout counts.
const int ROUND_TRIP_MAX_BYTES = 16 << 20;

// save(getDataRGB()) and read must give the same image back. save refuses a width or height of
// 0, so those images have nothing to round-trip.
void checkRoundTrip(const Image::Bmp& bmp) {
    if (bmp.getWidth() == 0 || bmp.getHeight() == 0) return;
    if (bmp.getDataSize() > ROUND_TRIP_MAX_BYTES) return;
    Image::Bmp writer;
    check(writer.save(scratch().saved.c_str(), bmp.getWidth(), bmp.getHeight(),
                      bmp.getBitCount() / 8, bmp.getDataRGB()),
          "save refused an image that read accepted");
    Image::Bmp back;
    check(back.read(scratch().saved.c_str()), "read refused a file that save wrote");
    check(back.getWidth() == bmp.getWidth() && back.getHeight() == bmp.getHeight() &&
              back.getBitCount() == bmp.getBitCount() && back.getDataSize() == bmp.getDataSize(),
          "round trip changed the numbers");
    check(sameBytes(back.getData(), bmp.getData(), bmp.getDataSize()),
          "round trip changed getData()");
    check(sameBytes(back.getDataRGB(), bmp.getDataRGB(), bmp.getDataSize()),
          "round trip changed getDataRGB()");
}

// Every read image has a gray image of width * height bytes, the one readPicture gives (gray then
// holds it); the sanitizer sees any access past the buffers. Large images skip it for the time it
// costs, as for the round trip.
void checkGray(const Image::Bmp& bmp, const Image::Picture& picture) {
    const std::size_t pixels = static_cast<std::size_t>(bmp.getWidth()) * bmp.getHeight();
    if (pixels == 0 || bmp.getDataSize() > ROUND_TRIP_MAX_BYTES) return;
    std::vector<unsigned char> gray(pixels);
    check(Image::convertToGray(bmp, gray.data()), "no gray image for a read image");
    check(picture.gray && std::memcmp(gray.data(), picture.gray.get(), pixels) == 0,
          "readPicture's gray of a BMP file is not convertToGray's");
}

// Reads all n bytes, so that the sanitizer sees a buffer shorter than it should be: its memcmp
// checks both whole ranges first (strict_memcmp), far faster than an instrumented loop.
void touch(const unsigned char* p, std::size_t n) {
    const unsigned char* volatile same = p;
    check(std::memcmp(p, same, n) == 0, "a buffer differs from itself");
}

// readPicture's promises for one read; returns whether it succeeded.
bool checkPicture(const Image::Picture& p, bool ok, bool withColour, const std::string& error) {
    if (!ok) {
        check(!p.gray && !p.rgb && p.width == 0 && p.height == 0 && !p.hasColour &&
                  p.storedAs.empty(),
              "a refused picture is not empty");
        check(isSentence(error), "a refusal message is not a sentence");
        return false;
    }
    check(p.width >= 1 && p.height >= 1, "a picture without pixels");
    const std::int64_t pixels = std::int64_t{p.width} * p.height;
    check(pixels <= Image::MAX_PIXELS, "a picture past the pixel limit");
    check(p.gray != nullptr, "a picture without its gray");
    check((p.rgb != nullptr) == (withColour && p.hasColour),
          "colour not given exactly when asked for and present");
    check(!p.storedAs.empty(), "a picture without storedAs");
    touch(p.gray.get(), static_cast<std::size_t>(pixels));
    if (p.rgb) touch(p.rgb.get(), static_cast<std::size_t>(pixels) * 3);
    return true;
}

// The promises of a read at 16 bits with colour and alpha, beside the 8-bit read of the same
// (which eight is, when it succeeded); returns whether it succeeded.
bool checkDeep(const Image::Picture& p, bool ok, const Image::Picture& eight, bool eightRead,
               const std::string& error, const std::string& eightError) {
    check(ok == eightRead, "the file read at 16 bits and not at 8, or the other way");
    if (!ok) {
        check(!p.gray16 && !p.rgb16 && !p.alpha && p.width == 0, "a refused picture is not empty");
        check(error == eightError, "reading at 16 bits changed the refusal");
        return false;
    }
    check(p.width == eight.width && p.height == eight.height && p.hasColour == eight.hasColour &&
              p.hasAlpha == eight.hasAlpha && p.storedAs == eight.storedAs,
          "reading at 16 bits changed the picture");
    check(p.depth == 16 && !p.gray && !p.rgb && p.gray16, "a 16-bit read without its buffers");
    check((p.rgb16 != nullptr) == p.hasColour, "16-bit colour not given exactly when present");
    check((p.alpha != nullptr) == p.hasAlpha, "alpha not given exactly when present");
    check(p.bits >= 1 && p.bits <= 16 && p.levelShift >= 0 && p.levelShift <= 16 - p.bits,
          "bits in use out of range");
    const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height;
    if (p.rgb16) touch(reinterpret_cast<const unsigned char*>(p.rgb16.get()), 6 * pixels);
    if (p.alpha) touch(p.alpha.get(), pixels);
    const bool ownLuma = p.storedAs.compare(0, 5, "JPEG,") == 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        check(static_cast<unsigned>(p.gray16[i] >> p.levelShift) < (1u << p.bits),
              "a level past the bits in use");
        const std::uint16_t* c = p.rgb16 ? p.rgb16.get() + 3 * i : nullptr;
        check(!c || ownLuma || p.gray16[i] == Image::luma16(c[0], c[1], c[2]),
              "the 16-bit gray is not the luma of the 16-bit colour");
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    writeInput(bytes, size);
    const int fd = scratch().input;
    Image::Picture gray;
    Image::Picture colour;
    std::string grayError;
    std::string colourError;
    const bool grayRead =
        checkPicture(gray, Image::readPicture(fd, gray, false, grayError), false, grayError);
    // A size past the limit is refused before anything depends on colour; decoding it again, up
    // to the limit's check, would only double the time of the largest inputs.
    const bool tooLarge = !grayRead && grayError.find("image is too large") != std::string::npos;
    const bool colourRead =
        !tooLarge &&
        checkPicture(colour, Image::readPicture(fd, colour, true, colourError), true, colourError);
    check(grayRead == colourRead, "the file read with colour and not without, or the other way");
    if (!tooLarge) {
        // Alpha asks for more of the file (a TIFF's plane of alpha samples, say), so it may find
        // damage that the gray read never reaches; it never takes a file the gray read refuses.
        // The 16-bit read asks for the same, and must agree with it.
        Image::Picture withAlpha;
        std::string alphaError;
        const bool alphaRead =
            Image::readPicture(fd, withAlpha, Image::ReadOptions{true, Image::Depth::EIGHT, true},
                               Image::SizeCheck(), alphaError);
        check(!alphaRead || grayRead, "the file read with alpha and not without");
        Image::Picture deep;
        std::string deepError;
        const Image::ReadOptions all{true, Image::Depth::SIXTEEN, true};
        checkDeep(deep, Image::readPicture(fd, deep, all, Image::SizeCheck(), deepError), withAlpha,
                  alphaRead, deepError, alphaError);
    }
    // The same bytes from memory must read as they do from the descriptor, or be refused alike.
    Image::Picture inMemory;
    std::string memoryError;
    const bool memoryRead =
        checkPicture(inMemory, Image::readPicture(bytes, size, inMemory, false, memoryError), false,
                     memoryError);
    check(memoryRead == grayRead, "read from memory and not from the descriptor, or the other way");
    if (grayRead) {
        const std::size_t pixels = static_cast<std::size_t>(gray.width) * gray.height;
        check(inMemory.width == gray.width && inMemory.height == gray.height &&
                  inMemory.hasColour == gray.hasColour && inMemory.storedAs == gray.storedAs &&
                  std::memcmp(inMemory.gray.get(), gray.gray.get(), pixels) == 0,
              "the bytes in memory gave another picture");
    } else {
        check(memoryError == grayError, "the bytes in memory were refused otherwise");
    }
    if (grayRead) {
        const std::size_t pixels = static_cast<std::size_t>(gray.width) * gray.height;
        check(colour.width == gray.width && colour.height == gray.height &&
                  colour.hasColour == gray.hasColour && colour.storedAs == gray.storedAs &&
                  std::memcmp(colour.gray.get(), gray.gray.get(), pixels) == 0,
              "asking for colour changed the picture");
        // JPEG's gray is the file's own Y channel, which differs from the luma of its decoded
        // R G B by rounding; CMYK JPEG's is that luma, but the storedAs check keeps it simple.
        const bool ownLuma = colour.storedAs.compare(0, 5, "JPEG,") == 0;
        if (colour.rgb && !ownLuma) {
            const unsigned char* rgb = colour.rgb.get();
            for (std::size_t i = 0; i < pixels; ++i, rgb += 3)
                check(colour.gray[i] == Image::luma(rgb[0], rgb[1], rgb[2]),
                      "the gray is not the luma of the colour");
        }
    } else if (!tooLarge) {
        check(grayError == colourError, "asking for colour changed the refusal");
    }
    if (size < 2 || bytes[0] != 'B' || bytes[1] != 'M') return 0;

    Image::Bmp bmp;
    if (!bmp.read(fd)) {
        checkRefusal(bmp);
        check(!grayRead, "readPicture read a BMP file that Bmp::read refused");
        return 0;
    }
    checkImage(bmp);
    checkFormat(bmp);
    // Bmp reads images of no pixels, a picture has at least one; and this build's pixel limit is
    // below Bmp's own.
    const std::int64_t pixels = std::int64_t{bmp.getWidth()} * bmp.getHeight();
    check(grayRead == (pixels > 0 && pixels <= Image::MAX_PIXELS),
          "readPicture and Bmp::read disagree on a BMP file");
    if (grayRead) checkGray(bmp, gray);
    checkRoundTrip(bmp);
    return 0;
}
