// fuzz_read: feeds arbitrary bytes to Image::Bmp::read through a file and checks what a
// successful read promises: the size arithmetic, the accessors, and that getDataRGB() saved and
// read back gives the same image. Any broken promise aborts, so libFuzzer records the input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Bmp.h"

namespace {

// One folder per process, made on the first input and reused: the input file and the saved copy
// are overwritten by every run, so nothing piles up in the temporary directory.
struct Scratch {
    std::string input;
    std::string saved;
    Scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "histview-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = pattern;
        input = dir + "/input.bmp";
        saved = dir + "/saved.bmp";
    }
    ~Scratch() {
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

void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    out.close();
    check(out.good(), "cannot write the input file");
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
    const std::string message = bmp.getError();
    check(message.size() >= 2 && message[0] >= 'A' && message[0] <= 'Z' && message.back() == '.',
          "a refusal message is not a sentence");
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
        check(sameBytes(rgb, data, bmp.getDataSize()), "getDataRGB() differs from getData()");
        return;
    }
    for (int k = 0; k < bmp.getDataSize(); k += bpp) {
        check(rgb[k] == data[k + 2] && rgb[k + 1] == data[k + 1] && rgb[k + 2] == data[k] &&
                  (bpp == 3 || rgb[k + 3] == data[k + 3]),
              "getDataRGB() is not getData() in R G B order");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    writeFile(scratch().input, bytes, size);
    Image::Bmp bmp;
    if (!bmp.read(scratch().input.c_str())) {
        checkRefusal(bmp);
        return 0;
    }
    checkImage(bmp);
    checkRoundTrip(bmp);
    return 0;
}
