// gif_encoder.h: GIF files written with giflib's own encoder, for the tests and the fuzzer's
// seeds.
#ifndef TESTS_GIF_ENCODER_H
#define TESTS_GIF_ENCODER_H

#include <gif_lib.h>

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

}  // namespace testgif

#endif
