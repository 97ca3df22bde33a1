// bmpequalize.cpp: spreads the gray levels of an image by one of dip's methods (global
// equalization by default, CLAHE, histogram matching, exact matching) and writes the result
// as an 8-bit gray BMP, PNG, JPEG, WebP, TIFF or PGM file, or with --color as a colour one with
// the chroma kept: for global equalization to a BMP, byte for byte the picture of histview's
// enhanced panel.
//
// The input is any format Image::readPicture reads, its gray as histview shows it. OUT and the
// CSV file go through Image::replaceFiles: both replace their names, or neither does.
//
// Usage: bmpequalize [--method global|clahe|match|exact] [--tiles CxR] [--clip L]
//                    [--reference REF] [--color] [--report] [--csv FILE]
//                    [--format F] [--quality Q] [--lossless] [--png-level N] IN OUT

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "colour.h"
#include "histogram.h"
#include "methods.h"
#include "picture.h"
#include "replace.h"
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

const char* const USAGE_TEXT =
    "Usage: bmpequalize [--method global|clahe|match|exact] [--tiles CxR] [--clip L]\n"
    "                   [--reference REF] [--color] [--report] [--csv FILE]\n"
    "                   [--format F] [--quality Q] [--lossless] [--png-level N] IN OUT\n"
    "       bmpequalize -h | --help | --version\n"
    "\n"
    "Spreads the gray levels of IN, an image file, by a method (global histogram equalization\n"
    "unless --method says otherwise) and writes the result to OUT as an 8-bit gray image, or with\n"
    "--color as a colour one. IN may be a BMP, PNG, JPEG, TIFF, WebP, GIF or PNM/PAM file, its\n"
    "format known from its first bytes; - reads standard input. The gray of a pixel is the luma\n"
    "of the colour the file shows, (299 R + 587 G + 114 B) / 1000 rounded, with the palette\n"
    "applied and each sample first scaled to 8 bits; a JPEG file gives its own luma.\n"
    "OUT is written in the format its name ends in, in any case: .png (PNG), .jpg or .jpeg\n"
    "(JPEG), .webp (WebP, which has no gray: a gray image gets three equal channels), .tif or\n"
    ".tiff (TIFF, Deflate-compressed), .pgm (binary PGM, P5) or .ppm (binary PNM: P5 for gray,\n"
    "P6 for colour); any other name is written as BMP, and so is -, standard output, unless\n"
    "--format says otherwise. IN, OUT, the CSV file and REF must be different files, but REF\n"
    "may be IN. OUT and the CSV file replace existing files only once both are complete; on\n"
    "failure both are left as they were.\n"
    "\n"
    "Methods:\n"
    "  global        histogram equalization, one table for the whole image (the default)\n"
    "  clahe         contrast-limited adaptive equalization, as OpenCV's CLAHE computes it: a\n"
    "                table per tile, each tile's histogram clipped, the tables mixed bilinearly\n"
    "  match         one table that gives IN the gray histogram of REF: level v becomes the\n"
    "                smallest level whose cumulative share of REF reaches v's share of IN\n"
    "  exact         exact matching: the pixels ranked by level, then by the means of the\n"
    "                3x3 to 11x11 squares around them, then by position, so that the output's\n"
    "                histogram is REF's scaled to IN's pixel count exactly (without REF, a flat\n"
    "                histogram: exact equalization)\n"
    "\n"
    "Options:\n"
    "  --method M    the method, global, clahe, match or exact\n"
    "  --tiles CxR   clahe: the grid, C tile columns and R tile rows, each from 1 to the\n"
    "                image's size in pixels (default 8x8)\n"
    "  --clip L      clahe: the clip limit, a multiple of a tile's mean count per level; 0 or\n"
    "                less clips nothing (default 2)\n"
    "  --reference REF\n"
    "                match and exact: the image file (any format IN may be) whose gray\n"
    "                histogram is the target; needed by match\n"
    "  --color       a colour IN gives a colour OUT (24-bit BMP, RGB PNG, TIFF or PPM, YCbCr\n"
    "                JPEG or WebP): each channel c of a pixel becomes c + Y' - Y within 0 to\n"
    "                255, Y its gray and Y' the method's level for it, so its chroma is\n"
    "                kept; a gray IN stays gray; not with the PGM format\n"
    "  --report      print the size of IN and its format as stored, and for IN and OUT the\n"
    "                gray levels used, the minimum, maximum and mean level, the\n"
    "                population standard deviation sqrt(sum (v - mean)^2 / N) and the entropy\n"
    "                -sum p log2 p in bits, where p is the share of the N pixels at a level\n"
    "                in use\n"
    "  --csv FILE    write one row per gray level 0 to 255 to FILE (- for standard output):\n"
    "                level, count, cumulative count, output level (what the level becomes;\n"
    "                empty for clahe and exact, which have no single table), count after and\n"
    "                cumulative count after, of the output's gray levels; a header row first\n"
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
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2 on wrong usage.\n";

using ImageWriter = bool (*)(int fd, int width, int height, int channels,
                             const unsigned char* pixels, const Image::WriteOptions& options,
                             std::string& error);

// The writer of a format that has no options, as ImageWriter.
template <bool (*write)(int, int, int, int, const unsigned char*, std::string&)>
bool withoutOptions(int fd, int width, int height, int channels, const unsigned char* pixels,
                    const Image::WriteOptions&, std::string& error) {
    return write(fd, width, height, channels, pixels, error);
}

// The formats OUT can be written in: the names --format takes and the extensions that choose
// it (a second of each, or null), the options it takes, and its writer.
struct OutputFormat {
    const char* names[2];
    const char* extensions[2];
    bool quality;   // --quality
    bool lossless;  // --lossless
    bool pngLevel;  // --png-level
    ImageWriter write;
};

const OutputFormat OUTPUT_FORMATS[] = {
    {{"bmp"}, {".bmp"}, false, false, false, withoutOptions<Image::writeBmp>},
    {{"png"}, {".png"}, false, false, true, Image::writePng},
    // Always gray: --color is refused with it.
    {{"pgm"}, {".pgm"}, false, false, false, withoutOptions<Image::writePnm>},
    // P5 for a gray output, P6 for a colour one.
    {{"ppm"}, {".ppm"}, false, false, false, withoutOptions<Image::writePnm>},
    {{"jpeg", "jpg"}, {".jpg", ".jpeg"}, true, false, false, Image::writeJpeg},
    {{"webp"}, {".webp"}, true, true, false, Image::writeWebp},
    {{"tiff", "tif"}, {".tif", ".tiff"}, false, false, false, withoutOptions<Image::writeTiff>},
};
const OutputFormat& BMP = OUTPUT_FORMATS[0];
const OutputFormat& PGM = OUTPUT_FORMATS[2];

// What a method's function is given besides the image: the grid and clip limit of CLAHE, and the
// 256-entry target of matching and exact matching.
struct MethodInput {
    int tilesX = 8;
    int tilesY = 8;
    double clipLimit = 2.0;
    const unsigned int* target = nullptr;
};

// Whether a method takes --reference.
enum class Reference { NONE, OPTIONAL, NEEDED };

// A method of --method: its name, whether it maps each level through one table (so that the CSV
// has an output level per input level), the options it takes beyond the common ones, and its
// function, which writes the result for in to out (another buffer) and returns false only when
// its working memory cannot be allocated, the arguments being checked before.
struct Method {
    const char* name;
    bool singleTable;
    bool takesGrid;  // --tiles and --clip
    Reference reference;
    bool (*apply)(const unsigned char* in, int width, int height, const MethodInput& input,
                  unsigned char* out);
};

const Method METHODS[] = {
    {"global", true, false, Reference::NONE,
     [](const unsigned char* in, int w, int h, const MethodInput&, unsigned char* out) {
         return dip::equalizeHistogram(in, w, h, out);
     }},
    {"clahe", false, true, Reference::NONE,
     [](const unsigned char* in, int w, int h, const MethodInput& m, unsigned char* out) {
         return dip::clahe(in, w, h, out, m.tilesX, m.tilesY, m.clipLimit);
     }},
    {"match", true, false, Reference::NEEDED,
     [](const unsigned char* in, int w, int h, const MethodInput& m, unsigned char* out) {
         return dip::matchHistogram(in, w, h, m.target, out);
     }},
    {"exact", false, false, Reference::OPTIONAL,
     [](const unsigned char* in, int w, int h, const MethodInput& m, unsigned char* out) {
         return dip::specifyHistogramExact(in, w, h, m.target, out);
     }},
};
const Method& GLOBAL = METHODS[0];

struct Options {
    const Method* method = &GLOBAL;
    std::optional<std::string> tiles;  // as given, for messages
    std::optional<double> clipLimit;
    std::optional<std::string> reference;
    MethodInput input;
    bool colour = false;
    bool report = false;
    std::optional<std::string> csv;
    const OutputFormat* format = nullptr;  // null: from OUT's extension
    // As given, for the checks of the format; writing holds what the writer takes.
    std::optional<int> quality;
    std::optional<int> pngLevel;
    Image::WriteOptions writing;
    std::string in;
    std::string out;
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

const OptionRule OPTION_RULES[] = {
    {"--method", "a method",
     [](Options& o, const std::string& v, std::string& problem) {
         for (const Method& m : METHODS) {
             if (v == m.name) {
                 o.method = &m;
                 return true;
             }
         }
         problem = "Unknown method " + v + " for --method: global, clahe, match or exact.";
         return false;
     }},
    {"--tiles", "a grid",
     [](Options& o, const std::string& v, std::string& problem) {
         const std::size_t x = v.find('x');
         if (x == std::string::npos || !parseCount(v.substr(0, x), o.input.tilesX) ||
             !parseCount(v.substr(x + 1), o.input.tilesY)) {
             problem = "Bad grid " + v + " for --tiles: CxR, two whole numbers from 1, as 8x8.";
             return false;
         }
         o.tiles = v;
         return true;
     }},
    {"--clip", "a clip limit",
     [](Options& o, const std::string& v, std::string& problem) {
         const char* start = v.c_str();
         char* end = nullptr;
         const double limit = std::strtod(start, &end);
         if (v.empty() || std::isspace(static_cast<unsigned char>(v[0])) || *end != '\0' ||
             !std::isfinite(limit)) {
             problem = "Bad clip limit " + v + " for --clip: a finite number, as 2 or 0.5.";
             return false;
         }
         o.clipLimit = limit;
         o.input.clipLimit = limit;
         return true;
     }},
    {"--reference", "a file name",
     [](Options& o, const std::string& v, std::string&) {
         o.reference = v;
         return true;
     }},
    {"--color", "",
     [](Options& o, const std::string&, std::string&) {
         o.colour = true;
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

// The format OUT is written in: --format's, else the one its extension (in any case) names,
// else BMP, which is also the format of standard output.
const OutputFormat& outputFormat(const Options& options) {
    if (options.format) return *options.format;
    if (options.out == STANDARD) return BMP;
    std::string extension = fs::path(options.out).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const OutputFormat& f : OUTPUT_FORMATS) {
        for (const char* known : f.extensions) {
            if (known && extension == known) return f;
        }
    }
    return BMP;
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
        if (!rule) {
            problem = "Unknown option " + arg + ".";
            return Parsed::WRONG;
        }
        std::string value;
        if (*rule->value) {
            if (i + 1 == argc) {
                problem = "Option " + arg + " needs " + rule->value + ".";
                return Parsed::WRONG;
            }
            value = argv[++i];
        }
        if (!rule->apply(options, value, problem)) return Parsed::WRONG;
    }
    if (files.size() != 2) {
        problem = "Expected an input and an output file name.";
        return Parsed::WRONG;
    }
    options.in = files[0];
    options.out = files[1];
    if (options.in.empty() || options.out.empty() || options.csv == "" || options.reference == "") {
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
    const Method& method = *options.method;
    if ((options.tiles || options.clipLimit) && !method.takesGrid) {
        problem = std::string("Option ") + (options.tiles ? "--tiles" : "--clip") +
                  " applies to --method clahe only.";
        return Parsed::WRONG;
    }
    if (options.reference && method.reference == Reference::NONE) {
        problem = "Option --reference applies to --method match or exact only.";
        return Parsed::WRONG;
    }
    if (!options.reference && method.reference == Reference::NEEDED) {
        problem = "Method match needs --reference, the image whose histogram it takes.";
        return Parsed::WRONG;
    }
    if (options.reference == STANDARD && options.in == STANDARD) {
        problem = "IN and the reference cannot both be standard input.";
        return Parsed::WRONG;
    }
    const OutputFormat& format = outputFormat(options);
    if (options.colour && &format == &PGM) {
        problem = "Option --color writes colour, which PGM does not hold: write OUT as ppm.";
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
    return !a.empty() && !b.empty() && Image::sameFile(a, b);
}

// Writes count bytes to fd; false, with errno set, unless all of them went out.
bool writeAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// Reads the image open on fd into picture, with its colour when withColour: straight from a
// regular file at its start, or else (a pipe, a FIFO, a terminal) from its bytes read whole into
// memory first, since the formats seek.
bool readOpenInput(int fd, Image::Picture& picture, bool withColour, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0)
        return Image::readPicture(fd, picture, withColour, error);
    const int memory = ::memfd_create("input", MFD_CLOEXEC);
    if (memory < 0) {
        error = std::string("Failed to hold the file in memory: ") + std::strerror(errno) + ".";
        return false;
    }
    bool ok = true;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::string("Failed to read the file: ") + std::strerror(errno) + ".";
            ok = false;
        } else if (got > 0 && !writeAll(memory, chunk, static_cast<std::size_t>(got))) {
            error = std::string("Failed to hold the file in memory: ") + std::strerror(errno) + ".";
            ok = false;
        }
        if (got <= 0 || !ok) break;
    }
    ok = ok && Image::readPicture(memory, picture, withColour, error);
    ::close(memory);
    return ok;
}

// Reads IN or REF, a named file or standard input, into picture.
bool readInput(const std::string& in, Image::Picture& picture, bool withColour,
               std::string& error) {
    if (in == STANDARD) return readOpenInput(STDIN_FILENO, picture, withColour, error);
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("Failed to open the file: ") + std::strerror(errno) + ".";
        return false;
    }
    const bool ok = readOpenInput(fd, picture, withColour, error);
    ::close(fd);
    return ok;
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

Summary summarize(const unsigned int* histogram, std::int64_t n) {
    Summary s;
    double sum = 0;
    for (int v = 0; v < LEVELS; ++v) {
        if (histogram[v] == 0) continue;
        if (s.levels == 0) s.minimum = v;
        s.maximum = v;
        ++s.levels;
        sum += static_cast<double>(histogram[v]) * v;
    }
    s.mean = sum / static_cast<double>(n);
    double squares = 0;
    for (int v = 0; v < LEVELS; ++v) {
        if (histogram[v] == 0) continue;
        const double p = histogram[v] / static_cast<double>(n);
        squares += histogram[v] * (v - s.mean) * (v - s.mean);
        s.entropy -= p * std::log2(p);
    }
    s.deviation = std::sqrt(squares / static_cast<double>(n));
    return s;
}

void printReport(const Image::Picture& picture, const Summary& in, const Summary& out) {
    std::cout << "Width: " << picture.width << " pixels\n"
              << "Height: " << picture.height << " pixels\n"
              << "Stored as: " << picture.storedAs << "\n\n";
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

// The CSV rows; lut null for a method without a single table, whose output_level cells are empty.
std::string csvText(const unsigned int* before, const unsigned char* lut,
                    const unsigned int* after) {
    std::string csv = "level,count,cumulative,output_level,count_after,cumulative_after\n";
    std::uint64_t cumulative = 0;
    std::uint64_t cumulativeAfter = 0;
    for (int v = 0; v < LEVELS; ++v) {
        cumulative += before[v];
        cumulativeAfter += after[v];
        csv += std::to_string(v) + ',' + std::to_string(before[v]) + ',' +
               std::to_string(cumulative) + ',' + (lut ? std::to_string(lut[v]) : "") + ',' +
               std::to_string(after[v]) + ',' + std::to_string(cumulativeAfter) + '\n';
    }
    return csv;
}

// The single table a method applied, from its input and output of n pixels: each level in use
// becomes what its pixels became; a level not in use, what the level in use below it became (its
// cumulative count is the same), or 0 below the darkest.
void tableOf(const unsigned char* in, const unsigned char* out, std::int64_t n,
             unsigned char* lut) {
    bool used[LEVELS] = {};
    for (std::int64_t i = 0; i < n; ++i) {
        lut[in[i]] = out[i];
        used[in[i]] = true;
    }
    for (int v = 0; v < LEVELS; ++v) {
        if (!used[v]) lut[v] = v == 0 ? 0 : lut[v - 1];
    }
}

// A job for OUT or the CSV file: standard output for "-", in place.
Image::FileJob job(const std::string& file, Image::FileWriter write) {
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

    Image::Picture picture;
    std::string error;
    if (!readInput(options.in, picture, options.colour, error))
        return fail(shown(options.in, "standard input"), error);
    const int w = picture.width;
    const int h = picture.height;
    const std::int64_t n = static_cast<std::int64_t>(w) * h;  // the reader keeps it below 2^31
    const Method& method = *options.method;
    MethodInput input = options.input;
    if (!options.tiles) {  // the default grid, with no more tiles than pixels in a dimension
        input.tilesX = std::min(input.tilesX, w);
        input.tilesY = std::min(input.tilesY, h);
    }
    if (method.takesGrid && (input.tilesX > w || input.tilesY > h)) {
        std::cerr << "bmpequalize: Grid " << *options.tiles << " of --tiles is finer than the " << w
                  << 'x' << h << " image: at most one tile per pixel.\n\n"
                  << USAGE_TEXT;
        return USAGE;
    }
    // The target: the reference's gray histogram, else one count per level (a flat histogram).
    unsigned int target[LEVELS];
    std::fill(target, target + LEVELS, 1u);
    if (options.reference) {
        Image::Picture ref;
        if (!readInput(*options.reference, ref, false, error))
            return fail(shown(*options.reference, "standard input"), error);
        dip::getHistogram(ref.gray.get(), ref.width, ref.height, target, LEVELS);
    }
    input.target = target;

    // Global equalization without colour works in place, in the one image buffer: the gray input,
    // then the equalized output written over it. Every other run keeps the gray (the input of
    // the CSV and of the colour rule) and writes the result to a second buffer.
    unsigned char* const gray = picture.gray.get();
    const bool tables = options.report || options.csv;
    unsigned int before[LEVELS];
    unsigned char lut[LEVELS];
    unsigned int after[LEVELS];
    if (tables) dip::getHistogram(gray, w, h, before, LEVELS);
    if (tables && &method == &GLOBAL) dip::getEqualizationTable(before, w, h, lut);
    std::unique_ptr<unsigned char[]> second;
    unsigned char* result = gray;
    if (&method != &GLOBAL || picture.rgb) {
        second.reset(new unsigned char[static_cast<std::size_t>(n)]);
        result = second.get();
    }
    if (!method.apply(gray, w, h, input, result))
        return fail(shown(options.in, "standard input"), "Not enough memory for the method.");
    if (tables && &method != &GLOBAL && method.singleTable) tableOf(gray, result, n, lut);
    if (tables && method.singleTable) {
        // One table: the output's counts are the input's, moved to the levels they become.
        std::fill(after, after + LEVELS, 0u);
        for (int v = 0; v < LEVELS; ++v) after[lut[v]] += before[v];
    } else if (tables) {
        dip::getHistogram(result, w, h, after, LEVELS);
    }

    // With --color and a colour input: the colour written over the R G B image in place.
    const int channels = picture.rgb ? 3 : 1;
    const unsigned char* written = result;
    if (picture.rgb) {
        dip::keepChroma(picture.rgb.get(), gray, result, w, h, picture.rgb.get());
        written = picture.rgb.get();
    }

    const ImageWriter writeImage = outputFormat(options).write;
    std::vector<Image::FileJob> jobs = {job(options.out, [&](int fd, std::string& e) {
        return writeImage(fd, w, h, channels, written, options.writing, e);
    })};
    if (options.csv) {
        const std::string csv = csvText(before, method.singleTable ? lut : nullptr, after);
        jobs.push_back(job(*options.csv, [csv](int fd, std::string& e) {
            if (writeAll(fd, csv.data(), csv.size())) return true;
            e = std::string("Failed to write the CSV file: ") + std::strerror(errno) + ".";
            return false;
        }));
    }
    if (!Image::replaceFiles(jobs, error)) {
        std::cerr << "bmpequalize: " << error << '\n';
        return FAILURE;
    }

    if (options.report) printReport(picture, summarize(before, n), summarize(after, n));
    return flushStandardOutput() ? SUCCESS : FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    Image::installSignalCleanup();
    Options options;
    std::string problem;
    switch (parse(argc, argv, options, problem)) {
        case Parsed::HELP:
            std::cout << USAGE_TEXT;
            return flushStandardOutput() ? SUCCESS : FAILURE;
        case Parsed::VERSION:
            std::cout << "bmpequalize " HISTVIEW_VERSION "\n";
            return flushStandardOutput() ? SUCCESS : FAILURE;
        case Parsed::WRONG:
            std::cerr << "bmpequalize: " << problem << "\n\n" << USAGE_TEXT;
            return USAGE;
        case Parsed::RUN:
            break;
    }
    try {
        return run(options);
    } catch (const std::bad_alloc&) {
        return fail(shown(options.in, "standard input"), "Not enough memory for the image.");
    }
}
