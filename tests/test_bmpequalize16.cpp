// bmpequalize at 16 bits and with --alpha-mask, run as a child process on files the tests write:
// each method against dip's 16-bit function on the gray readPicture gives, the depth IN is read
// at and OUT written at, the CSV and the report at 16 bits, the colour rule at 16 bits, and the
// pixels an alpha mask (with a mask or without) leaves as they were.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "format_helpers.h"
#include "histogram.h"
#include "methods.h"
#include "methods16.h"
#include "picture.h"
#include "png_encoder.h"
#include "tables.h"
#include "write.h"

namespace {

using testcases::operator<<;
using testfmt::Bytes;
using testfmt::TempDir;
using Samples = std::vector<std::uint16_t>;

constexpr int W = 41;  // of every input, in pixels
constexpr int H = 29;
constexpr std::size_t N = std::size_t(W) * H;

testfmt::Output bmpequalize(const TempDir& dir, const std::vector<std::string>& args) {
    return testfmt::run(dir, BMPEQUALIZE_PATH, args);
}

// A file of dir of W x H pixels of channels samples, written by a writer of write.h.
template <typename Sample>
std::string written(const TempDir& dir, const std::string& name,
                    bool (*write)(int, int, int, int, const Sample*, std::string&), int channels,
                    const std::vector<Sample>& samples) {
    const std::string path = dir.path() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string error;
    EXPECT_TRUE(f && write(fileno(f), W, H, channels, samples.data(), error)) << error;
    if (f) std::fclose(f);
    return path;
}

bool png8(int fd, int w, int h, int channels, const unsigned char* pixels, std::string& error) {
    return Image::writePng(fd, w, h, channels, pixels, error);
}

bool png16(int fd, int w, int h, int channels, const std::uint16_t* pixels, std::string& error) {
    return Image::writePng16(fd, w, h, channels, pixels, Image::WriteOptions{}, error);
}

// A binary PGM of maxval 4095 (12 bits in use): its samples big-endian.
std::string pgm12(const TempDir& dir, const Samples& samples) {
    const std::string header = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n4095\n";
    Bytes b(header.begin(), header.end());
    for (std::uint16_t v : samples) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    return dir.write("in12.pgm", b);
}

// Samples of 0 to top, most of them in a narrow band and a few spread wide, so that the methods
// move them far; channels apart.
Samples uneven(int channels, unsigned top) {
    Samples s(N * channels);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint16_t>(i % 7 == 0 ? (i * 2654435761u) % (top + 1)
                                                     : top / 3 + (i * i) % (top / 50 + 1));
    return s;
}

// The picture a file reads as at 16 bits (with colour and alpha), or at 8 bits.
Image::Picture readAt(const std::string& file, Image::Depth depth) {
    Image::Picture p;
    std::string error;
    EXPECT_TRUE(Image::readPicture(file.c_str(), p, {true, depth, true}, Image::SizeCheck(), error))
        << file << ": " << error;
    return p;
}

Samples gray16Of(const Image::Picture& p) {
    return p.gray16 ? Samples(p.gray16.get(), p.gray16.get() + N) : Samples();
}

std::vector<unsigned> histogram16(const Samples& gray, const unsigned char* mask = nullptr) {
    std::vector<unsigned> counts(dip::LEVELS16);
    EXPECT_TRUE(dip::getHistogram16(gray.data(), W, H, mask, counts.data()));
    return counts;
}

// The rows of the CSV file name of dir, each its cells.
std::vector<std::vector<std::string>> csvRows(const TempDir& dir, const std::string& name) {
    const Bytes csv = dir.readBack(name);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(std::string(csv.begin(), csv.end()));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
        if (line.back() == ',') cells.push_back("");
        rows.push_back(cells);
    }
    return rows;
}

// What a method makes of a 16-bit gray image with bits in use at levelShift, by dip's own
// function; and, for a method of one table, that table (empty for the others).
struct Expected {
    Samples out;
    Samples table;
};
using Dip16 = std::function<Expected(const Samples& gray, int bits, int levelShift,
                                     const std::vector<unsigned>& reference)>;

// A one-table method by its table function of the image's 16-bit counts.
Dip16 oneTable(const std::function<bool(const unsigned*, const std::vector<unsigned>&,
                                        std::uint16_t*)>& table) {
    return [table](const Samples& gray, int, int, const std::vector<unsigned>& reference) {
        Expected e;
        e.table.resize(dip::LEVELS16);
        EXPECT_TRUE(table(histogram16(gray).data(), reference, e.table.data()));
        for (std::uint16_t v : gray) e.out.push_back(e.table[v]);
        return e;
    };
}

struct MethodCase {
    const char* name;
    std::vector<std::string> options;  // "{ref}" stands for the reference's file
    Dip16 expected;
};

// Each method at 16 bits, on a 16-bit PNG (16 bits in use) and a 12-bit PGM (CLAHE over its
// 4096 levels): OUT is the dip function's result on the 16-bit gray read, written at 16 bits, and
// the CSV has a row for each of the 65536 levels, its output level the method's table and its
// counts after the output's.
TEST(Bmpequalize16, EachMethodIsDipsSixteenBitFunction) {
    using G = const Samples&;
    using T = const std::vector<unsigned>&;
    // clang-format off
    const MethodCase cases[] = {
        {"global", {}, oneTable([](const unsigned* c, T, std::uint16_t* lut) {
             return dip::getEqualizationTable16(c, lut); })},
        {"clahe", {"--method", "clahe", "--tiles", "4x3", "--clip", "2"},
         [](G g, int bits, int shift, T) {
             Samples levels;
             for (std::uint16_t v : g) levels.push_back(static_cast<std::uint16_t>(v >> shift));
             Expected e{Samples(N), {}};
             EXPECT_TRUE(dip::clahe16(levels.data(), W, H, e.out.data(), 4, 3, 2.0, bits, nullptr));
             return e;
         }},
        {"match", {"--method", "match", "--reference", "{ref}"},
         oneTable([](const unsigned* c, T ref, std::uint16_t* lut) {
             return dip::getMatchingTable16(c, ref.data(), lut); })},
        {"exactFlat", {"--method", "exact"},
         [](G g, int, int, T) {
             const std::vector<unsigned> flat(dip::LEVELS16, 1);
             Expected e{Samples(N), {}};
             EXPECT_TRUE(dip::specifyHistogramExact16(g.data(), W, H, flat.data(), e.out.data(), nullptr));
             return e;
         }},
        {"exactToReference", {"--method", "exact", "--reference", "{ref}"},
         [](G g, int, int, T ref) {
             Expected e{Samples(N), {}};
             EXPECT_TRUE(dip::specifyHistogramExact16(g.data(), W, H, ref.data(), e.out.data(), nullptr));
             return e;
         }},
        {"full", {"--method", "full"}, oneTable([](const unsigned* c, T, std::uint16_t* lut) {
             return dip::getFullEqualizationTable16(c, lut); })},
        {"stretch", {"--method", "stretch", "--saturated", "3"},
         oneTable([](const unsigned* c, T, std::uint16_t* lut) {
             return dip::getStretchTable16(c, 3, lut); })},
        {"gamma", {"--method", "gamma", "--gamma", "2.2"},
         oneTable([](const unsigned*, T, std::uint16_t* lut) {
             return dip::getGammaTable16(2.2, lut); })},
    };
    // clang-format on
    TempDir dir;
    const std::string ref = written(dir, "ref.png", png16, 1, uneven(1, 65535));
    const std::vector<unsigned> refCounts =
        histogram16(gray16Of(readAt(ref, Image::Depth::SIXTEEN)));
    struct Input {
        std::string file;
        const char* out;
        int bits;
        int levelShift;
    };
    const Input inputs[] = {
        {written(dir, "in.png", png16, 3, uneven(3, 65535)), "out.png", 16, 0},
        {pgm12(dir, uneven(1, 4095)), "out.pgm", 12, 4},
    };
    for (const Input& in : inputs) {
        const Image::Picture picture = readAt(in.file, Image::Depth::SIXTEEN);
        ASSERT_EQ(picture.bits, in.bits);
        ASSERT_EQ(picture.levelShift, in.levelShift);
        const Samples gray = gray16Of(picture);
        for (const MethodCase& c : cases) {
            SCOPED_TRACE(in.file + ", " + c.name);
            const Expected e = c.expected(gray, in.bits, in.levelShift, refCounts);
            std::vector<std::string> args;
            for (const std::string& o : c.options) args.push_back(o == "{ref}" ? ref : o);
            const std::string out = dir.path() + "/" + in.out;
            const std::string csv = dir.path() + "/t.csv";
            for (const std::string& a : {std::string("--csv"), csv, in.file, out})
                args.push_back(a);
            const testfmt::Output r = bmpequalize(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Image::Picture written = readAt(out, Image::Depth::AS_FILE);
            EXPECT_EQ(written.depth, 16) << written.storedAs;
            EXPECT_EQ(gray16Of(written), e.out);
            const auto rows = csvRows(dir, "t.csv");
            ASSERT_EQ(rows.size(), 65537u);
            const std::vector<unsigned> after = histogram16(e.out);
            int wrong = 0;
            for (int v = 0; v < dip::LEVELS16; ++v) {
                const auto& row = rows[v + 1];
                const bool ok = row.size() == 6 && row[0] == std::to_string(v) &&
                                row[3] == (e.table.empty() ? "" : std::to_string(e.table[v])) &&
                                row[4] == std::to_string(after[v]);
                if (!ok && ++wrong <= 3) ADD_FAILURE() << "CSV row of level " << v;
            }
        }
    }
}

// --color at 16 bits: each channel c of a pixel becomes clamp(c + Y' - Y, 0, 65535), Y its 16-bit
// gray and Y' the method's level, in every 16-bit format that holds colour; saturated colours
// reach both ends of the clamp.
TEST(Bmpequalize16, ColorKeepsTheChromaAtSixteenBits) {
    Samples rgb = uneven(3, 65535);
    const Samples corners = {65535, 65535, 65535, 0, 0, 0, 65535, 0, 0, 0, 0, 65535};
    std::copy(corners.begin(), corners.end(), rgb.begin() + 30);
    TempDir dir;
    const std::string in = written(dir, "in.png", png16, 3, rgb);
    const Image::Picture picture = readAt(in, Image::Depth::SIXTEEN);
    const Samples gray = gray16Of(picture);
    const std::vector<unsigned> counts = histogram16(gray);
    Samples lut(dip::LEVELS16);
    ASSERT_TRUE(dip::getEqualizationTable16(counts.data(), lut.data()));
    Samples expected(3 * N);
    for (std::size_t i = 0; i < N; ++i)
        for (int c = 0; c < 3; ++c)
            expected[3 * i + c] = static_cast<std::uint16_t>(
                std::clamp(rgb[3 * i + c] + lut[gray[i]] - gray[i], 0, 65535));
    for (const char* out : {"out.png", "out.tif", "out.ppm"}) {
        SCOPED_TRACE(out);
        const std::string file = dir.path() + "/" + out;
        const testfmt::Output r = bmpequalize(dir, {"--color", in, file});
        ASSERT_EQ(r.status, 0) << r.err;
        const Image::Picture written = readAt(file, Image::Depth::SIXTEEN);
        ASSERT_TRUE(written.rgb16);
        EXPECT_EQ(Samples(written.rgb16.get(), written.rgb16.get() + 3 * N), expected);
    }
}

struct DepthCase {
    const char* name;
    const char* in;  // "png16", "pgm12", "png8"
    std::vector<std::string> options;
    const char* out;
    int status;
    int depth;            // of OUT, when status is 0
    const char* message;  // the first line of standard error, when status is not 0
};

// Which depth IN is read at and OUT written at: a 16-bit IN stays 16-bit where OUT's format holds
// it, else (and with --depth 8) it is today's 8-bit run; an 8-bit IN stays 8-bit unless --depth
// 16; --depth 16 with a format of 8 bits, or another depth, is wrong usage.
TEST(Bmpequalize16, TheDepthOfInAndOut) {
    const std::string ref16 =
        "Option --depth 16 needs an output format of 16 bits: png, pgm, ppm or tiff.";
    // clang-format off
    const DepthCase cases[] = {
        {"png16ToPng", "png16", {}, "out.png", 0, 16, ""},
        {"png16ToTiff", "png16", {}, "out.tif", 0, 16, ""},
        {"pgm12ToPpm", "pgm12", {}, "out.ppm", 0, 16, ""},
        {"png16ToBmp", "png16", {}, "out.bmp", 0, 8, ""},
        {"png16ToJpeg", "png16", {}, "out.jpg", 0, 8, ""},
        {"png16AtEight", "png16", {"--depth", "8"}, "out.png", 0, 8, ""},
        {"png8ToPng", "png8", {}, "out.png", 0, 8, ""},
        {"png8AtSixteen", "png8", {"--depth", "16"}, "out.png", 0, 16, ""},
        {"sixteenToJpeg", "png16", {"--depth", "16"}, "out.jpg", 2, 0, ref16.c_str()},
        {"sixteenToBmpByFormat", "png16", {"--depth", "16", "--format", "bmp"}, "out.png", 2, 0, ref16.c_str()},
        {"depth12", "png16", {"--depth", "12"}, "out.png", 2, 0, "Bad depth 12 for --depth: 8 or 16."},
    };
    // clang-format on
    TempDir dir;
    Bytes eight(N);
    for (std::size_t i = 0; i < N; ++i) eight[i] = static_cast<unsigned char>(i * 7 % 200 + 20);
    const std::string files[][2] = {
        {"png16", written(dir, "in16.png", png16, 1, uneven(1, 65535))},
        {"pgm12", pgm12(dir, uneven(1, 4095))},
        {"png8", written(dir, "in8.png", png8, 1, eight)},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in;
        for (const auto& f : files)
            if (f[0] == c.in) in = f[1];
        const std::string out = dir.path() + "/" + c.out;
        std::vector<std::string> args = c.options;
        args.push_back(in);
        args.push_back(out);
        const testfmt::Output r = bmpequalize(dir, args);
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), std::string("bmpequalize: ") + c.message);
            continue;
        }
        const Image::Picture read = readAt(out, Image::Depth::AS_FILE);
        EXPECT_EQ(read.depth, c.depth) << read.storedAs;
        const Image::Picture input =
            readAt(in, c.depth == 16 ? Image::Depth::SIXTEEN : Image::Depth::EIGHT);
        if (c.depth == 16) {
            // The 16-bit equalization of the 16-bit gray; an 8-bit IN's samples times 257.
            const Samples gray = gray16Of(input);
            Samples lut(dip::LEVELS16);
            ASSERT_TRUE(dip::getEqualizationTable16(histogram16(gray).data(), lut.data()));
            Samples expected;
            for (std::uint16_t v : gray) expected.push_back(lut[v]);
            EXPECT_EQ(gray16Of(read), expected);
        } else if (std::string(c.out) != "out.jpg") {
            // Today's run: the 8-bit equalization of the 8-bit gray.
            Bytes expected(N);
            ASSERT_TRUE(dip::equalizeHistogram(input.gray.get(), W, H, expected.data()));
            EXPECT_EQ(Bytes(read.gray.get(), read.gray.get() + N), expected);
        }
    }
}

// --report of a 16-bit IN says so with its bits in use, and its levels are the 16-bit ones.
TEST(Bmpequalize16, ReportSaysSixteenBits) {
    TempDir dir;
    Samples samples(N);
    for (std::size_t i = 0; i < N; ++i) samples[i] = static_cast<std::uint16_t>(i % 2 ? 4095 : 0);
    const std::string in = pgm12(dir, samples);
    const testfmt::Output r = bmpequalize(dir, {"--report", in, dir.path() + "/out.pgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report(r.out.begin(), r.out.end());
    EXPECT_NE(report.find("Stored as: PGM, binary, maxval 4095\n"
                          "Depth: 16-bit levels 0 to 65535, 12 bits in use\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("maximum            65535"), std::string::npos) << report;
    EXPECT_NE(report.find("levels used            2"), std::string::npos) << report;
}

// An RGBA PNG of 8 or 16 bits whose pixels are transparent but for a rectangle and a few scattered
// ones, and whose transparent pixels have colours of their own.
Bytes rgbaPng(int depth, Samples& samples, Bytes& opaque) {
    const unsigned top = (1u << depth) - 1;
    samples.assign(4 * N, 0);
    opaque.assign(N, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::size_t i = std::size_t(y) * W + x;
            std::uint16_t* p = &samples[4 * i];
            p[0] = static_cast<std::uint16_t>((x * 997 + y * 131) % (top + 1));
            p[1] = static_cast<std::uint16_t>((x * y * 61) % (top + 1));
            p[2] = static_cast<std::uint16_t>(top - (x * 29 + y * 7) % (top / 2));
            opaque[i] = (x >= 5 && x < 15 && y >= 3 && y < 12) || i % 37 == 0;
            p[3] = static_cast<std::uint16_t>(opaque[i] ? (i % 3 ? top : 1) : 0);
        }
    testpng::PngLayout layout;
    layout.width = W;
    layout.height = H;
    layout.depth = depth;
    layout.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    Bytes file;
    EXPECT_TRUE(testpng::encode(&layout, samples.data(), &file));
    return file;
}

// --alpha-mask on an RGBA PNG, most of it transparent, at 8 and at 16 bits: only the pixels whose
// alpha is not 0 (a faint 16-bit alpha of 1 too) are counted, so that the table is that of their
// histogram, and only they change; the transparent ones are written as they were, gray and with
// --color. With --mask both masks apply. A file without alpha has every pixel in.
TEST(Bmpequalize16, AlphaMaskLeavesTheTransparentPixels) {
    TempDir dir;
    Bytes maskPixels(N);
    for (std::size_t i = 0; i < N; ++i) maskPixels[i] = i % W < 10 ? 0 : 255;
    const std::string maskFile = written(dir, "mask.pgm", Image::writePnm, 1, maskPixels);
    for (const int depth : {8, 16}) {
        for (const bool withMask : {false, true}) {
            SCOPED_TRACE(std::to_string(depth) + " bits" + (withMask ? ", with --mask" : ""));
            Samples samples;
            Bytes opaque;
            const std::string in = dir.write("in.png", rgbaPng(depth, samples, opaque));
            Bytes inMasks(N);
            for (std::size_t i = 0; i < N; ++i)
                inMasks[i] = opaque[i] && (!withMask || maskPixels[i]);
            const Image::Picture input = readAt(in, Image::Depth::AS_FILE);
            ASSERT_EQ(input.depth, depth);
            ASSERT_TRUE(input.alpha);
            std::vector<std::string> args = {"--alpha-mask", "--csv", dir.path() + "/t.csv"};
            if (withMask) args.insert(args.end(), {"--mask", maskFile});
            args.insert(args.end(), {in, dir.path() + "/out.png"});
            testfmt::Output r = bmpequalize(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Image::Picture out = readAt(dir.path() + "/out.png", Image::Depth::AS_FILE);
            ASSERT_EQ(out.depth, depth);
            const auto rows = csvRows(dir, "t.csv");
            ASSERT_EQ(rows.size(), (depth == 16 ? 65536u : 256u) + 1);
            int wrong = 0;
            if (depth == 16) {
                const Samples gray = gray16Of(input);
                Samples lut(dip::LEVELS16);
                ASSERT_TRUE(dip::getEqualizationTable16(histogram16(gray, inMasks.data()).data(),
                                                        lut.data()));
                for (std::size_t i = 0; i < N; ++i)
                    if (out.gray16[i] != (inMasks[i] ? lut[gray[i]] : gray[i]) && ++wrong <= 3)
                        ADD_FAILURE() << "pixel " << i;
                for (int v = 0; v < dip::LEVELS16; v += 97)
                    EXPECT_EQ(rows[v + 1][3], std::to_string(lut[v])) << "level " << v;
            } else {
                std::vector<unsigned> counts(256);
                ASSERT_TRUE(
                    dip::getMaskedHistogram(input.gray.get(), W, H, inMasks.data(), counts.data()));
                int inMask = 0;
                for (unsigned c : counts) inMask += static_cast<int>(c);
                Bytes lut(256);
                ASSERT_TRUE(dip::getEqualizationTable(counts.data(), inMask, 1, lut.data()));
                for (std::size_t i = 0; i < N; ++i)
                    if (out.gray[i] != (inMasks[i] ? lut[input.gray[i]] : input.gray[i]) &&
                        ++wrong <= 3)
                        ADD_FAILURE() << "pixel " << i;
                for (int v = 0; v < 256; ++v)
                    EXPECT_EQ(rows[v + 1][3], std::to_string(lut[v])) << "level " << v;
            }
            EXPECT_EQ(wrong, 0);
            // With colour: every pixel out of the masks keeps its colour exactly.
            args = {"--alpha-mask", "--color", in, dir.path() + "/colour.png"};
            if (withMask) args.insert(args.begin(), {"--mask", maskFile});
            r = bmpequalize(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Image::Picture colour = readAt(dir.path() + "/colour.png", Image::Depth::AS_FILE);
            for (std::size_t i = 0; i < N; ++i) {
                if (inMasks[i]) continue;
                for (int c = 0; c < 3; ++c) {
                    const unsigned was =
                        depth == 16 ? input.rgb16[3 * i + c] : input.rgb[3 * i + c];
                    const unsigned is =
                        depth == 16 ? colour.rgb16[3 * i + c] : colour.rgb[3 * i + c];
                    if (was != is && ++wrong <= 3) ADD_FAILURE() << "colour of pixel " << i;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
    // No alpha: every pixel in, the output that of a run without --alpha-mask.
    const std::string plain = written(dir, "plain.png", png16, 1, uneven(1, 65535));
    ASSERT_EQ(bmpequalize(dir, {"--alpha-mask", plain, dir.path() + "/a.png"}).status, 0);
    ASSERT_EQ(bmpequalize(dir, {plain, dir.path() + "/b.png"}).status, 0);
    EXPECT_EQ(dir.readBack("a.png"), dir.readBack("b.png"));
}

}  // namespace
