// Bmp.h: one raster image in memory, read from and written to BMP files.
//
//     Image::Bmp bmp;
//     if (!bmp.read("in.bmp")) return fail(bmp.getError());      // a one-sentence message
//     std::vector<unsigned char> gray(std::size_t(bmp.getWidth()) * bmp.getHeight());
//     Image::convertToGray(bmp, gray.data());                     // <histview/gray.h>
//     bmp.save("gray.bmp", bmp.getWidth(), bmp.getHeight(), 1, gray.data());
//
// Reads uncompressed 1-, 2-, 4-, 8-, 16-, 24- and 32-bit files, RLE8 (8-bit) and RLE4 (4-bit)
// files, and 16- and 32-bit bit-field files, with the 12-byte OS/2 core header, OS/2 v2 headers
// (16 to 64 bytes) or a Windows header of 40 bytes or more. Writes uncompressed 8-bit gray,
// 24-bit and 32-bit files.
//
// Pixel layout of getData(): height rows of width * getBitCount() / 8 bytes, top row first, no
// padding between rows; each pixel as the table says.
//
//   file                                getBitCount()  a pixel of getData()  of getDataRGB()
//   8-bit, RLE8                         8              palette index         the same pointer
//   1-, 2-, 4-bit, RLE4                 8              palette index         the same pointer
//   16-bit                              16             the two stored bytes  the same pointer
//   24-bit                              24             B G R                 R G B
//   32-bit                              32             B G R X               R G B X
//   16- and 32-bit with bit fields      32             B G R A               R G B A
//
// Bit-field channels are widened to 8 bits: their bits repeated when they have 8 or fewer, their
// top 8 bits otherwise; a zero colour mask gives 0, a missing or zero alpha mask gives A = 255.
//
// Errors: read() and save() return false and leave a one-sentence message in getError(); they
// never throw except std::bad_alloc.
#ifndef IMAGE_BMP_H
#define IMAGE_BMP_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Image {

class Source;  // internal: the bytes a reader reads

// The biCompression codes of BMP files, as getCompression() gives them. read() takes BI_RGB,
// BI_RLE8 (8-bit), BI_RLE4 (4-bit), BI_BITFIELDS and BI_ALPHABITFIELDS (16- and 32-bit); BI_JPEG
// and BI_PNG (a whole other image inside) it refuses.
enum BmpCompression : std::uint32_t {
    BI_RGB = 0,
    BI_RLE8 = 1,
    BI_RLE4 = 2,
    BI_BITFIELDS = 3,
    BI_JPEG = 4,
    BI_PNG = 5,
    BI_ALPHABITFIELDS = 6
};

class Bmp {
  public:
    // Empty image: width, height, bitCount and dataSize 0, no buffers, getError() "No error.".
    Bmp();
    // Deep copies: each copy owns arrays of exactly dataSize bytes (null where the source's is),
    // one array for both pointers where the source has one.
    Bmp(const Bmp& rhs);
    Bmp& operator=(const Bmp& rhs);
    ~Bmp();

    // Back to the empty image; releases the buffers.
    void init();

    // Loads fileName. On failure the object is empty and getError() says why. An uncompressed
    // file is only allocated for once its pixel bytes are known to be in the file. An RLE file is
    // decoded from the file through a fixed 64 KiB buffer straight into the image, so it costs the
    // image (at most 268,435,455 bytes) and that buffer, whatever its length. Limits:
    // width * height * bitCount within 2^31 - 1 for 8-, 16-, 24- and 32-bit files without bit
    // fields, and 268,435,455 pixels for the others. A top-down file (negative biHeight) reads as
    // |biHeight| rows; getHeight() is always the positive row count.
    bool read(const char* fileName);
    // The same from an open descriptor that can pread (a regular file or a memfd): reads from
    // offset 0 whatever its offset, and leaves it open.
    bool read(int fd);
    // The same from size bytes of a whole file in memory (bytes may be null when size is 0),
    // only read, and kept by the caller.
    bool read(const void* bytes, std::size_t size);

    // Writes an uncompressed BMP file of w x h pixels of channelCount bytes each: 1 is gray
    // (8-bit file with a gray palette), 3 is R G B, 4 is R G B X; other counts are written as
    // they are. pixels: w * h * channelCount bytes, top row first, rows packed; only read.
    // The object's image is never touched, on success or failure.
    bool save(const char* filePath, int w, int h, int channelCount, const unsigned char* pixels);

    // Prints width, height, bit count and data size to standard output.
    void printSelf() const;

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    int getBitCount() const { return bitCount; }
    // Bytes of pixel data without row padding: width * height * bitCount / 8.
    int getDataSize() const { return dataSize; }
    // Owned by the object; valid until the next read(), init(), assignment or destruction.
    const unsigned char* getData() const { return data; }
    const unsigned char* getDataRGB() const { return dataRGB; }
    const char* getError() const { return errorMessage.c_str(); }

    // The file's own format: bits per pixel as stored (1, 2, 4, 8, 16, 24 or 32) and its
    // biCompression code (a BmpCompression); both 0 when empty.
    int getFileBitCount() const { return fileBitCount; }
    int getCompression() const { return compression; }
    // Palette entries as read, 4 bytes each (B G R X), getPaletteSize() of them (0 to 256); 3-byte
    // entries of the OS/2 core header are given with X = 0. Only 1-, 2-, 4- and 8-bit files have
    // one: biClrUsed entries, or 2^bitCount when it is 0, never more than 2^bitCount, and only
    // those that lie wholly before bfOffBits and inside the file. Owned by the object.
    const unsigned char* getPalette() const { return palette; }
    int getPaletteSize() const { return paletteSize; }

    // Decode an RLE8 or RLE4 stream of encSize bytes into out, width x height pixels of one byte
    // (RLE4: one 4-bit index) in stream row order. A write goes to pixel y * width + x, so a run
    // continues from one row into the next; end of line starts row y + 1 at x = 0; delta adds dx
    // to x and dy to y. An RLE4 run alternates the high and the low nibble of its byte; an
    // absolute run takes nibbles in order. Writes past the image are dropped; pixels never written
    // keep their value. Stop at end of bitmap, when the position leaves the image, or at the end
    // of the stream with the image full; return false when the stream ends before that or a
    // pointer is null.
    static bool decodeRLE8(const unsigned char* encData, int encSize, unsigned char* out, int width,
                           int height);
    static bool decodeRLE4(const unsigned char* encData, int encSize, unsigned char* out, int width,
                           int height);
    // Reverses the order of height rows of width * bytesPerPixel bytes in place.
    static void flipImage(unsigned char* buffer, int width, int height, int bytesPerPixel);
    // Exchanges bytes 0 and 2 of every pixel of bytesPerPixel (3 or more) bytes in place; does
    // nothing if size is not a multiple of bytesPerPixel.
    static void swapRedBlue(unsigned char* buffer, int size, int bytesPerPixel);
    // Fills paletteSize bytes (a multiple of 4) with gray entries B = G = R = k, 0, k = 0, 1, ...
    // restarting at 0 every 256 entries.
    static void buildGrayScalePalette(unsigned char* palette, int paletteSize);
    // Number of distinct values among the first byteCount bytes (0 to 256); 0 for null.
    static int getColorCount(const unsigned char* pixels, int byteCount);

  private:
    bool read(const Source& source);
    bool fail(const char* message);
    // data (and dataRGB, the same array when shared) of bytes each, owned at once; a copy of rhs's
    // buffers of dataSize bytes. The release frees what they allocated.
    void allocateBuffers(std::int64_t bytes, bool shared);
    void copyBuffers(const Bmp& rhs);
    void releaseBuffers();

    int width;
    int height;
    int bitCount;
    int dataSize;
    unsigned char* data;
    unsigned char* dataRGB;    // == data for 8- and 16-bit images
    std::int64_t bufferBytes;  // the size data and dataRGB were allocated with
    std::string errorMessage;
    int fileBitCount;
    int compression;
    int paletteSize;
    unsigned char palette[4 * 256];
};

}  // namespace Image

#endif
