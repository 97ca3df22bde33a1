// gif_encoder.h: GIF files written with giflib's own encoder, for the tests and the fuzzer's
// seeds, and files of one frame whose LZW codes are written here one by one.
#ifndef TESTS_GIF_ENCODER_H
#define TESTS_GIF_ENCODER_H

#include <gif_lib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testgif {

using Bytes = std::vector<unsigned char>;

using Table = std::vector<GifColorType>;

struct Frame {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool interlaced = false;
    Table local;  // empty: the frame uses the global table
};

struct GifLayout {
    int width = 0;  // of the logical screen
    int height = 0;
    Table global;  // empty: no global table
    int background = 0;
    bool transparency = false;  // a graphics control extension making index 1 transparent
    std::vector<Frame> frames;
};

// A frame's index at (x, y) of the frame: every index of its table appears.
inline unsigned char indexAt(const Frame& f, const GifLayout& s, int x, int y) {
    const std::size_t entries = f.local.empty() ? s.global.size() : f.local.size();
    return static_cast<unsigned char>((x * 7 + y * 3 + f.left) % entries);
}

inline int writeBytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

inline ColorMapObject* mapOf(const Table& t) {
    return t.empty() ? nullptr : GifMakeMapObject(static_cast<int>(t.size()), t.data());
}

inline Bytes encode(const GifLayout& s) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, writeBytes, &error);
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = mapOf(s.global);
    EGifPutScreenDesc(gif, s.width, s.height, 8, s.background, global);
    for (const Frame& f : s.frames) {
        if (s.transparency) {
            const unsigned char control[4] = {1, 0, 0, 1};  // transparent flag, index 1
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        }
        ColorMapObject* local = mapOf(f.local);
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local);
        std::vector<GifPixelType> line(f.width);
        // Interlaced rows are stored in pass order: every 8th from 0, 8th from 4, 4th from 2,
        // 2nd from 1.
        std::vector<int> order;
        if (f.interlaced) {
            const int starts[4] = {0, 4, 2, 1};
            const int steps[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = starts[p]; y < f.height; y += steps[p]) order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y) order.push_back(y);
        }
        for (int y : order) {
            for (int x = 0; x < f.width; ++x) line[x] = indexAt(f, s, x, y);
            EGifPutLine(gif, line.data(), f.width);
        }
        GifFreeMapObject(local);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(global);
    return out;
}

// A frame's image data given code by code: codeSize (the byte before the data), the codes, and
// the bytes of each sub-block (the last may be shorter).
struct LzwStream {
    int codeSize = 2;
    std::vector<int> codes;
    int blockBytes = 255;
};

// The codes packed as the format reads them: least significant bit first, codeSize + 1 bits
// after a clear code (1 << codeSize) and at the start, one bit more once the next table entry
// reaches 1 << bits (at most 12), where every code but a clear code, an end code and the first
// after a clear code adds an entry, up to 4096.
inline Bytes packCodes(const LzwStream& s) {
    const int clear = 1 << s.codeSize;
    int bits = s.codeSize + 1, next = clear + 2;
    bool first = true;
    unsigned long held = 0;
    int heldBits = 0;
    Bytes out;
    for (int code : s.codes) {
        held |= static_cast<unsigned long>(code) << heldBits;
        heldBits += bits;
        for (; heldBits >= 8; heldBits -= 8, held >>= 8) out.push_back(held & 0xff);
        if (code == clear) {
            bits = s.codeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (!first && next < 4096) ++next;
        first = false;
        if (next >= 1 << bits && bits < 12) ++bits;
    }
    if (heldBits > 0) out.push_back(held & 0xff);
    return out;
}

// A GIF89a file of a width x height screen and one frame covering it, with a global colour table
// of table.size() entries (a power of 2 from 2 to 256) and the stream as its image data.
inline Bytes rawFile(int width, int height, const Table& table, const LzwStream& s) {
    int tableBits = 1;
    while ((1u << tableBits) < table.size()) ++tableBits;
    const auto le16 = [](Bytes& b, int v) {
        b.push_back(v & 0xff);
        b.push_back((v >> 8) & 0xff);
    };
    const std::string signature = "GIF89a";
    Bytes b(signature.begin(), signature.end());
    le16(b, width);
    le16(b, height);
    b.push_back(static_cast<unsigned char>(0x80 | (tableBits - 1)));  // a global table
    b.push_back(0);                                                   // background
    b.push_back(0);                                                   // aspect
    for (const GifColorType& c : table) b.insert(b.end(), {c.Red, c.Green, c.Blue});
    b.push_back(0x2c);
    le16(b, 0);
    le16(b, 0);
    le16(b, width);
    le16(b, height);
    b.push_back(0);  // no local table, not interlaced
    b.push_back(static_cast<unsigned char>(s.codeSize));
    const Bytes data = packCodes(s);
    for (std::size_t at = 0; at < data.size(); at += s.blockBytes) {
        const std::size_t n = std::min<std::size_t>(s.blockBytes, data.size() - at);
        b.push_back(static_cast<unsigned char>(n));
        b.insert(b.end(), data.begin() + at, data.begin() + at + n);
    }
    b.push_back(0);     // the sub-blocks' terminator
    b.push_back(0x3b);  // the trailer
    return b;
}

}  // namespace testgif

#endif
