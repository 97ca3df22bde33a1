// pnm.cpp: the netpbm formats, read here: PBM (P1, P4), PGM (P2, P5), PPM (P3, P6) and PAM (P7).
//
// Samples are scaled from 0..maxval to 8 bits by scaleTo8 (to 16 by scaleTo16) and checked
// against maxval: a sample above maxval is refused, since no colour can be meant by it. The
// bits in use are those of maxval; a PAM's alpha sample (its last) is the alpha. In PBM 1 is black;
// in PAM's BLACKANDWHITE 1 (its maxval) is white, as in GRAYSCALE. A PAM without TUPLTYPE is taken
// by its DEPTH (1 gray, 2 gray and alpha, 3 RGB, 4 RGB and alpha). Comments (from # to the end of
// the line) are allowed wherever white space is in the header, the last number's included, and
// between the samples of P1 to P3.
// The raster is read in pieces of 64 KiB at most; binary files are checked to hold all of it
// before anything is allocated.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "formats.h"
#include "pixel_kernels.h"
#include "write.h"

namespace {

using Image::Reader;

// Pixels converted at a time: at most 64 KiB of samples of up to 4 channels of 2 bytes.
const std::int64_t CHUNK_PIXELS = 8192;

struct PnmHeader {
    int kind = 0;  // the digit after P
    std::int64_t width = 0;
    std::int64_t height = 0;
    unsigned maxval = 1;
    int depth = 1;  // samples per pixel in the file
    bool colour = false;
    std::string tuplType;
};

// Header numbers stop growing here: past 2^31 - 1, too large for anything, and the product of two
// stays within 64 bits.
const std::int64_t NUMBER_CAP = std::int64_t{1} << 31;

// value followed by the decimal digit d, at most NUMBER_CAP.
std::int64_t appendDigit(std::int64_t value, int d) {
    const std::int64_t next = value * 10 + d;
    return next < NUMBER_CAP ? next : NUMBER_CAP;
}

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips the rest of a comment, its # just read; the line end that closes it (or -1 at the end).
int skipComment(Reader& in) {
    int c;
    do c = in.get();
    while (c != '\n' && c != '\r' && c != -1);
    return c;
}

// Skips white space and comments; the first other character (or -1 at the end).
int skipSpace(Reader& in) {
    for (;;) {
        int c = in.get();
        if (c == '#') c = skipComment(in);
        if (!isSpace(c)) return c;
    }
}

// Why the file is refused, as set by a parse or read step that returns false.
struct Failure {
    std::string message;
};

// The reasons a file is damaged, as Image::damaged gives them.
const char* const INVALID_HEADER = "its header is invalid";
const char* const INVALID_PAM_HEADER = "its PAM header is invalid";
const char* const INVALID_MAXVAL = "its maxval is not 1 to 65535";
const char* const INVALID_SAMPLE = "an invalid character in its samples";
const char* const ABOVE_MAXVAL = "a sample larger than its maxval";

// Sets f's message and returns false.
bool refuse(Failure& f, std::string message) {
    f.message = std::move(message);
    return false;
}

// The same with the file damaged for reason.
bool damagedFile(Failure& f, const char* reason) {
    return refuse(f, Image::damaged("PNM", reason));
}

// A decimal number after white space and comments, its first digit c, ended by the character
// returned in next.
bool number(Reader& in, int c, std::int64_t& value, int& next, Failure& f) {
    if (c == -1) return refuse(f, Image::truncated("PNM"));
    if (c < '0' || c > '9') return damagedFile(f, INVALID_HEADER);
    value = 0;
    for (; c >= '0' && c <= '9'; c = in.get()) value = appendDigit(value, c - '0');
    next = c;
    return true;
}

// A header number of P1 to P6 ended by white space or a comment. A comment runs to the end of
// its line, and the line's end is the white space that ends the number: after the last number
// it is the one character before the raster, as netpbm reads it.
bool headerNumber(Reader& in, std::int64_t& value, Failure& f) {
    int next = -1;
    if (!number(in, skipSpace(in), value, next, f)) return false;
    if (next == '#') next = skipComment(in);
    if (next == -1) return refuse(f, Image::truncated("PNM"));
    if (isSpace(next)) return true;
    return damagedFile(f, INVALID_HEADER);
}

bool parseClassic(Reader& in, PnmHeader& h, Failure& f) {
    const bool bits = h.kind == 1 || h.kind == 4;
    std::int64_t maxval = 1;
    if (!headerNumber(in, h.width, f) || !headerNumber(in, h.height, f)) return false;
    if (!bits && !headerNumber(in, maxval, f)) return false;
    if (maxval < 1 || maxval > 65535) return damagedFile(f, INVALID_MAXVAL);
    h.maxval = static_cast<unsigned>(maxval);
    h.depth = h.kind == 3 || h.kind == 6 ? 3 : 1;
    h.colour = h.depth == 3;
    return true;
}

// One header line of a PAM file, without its end; false at the end of the file or past 4 KiB.
bool pamLine(Reader& in, std::string& line) {
    line.clear();
    for (;;) {
        const int c = in.get();
        if (c == -1) return false;
        if (c == '\n') return true;
        if (line.size() >= 4096) return false;
        line.push_back(static_cast<char>(c));
    }
}

bool parsePam(Reader& in, PnmHeader& h, Failure& f) {
    if (!isSpace(in.get())) return damagedFile(f, INVALID_PAM_HEADER);
    std::int64_t fields[4] = {-1, -1, -1, -1};  // WIDTH, HEIGHT, DEPTH, MAXVAL
    const char* const names[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::string line;
    for (;;) {
        if (!pamLine(in, line)) return refuse(f, Image::truncated("PNM"));
        std::size_t at = line.find_first_not_of(" \t\r\v\f");
        if (at == std::string::npos || line[at] == '#') continue;
        const std::size_t end = line.find_first_of(" \t\r\v\f", at);
        const std::string key = line.substr(at, end == std::string::npos ? end : end - at);
        const std::size_t valueAt =
            end == std::string::npos ? line.size() : line.find_first_not_of(" \t\r\v\f", end);
        std::string value = valueAt == std::string::npos ? "" : line.substr(valueAt);
        value.erase(value.find_last_not_of(" \t\r\v\f") + 1);
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") {
            h.tuplType += (h.tuplType.empty() ? "" : " ") + value;
            continue;
        }
        int k = 0;
        while (k < 4 && key != names[k]) ++k;
        if (k == 4 || value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return damagedFile(f, INVALID_PAM_HEADER);
        std::int64_t v = 0;
        for (char c : value) v = appendDigit(v, c - '0');
        fields[k] = v;
    }
    for (std::int64_t v : fields) {
        if (v < 0) return damagedFile(f, "its PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
    }
    h.width = fields[0];
    h.height = fields[1];
    if (fields[3] < 1 || fields[3] > 65535) return damagedFile(f, INVALID_MAXVAL);
    h.maxval = static_cast<unsigned>(fields[3]);
    const std::string& t = h.tuplType;
    int depth;
    if (t == "BLACKANDWHITE" || t == "GRAYSCALE")
        depth = 1;
    else if (t == "BLACKANDWHITE_ALPHA" || t == "GRAYSCALE_ALPHA")
        depth = 2;
    else if (t == "RGB")
        depth = 3;
    else if (t == "RGB_ALPHA")
        depth = 4;
    else if (t.empty() && fields[2] >= 1 && fields[2] <= 4)
        depth = static_cast<int>(fields[2]);
    else {
        f.message = "The PAM file's TUPLTYPE is not supported.";
        return false;
    }
    if (fields[2] != depth) return damagedFile(f, "its PAM DEPTH does not match its TUPLTYPE");
    h.depth = depth;
    h.colour = depth >= 3;
    return true;
}

// Where converted pixels go: samples of depth channels in; gray (and R G B) out at the picture's
// depth, and alpha.
class Sink {
  public:
    Sink(Image::Picture& p, bool withColour, const PnmHeader& h)
        : gray(p.gray.get()),
          rgb(withColour ? p.rgb.get() : nullptr),
          gray16(p.gray16.get()),
          rgb16(withColour ? p.rgb16.get() : nullptr),
          alpha(p.alpha.get()),
          channels(h.depth),
          maxval(h.maxval),
          scale(new unsigned char[h.maxval + 1]) {
        for (unsigned v = 0; v <= maxval; ++v) scale[v] = Image::scaleTo8(v, maxval);
        if (!gray16) return;
        scale16.reset(new std::uint16_t[maxval + 1]);
        for (unsigned v = 0; v <= maxval; ++v) scale16[v] = Image::scaleTo16(v, maxval);
    }

    // count pixels of channels 8-bit samples each (maxval 255), the next ones of the picture,
    // at depth 8.
    void put(const unsigned char* s, std::int64_t count) {
        put8(s, count);
        for (std::int64_t i = 0; alpha && i < count; ++i)
            alpha[next + i] = s[i * channels + channels - 1];
        next += count;
    }

    // count pixels of channels samples each as stored, 0 to maxval, the next ones of the picture.
    void putRaw(const std::uint16_t* s, std::int64_t count) {
        const std::int64_t n = count * channels;
        if (gray) {
            for (std::int64_t i = 0; i < n; ++i) eight[i] = scale[s[i]];
            put8(eight, count);
        } else {
            put16(s, count);
        }
        for (std::int64_t i = 0; alpha && i < count; ++i)
            alpha[next + i] = Image::alphaByte(s[i * channels + channels - 1], maxval);
        next += count;
    }

  private:
    // The gray and colour of count pixels of 8-bit samples at next.
    void put8(const unsigned char* s, std::int64_t count) {
        unsigned char* g = gray + next;
        if (channels == 1)
            std::memcpy(g, s, static_cast<std::size_t>(count));
        else if (channels == 2)
            for (std::int64_t i = 0; i < count; ++i) g[i] = s[2 * i];
        else if (channels == 3)
            Image::kernels::lumaRgb(s, g, static_cast<std::size_t>(count));
        else
            for (std::int64_t i = 0; i < count; ++i) {
                const unsigned char* p = s + i * channels;
                g[i] = Image::luma(p[0], p[1], p[2]);
            }
        unsigned char* c = rgb ? rgb + 3 * next : nullptr;
        if (c && channels == 3)
            std::memcpy(c, s, static_cast<std::size_t>(3 * count));
        else
            for (std::int64_t i = 0; c && i < count; ++i)
                std::memcpy(c + 3 * i, s + i * channels, 3);
    }

    // The same at 16 bits from samples as stored.
    void put16(const std::uint16_t* s, std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i) {
            const std::uint16_t* p = s + i * channels;
            if (channels <= 2) {
                gray16[next + i] = scale16[p[0]];
                continue;
            }
            const std::uint16_t c[3] = {scale16[p[0]], scale16[p[1]], scale16[p[2]]};
            gray16[next + i] = Image::luma16(c[0], c[1], c[2]);
            if (rgb16) std::memcpy(rgb16 + 3 * (next + i), c, sizeof c);
        }
    }

    unsigned char* gray;
    unsigned char* rgb;
    std::uint16_t* gray16;
    std::uint16_t* rgb16;
    unsigned char* alpha;
    int channels;
    unsigned maxval;
    // A sample's 8- and 16-bit value, by its stored value; scale16 only at depth 16.
    std::unique_ptr<unsigned char[]> scale;
    std::unique_ptr<std::uint16_t[]> scale16;
    unsigned char eight[CHUNK_PIXELS * 4];  // a chunk of samples at 8 bits
    std::int64_t next = 0;                  // pixels put so far
};

// The raster's readers: each puts every pixel to sink, or returns false with f's message set.

// Binary samples of one or two bytes (big-endian), pixels packed without row padding.
bool readBinary(Reader& in, const PnmHeader& h, Image::Picture& picture, Sink& sink, Failure& f) {
    const std::int64_t pixels = h.width * h.height;
    const bool wide = h.maxval > 255;
    // P5 with maxval 255 is the gray image itself, at 8 bits.
    if (h.depth == 1 && h.maxval == 255 && picture.gray) {
        const std::size_t bytes = static_cast<std::size_t>(pixels);
        return in.read(picture.gray.get(), bytes) == bytes || refuse(f, Image::truncated("PNM"));
    }
    const int bytes = wide ? 2 : 1;
    const std::unique_ptr<unsigned char[]> raw(new unsigned char[CHUNK_PIXELS * h.depth * bytes]);
    const std::unique_ptr<std::uint16_t[]> samples(new std::uint16_t[CHUNK_PIXELS * h.depth]);
    for (std::int64_t done = 0; done < pixels;) {
        const std::int64_t count = pixels - done < CHUNK_PIXELS ? pixels - done : CHUNK_PIXELS;
        const std::size_t n = static_cast<std::size_t>(count * h.depth);
        if (in.read(raw.get(), n * bytes) != n * bytes) return refuse(f, Image::truncated("PNM"));
        if (h.maxval == 255 && picture.gray) {
            sink.put(raw.get(), count);
            done += count;
            continue;
        }
        // Larger samples than maxval are refused.
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned v = wide ? (raw[2 * i] << 8) | raw[2 * i + 1] : raw[i];
            if (v > h.maxval) return damagedFile(f, ABOVE_MAXVAL);
            samples[i] = static_cast<std::uint16_t>(v);
        }
        sink.putRaw(samples.get(), count);
        done += count;
    }
    return true;
}

// P4: rows of bits padded to a whole byte, the most significant bit first, 1 black (sample 0
// of maxval 1).
bool readBinaryBits(Reader& in, const PnmHeader& h, Sink& sink, Failure& f) {
    std::uint16_t samples[CHUNK_PIXELS];
    for (std::int64_t y = 0; y < h.height; ++y) {
        for (std::int64_t x = 0; x < h.width;) {
            const std::int64_t count = h.width - x < CHUNK_PIXELS ? h.width - x : CHUNK_PIXELS;
            for (std::int64_t i = 0; i < count; i += 8) {
                const int byte = in.get();
                if (byte < 0) return refuse(f, Image::truncated("PNM"));
                for (int b = 0; b < 8 && i + b < count; ++b)
                    samples[i + b] = (byte >> (7 - b)) & 1 ? 0 : 1;
            }
            sink.putRaw(samples, count);
            x += count;
        }
    }
    return true;
}

// P1 to P3: decimal samples separated by white space or comments (P1's digits need none).
bool readAscii(Reader& in, const PnmHeader& h, Sink& sink, Failure& f) {
    const std::int64_t pixels = h.width * h.height;
    const bool bits = h.kind == 1;
    std::uint16_t samples[CHUNK_PIXELS * 3];
    for (std::int64_t done = 0; done < pixels;) {
        const std::int64_t count = pixels - done < CHUNK_PIXELS ? pixels - done : CHUNK_PIXELS;
        for (std::int64_t i = 0; i < count * h.depth; ++i) {
            int c = skipSpace(in);
            if (c == -1) return refuse(f, Image::truncated("PNM"));
            if (bits) {
                if (c != '0' && c != '1') return damagedFile(f, INVALID_SAMPLE);
                samples[i] = c == '1' ? 0 : 1;
                continue;
            }
            if (c < '0' || c > '9') return damagedFile(f, INVALID_SAMPLE);
            std::int64_t v = 0;
            for (; c >= '0' && c <= '9'; c = in.get())
                if (v <= 65535) v = v * 10 + (c - '0');
            if (c != -1 && !isSpace(c) && c != '#') return damagedFile(f, INVALID_SAMPLE);
            if (v > h.maxval) return damagedFile(f, ABOVE_MAXVAL);
            samples[i] = static_cast<std::uint16_t>(v);
            if (c == '#') skipComment(in);
        }
        sink.putRaw(samples, count);
        done += count;
    }
    return true;
}

const char* kindName(const PnmHeader& h) {
    switch (h.kind) {
        case 1:
            return "PBM, ASCII";
        case 2:
            return "PGM, ASCII";
        case 3:
            return "PPM, ASCII";
        case 4:
            return "PBM, binary";
        case 5:
            return "PGM, binary";
        case 6:
            return "PPM, binary";
        default:
            return "PAM";
    }
}

bool sniffPnm(const unsigned char* head, std::size_t size) {
    return size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7';
}

bool readPnm(const Image::ReadRequest& request, Image::Picture& picture, std::string& error) {
    using namespace Image;
    const bool withColour = request.withColour;
    Reader in(request.source);
    PnmHeader h;
    Failure f;
    const auto fail = [&](const std::string& message) {
        error = in.failure() ? readFailed("PNM", in.failure()) : message;
        return false;
    };
    if (in.get() != 'P') return fail(damaged("PNM", INVALID_HEADER));
    h.kind = in.get() - '0';
    if (h.kind < 1 || h.kind > 7) return fail(damaged("PNM", INVALID_HEADER));
    if (!(h.kind == 7 ? parsePam(in, h, f) : parseClassic(in, h, f))) return fail(f.message);
    if (h.width == 0 || h.height == 0) return fail(noPixels("PNM"));
    if (h.width * h.height > MAX_PIXELS) return fail(tooLarge("PNM"));

    // The fewest bytes the raster can take: each binary sample whole (P4: whole rows of bits),
    // each ASCII sample one digit at least.
    const std::int64_t pixels = h.width * h.height;
    const bool ascii = h.kind <= 3;
    const std::int64_t least = h.kind == 4 ? (h.width + 7) / 8 * h.height
                               : ascii     ? pixels * h.depth
                                           : pixels * h.depth * (h.maxval > 255 ? 2 : 1);
    int failure;
    const std::int64_t size = request.source.size(failure);
    if (size >= 0 && size - in.position() < least) return fail(Image::truncated("PNM"));

    picture.width = static_cast<int>(h.width);
    picture.height = static_cast<int>(h.height);
    picture.hasColour = h.colour;
    picture.storedAs =
        std::string(kindName(h)) +
        (h.kind == 7 ? ", " + (h.tuplType.empty() ? "depth " + std::to_string(h.depth) : h.tuplType)
                     : "") +
        (h.kind == 1 || h.kind == 4 ? "" : ", maxval " + std::to_string(h.maxval));
    picture.hasAlpha = h.depth == 2 || h.depth == 4;
    picture.bits = Image::bitsFor(h.maxval);
    picture.levelShift = 16 - picture.bits;
    if (!request.accepts(picture, error)) return false;
    const bool colour = withColour && h.colour;
    allocatePicture(picture, static_cast<std::size_t>(pixels), colour,
                    request.withAlpha && picture.hasAlpha);
    const std::unique_ptr<Sink> sink(new Sink(picture, colour, h));
    const bool read = h.kind == 4 ? readBinaryBits(in, h, *sink, f)
                      : ascii     ? readAscii(in, h, *sink, f)
                                  : readBinary(in, h, picture, *sink, f);
    if (!read) return fail(f.message);
    return true;
}

}  // namespace

namespace Image {

extern const Format PNM_FORMAT = {"PNM/PAM", sniffPnm, readPnm, writePnm};

}  // namespace Image
