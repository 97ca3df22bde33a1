// Bmp.h: one raster image in memory, read from and written to BMP files.
//
// Reads uncompressed 8-, 16-, 24- and 32-bit files and RLE8-compressed 8-bit files with a 40-byte
// or longer info header, and 8-bit files with the 12-byte core header. Writes uncompressed 8-bit
// gray, 24-bit and 32-bit files.
//
// Pixel layout of getData(): height rows of width * bitCount / 8 bytes, top row first, no padding
// between rows; within a pixel the file's byte order (8-bit: palette index, 16-bit: the two stored
// bytes, 24-bit: B G R, 32-bit: B G R X). getDataRGB() is the same with bytes 0 and 2 of every
// 24- and 32-bit pixel exchanged (R G B, R G B X).
//
// Errors: read() and save() return false and leave a one-sentence message in getError(); they
// never throw except std::bad_alloc.
#ifndef IMAGE_BMP_H
#define IMAGE_BMP_H

#include <string>

namespace Image {

class Bmp {
  public:
    // Empty image: width, height, bitCount and dataSize 0, no buffers, getError() "No error.".
    Bmp();
    // Deep copies: each copy owns arrays of exactly dataSize bytes (null where the source's is).
    Bmp(const Bmp& rhs);
    Bmp& operator=(const Bmp& rhs);
    ~Bmp();

    // Back to the empty image; releases both buffers.
    void init();

    // Loads fileName. On failure the object is empty and getError() says why. An uncompressed
    // file is only allocated for once its pixel bytes are known to be in the file. An RLE8 file
    // holds its stream (the rest of the file) and width * height bytes while it decodes, then a
    // second width * height bytes: at worst 2 * 268,435,455 bytes besides the stream, since
    // width * height * bitCount must stay within 2^31 - 1. A top-down file (negative biHeight)
    // reads as |biHeight| rows; getHeight() is always the positive row count.
    bool read(const char* fileName);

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
    // Owned by the object; valid until the next read(), init() or destruction.
    const unsigned char* getData() const { return data; }
    const unsigned char* getDataRGB() const { return dataRGB; }
    const char* getError() const { return errorMessage.c_str(); }

    // The file's own format: bits per pixel as stored (1, 2, 4, 8, 16, 24 or 32) and its
    // biCompression code (0 none, 1 RLE8, 2 RLE4, 3 bit fields, 6 alpha bit fields); 0 when empty.
    int getFileBitCount() const { return fileBitCount; }
    int getCompression() const { return compression; }
    // Palette entries as read, 4 bytes each (B G R X), getPaletteSize() of them (0 to 256); 3-byte
    // entries of the OS/2 core header are given with X = 0. Owned by the object.
    const unsigned char* getPalette() const { return palette; }
    int getPaletteSize() const { return paletteSize; }

    // Decodes an RLE8 stream of encSize bytes into out, width x height pixels in stream row
    // order. A write goes to pixel y * width + x, so a run continues from one row into the next;
    // end of line starts row y + 1 at x = 0; delta adds dx to x and dy to y. Writes past the image
    // are dropped; pixels never written keep their value. Stops at end of bitmap, when the
    // position leaves the image, or at the end of the stream with the image full; returns false
    // when the stream ends before that or a pointer is null.
    static bool decodeRLE8(const unsigned char* encData, int encSize, unsigned char* out, int width,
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
    bool fail(const char* message);

    int width;
    int height;
    int bitCount;
    int dataSize;
    unsigned char* data;
    unsigned char* dataRGB;
    std::string errorMessage;
    int fileBitCount;
    int compression;
    int paletteSize;
    unsigned char palette[4 * 256];
};

}  // namespace Image

#endif
