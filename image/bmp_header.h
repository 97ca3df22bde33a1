// bmp_header.h: the header of a BMP file, parsed and checked once by the rules of Image::Bmp,
// for Image::Bmp::read and for readPicture's BMP decoder, which reads the rows itself (internal).
#ifndef IMAGE_BMP_HEADER_H
#define IMAGE_BMP_HEADER_H

#include <cstdint>

#include "Bmp.h"

namespace Image {
namespace bmp {

// The header fields the decoders use. Offsets are bytes from the start of the file.
struct Header {
    std::int64_t fileLength = 0;
    std::int64_t offBits = 0;
    std::int32_t width = 0;
    std::int64_t rows = 0;
    bool topDown = false;
    int bitCount = 0;  // as stored: 1, 2, 4, 8, 16, 24 or 32
    std::uint32_t compression = 0;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha: bit-field files only
    std::int64_t paletteAt = 0;
    int paletteEntryBytes = 4;        // 3 for the OS/2 core header
    std::int64_t paletteEntries = 0;  // claimed, at most 2^bitCount; 0 above 8 bits

    bool bitFields() const {
        return compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
    }
    bool rle() const { return compression == BI_RLE8 || compression == BI_RLE4; }
    // Bytes of a stored row without and with its padding to a multiple of 4 bytes.
    std::int64_t rowBytes() const { return (std::int64_t{width} * bitCount + 7) / 8; }
    std::int64_t stride() const { return (std::int64_t{width} * bitCount + 31) / 32 * 4; }
};

// The bytes of its start that a file's header is parsed from: the file header, the 40-byte
// header's fields and the four masks at file offsets 54 to 69, whether the header holds them or
// they follow a 40-byte header. A shorter file gives all it has.
constexpr int HEADER_BYTES = 70;
inline int headerBytes(std::int64_t fileLength) {
    return fileLength < HEADER_BYTES ? static_cast<int>(fileLength) : HEADER_BYTES;
}

// Parses and checks the header of a file of fileLength bytes (at least 0) whose first
// headerBytes(fileLength) bytes are head: magic, header length, bit count, compression, masks,
// then the sizes against the limits and the file. nullptr, with h filled, or Image::Bmp::read's
// one-sentence reason to refuse the file.
const char* parseHeader(const unsigned char* head, std::int64_t fileLength, Header& h);

// The palette entries the file holds: h.paletteEntries of them, or fewer where bfOffBits or the
// end of the file comes first. They are stored from h.paletteAt on, h.paletteEntryBytes each.
int paletteEntries(const Header& h);

// Entries stored as h.paletteEntryBytes bytes each, to 4 bytes B G R X (X = 0 for 3-byte ones).
void unpackPalette(const Header& h, const unsigned char* stored, int entries,
                   unsigned char* palette);

}  // namespace bmp
}  // namespace Image

#endif
