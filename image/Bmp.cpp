#include "Bmp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>

#include "pixel_kernels.h"

namespace {

const char* const NO_ERROR = "No error.";

// BMP BI_RGB and BI_RLE8 compression codes.
const std::uint32_t BI_RGB = 0;
const std::uint32_t BI_RLE8 = 1;

// The 14-byte file header plus the longest info header prefix the reader uses: the 40-byte
// BITMAPINFOHEADER up to and including biCompression ends at offset 34.
const int FILE_HEADER_SIZE = 14;
const int CORE_HEADER_SIZE = 12;
const int INFO_HEADER_SIZE = 40;
const int CORE_HEADER_END = FILE_HEADER_SIZE + CORE_HEADER_SIZE;  // 26
const int INFO_FIELDS_END = 34;

std::uint16_t readU16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int32_t readS32(const unsigned char* p) {
    return static_cast<std::int32_t>(readU32(p));
}

void putU16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void putU32(unsigned char* p, std::uint32_t v) {
    putU16(p, v);
    putU16(p + 2, v >> 16);
}

// A file descriptor open for reading, closed when it goes out of scope (on every return of read()
// and when an allocation throws).
class InputFile {
  public:
    explicit InputFile(const char* name) : fd(::open(name, O_RDONLY | O_CLOEXEC)) {}
    ~InputFile() {
        if (fd >= 0) ::close(fd);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool isOpen() const { return fd >= 0; }
    // The offset of the end of the file, as seeking there gives it; negative when it cannot seek.
    std::int64_t length() const { return ::lseek(fd, 0, SEEK_END); }

    // Reads count bytes at offset; false unless all of them arrived.
    bool readAt(std::int64_t offset, unsigned char* dst, std::int64_t count) const {
        while (count > 0) {
            const ssize_t got = ::pread(fd, dst, static_cast<std::size_t>(count), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            dst += got;
            offset += got;
            count -= got;
        }
        return true;
    }

  private:
    int fd;
};

// A file created or truncated for writing, closed when it goes out of scope unless close() was
// called.
class OutputFile {
  public:
    explicit OutputFile(const char* name)
        : fd(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {}
    ~OutputFile() {
        if (fd >= 0) ::close(fd);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isOpen() const { return fd >= 0; }

    // Writes count bytes; false unless all of them went out.
    bool write(const unsigned char* src, std::int64_t count) {
        while (count > 0) {
            const ssize_t put = ::write(fd, src, static_cast<std::size_t>(count));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            src += put;
            count -= put;
        }
        return true;
    }

    bool close() {
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

  private:
    int fd;
};

// Buffers from this size (bytes) on ask for transparent huge pages, where the kernel offers them:
// the first touch of the image then maps 2 MiB at a time instead of 4 KiB, and on virtual machines
// a 4 KiB page fault can cost more than copying the page.
const std::int64_t HUGE_PAGE_MIN = std::int64_t{4} << 20;

unsigned char* allocatePixels(std::int64_t size) {
    unsigned char* p = new unsigned char[size > 0 ? size : 1];
#ifdef MADV_HUGEPAGE
    if (size >= HUGE_PAGE_MIN) {
        const std::uintptr_t page = 4096;
        const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
        const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + size) / page * page;
        // Only a hint: without huge pages the buffer works the same.
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    return p;
}

// Copies one row of bytesPerPixel-byte pixels into dataRGB's order: bytes 0 and 2 of every
// pixel exchanged for 3 and 4 bytes per pixel, the bytes as they are otherwise.
void copyRowRGB(const unsigned char* src, unsigned char* dst, std::int64_t length,
                int bytesPerPixel) {
    if (bytesPerPixel == 3) {
        Image::kernels::copySwapped24(src, dst, static_cast<std::size_t>(length / 3));
    } else if (bytesPerPixel == 4) {
        for (std::int64_t k = 0; k < length; k += 4) {
            dst[k] = src[k + 2];
            dst[k + 1] = src[k + 1];
            dst[k + 2] = src[k];
            dst[k + 3] = src[k + 3];
        }
    } else {
        std::memcpy(dst, src, length);
    }
}

// Bytes of stored rows read or written at a time: the rows pass through a buffer this small, which
// stays in the second-level cache, between the file and their places in the image; the kernel
// copies between the page cache and a cached buffer well over twice as fast as to a cold image.
const std::int64_t CHUNK_BYTES = 64 * 1024;

// Reads rows stored rows of rowLength bytes, stride bytes apart from offset on, into data and
// dataRGB with the top row first: the stored order is bottom row first unless topDown. The last
// row's padding need not be in the file. False when the file gives fewer bytes.
bool readRows(const InputFile& file, std::int64_t offset, std::int64_t rows, std::int64_t stride,
              std::int64_t rowLength, bool topDown, int bytesPerPixel, unsigned char* data,
              unsigned char* dataRGB) {
    if (rows == 0 || rowLength == 0) return true;
    const auto place = [&](std::int64_t storedRow) {
        return (topDown ? storedRow : rows - 1 - storedRow) * rowLength;
    };
    if (stride > CHUNK_BYTES) {
        // A row longer than the buffer goes straight to its place in data.
        for (std::int64_t r = 0; r < rows; ++r) {
            unsigned char* row = data + place(r);
            if (!file.readAt(offset + r * stride, row, rowLength)) return false;
            copyRowRGB(row, dataRGB + place(r), rowLength, bytesPerPixel);
        }
        return true;
    }
    const std::int64_t rowsPerChunk = CHUNK_BYTES / stride;
    const std::int64_t bufferRows = rowsPerChunk < rows ? rowsPerChunk : rows;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferRows * stride]);
    for (std::int64_t first = 0; first < rows; first += bufferRows) {
        const std::int64_t count = rows - first < bufferRows ? rows - first : bufferRows;
        if (!file.readAt(offset + first * stride, buffer.get(), (count - 1) * stride + rowLength))
            return false;
        for (std::int64_t r = 0; r < count; ++r) {
            const unsigned char* row = buffer.get() + r * stride;
            std::memcpy(data + place(first + r), row, rowLength);
            copyRowRGB(row, dataRGB + place(first + r), rowLength, bytesPerPixel);
        }
    }
    return true;
}

}  // namespace

namespace Image {

Bmp::Bmp()
    : width(0),
      height(0),
      bitCount(0),
      dataSize(0),
      data(nullptr),
      dataRGB(nullptr),
      errorMessage(NO_ERROR),
      fileBitCount(0),
      compression(0),
      paletteSize(0),
      palette() {}

Bmp::Bmp(const Bmp& rhs)
    : width(rhs.width),
      height(rhs.height),
      bitCount(rhs.bitCount),
      dataSize(rhs.dataSize),
      data(nullptr),
      dataRGB(nullptr),
      errorMessage(rhs.errorMessage),
      fileBitCount(rhs.fileBitCount),
      compression(rhs.compression),
      paletteSize(rhs.paletteSize),
      palette() {
    std::memcpy(palette, rhs.palette, sizeof palette);
    if (rhs.data) {
        data = new unsigned char[dataSize];
        std::memcpy(data, rhs.data, dataSize);
    }
    if (rhs.dataRGB) {
        try {
            dataRGB = new unsigned char[dataSize];
        } catch (...) {
            delete[] data;
            throw;
        }
        std::memcpy(dataRGB, rhs.dataRGB, dataSize);
    }
}

Bmp& Bmp::operator=(const Bmp& rhs) {
    if (this == &rhs) return *this;
    width = rhs.width;
    height = rhs.height;
    bitCount = rhs.bitCount;
    dataSize = rhs.dataSize;
    errorMessage = rhs.errorMessage;
    fileBitCount = rhs.fileBitCount;
    compression = rhs.compression;
    paletteSize = rhs.paletteSize;
    std::memcpy(palette, rhs.palette, sizeof palette);
    // Both old arrays go before the first allocation: a throwing new then leaves no pointer to a
    // released array, nor an old array shorter than the dataSize just taken from rhs.
    delete[] data;
    data = nullptr;
    delete[] dataRGB;
    dataRGB = nullptr;
    if (rhs.data) {
        data = new unsigned char[dataSize];
        std::memcpy(data, rhs.data, dataSize);
    }
    if (rhs.dataRGB) {
        dataRGB = new unsigned char[dataSize];
        std::memcpy(dataRGB, rhs.dataRGB, dataSize);
    }
    return *this;
}

Bmp::~Bmp() {
    delete[] data;
    data = nullptr;
    delete[] dataRGB;
    dataRGB = nullptr;
}

void Bmp::init() {
    width = height = bitCount = dataSize = 0;
    fileBitCount = compression = paletteSize = 0;
    errorMessage = NO_ERROR;
    delete[] data;
    data = nullptr;
    delete[] dataRGB;
    dataRGB = nullptr;
}

bool Bmp::fail(const char* message) {
    init();
    errorMessage = message;
    return false;
}

bool Bmp::read(const char* fileName) {
    init();
    if (!fileName) return fail("File name is not defined (NULL pointer).");

    const InputFile file(fileName);
    if (!file.isOpen()) return fail("Failed to open a BMP file to read.");

    const std::int64_t fileLength = file.length();
    if (fileLength < 0) return fail("Failed to open a BMP file to read.");

    // Only the bytes the file really holds are parsed; a header cut short is refused before any of
    // its missing fields could be used.
    unsigned char header[INFO_FIELDS_END] = {};
    const int headerBytes =
        static_cast<int>(fileLength < INFO_FIELDS_END ? fileLength : INFO_FIELDS_END);
    if (!file.readAt(0, header, headerBytes)) return fail("Failed to read the BMP header.");

    if (headerBytes < 2) return fail("BMP header is truncated.");
    if (header[0] != 0x42 || header[1] != 0x4D) return fail("Magic ID is invalid.");
    if (headerBytes < FILE_HEADER_SIZE + 4) return fail("BMP header is truncated.");

    const std::int32_t offBits = readS32(header + 10);
    const std::uint32_t infoSize = readU32(header + 14);
    std::int32_t biWidth;
    std::int32_t biHeight;
    std::int32_t biBitCount;
    std::uint32_t biCompression;
    if (infoSize == CORE_HEADER_SIZE) {
        if (headerBytes < CORE_HEADER_END) return fail("BMP header is truncated.");
        biWidth = readU16(header + 18);
        biHeight = readU16(header + 20);
        biBitCount = static_cast<std::int16_t>(readU16(header + 24));
        biCompression = BI_RGB;
    } else {
        if (infoSize < INFO_HEADER_SIZE) return fail("Unsupported format.");
        if (headerBytes < INFO_FIELDS_END) return fail("BMP header is truncated.");
        biWidth = readS32(header + 18);
        biHeight = readS32(header + 22);
        biBitCount = static_cast<std::int16_t>(readU16(header + 28));
        biCompression = readU32(header + 30);
    }

    if (biBitCount != 8 && biBitCount != 16 && biBitCount != 24 && biBitCount != 32)
        return fail("Unsupported format.");
    if (biCompression != BI_RGB && biCompression != BI_RLE8)
        return fail("Unsupported compression mode.");
    if (biCompression == BI_RLE8 && biBitCount != 8) return fail("Unsupported compression mode.");

    if (biWidth < 0) return fail("Image width is negative.");
    if (biHeight == INT32_MIN) return fail("Image height is out of range.");
    if (offBits < 0 || offBits > fileLength) return fail("Pixel data offset is out of the file.");

    const bool topDown = biHeight < 0;
    const std::int64_t rows = topDown ? -static_cast<std::int64_t>(biHeight) : biHeight;
    // width * rows stays below 2^62 in 64 bits; times the bit count it could overflow, so the
    // pixel count is compared with the limit divided by the bit count instead.
    const std::int64_t pixelCount = static_cast<std::int64_t>(biWidth) * rows;
    if (pixelCount > INT32_MAX / biBitCount) return fail("Image is too large.");
    const std::int64_t bits = pixelCount * biBitCount;

    const int bytesPerPixel = biBitCount / 8;
    const std::int64_t rowLength = static_cast<std::int64_t>(biWidth) * bytesPerPixel;
    const std::int64_t imageBytes = bits / 8;
    const std::int64_t available = fileLength - offBits;

    if (biCompression == BI_RGB) {
        // Stored rows are padded to a multiple of 4 bytes; the last row's padding may be missing.
        const std::int64_t stride = (rowLength + 3) / 4 * 4;
        const std::int64_t stored = rows == 0 ? 0 : (rows - 1) * stride + rowLength;
        if (available < stored) return fail("Pixel data is truncated.");

        // Each row goes from the file to its place in both buffers in one pass: no separate
        // compaction, flip or copy.
        data = allocatePixels(imageBytes);
        dataRGB = allocatePixels(imageBytes);
        if (!readRows(file, offBits, rows, stride, rowLength, topDown, bytesPerPixel, data,
                      dataRGB))
            return fail("Failed to read the pixel data.");
        width = biWidth;
        height = static_cast<int>(rows);
        bitCount = fileBitCount = biBitCount;
        compression = static_cast<int>(BI_RGB);
        dataSize = static_cast<int>(imageBytes);
        return true;
    }

    // decodeRLE8 takes a signed 32-bit length; a longer stream is decoded from its start.
    const std::int64_t streamLength = available < INT32_MAX ? available : INT32_MAX;
    std::unique_ptr<unsigned char[]> stream(new unsigned char[streamLength > 0 ? streamLength : 1]);
    if (!file.readAt(offBits, stream.get(), streamLength))
        return fail("Failed to read the pixel data.");
    data = new unsigned char[imageBytes > 0 ? imageBytes : 1];
    std::memset(data, 0, imageBytes);
    const bool complete = decodeRLE8(stream.get(), static_cast<int>(streamLength), data, biWidth,
                                     static_cast<int>(rows));
    if (!complete) return fail("RLE8 data is truncated.");
    stream.reset();

    width = biWidth;
    height = static_cast<int>(rows);
    bitCount = fileBitCount = biBitCount;
    compression = static_cast<int>(BI_RLE8);
    dataSize = static_cast<int>(imageBytes);

    // Stored order is bottom row first unless the file says top-down.
    if (!topDown) flipImage(data, width, height, bytesPerPixel);

    dataRGB = new unsigned char[dataSize > 0 ? dataSize : 1];
    std::memcpy(dataRGB, data, dataSize);
    return true;
}

bool Bmp::decodeRLE8(const unsigned char* encData, int encSize, unsigned char* out, int width,
                     int height) {
    if (!encData || !out) return false;
    if (width < 0 || height < 0 || encSize < 0) return false;

    // The position is (x, y): y counts the rows begun by end of line and delta, x the pixels
    // written or skipped since; a write goes to pixel y * width + x, so a run longer than the rest
    // of its row runs on into the next.
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t in = 0;

    // Writes count bytes from src (or count copies of *src when repeat) at the position; pixels
    // beyond the last one of the image are dropped.
    auto put = [&](const unsigned char* src, std::int64_t count, bool repeat) {
        const std::int64_t pos = y * width + x;
        const std::int64_t end = pos + count < pixels ? pos + count : pixels;
        if (repeat)
            std::memset(out + pos, *src, end - pos);
        else
            std::memcpy(out + pos, src, end - pos);
        x += count;
    };

    for (;;) {
        if (y * width + x >= pixels) return true;
        if (encSize - in < 2) return false;
        const unsigned char first = encData[in];
        const unsigned char second = encData[in + 1];
        in += 2;
        if (first > 0) {
            put(&second, first, true);
        } else if (second == 0) {
            x = 0;
            ++y;
        } else if (second == 1) {
            return true;
        } else if (second == 2) {
            if (encSize - in < 2) return false;
            x += encData[in];
            y += encData[in + 1];
            in += 2;
        } else {
            if (encSize - in < second) return false;
            put(encData + in, second, false);
            in += second + (second & 1);
            if (in > encSize) in = encSize;
        }
    }
}

void Bmp::flipImage(unsigned char* buffer, int width, int height, int bytesPerPixel) {
    if (!buffer || height < 2 || width <= 0 || bytesPerPixel <= 0) return;
    const std::size_t rowLength = static_cast<std::size_t>(width) * bytesPerPixel;
    unsigned char* row = new unsigned char[rowLength];
    for (int i = 0; i < height / 2; ++i) {
        unsigned char* top = buffer + i * rowLength;
        unsigned char* bottom = buffer + (height - 1 - i) * rowLength;
        std::memcpy(row, top, rowLength);
        std::memcpy(top, bottom, rowLength);
        std::memcpy(bottom, row, rowLength);
    }
    delete[] row;
}

void Bmp::swapRedBlue(unsigned char* buffer, int size, int bytesPerPixel) {
    if (!buffer || bytesPerPixel < 3 || size < 0 || size % bytesPerPixel != 0) return;
    for (int k = 0; k < size; k += bytesPerPixel) {
        const unsigned char t = buffer[k];
        buffer[k] = buffer[k + 2];
        buffer[k + 2] = t;
    }
}

void Bmp::buildGrayScalePalette(unsigned char* palette, int paletteSize) {
    if (!palette) return;
    for (int i = 0; i + 3 < paletteSize; i += 4) {
        const unsigned char k = static_cast<unsigned char>(i / 4);
        palette[i] = palette[i + 1] = palette[i + 2] = k;
        palette[i + 3] = 0;
    }
}

int Bmp::getColorCount(const unsigned char* pixels, int byteCount) {
    if (!pixels) return 0;
    bool seen[256] = {};
    for (int i = 0; i < byteCount; ++i) seen[pixels[i]] = true;
    int count = 0;
    for (bool s : seen) count += s;
    return count;
}

bool Bmp::save(const char* filePath, int w, int h, int channelCount, const unsigned char* pixels) {
    errorMessage = NO_ERROR;
    if (!filePath || !pixels) {
        errorMessage = "File name is not specified (NULL pointer).";
        return false;
    }
    if (w == 0 || h == 0) {
        errorMessage = "Zero width or height.";
        return false;
    }
    if (w < 0 || h < 0) {
        errorMessage = "Negative width or height.";
        return false;
    }
    if (channelCount <= 0) {
        errorMessage = "Channel count must be positive.";
        return false;
    }

    // A reader takes the file length and the header sizes as signed 32-bit numbers, and
    // biBitCount is a 16-bit field. The row length, below 2^62, is bounded before it is
    // multiplied by h, so that no product overflows even in 64 bits.
    const std::int64_t rowLength = static_cast<std::int64_t>(w) * channelCount;
    const std::int64_t pad = (4 - rowLength % 4) % 4;
    const std::int64_t stride = rowLength + pad;
    const std::int64_t offset =
        FILE_HEADER_SIZE + INFO_HEADER_SIZE + (channelCount == 1 ? 1024 : 0);
    if (channelCount > INT16_MAX / 8 || rowLength > INT32_MAX || stride * h > INT32_MAX - offset) {
        errorMessage = "Image is too large for a BMP file.";
        return false;
    }
    const std::int64_t storedSize = stride * h;

    unsigned char header[FILE_HEADER_SIZE + INFO_HEADER_SIZE] = {};
    header[0] = 0x42;
    header[1] = 0x4D;
    putU32(header + 2, static_cast<std::uint32_t>(offset + storedSize));
    putU32(header + 10, static_cast<std::uint32_t>(offset));
    putU32(header + 14, INFO_HEADER_SIZE);
    putU32(header + 18, static_cast<std::uint32_t>(w));
    putU32(header + 22, static_cast<std::uint32_t>(h));
    putU16(header + 26, 1);
    putU16(header + 28, static_cast<std::uint32_t>(8 * channelCount));
    putU32(header + 30, BI_RGB);
    putU32(header + 34, static_cast<std::uint32_t>(storedSize));
    putU32(header + 38, 2835);  // 72 dpi in pixels per metre
    putU32(header + 42, 2835);
    putU32(header + 46, channelCount == 1 ? 256 : 0);

    // Stored order: bottom row first, each row padded with zeros to a multiple of 4 bytes, pixels
    // B G R (X) for 3 and 4 channels. The rows go out through a buffer of whole stored rows, 64 KiB
    // or one row if that is longer; its pad bytes stay zero.
    const std::int64_t rowsPerChunk = stride < CHUNK_BYTES ? CHUNK_BYTES / stride : 1;
    const std::int64_t bufferRows = rowsPerChunk < h ? rowsPerChunk : h;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferRows * stride]());

    OutputFile file(filePath);
    if (!file.isOpen()) {
        errorMessage = "Failed to open an optput file.";
        return false;
    }
    bool written = file.write(header, sizeof header);
    if (channelCount == 1) {
        unsigned char palette[1024];
        buildGrayScalePalette(palette, sizeof palette);
        written = written && file.write(palette, sizeof palette);
    }
    for (std::int64_t first = 0; first < h && written; first += bufferRows) {
        const std::int64_t count = h - first < bufferRows ? h - first : bufferRows;
        for (std::int64_t s = 0; s < count; ++s)
            copyRowRGB(pixels + (h - 1 - first - s) * rowLength, buffer.get() + s * stride,
                       rowLength, channelCount);
        written = file.write(buffer.get(), count * stride);
    }
    if (!file.close() || !written) {
        errorMessage = "Failed to write the output file.";
        return false;
    }
    return true;
}

void Bmp::printSelf() const {
    std::cout << "===== Bmp =====\n"
              << "Width: " << width << " pixels\n"
              << "Height: " << height << " pixels\n"
              << "Bit Count: " << bitCount << " bits\n"
              << "Data Size: " << dataSize << " bytes\n"
              << std::endl;
}

}  // namespace Image
