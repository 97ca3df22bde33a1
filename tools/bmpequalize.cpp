// bmpequalize.cpp: spreads the gray levels of an image by one of dip's methods (global
// equalization by default, CLAHE, histogram matching, exact matching, full-range equalization,
// the percentile stretch, gamma), on every pixel or those of a mask (and of alpha other than 0),
// and writes the result as an 8-bit gray BMP, PNG, JPEG, WebP, TIFF or PGM file, or with --color
// as a colour one with the chroma kept: for global equalization to a BMP, byte for byte the
// picture of histview's enhanced panel. An input of more than 8 bits in use stays at 16 bits, the
// methods then dip's 16-bit ones, where OUT's format holds 16 (PNG, TIFF, PGM, PPM), or as
// --depth says.
//
// The input is any format Image::readPicture reads, its gray as histview shows it. OUT and the
// CSV file go through app::replaceFiles: both replace their names, or neither does.
//
// Usage: bmpequalize [--method global|clahe|match|exact|full|stretch|gamma]
//                    [--tiles CxR] [--clip L] [--saturated S] [--gamma G]
//                    [--reference REF] [--mask FILE] [--alpha-mask] [--color] [--depth 8|16]
//                    [--report] [--csv FILE] [--format F] [--quality Q] [--lossless]
//                    [--png-level N] IN OUT

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch.h"
#include "colour.h"
#include "histogram.h"
#include "io.h"
#include "method_table.h"
#include "picture.h"
#include "replace.h"
#include "tables.h"
#include "version.h"
#include "write.h"

namespace {

namespace fs = std::filesystem;

constexpr int LEVELS = dip::LEVELS;  // gray levels, and entries of every table

// Exit statuses.
constexpr int SUCCESS = 0;
constexpr int FAILURE = 1;  // a file cannot be read or written, or memory runs out
constexpr int USAGE = 2;    // wrong command line

// The name that stands for standard input (as IN) or standard output (as OUT or the CSV file).
const std::string STANDARD = "-";

// The names of the methods for which holds is true, as a sentence lists them: "clahe",
// "match or exact", "global, clahe, match or exact" for the conjunction "or".
std::string namesWhere(const std::function<bool(const app::Method&)>& holds,
                       const char* conjunction) {
    std::vector<std::string> names;
    for (const app::Method& m : app::methods()) {
        if (holds(m)) names.push_back(m.name);
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? std::string(" ") + conjunction + " " : ", ";
        list += names[i];
    }
    return list;
}

bool anyMethod(const app::Method&) {
    return true;
}

// Whether a method takes the parameter (an app::Parameter flag).
std::function<bool(const app::Method&)> taking(unsigned parameter) {
    return [parameter](const app::Method& m) { return (m.parameters & parameter) != 0; };
}

// The first method that takes the parameter: the one whose default the help gives.
const app::Method& takingFirst(unsigned parameter) {
    for (const app::Method& m : app::methods()) {
        if (m.parameters & parameter) return m;
    }
    return *app::methods().begin();
}

// The help; each {mark} stands for what the method table (or the image library's format table)
// says (usageText).
const char* const USAGE_TEMPLATE =
    "Usage: bmpequalize [--method {names|}]\n"
    "                   [--tiles CxR] [--clip L] [--saturated S] [--gamma G]\n"
    "                   [--reference REF] [--mask FILE] [--alpha-mask] [--color]\n"
    "                   [--depth 8|16] [--report] [--csv FILE] [--format F] [--quality Q]\n"
    "                   [--lossless] [--png-level N] IN OUT\n"
    "       bmpequalize [OPTIONS] --outdir DIR [-r] [--files-from LIST [-0]] IN...\n"
    "       bmpequalize [OPTIONS] --histogram-out FILE [-r] IN...\n"
    "       bmpequalize -h | --help | --version\n"
    "\n"
    "Spreads the gray levels of IN, an image file, by a method (global histogram equalization\n"
    "unless --method says otherwise) and writes the result to OUT as an 8-bit gray image, or with\n"
    "--color as a colour one. IN may be a {formats} file, its\n"
    "format known from its first bytes; - reads standard input. The gray of a pixel is the luma\n"
    "of the colour the file shows, (299 R + 587 G + 114 B) / 1000 rounded, with the palette\n"
    "applied and each sample first scaled to 8 bits; a JPEG file gives its own luma.\n"
    "An IN of more than 8 bits in use (16-bit PNG or TIFF, PGM or PPM of maxval above 255; PNG's\n"
    "sBIT and TIFF's MaxSampleValue say how many) stays at 16 bits where OUT's format holds\n"
    "them ({formats 16}): the gray is then the same luma of the samples scaled\n"
    "to 16 bits, (v * 65535 * 2 + m) / (2 m) for samples of 0 to m, every method is dip's at 16\n"
    "bits (255 below is then 65535; CLAHE bins the levels in use), and OUT is a 16-bit file;\n"
    "--depth chooses.\n"
    "OUT is written in the format its name ends in, in any case: .png (PNG), .jpg or .jpeg\n"
    "(JPEG), .webp (WebP, which has no gray: a gray image gets three equal channels), .tif or\n"
    ".tiff (TIFF, Deflate-compressed), .pgm (binary PGM, P5) or .ppm (binary PNM: P5 for gray,\n"
    "P6 for colour); any other name is written as BMP, and so is -, standard output, unless\n"
    "--format says otherwise. OUT and the CSV file must be two files, and neither may be IN,\n"
    "REF or the mask, which are read (and may be one file). OUT and the CSV file replace\n"
    "existing files only once both are complete; on failure both are left as they were.\n"
    "The image is worked on by every CPU the process may run on, with the same result on any\n"
    "number of them.\n"
    "\n"
    "Methods:\n"
    "{methods}"
    "\n"
    "Options:\n"
    "  --method M    the method, {names or}\n"
    "  --tiles CxR   {grid}: the grid, C tile columns and R tile rows, each from 1 to the\n"
    "                image's size in pixels (default {grid default})\n"
    "  --clip L      {clip}: the clip limit, a multiple of a tile's mean count per level; 0 or\n"
    "                less clips nothing (default {clip default})\n"
    "  --saturated S {saturated}: the percent of the pixels saturated, half at each end,\n"
    "                a number from 0 to below 100 (default {saturated default})\n"
    "  --gamma G     {gamma}: the exponent, a finite number above 0 (default {gamma default})\n"
    "  --reference REF\n"
    "                {reference}: the image file (any format IN may be) whose gray\n"
    "                histogram is the target; needed by {reference needed}\n"
    "  --mask FILE   an image file of IN's size (any format IN may be) whose nonzero gray\n"
    "                marks the pixels the method counts and changes; the others are written\n"
    "                as they are, colour and all; --report and --csv still count every\n"
    "                pixel, the output level being what a level in the mask becomes\n"
    "  --alpha-mask  the pixels of IN whose alpha is 0 are out of the mask as above (with\n"
    "                --mask, both apply); IN's alpha: PNG's alpha or tRNS, TIFF's alpha\n"
    "                sample, WebP's, GIF's transparent index, PAM's, BMP's alpha bit field;\n"
    "                a file without alpha has every pixel in\n"
    "  --color       a colour IN gives a colour OUT (24-bit BMP, RGB PNG, TIFF or PPM, YCbCr\n"
    "                JPEG or WebP): each channel c of a pixel becomes c + Y' - Y within 0 to\n"
    "                255 (65535 at 16 bits), Y its gray and Y' the method's level for it, so\n"
    "                its chroma is kept; a gray IN stays gray; not with the PGM format\n"
    "  --depth D     8: IN at 8 bits whatever it holds; 16: IN at 16 bits whatever it holds\n"
    "                (an 8-bit sample v is v * 257), OUT's format one of 16 bits\n"
    "  --report      print the size of IN and its format as stored (at 16 bits its depth and\n"
    "                bits in use, the levels below being 16-bit ones), and for IN and OUT the\n"
    "                gray levels used, the minimum, maximum and mean level, the\n"
    "                population standard deviation sqrt(sum (v - mean)^2 / N) and the entropy\n"
    "                -sum p log2 p in bits, where p is the share of the N pixels at a level\n"
    "                in use\n"
    "  --csv FILE    write one row per gray level 0 to 255 (0 to 65535 at 16 bits) to FILE\n"
    "                (- for standard output): level, count, cumulative count, output level\n"
    "                (what the level becomes; empty for {no table}, which have no\n"
    "                single table), count after and cumulative count after, of the output's\n"
    "                gray levels; a header row first\n"
    "  --format F    write OUT as F whatever its name: bmp, png, pgm, ppm, jpeg (or jpg), webp\n"
    "                or tiff (or tif)\n"
    "  --quality Q   JPEG and lossy WebP: the quality, a whole number from 1 (the smallest\n"
    "                file) to 100 (default 90); a JPEG is YCbCr 4:2:0 in colour, one component\n"
    "                in gray\n"
    "  --lossless    WebP: lossless rather than lossy\n"
    "  --png-level N PNG: the compression, a whole number from 0 (none) to 9; 1, the default,\n"
    "                is the fastest and for photographs about as small as 9; 2 to 9 make\n"
    "                drawings and screenshots smaller\n"
    "  -h, --help    print this help\n"
    "  --version     print the version\n"
    "  --            end of options\n"
    "\n"
    "Batch mode, with --outdir or --histogram-out: IN... are files and, with -r, folders; the\n"
    "inputs are sorted by their bytes, and each is converted as one IN to one OUT would be, to "
    "the\n"
    "same bytes, by --jobs threads with one image each in memory. An output is never an input, "
    "and\n"
    "each is written whole or not at all. Messages and joblog rows come out in input order; a\n"
    "progress line on standard error when it is a terminal, and a summary at the end, always:\n"
    "`400 files: 396 written, 2 skipped, 2 failed`, then each failed name and its reason. SIGINT,\n"
    "SIGTERM and SIGHUP end a batch once the files in flight are abandoned (their temporary files\n"
    "removed), after its joblog rows and summary, with the signal's status. With --method, "
    "--tiles,\n"
    "--clip, --saturated, --gamma, --reference (read once at each depth; standard input only at\n"
    "one: 8 bits unless --depth 16), --alpha-mask, --color, --depth and --format as above; not\n"
    "--mask, whose size is one image's:\n"
    "{batch options}"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written (a batch: when any input\n"
    "failed), 2 on wrong usage.\n";

std::string sixteenBitFormats();

// The help, its methods, their options and defaults read from the method table.
std::string usageText() {
    std::string names;
    std::string methods;
    for (const app::Method& m : app::methods()) {
        names += std::string(names.empty() ? "" : "|") + m.name;
        std::string help = m.help;
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 17)
            help.replace(at, 1, "\n" + std::string(16, ' '));
        const std::size_t pad = std::max<std::size_t>(14, std::strlen(m.name) + 1);
        methods +=
            "  " + std::string(m.name) + std::string(pad - std::strlen(m.name), ' ') + help + '\n';
    }
    const app::Settings grid = takingFirst(app::GRID).defaults;
    std::ostringstream clip;
    clip << takingFirst(app::CLIP).defaults.clipLimit;
    std::ostringstream saturated;
    saturated << takingFirst(app::SATURATED).defaults.saturated;
    std::ostringstream gamma;
    gamma << takingFirst(app::GAMMA).defaults.gamma;
    const std::pair<const char*, std::string> marks[] = {
        {"{names|}", names},
        {"{methods}", methods},
        {"{names or}", namesWhere(anyMethod, "or")},
        {"{grid}", namesWhere(taking(app::GRID), "and")},
        {"{grid default}", std::to_string(grid.tilesX) + 'x' + std::to_string(grid.tilesY)},
        {"{clip}", namesWhere(taking(app::CLIP), "and")},
        {"{clip default}", clip.str()},
        {"{saturated}", namesWhere(taking(app::SATURATED), "and")},
        {"{saturated default}", saturated.str()},
        {"{gamma}", namesWhere(taking(app::GAMMA), "and")},
        {"{gamma default}", gamma.str()},
        {"{reference}",
         namesWhere([](const app::Method& m) { return m.reference != app::Reference::NONE; },
                    "and")},
        {"{reference needed}",
         namesWhere([](const app::Method& m) { return m.reference == app::Reference::NEEDED; },
                    "and")},
        {"{no table}", namesWhere([](const app::Method& m) { return !m.table; }, "and")},
        {"{formats}", Image::formatList()},
        {"{formats 16}", sixteenBitFormats()},
        {"{batch options}", batch::optionsHelp()},
    };
    std::string text = USAGE_TEMPLATE;
    for (const auto& [mark, value] : marks) {
        const std::size_t at = text.find(mark);
        if (at != std::string::npos) text.replace(at, std::strlen(mark), value);
    }
    return text;
}

template <typename Sample>
using ImageWriter = bool (*)(int fd, int width, int height, int channels, const Sample* pixels,
                             const Image::WriteOptions& options, std::string& error);
using SizeLimit = bool (*)(int width, int height, int channels, std::string& error);

// The writer of a format that has no options, as ImageWriter.
template <typename Sample, bool (*write)(int, int, int, int, const Sample*, std::string&)>
bool withoutOptions(int fd, int width, int height, int channels, const Sample* pixels,
                    const Image::WriteOptions&, std::string& error) {
    return write(fd, width, height, channels, pixels, error);
}

// The formats OUT can be written in: the names --format takes and the extensions that choose
// it (a second of each, or null), the options it takes, its writers of 8 and 16 bits (null:
// 8 bits only), and the limit of its sizes (null: any image the reader gives), checked before
// IN's pixels are decoded.
struct OutputFormat {
    const char* names[2];
    const char* extensions[2];
    bool quality;   // --quality
    bool lossless;  // --lossless
    bool pngLevel;  // --png-level
    ImageWriter<unsigned char> write;
    ImageWriter<std::uint16_t> write16;
    SizeLimit fits;
};

// clang-format off
const OutputFormat OUTPUT_FORMATS[] = {
    {{"bmp"}, {".bmp"}, false, false, false, withoutOptions<unsigned char, Image::writeBmp>, nullptr,
     Image::fitsBmp},
    {{"png"}, {".png"}, false, false, true, Image::writePng, Image::writePng16, nullptr},
    // Always gray: --color is refused with it.
    {{"pgm"}, {".pgm"}, false, false, false, withoutOptions<unsigned char, Image::writePnm>,
     withoutOptions<std::uint16_t, Image::writePnm16>, nullptr},
    // P5 for a gray output, P6 for a colour one.
    {{"ppm"}, {".ppm"}, false, false, false, withoutOptions<unsigned char, Image::writePnm>,
     withoutOptions<std::uint16_t, Image::writePnm16>, nullptr},
    {{"jpeg", "jpg"}, {".jpg", ".jpeg"}, true, false, false, Image::writeJpeg, nullptr,
     Image::fitsJpeg},
    {{"webp"}, {".webp"}, true, true, false, Image::writeWebp, nullptr, Image::fitsWebp},
    {{"tiff", "tif"}, {".tif", ".tiff"}, false, false, false,
     withoutOptions<unsigned char, Image::writeTiff>, withoutOptions<std::uint16_t, Image::writeTiff16>,
     nullptr},
};
// clang-format on

// The names of the formats of 16 bits, as a sentence lists them: "png, pgm, ppm or tiff".
std::string sixteenBitFormats() {
    std::vector<std::string> names;
    for (const OutputFormat& f : OUTPUT_FORMATS)
        if (f.write16) names.push_back(f.names[0]);
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return list;
}
const OutputFormat& BMP = OUTPUT_FORMATS[0];
const OutputFormat& PGM = OUTPUT_FORMATS[2];

struct Options {
    const app::Method* method = app::methods().begin();  // the default
    std::optional<std::string> tiles;                    // as given, for messages
    int tilesX = 0;                                      // of tiles
    int tilesY = 0;
    std::optional<double> clipLimit;
    std::optional<double> saturated;
    std::optional<double> gamma;
    std::optional<std::string> reference;
    std::optional<std::string> mask;
    bool colour = false;
    std::optional<int> depth;  // --depth: 8 or 16
    bool alphaMask = false;
    bool report = false;
    std::optional<std::string> csv;
    const OutputFormat* format = nullptr;  // null: from OUT's extension
    // As given, for the checks of the format; writing holds what the writer takes.
    std::optional<int> quality;
    std::optional<int> pngLevel;
    Image::WriteOptions writing;
    std::string in;
    std::string out;
    batch::Settings batch;  // with --outdir or --histogram-out: IN... and how they are written
};

// One option of the command line: its name, the noun of its value ("" for none), and how it is
// stored; apply returns false, with problem in one sentence, for a value it refuses.
struct OptionRule {
    const char* name;
    const char* value;
    bool (*apply)(Options& options, const std::string& value, std::string& problem);
};

// A whole number from 1 written in decimal digits, at most INT_MAX; false for anything else.
bool parseCount(const std::string& digits, int& count) {
    if (digits.empty() || digits.size() > 10) return false;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > std::numeric_limits<int>::max()) return false;
    count = static_cast<int>(value);
    return true;
}

// A number as strtod reads it, the whole of text, finite; false for anything else.
bool parseNumber(const std::string& text, double& number) {
    const char* start = text.c_str();
    char* end = nullptr;
    number = std::strtod(start, &end);
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text[0])) && *end == '\0' &&
           std::isfinite(number);
}

const OptionRule OPTION_RULES[] = {
    {"--method", "a method",
     [](Options& o, const std::string& v, std::string& problem) {
         o.method = app::findMethod(v);
         if (o.method) return true;
         problem = "Unknown method " + v + " for --method: " + namesWhere(anyMethod, "or") + ".";
         return false;
     }},
    {"--tiles", "a grid",
     [](Options& o, const std::string& v, std::string& problem) {
         const std::size_t x = v.find('x');
         if (x == std::string::npos || !parseCount(v.substr(0, x), o.tilesX) ||
             !parseCount(v.substr(x + 1), o.tilesY)) {
             problem = "Bad grid " + v + " for --tiles: CxR, two whole numbers from 1, as 8x8.";
             return false;
         }
         o.tiles = v;
         return true;
     }},
    {"--clip", "a clip limit",
     [](Options& o, const std::string& v, std::string& problem) {
         double limit = 0;
         if (!parseNumber(v, limit)) {
             problem = "Bad clip limit " + v + " for --clip: a finite number, as 2 or 0.5.";
             return false;
         }
         o.clipLimit = limit;
         return true;
     }},
    {"--saturated", "a percentage",
     [](Options& o, const std::string& v, std::string& problem) {
         double percent = 0;
         if (!parseNumber(v, percent) || percent < 0 || percent >= 100) {
             problem = "Bad percentage " + v +
                       " for --saturated: a number from 0 to below 100, as 0.35 or 1.";
             return false;
         }
         o.saturated = percent;
         return true;
     }},
    {"--gamma", "a gamma",
     [](Options& o, const std::string& v, std::string& problem) {
         double gamma = 0;
         if (!parseNumber(v, gamma) || gamma <= 0) {
             problem = "Bad gamma " + v + " for --gamma: a finite number above 0, as 0.5 or 2.2.";
             return false;
         }
         o.gamma = gamma;
         return true;
     }},
    {"--reference", "a file name",
     [](Options& o, const std::string& v, std::string&) {
         o.reference = v;
         return true;
     }},
    {"--mask", "a file name",
     [](Options& o, const std::string& v, std::string&) {
         o.mask = v;
         return true;
     }},
    {"--color", "",
     [](Options& o, const std::string&, std::string&) {
         o.colour = true;
         return true;
     }},
    {"--depth", "a depth",
     [](Options& o, const std::string& v, std::string& problem) {
         if (v != "8" && v != "16") {
             problem = "Bad depth " + v + " for --depth: 8 or 16.";
             return false;
         }
         o.depth = v == "8" ? 8 : 16;
         return true;
     }},
    {"--alpha-mask", "",
     [](Options& o, const std::string&, std::string&) {
         o.alphaMask = true;
         return true;
     }},
    {"--report", "",
     [](Options& o, const std::string&, std::string&) {
         o.report = true;
         return true;
     }},
    {"--csv", "a file name",
     [](Options& o, const std::string& v, std::string&) {
         o.csv = v;
         return true;
     }},
    {"--format", "a format",
     [](Options& o, const std::string& v, std::string& problem) {
         std::string names;
         for (const OutputFormat& f : OUTPUT_FORMATS) {
             for (const char* name : f.names) {
                 if (name && v == name) {
                     o.format = &f;
                     return true;
                 }
             }
             const bool last = &f == &OUTPUT_FORMATS[std::size(OUTPUT_FORMATS) - 1];
             names += (names.empty() ? "" : last ? " or " : ", ") + std::string(f.names[0]);
         }
         problem = "Unknown format " + v + " for --format: " + names + ".";
         return false;
     }},
    {"--quality", "a quality",
     [](Options& o, const std::string& v, std::string& problem) {
         int quality = 0;
         if (!parseCount(v, quality) || quality > 100) {
             problem = "Bad quality " + v + " for --quality: a whole number from 1 to 100.";
             return false;
         }
         o.quality = quality;
         o.writing.quality = quality;
         return true;
     }},
    {"--lossless", "",
     [](Options& o, const std::string&, std::string&) {
         o.writing.lossless = true;
         return true;
     }},
    {"--png-level", "a level",
     [](Options& o, const std::string& v, std::string& problem) {
         if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
             problem = "Bad level " + v + " for --png-level: a whole number from 0 to 9.";
             return false;
         }
         o.pngLevel = v[0] - '0';
         o.writing.pngLevel = *o.pngLevel;
         return true;
     }},
};

// The options that set a method's parameters: a method that does not take the parameter refuses
// them.
struct ParameterOption {
    const char* name;
    app::Parameter parameter;
    bool (*given)(const Options& options);
};

const ParameterOption PARAMETER_OPTIONS[] = {
    {"--tiles", app::GRID, [](const Options& o) { return o.tiles.has_value(); }},
    {"--clip", app::CLIP, [](const Options& o) { return o.clipLimit.has_value(); }},
    {"--saturated", app::SATURATED, [](const Options& o) { return o.saturated.has_value(); }},
    {"--gamma", app::GAMMA, [](const Options& o) { return o.gamma.has_value(); }},
};

// The format an extension (with its dot, in any case) names, or null.
const OutputFormat* formatOfExtension(std::string extension) {
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const OutputFormat& f : OUTPUT_FORMATS) {
        for (const char* known : f.extensions) {
            if (known && extension == known) return &f;
        }
    }
    return nullptr;
}

// The format the output out (OUT, or a batch's output) is written in: --format's, else the one
// its extension names, else BMP, which is also the format of standard output.
const OutputFormat& outputFormat(const Options& options, const std::string& out) {
    if (options.format) return *options.format;
    if (out == STANDARD) return BMP;
    const OutputFormat* named = formatOfExtension(fs::path(out).extension().string());
    return named ? *named : BMP;
}

// The refusal of --depth 16 for an output of 8 bits.
std::string depth16Refusal() {
    return "Option --depth 16 needs an output format of 16 bits: " + sixteenBitFormats() + ".";
}

// The depth IN is read at for an output in format: --depth's, else 16 where IN has more than 8
// bits in use and the format holds 16.
Image::Depth depthFor(const Options& options, const OutputFormat& format) {
    if (options.depth) return *options.depth == 16 ? Image::Depth::SIXTEEN : Image::Depth::EIGHT;
    return format.write16 ? Image::Depth::AS_FILE : Image::Depth::EIGHT;
}

// The checks of the method's options, in both modes; false with problem in one sentence.
bool checkMethod(const Options& options, std::string& problem) {
    const app::Method& method = *options.method;
    for (const ParameterOption& p : PARAMETER_OPTIONS) {
        if (p.given(options) && !(method.parameters & p.parameter)) {
            problem = std::string("Option ") + p.name + " applies to --method " +
                      namesWhere(taking(p.parameter), "or") + " only.";
            return false;
        }
    }
    const auto takesReference = [](const app::Method& m) {
        return m.reference != app::Reference::NONE;
    };
    if (options.reference && !takesReference(method)) {
        problem =
            "Option --reference applies to --method " + namesWhere(takesReference, "or") + " only.";
        return false;
    }
    if (!options.reference && method.reference == app::Reference::NEEDED) {
        problem = std::string("Method ") + method.name +
                  " needs --reference, the image whose histogram it takes.";
        return false;
    }
    return true;
}

// The checks of a batch's command line: its own options, the method's, and the single-file
// options it has no use for.
bool checkBatch(const Options& options, std::string& problem) {
    const batch::Settings& b = options.batch;
    if (!batch::check(b, problem) || !checkMethod(options, problem)) return false;
    if (options.report || options.csv) {
        problem = std::string("Option ") + (options.report ? "--report" : "--csv") +
                  " describes one file: a batch has --histogram-out.";
        return false;
    }
    if (options.mask) {
        problem = "Option --mask has one image's size: a batch takes none.";
        return false;
    }
    if (options.reference == "") {
        problem = "A file name is empty.";
        return false;
    }
    if (options.reference == STANDARD && b.list == STANDARD) {
        problem = "The reference and the list of --files-from cannot both be standard input.";
        return false;
    }
    if (options.colour && options.format == &PGM) {
        problem =
            "Option --color writes colour, which PGM does not hold: write the outputs as ppm.";
        return false;
    }
    if (options.depth == 16 && options.format && !options.format->write16) {
        problem = depth16Refusal();
        return false;
    }
    const bool summed = b.stack || !b.tablesFrom.empty();
    if (options.depth == 16 && (summed || b.histogramOut)) {
        problem =
            "Options --stack, --table-from and --histogram-out count 8-bit levels: not with "
            "--depth 16.";
        return false;
    }
    if (options.alphaMask && summed) {
        problem = std::string("Option ") + (b.stack ? "--stack" : "--table-from") +
                  " applies one table to every pixel: not with --alpha-mask.";
        return false;
    }
    const auto oneTable = [](const app::Method& m) { return m.summedTable != nullptr; };
    if ((b.stack || !b.tablesFrom.empty()) && !oneTable(*options.method)) {
        problem = std::string("Option ") + (b.stack ? "--stack" : "--table-from") +
                  " applies to --method " + namesWhere(oneTable, "or") + " only, of one table.";
        return false;
    }
    return true;
}

enum class Parsed { RUN, HELP, VERSION, WRONG };

// Fills options from the command line; on WRONG, problem says what is wrong in one sentence.
Parsed parse(int argc, char** argv, Options& options, std::string& problem) {
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") return Parsed::HELP;
        if (arg == "--version") return Parsed::VERSION;
        const OptionRule* rule = nullptr;
        for (const OptionRule& r : OPTION_RULES) {
            if (arg == r.name) rule = &r;
        }
        const batch::OptionRule* batchRule = rule ? nullptr : batch::findOption(arg);
        if (!rule && !batchRule) {
            problem = "Unknown option " + arg + ".";
            return Parsed::WRONG;
        }
        const char* noun = rule ? rule->value : batchRule->value;
        std::string value;
        if (*noun) {
            if (i + 1 == argc) {
                problem = "Option " + arg + " needs " + noun + ".";
                return Parsed::WRONG;
            }
            value = argv[++i];
        }
        if (rule && !rule->apply(options, value, problem)) return Parsed::WRONG;
        if (batchRule) {
            options.batch.given.push_back(arg);
            if (!batchRule->apply(options.batch, value, problem)) return Parsed::WRONG;
        }
    }
    if (batch::wanted(options.batch)) {
        options.batch.inputs = files;
        return checkBatch(options, problem) ? Parsed::RUN : Parsed::WRONG;
    }
    if (!batch::check(options.batch, problem)) return Parsed::WRONG;
    if (files.size() != 2) {
        problem = "Expected an input and an output file name.";
        return Parsed::WRONG;
    }
    options.in = files[0];
    options.out = files[1];
    if (options.in.empty() || options.out.empty() || options.csv == "" || options.reference == "" ||
        options.mask == "") {
        problem = "A file name is empty.";
        return Parsed::WRONG;
    }
    if (options.csv == STANDARD && options.out == STANDARD) {
        problem = "OUT and the CSV file cannot both be standard output.";
        return Parsed::WRONG;
    }
    if (options.report && (options.csv == STANDARD || options.out == STANDARD)) {
        problem = "Option --report prints to standard output, which takes a file here.";
        return Parsed::WRONG;
    }
    if (!checkMethod(options, problem)) return Parsed::WRONG;
    if (options.reference == STANDARD && options.in == STANDARD) {
        problem = "IN and the reference cannot both be standard input.";
        return Parsed::WRONG;
    }
    if (options.mask == STANDARD && (options.in == STANDARD || options.reference == STANDARD)) {
        problem = std::string(options.in == STANDARD ? "IN" : "The reference") +
                  " and the mask cannot both be standard input.";
        return Parsed::WRONG;
    }
    const OutputFormat& format = outputFormat(options, options.out);
    if (options.colour && &format == &PGM) {
        problem = "Option --color writes colour, which PGM does not hold: write OUT as ppm.";
        return Parsed::WRONG;
    }
    if (options.depth == 16 && !format.write16) {
        problem = depth16Refusal();
        return Parsed::WRONG;
    }
    if (options.quality && !format.quality) {
        problem = "Option --quality applies to JPEG and WebP output only.";
        return Parsed::WRONG;
    }
    if (options.writing.lossless && !format.lossless) {
        problem = "Option --lossless applies to WebP output only.";
        return Parsed::WRONG;
    }
    if (options.quality && options.writing.lossless) {
        problem = "Option --quality applies to lossy output, not with --lossless.";
        return Parsed::WRONG;
    }
    if (options.pngLevel && !format.pngLevel) {
        problem = "Option --png-level applies to PNG output only.";
        return Parsed::WRONG;
    }
    return Parsed::RUN;
}

// A file's name in messages.
std::string shown(const std::string& file, const char* standard) {
    return file == STANDARD ? standard : file;
}

int fail(const std::string& file, const std::string& message) {
    std::cerr << "bmpequalize: " << file << ": " << message << '\n';
    return FAILURE;
}

// The name IN, OUT or the CSV file is known by when the three are compared: "-" stands for the
// file behind standard input (fd 0) or output, but only when that is a regular file: the same
// terminal or pipe on both is no file overwritten. Empty: no file to compare.
std::string fileName(const std::string& name, int fd) {
    if (name != STANDARD) return name;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return fd == STDIN_FILENO ? "/dev/stdin" : "/dev/stdout";
}

// Whether a and b name one file, as the replace module finds where each is written.
bool sameFile(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && app::sameFile(a, b);
}

// Reads IN or REF, a named file or standard input, into picture as options say. readPicture takes
// a pipe, a FIFO or a terminal itself, reading its bytes whole into memory first.
bool readInput(const std::string& in, Image::Picture& picture, const Image::ReadOptions& options,
               const Image::SizeCheck& check, std::string& error) {
    if (in == STANDARD) return Image::readPicture(STDIN_FILENO, picture, options, check, error);
    return Image::readPicture(in.c_str(), picture, options, check, error);
}

// The numbers of --report for one image, from its histogram of n pixels.
struct Summary {
    int levels = 0;  // levels with at least one pixel
    int minimum = 0;
    int maximum = 0;
    double mean = 0;
    double deviation = 0;  // population standard deviation
    double entropy = 0;    // bits per pixel
};

// The summary of a histogram of count levels.
Summary summarize(const unsigned int* histogram, int count, std::int64_t n) {
    Summary s;
    double sum = 0;
    for (int v = 0; v < count; ++v) {
        if (histogram[v] == 0) continue;
        if (s.levels == 0) s.minimum = v;
        s.maximum = v;
        ++s.levels;
        sum += static_cast<double>(histogram[v]) * v;
    }
    s.mean = sum / static_cast<double>(n);
    double squares = 0;
    for (int v = 0; v < count; ++v) {
        if (histogram[v] == 0) continue;
        const double p = histogram[v] / static_cast<double>(n);
        squares += histogram[v] * (v - s.mean) * (v - s.mean);
        s.entropy -= p * std::log2(p);
    }
    s.deviation = std::sqrt(squares / static_cast<double>(n));
    return s;
}

// The report; a 16-bit picture's says so, with its bits in use, and its levels are 16-bit ones.
void printReport(const Image::Picture& picture, const Summary& in, const Summary& out) {
    std::cout << "Width: " << picture.width << " pixels\n"
              << "Height: " << picture.height << " pixels\n"
              << "Stored as: " << picture.storedAs << "\n";
    if (picture.depth == 16)
        std::cout << "Depth: 16-bit levels 0 to 65535, " << picture.bits << " bits in use\n";
    std::cout << '\n';
    const auto row = [](const char* label, auto a, auto b, int decimals) {
        std::cout << std::left << std::setw(15) << label << std::right << std::fixed
                  << std::setprecision(decimals) << std::setw(9) << a << std::setw(9) << b << '\n';
    };
    std::cout << std::setw(24) << "input" << std::setw(9) << "output" << '\n';
    row("levels used", in.levels, out.levels, 0);
    row("minimum", in.minimum, out.minimum, 0);
    row("maximum", in.maximum, out.maximum, 0);
    row("mean", in.mean, out.mean, 2);
    row("std deviation", in.deviation, out.deviation, 2);
    row("entropy (bits)", in.entropy, out.entropy, 3);
}

// The CSV rows, one per level of count; lut null for a method without a single table, whose
// output_level cells are empty.
template <typename Sample>
std::string csvText(const unsigned int* before, const Sample* lut, const unsigned int* after,
                    int count) {
    std::string csv = "level,count,cumulative,output_level,count_after,cumulative_after\n";
    std::uint64_t cumulative = 0;
    std::uint64_t cumulativeAfter = 0;
    for (int v = 0; v < count; ++v) {
        cumulative += before[v];
        cumulativeAfter += after[v];
        csv += std::to_string(v) + ',' + std::to_string(before[v]) + ',' +
               std::to_string(cumulative) + ',' + (lut ? std::to_string(lut[v]) : "") + ',' +
               std::to_string(after[v]) + ',' + std::to_string(cumulativeAfter) + '\n';
    }
    return csv;
}

// A job for OUT or the CSV file: standard output for "-", in place.
app::FileJob job(const std::string& file, app::FileWriter write) {
    if (file == STANDARD) return {"standard output", std::move(write), STDOUT_FILENO};
    return {file, std::move(write)};
}

// Standard output flushed; false, with a message on standard error, when it could not be
// written (a full disk, a closed pipe), so that nothing printed is lost unnoticed. A text longer
// than the stream's buffer may have failed while it was printed: errno is then that write's.
bool flushStandardOutput() {
    if (std::cout) {
        errno = 0;
        std::cout.flush();
    }
    if (std::cout) return true;
    std::cerr << "bmpequalize: Failed to write to standard output"
              << (errno ? std::string(": ") + std::strerror(errno) : std::string()) << ".\n";
    return false;
}

// The size check of a read for an output in format: what the format cannot hold of IN's
// declared size is refused before the pixels cost any time or memory, in the words its writer
// would use; refuses is set when it is.
Image::SizeCheck fitsFormat(const Options& options, const OutputFormat& format, bool& refuses) {
    return [&options, &format, &refuses](const Image::Picture& declared, std::string& e) {
        const int channels = options.colour && declared.hasColour ? 3 : 1;
        refuses = format.fits && !format.fits(declared.width, declared.height, channels, e);
        return !refuses;
    };
}

// The method's parameters of the command line that do not depend on an image's size (all but
// --tiles) over settings.
void withParameters(const Options& options, app::Settings& settings) {
    if (options.clipLimit) settings.clipLimit = *options.clipLimit;
    if (options.saturated) settings.saturated = *options.saturated;
    if (options.gamma) settings.gamma = *options.gamma;
}

// The method's settings for picture: its defaults for the image's size, with --tiles and the
// other parameters' options. False with the sentence of a grid finer than the image.
bool settingsFor(const Options& options, const Image::Picture& picture, app::Settings& settings,
                 std::string& problem) {
    const int w = picture.width;
    const int h = picture.height;
    settings = app::defaultsFor(*options.method, w, h);
    if (options.tiles) {
        settings.tilesX = options.tilesX;
        settings.tilesY = options.tilesY;
    }
    withParameters(options, settings);
    settings.bits = picture.bits;
    settings.levelShift = picture.levelShift;
    if (options.tiles && (settings.tilesX > w || settings.tilesY > h)) {
        problem = "Grid " + *options.tiles + " of --tiles is finer than the " + std::to_string(w) +
                  'x' + std::to_string(h) + " image: at most one tile per pixel.";
        return false;
    }
    return true;
}

// What the work at one depth takes: its samples (unsigned char at 8 bits, std::uint16_t at 16),
// levels, the picture's buffers and the method's functions.
struct Eight {
    using Sample = unsigned char;
    static constexpr int LEVELS = dip::LEVELS;
    static Sample* gray(Image::Picture& p) { return p.gray.get(); }
    static Sample* rgb(Image::Picture& p) { return p.rgb.get(); }
    static bool histogram(const Sample* gray, int w, int h, const unsigned char* mask,
                          unsigned int* counts) {
        return dip::getMaskedHistogram(gray, w, h, mask, counts);
    }
    // The method's table for the counts of the pixels in the mask (all without one), as apply
    // makes it.
    static bool table(const app::Method& m, const unsigned int* counts, int w, int h,
                      const app::Settings& s, Sample* lut) {
        std::int64_t n = 0;
        for (int v = 0; s.mask && v < LEVELS; ++v) n += counts[v];
        return s.mask ? m.table(counts, static_cast<int>(n), 1, s, lut)
                      : m.table(counts, w, h, s, lut);
    }
    static bool oneTable(const app::Method& m) { return m.table != nullptr; }
    static bool apply(const app::Method& m, const Sample* in, int w, int h, const app::Settings& s,
                      Sample* out) {
        return m.apply(in, w, h, s, out);
    }
    static bool colour(const app::Method& m, Sample* rgb, const Sample* gray, int w, int h,
                       const app::Settings& s, Sample* result) {
        return app::applyToColour(m, rgb, gray, w, h, s, result, rgb);
    }
    static bool keepChroma(Sample* rgb, const Sample* gray, const Sample* result, int w, int h) {
        return dip::keepChroma(rgb, gray, result, w, h, rgb);
    }
};

struct Sixteen {
    using Sample = std::uint16_t;
    static constexpr int LEVELS = dip::LEVELS16;
    static Sample* gray(Image::Picture& p) { return p.gray16.get(); }
    static Sample* rgb(Image::Picture& p) { return p.rgb16.get(); }
    static bool histogram(const Sample* gray, int w, int h, const unsigned char* mask,
                          unsigned int* counts) {
        return dip::getHistogram16(gray, w, h, mask, counts);
    }
    static bool table(const app::Method& m, const unsigned int* counts, int, int,
                      const app::Settings& s, Sample* lut) {
        return m.table16(counts, s, lut);
    }
    static bool oneTable(const app::Method& m) { return m.table16 != nullptr; }
    static bool apply(const app::Method& m, const Sample* in, int w, int h, const app::Settings& s,
                      Sample* out) {
        return m.apply16(in, w, h, s, out);
    }
    static bool colour(const app::Method& m, Sample* rgb, const Sample* gray, int w, int h,
                       const app::Settings& s, Sample* result) {
        return app::applyToColour16(m, rgb, gray, w, h, s, result, rgb);
    }
    static bool keepChroma(Sample* rgb, const Sample* gray, const Sample* result, int w, int h) {
        return app::keepChroma16(rgb, gray, result, w, h, rgb);
    }
};

// The output's gray levels, and where they are.
template <typename Sample>
struct Levels {
    std::unique_ptr<Sample[]> second;  // a buffer of its own, when not the input's
    const Sample* gray = nullptr;      // width * height levels
};

// Applies the method to picture's gray at the depth of D, or table (the level each gray level
// becomes) when not null, into levels. Without colour and where the method may, it works in place
// in the one image buffer, the output written over the gray input; every other run keeps the gray
// (the input of the CSV and of the colour rule) and writes to a second buffer. With --color and a
// colour input the colour is written over the R G B image in place. False when the method's
// memory runs out.
template <typename D>
bool applyMethod(const app::Method& method, const app::Settings& settings,
                 const typename D::Sample* table, Image::Picture& picture,
                 Levels<typename D::Sample>& levels) {
    using Sample = typename D::Sample;
    const int w = picture.width;
    const int h = picture.height;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    Sample* const gray = D::gray(picture);
    Sample* const rgb = D::rgb(picture);
    Sample* result = gray;
    if ((!method.inPlace && !table) || rgb) {
        levels.second.reset(new Sample[n]);
        result = levels.second.get();
    }
    levels.gray = result;
    if (table) {
        for (std::size_t i = 0; i < n; ++i) result[i] = table[gray[i]];
        return !rgb || D::keepChroma(rgb, gray, result, w, h);
    }
    return rgb ? D::colour(method, rgb, gray, w, h, settings, result)
               : D::apply(method, gray, w, h, settings, result);
}

// Writes the output (its colour, where picture kept it) to fd in format, with the writer's options.
bool writeOutput(const OutputFormat& format, const Image::Picture& picture,
                 const Levels<unsigned char>& levels, const Image::WriteOptions& writing, int fd,
                 std::string& error) {
    const unsigned char* pixels = picture.rgb ? picture.rgb.get() : levels.gray;
    return format.write(fd, picture.width, picture.height, picture.rgb ? 3 : 1, pixels, writing,
                        error);
}

// The same at 16 bits, with the format's 16-bit writer.
bool writeOutput(const OutputFormat& format, const Image::Picture& picture,
                 const Levels<std::uint16_t>& levels, const Image::WriteOptions& writing, int fd,
                 std::string& error) {
    const std::uint16_t* pixels = picture.rgb16 ? picture.rgb16.get() : levels.gray;
    return format.write16(fd, picture.width, picture.height, picture.rgb16 ? 3 : 1, pixels, writing,
                          error);
}

// The pixels the method counts and changes: those of the mask (nonzero gray) and, with
// --alpha-mask, of alpha other than 0, written into the picture's alpha, which then holds both;
// null (every pixel) with neither.
const unsigned char* maskOf(Image::Picture& picture, const unsigned char* mask) {
    unsigned char* alpha = picture.alpha.get();
    if (!alpha) return mask;
    const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
    for (std::size_t i = 0; mask && i < n; ++i)
        if (!mask[i]) alpha[i] = 0;
    return alpha;
}

// The gray histogram of a reference at the depth of D.
template <typename D>
std::vector<unsigned int> histogramOf(Image::Picture& reference) {
    std::vector<unsigned int> counts(D::LEVELS);
    D::histogram(D::gray(reference), reference.width, reference.height, nullptr, counts.data());
    return counts;
}

// The rest of run once IN, the reference and the mask are read, at the depth of D: the method,
// the CSV and the report's counts, OUT and the CSV file written, the report printed.
template <typename D>
int equalizeAndWrite(const Options& options, const OutputFormat& format, Image::Picture& picture,
                     const app::Settings& settings) {
    using Sample = typename D::Sample;
    const int w = picture.width;
    const int h = picture.height;
    const std::int64_t n = static_cast<std::int64_t>(w) * h;  // the reader keeps it below 2^31
    const app::Method& method = *options.method;
    const bool tables = options.report || options.csv;
    const bool oneTable = D::oneTable(method);
    std::vector<unsigned int> before(tables ? D::LEVELS : 0);
    std::vector<unsigned int> after(tables ? D::LEVELS : 0);
    std::vector<Sample> lut(tables && oneTable ? D::LEVELS : 0);
    if (tables) D::histogram(D::gray(picture), w, h, nullptr, before.data());
    // The table's arguments are those apply is given, already checked; through a mask, the
    // counts and the number of the pixels in it.
    if (tables && oneTable && settings.mask) {
        std::vector<unsigned int> counted(D::LEVELS);
        D::histogram(D::gray(picture), w, h, settings.mask, counted.data());
        D::table(method, counted.data(), w, h, settings, lut.data());
    } else if (tables && oneTable) {
        D::table(method, before.data(), w, h, settings, lut.data());
    }
    Levels<Sample> levels;
    if (!applyMethod<D>(method, settings, nullptr, picture, levels))
        return fail(shown(options.in, "standard input"), "Not enough memory for the method.");
    if (tables && oneTable && !settings.mask) {
        // One table: the output's counts are the input's, moved to the levels they become.
        for (int v = 0; v < D::LEVELS; ++v) after[lut[v]] += before[v];
    } else if (tables) {
        D::histogram(levels.gray, w, h, nullptr, after.data());
    }

    std::vector<app::FileJob> jobs = {job(options.out, [&](int fd, std::string& e) {
        return writeOutput(format, picture, levels, options.writing, fd, e);
    })};
    if (options.csv) {
        const std::string csv =
            csvText(before.data(), oneTable ? lut.data() : nullptr, after.data(), D::LEVELS);
        jobs.push_back(job(*options.csv, [csv](int fd, std::string& e) {
            if (app::writeAll(fd, csv.data(), csv.size())) return true;
            e = std::string("Failed to write the CSV file: ") + std::strerror(errno) + ".";
            return false;
        }));
    }
    std::string error;
    if (!app::replaceFiles(jobs, error)) {
        std::cerr << "bmpequalize: " << error << '\n';
        return FAILURE;
    }

    if (options.report)
        printReport(picture, summarize(before.data(), D::LEVELS, n),
                    summarize(after.data(), D::LEVELS, n));
    return flushStandardOutput() ? SUCCESS : FAILURE;
}

int run(const Options& options) {
    const std::string in = fileName(options.in, STDIN_FILENO);
    const std::string out = fileName(options.out, STDOUT_FILENO);
    const std::string csv = options.csv ? fileName(*options.csv, STDOUT_FILENO) : "";
    if (sameFile(in, out))
        return fail(shown(options.out, "standard output"),
                    "Names the input file, which is not overwritten.");
    if (sameFile(in, csv))
        return fail(shown(*options.csv, "standard output"),
                    "Names the input file, which is not overwritten.");
    if (sameFile(out, csv))
        return fail(shown(*options.csv, "standard output"),
                    "Names the output file, which holds the image.");
    const std::string reference =
        options.reference ? fileName(*options.reference, STDIN_FILENO) : "";
    if (sameFile(reference, out))
        return fail(shown(options.out, "standard output"),
                    "Names the reference file, which is not overwritten.");
    if (sameFile(reference, csv))
        return fail(shown(*options.csv, "standard output"),
                    "Names the reference file, which is not overwritten.");
    const std::string mask = options.mask ? fileName(*options.mask, STDIN_FILENO) : "";
    if (sameFile(mask, out))
        return fail(shown(options.out, "standard output"),
                    "Names the mask file, which is not overwritten.");
    if (sameFile(mask, csv))
        return fail(shown(*options.csv, "standard output"),
                    "Names the mask file, which is not overwritten.");

    const OutputFormat& format = outputFormat(options, options.out);
    bool outRefuses = false;
    Image::Picture picture;
    std::string error;
    const Image::ReadOptions reading{options.colour, depthFor(options, format), options.alphaMask};
    if (!readInput(options.in, picture, reading, fitsFormat(options, format, outRefuses), error))
        return fail(outRefuses ? shown(options.out, "standard output")
                               : shown(options.in, "standard input"),
                    error);
    const bool deep = picture.depth == 16;
    const int w = picture.width;
    const int h = picture.height;
    app::Settings settings;
    if (!settingsFor(options, picture, settings, error)) {
        std::cerr << "bmpequalize: " << error << "\n\n" << usageText();
        return USAGE;
    }
    // The target: the reference's gray histogram at IN's depth; without one a method takes its
    // own.
    std::vector<unsigned int> target;
    if (options.reference) {
        Image::Picture ref;
        const Image::ReadOptions refReading{false,
                                            deep ? Image::Depth::SIXTEEN : Image::Depth::EIGHT};
        if (!readInput(*options.reference, ref, refReading, Image::SizeCheck(), error))
            return fail(shown(*options.reference, "standard input"), error);
        target = deep ? histogramOf<Sixteen>(ref) : histogramOf<Eight>(ref);
        (deep ? settings.target16 : settings.target) = target.data();
    }
    // The mask: the gray of an image of IN's size, refused from its declared size before its
    // pixels are decoded.
    Image::Picture maskPicture;
    if (options.mask) {
        bool wrongSize = false;
        const auto ofInsSize = [&](const Image::Picture& declared, std::string& e) {
            if (declared.width == w && declared.height == h) return true;
            wrongSize = true;
            e = "The mask is " + std::to_string(declared.width) + 'x' +
                std::to_string(declared.height) + "; IN is " + std::to_string(w) + 'x' +
                std::to_string(h) + '.';
            return false;
        };
        if (!readInput(*options.mask, maskPicture, Image::ReadOptions{}, ofInsSize, error) ||
            !ofInsSize(maskPicture, error)) {
            if (!wrongSize) return fail(shown(*options.mask, "standard input"), error);
            std::cerr << "bmpequalize: " << error << "\n\n" << usageText();
            return USAGE;
        }
    }
    settings.mask = maskOf(picture, maskPicture.gray.get());
    return deep ? equalizeAndWrite<Sixteen>(options, format, picture, settings)
                : equalizeAndWrite<Eight>(options, format, picture, settings);
}

// readPicture's refusal of a file whose first bytes name none of its formats: such a file in a
// folder a batch reads is skipped, not failed.
const char* const NOT_AN_IMAGE = "The file is not an image of a supported format.";

// One image of a batch, read and converted as run converts IN: the same steps, so the same bytes.
struct Converted {
    Image::Picture picture;
    Levels<unsigned char> levels;
    Levels<std::uint16_t> levels16;
};

// The references' histograms of a batch, at 8 bits and at 16, or null.
struct Targets {
    const unsigned int* eight = nullptr;
    const unsigned int* sixteen = nullptr;
};

// The batch's conversion of one file, targets the reference's histograms.
batch::Converter batchConverter(const Options& options, const Targets& targets) {
    batch::Converter c;
    c.method = options.method->name;
    c.extension = [&options](const std::string& extension) -> std::string {
        if (options.format) return options.format->extensions[0] + 1;
        return formatOfExtension("." + extension) ? extension : std::string(BMP.extensions[0] + 1);
    };
    c.convert = [&options, targets](int fd, const std::string& out, const unsigned char* table,
                                    app::FileWriter& write, std::string& error) {
        const OutputFormat& format = outputFormat(options, out);
        if (options.depth == 16 && !format.write16) {
            error = out + ": " + depth16Refusal();
            return batch::Outcome::FAILED;
        }
        // One table for every file, or a reference read at 8 bits only: each file at 8 bits.
        const bool eightOnly = table || (targets.eight && !targets.sixteen);
        const Image::ReadOptions reading{
            options.colour, eightOnly ? Image::Depth::EIGHT : depthFor(options, format),
            options.alphaMask};
        bool outRefuses = false;
        const auto converted = std::make_shared<Converted>();
        Image::Picture& picture = converted->picture;
        if (!Image::readPicture(fd, picture, reading, fitsFormat(options, format, outRefuses),
                                error)) {
            if (error == NOT_AN_IMAGE) return batch::Outcome::NOT_AN_IMAGE;
            if (outRefuses) error = out + ": " + error;
            return batch::Outcome::FAILED;
        }
        if ((picture.rgb || picture.rgb16) && &format == &PGM) {
            error = out + ": Option --color writes colour, which PGM does not hold: name it .ppm.";
            return batch::Outcome::FAILED;
        }
        app::Settings settings;
        if (!settingsFor(options, picture, settings, error)) return batch::Outcome::FAILED;
        settings.target = targets.eight;
        settings.target16 = targets.sixteen;
        settings.mask = maskOf(picture, nullptr);
        const bool deep = picture.depth == 16;
        const bool done =
            deep ? applyMethod<Sixteen>(*options.method, settings, nullptr, picture,
                                        converted->levels16)
                 : applyMethod<Eight>(*options.method, settings, table, picture, converted->levels);
        if (!done) {
            error = "Not enough memory for the method.";
            return batch::Outcome::FAILED;
        }
        write = [converted, &format, &options, deep](int to, std::string& e) {
            return deep ? writeOutput(format, converted->picture, converted->levels16,
                                      options.writing, to, e)
                        : writeOutput(format, converted->picture, converted->levels,
                                      options.writing, to, e);
        };
        return batch::Outcome::DONE;
    };
    c.count = [](int fd, std::uint64_t* counts, std::string& error) {
        Image::Picture picture;
        if (!Image::readPicture(fd, picture, false, error))
            return error == NOT_AN_IMAGE ? batch::Outcome::NOT_AN_IMAGE : batch::Outcome::FAILED;
        unsigned int histogram[LEVELS];
        dip::getHistogram(picture.gray.get(), picture.width, picture.height, histogram, LEVELS);
        for (int v = 0; v < LEVELS; ++v) counts[v] += histogram[v];
        return batch::Outcome::DONE;
    };
    c.table = [&options, targets](const std::uint64_t* counts, unsigned char* lut,
                                  std::string& error) {
        app::Settings settings = options.method->defaults;
        withParameters(options, settings);
        settings.target = targets.eight;
        if (options.method->summedTable(counts, settings, lut)) return true;
        error = "The reference's histogram has no pixel to match.";
        return false;
    };
    return c;
}

// A batch: the reference read once for every file at each depth the files may be read at (at 8
// bits only when it is standard input, which is read once, and no --depth 16 asks for 16), then
// batch::run.
int runBatch(const Options& options) {
    std::vector<unsigned int> eight, sixteen;
    if (options.reference) {
        const bool only16 = options.depth == 16;
        const bool may16 = options.depth != 8 && (!options.format || options.format->write16) &&
                           !options.batch.stack && options.batch.tablesFrom.empty() &&
                           *options.reference != STANDARD;
        for (const bool deep : {false, true}) {
            if (deep ? !(only16 || may16) : only16) continue;
            Image::Picture ref;
            std::string error;
            const Image::ReadOptions reading{false,
                                             deep ? Image::Depth::SIXTEEN : Image::Depth::EIGHT};
            if (!readInput(*options.reference, ref, reading, Image::SizeCheck(), error))
                return fail(shown(*options.reference, "standard input"), error);
            (deep ? sixteen : eight) = deep ? histogramOf<Sixteen>(ref) : histogramOf<Eight>(ref);
        }
    }
    const Targets targets{eight.empty() ? nullptr : eight.data(),
                          sixteen.empty() ? nullptr : sixteen.data()};
    return batch::run(options.batch, batchConverter(options, targets));
}

}  // namespace

int main(int argc, char** argv) {
    app::holdStandardDescriptors();
    app::installSignalCleanup();
    Options options;
    std::string problem;
    switch (parse(argc, argv, options, problem)) {
        case Parsed::HELP: {
            const std::string help = usageText();
            errno = 0;
            std::cout << help;
            return flushStandardOutput() ? SUCCESS : FAILURE;
        }
        case Parsed::VERSION:
            std::cout << "bmpequalize " HISTVIEW_VERSION "\n";
            return flushStandardOutput() ? SUCCESS : FAILURE;
        case Parsed::WRONG:
            std::cerr << "bmpequalize: " << problem << "\n\n" << usageText();
            return USAGE;
        case Parsed::RUN:
            break;
    }
    // One file: every CPU the process may run on shares its image.
    dip::setThreadCount(0);
    try {
        return batch::wanted(options.batch) ? runBatch(options) : run(options);
    } catch (const std::bad_alloc&) {
        return fail(shown(options.in, "standard input"), "Not enough memory for the image.");
    }
}
