// bmpequalize.cpp: spreads the gray levels of an image by one of dip's methods (global
// equalization by default, CLAHE, histogram matching, exact matching) and writes the result
// as an 8-bit gray BMP, PNG or PGM file, or with --color as a colour one with the chroma kept:
// for global equalization to a BMP, byte for byte the picture of histview's enhanced panel.
//
// The input is any format Image::readPicture reads, its gray as histview shows it. OUT and the
// CSV file go through app::replaceFiles: both replace their names, or neither does.
//
// Usage: bmpequalize [--method global|clahe|match|exact] [--tiles CxR] [--clip L]
//                    [--reference REF] [--color] [--report] [--csv FILE]
//                    [--format bmp|png|pgm|ppm] IN OUT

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

#include "histogram.h"
#include "io.h"
#include "method_table.h"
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

// The help; each {mark} stands for what the method table says (usageText).
const char* const USAGE_TEMPLATE =
    "Usage: bmpequalize [--method {names|}] [--tiles CxR] [--clip L]\n"
    "                   [--reference REF] [--color] [--report] [--csv FILE]\n"
    "                   [--format bmp|png|pgm|ppm] IN OUT\n"
    "       bmpequalize -h | --help | --version\n"
    "\n"
    "Spreads the gray levels of IN, an image file, by a method (global histogram equalization\n"
    "unless --method says otherwise) and writes the result to OUT as an 8-bit gray image, or with\n"
    "--color as a colour one. IN may be a BMP, PNG, JPEG, TIFF, WebP, GIF or PNM/PAM file, its\n"
    "format known from its first bytes; - reads standard input. The gray of a pixel is the luma\n"
    "of the colour the file shows, (299 R + 587 G + 114 B) / 1000 rounded, with the palette\n"
    "applied and each sample first scaled to 8 bits; a JPEG file gives its own luma.\n"
    "OUT is written as PNG when its name ends in .png, as binary PGM (P5) when it ends in .pgm,\n"
    "as binary PNM (P5 for gray, P6 for colour) when it ends in .ppm, and as BMP otherwise;\n"
    "- writes standard output, as BMP unless --format says otherwise. IN, OUT, the CSV file and\n"
    "REF must be different files, but REF may be IN. OUT and the CSV file replace existing files\n"
    "only once both are complete; on failure both are left as they were.\n"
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
    "  --reference REF\n"
    "                {reference}: the image file (any format IN may be) whose gray\n"
    "                histogram is the target; needed by {reference needed}\n"
    "  --color       a colour IN gives a colour OUT (24-bit BMP, RGB PNG or PPM): each channel\n"
    "                c of a pixel becomes c + Y' - Y within 0 to 255, Y its gray and Y' the\n"
    "                method's level for it, so its chroma is kept; a gray IN stays gray; not\n"
    "                with the PGM format\n"
    "  --report      print the size of IN and its format as stored, and for IN and OUT the\n"
    "                gray levels used, the minimum, maximum and mean level, the\n"
    "                population standard deviation sqrt(sum (v - mean)^2 / N) and the entropy\n"
    "                -sum p log2 p in bits, where p is the share of the N pixels at a level\n"
    "                in use\n"
    "  --csv FILE    write one row per gray level 0 to 255 to FILE (- for standard output):\n"
    "                level, count, cumulative count, output level (what the level becomes;\n"
    "                empty for {no table}, which have no single table), count after and\n"
    "                cumulative count after, of the output's gray levels; a header row first\n"
    "  --format F    write OUT as F, bmp, png, pgm or ppm, whatever its name\n"
    "  -h, --help    print this help\n"
    "  --version     print the version\n"
    "  --            end of options\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2 on wrong usage.\n";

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
    const std::pair<const char*, std::string> marks[] = {
        {"{names|}", names},
        {"{methods}", methods},
        {"{names or}", namesWhere(anyMethod, "or")},
        {"{grid}", namesWhere(taking(app::GRID), "and")},
        {"{grid default}", std::to_string(grid.tilesX) + 'x' + std::to_string(grid.tilesY)},
        {"{clip}", namesWhere(taking(app::CLIP), "and")},
        {"{clip default}", clip.str()},
        {"{reference}",
         namesWhere([](const app::Method& m) { return m.reference != app::Reference::NONE; },
                    "and")},
        {"{reference needed}",
         namesWhere([](const app::Method& m) { return m.reference == app::Reference::NEEDED; },
                    "and")},
        {"{no table}", namesWhere([](const app::Method& m) { return !m.table; }, "and")},
    };
    std::string text = USAGE_TEMPLATE;
    for (const auto& [mark, value] : marks) {
        const std::size_t at = text.find(mark);
        if (at != std::string::npos) text.replace(at, std::strlen(mark), value);
    }
    return text;
}

using ImageWriter = bool (*)(int fd, int width, int height, int channels,
                             const unsigned char* pixels, std::string& error);
using SizeLimit = bool (*)(int width, int height, int channels, std::string& error);

// The formats OUT can be written in: the name --format takes, the extension that chooses it, its
// writer, and the limit of its sizes (null: any image the reader gives), checked before IN's
// pixels are decoded.
struct OutputFormat {
    const char* name;
    const char* extension;
    ImageWriter write;
    SizeLimit fits;
};

const OutputFormat OUTPUT_FORMATS[] = {
    {"bmp", ".bmp", Image::writeBmp, Image::fitsBmp},
    {"png", ".png", Image::writePng, nullptr},
    {"pgm", ".pgm", Image::writePnm, nullptr},  // always gray: --color is refused with it
    {"ppm", ".ppm", Image::writePnm, nullptr},  // P5 for a gray output, P6 for a colour one
};
const OutputFormat& BMP = OUTPUT_FORMATS[0];
const OutputFormat& PGM = OUTPUT_FORMATS[2];

struct Options {
    const app::Method* method = app::methods().begin();  // the default
    std::optional<std::string> tiles;                    // as given, for messages
    int tilesX = 0;                                      // of tiles
    int tilesY = 0;
    std::optional<double> clipLimit;
    std::optional<std::string> reference;
    bool colour = false;
    bool report = false;
    std::optional<std::string> csv;
    const OutputFormat* format = nullptr;  // null: from OUT's extension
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
         const char* start = v.c_str();
         char* end = nullptr;
         const double limit = std::strtod(start, &end);
         if (v.empty() || std::isspace(static_cast<unsigned char>(v[0])) || *end != '\0' ||
             !std::isfinite(limit)) {
             problem = "Bad clip limit " + v + " for --clip: a finite number, as 2 or 0.5.";
             return false;
         }
         o.clipLimit = limit;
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
         for (const OutputFormat& f : OUTPUT_FORMATS) {
             if (v == f.name) {
                 o.format = &f;
                 return true;
             }
         }
         problem = "Unknown format " + v + " for --format: bmp, png, pgm or ppm.";
         return false;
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
};

// The format OUT is written in: --format's, else the one its extension (in any case) names,
// else BMP, which is also the format of standard output.
const OutputFormat& outputFormat(const Options& options) {
    if (options.format) return *options.format;
    if (options.out == STANDARD) return BMP;
    std::string extension = fs::path(options.out).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const OutputFormat& f : OUTPUT_FORMATS) {
        if (extension == f.extension) return f;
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
    const app::Method& method = *options.method;
    for (const ParameterOption& p : PARAMETER_OPTIONS) {
        if (p.given(options) && !(method.parameters & p.parameter)) {
            problem = std::string("Option ") + p.name + " applies to --method " +
                      namesWhere(taking(p.parameter), "or") + " only.";
            return Parsed::WRONG;
        }
    }
    const auto takesReference = [](const app::Method& m) {
        return m.reference != app::Reference::NONE;
    };
    if (options.reference && !takesReference(method)) {
        problem =
            "Option --reference applies to --method " + namesWhere(takesReference, "or") + " only.";
        return Parsed::WRONG;
    }
    if (!options.reference && method.reference == app::Reference::NEEDED) {
        problem = std::string("Method ") + method.name +
                  " needs --reference, the image whose histogram it takes.";
        return Parsed::WRONG;
    }
    if (options.reference == STANDARD && options.in == STANDARD) {
        problem = "IN and the reference cannot both be standard input.";
        return Parsed::WRONG;
    }
    if (options.colour && &outputFormat(options) == &PGM) {
        problem = "Option --color writes colour, which PGM does not hold: write OUT as ppm.";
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

// Reads the image open on fd into picture, with its colour when withColour, if check takes its
// size: straight from a regular file at its start, or else (a pipe, a FIFO, a terminal) from its
// bytes read whole into memory first, since the formats seek.
bool readOpenInput(int fd, Image::Picture& picture, bool withColour, const Image::SizeCheck& check,
                   std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0)
        return Image::readPicture(fd, picture, withColour, check, error);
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
        } else if (got > 0 && !app::writeAll(memory, chunk, static_cast<std::size_t>(got))) {
            error = std::string("Failed to hold the file in memory: ") + std::strerror(errno) + ".";
            ok = false;
        }
        if (got <= 0 || !ok) break;
    }
    ok = ok && Image::readPicture(memory, picture, withColour, check, error);
    ::close(memory);
    return ok;
}

// Reads IN or REF, a named file or standard input, into picture.
bool readInput(const std::string& in, Image::Picture& picture, bool withColour,
               const Image::SizeCheck& check, std::string& error) {
    if (in == STANDARD) return readOpenInput(STDIN_FILENO, picture, withColour, check, error);
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("Failed to open the file: ") + std::strerror(errno) + ".";
        return false;
    }
    const bool ok = readOpenInput(fd, picture, withColour, check, error);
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

// A job for OUT or the CSV file: standard output for "-", in place.
app::FileJob job(const std::string& file, app::FileWriter write) {
    if (file == STANDARD) return {"standard output", std::move(write), STDOUT_FILENO};
    return {file, std::move(write)};
}

// Standard output flushed; false, with a message on standard error, when it could not be
// written (a full disk, a closed pipe), so that nothing printed is lost unnoticed.
bool flushStandardOutput() {
    errno = 0;
    std::cout.flush();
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

    // OUT's format refuses what it cannot hold from IN's declared size, before the pixels cost
    // any time or memory, in the words its writer would use.
    const OutputFormat& format = outputFormat(options);
    bool outRefuses = false;
    const Image::SizeCheck fitsOut = [&](const Image::Picture& declared, std::string& e) {
        const int channels = options.colour && declared.hasColour ? 3 : 1;
        outRefuses = format.fits && !format.fits(declared.width, declared.height, channels, e);
        return !outRefuses;
    };
    Image::Picture picture;
    std::string error;
    if (!readInput(options.in, picture, options.colour, fitsOut, error))
        return fail(outRefuses ? shown(options.out, "standard output")
                               : shown(options.in, "standard input"),
                    error);
    const int w = picture.width;
    const int h = picture.height;
    const std::int64_t n = static_cast<std::int64_t>(w) * h;  // the reader keeps it below 2^31
    const app::Method& method = *options.method;
    app::Settings settings = app::defaultsFor(method, w, h);
    if (options.tiles) {
        settings.tilesX = options.tilesX;
        settings.tilesY = options.tilesY;
    }
    if (options.clipLimit) settings.clipLimit = *options.clipLimit;
    if (options.tiles && (settings.tilesX > w || settings.tilesY > h)) {
        std::cerr << "bmpequalize: Grid " << *options.tiles << " of --tiles is finer than the " << w
                  << 'x' << h << " image: at most one tile per pixel.\n\n"
                  << usageText();
        return USAGE;
    }
    // The target: the reference's gray histogram; without one a method takes its own.
    unsigned int target[LEVELS];
    if (options.reference) {
        Image::Picture ref;
        if (!readInput(*options.reference, ref, false, Image::SizeCheck(), error))
            return fail(shown(*options.reference, "standard input"), error);
        dip::getHistogram(ref.gray.get(), ref.width, ref.height, target, LEVELS);
        settings.target = target;
    }

    // A method that may write over its input without colour works in place, in the one image
    // buffer: the gray input, then the output written over it. Every other run keeps the gray
    // (the input of the CSV and of the colour rule) and writes the result to a second buffer.
    unsigned char* const gray = picture.gray.get();
    const bool tables = options.report || options.csv;
    unsigned int before[LEVELS];
    unsigned char lut[LEVELS];
    unsigned int after[LEVELS];
    if (tables) dip::getHistogram(gray, w, h, before, LEVELS);
    // The table's arguments are those apply is given, already checked.
    if (tables && method.table) method.table(before, w, h, settings, lut);
    std::unique_ptr<unsigned char[]> second;
    unsigned char* result = gray;
    if (!method.inPlace || picture.rgb) {
        second.reset(new unsigned char[static_cast<std::size_t>(n)]);
        result = second.get();
    }
    // With --color and a colour input, the colour is written over the R G B image in place.
    const bool applied = picture.rgb ? app::applyToColour(method, picture.rgb.get(), gray, w, h,
                                                          settings, result, picture.rgb.get())
                                     : method.apply(gray, w, h, settings, result);
    if (!applied)
        return fail(shown(options.in, "standard input"), "Not enough memory for the method.");
    if (tables && method.table) {
        // One table: the output's counts are the input's, moved to the levels they become.
        std::fill(after, after + LEVELS, 0u);
        for (int v = 0; v < LEVELS; ++v) after[lut[v]] += before[v];
    } else if (tables) {
        dip::getHistogram(result, w, h, after, LEVELS);
    }

    const int channels = picture.rgb ? 3 : 1;
    const unsigned char* written = picture.rgb ? picture.rgb.get() : result;

    const ImageWriter writeImage = format.write;
    std::vector<app::FileJob> jobs = {job(options.out, [&](int fd, std::string& e) {
        return writeImage(fd, w, h, channels, written, e);
    })};
    if (options.csv) {
        const std::string csv = csvText(before, method.table ? lut : nullptr, after);
        jobs.push_back(job(*options.csv, [csv](int fd, std::string& e) {
            if (app::writeAll(fd, csv.data(), csv.size())) return true;
            e = std::string("Failed to write the CSV file: ") + std::strerror(errno) + ".";
            return false;
        }));
    }
    if (!app::replaceFiles(jobs, error)) {
        std::cerr << "bmpequalize: " << error << '\n';
        return FAILURE;
    }

    if (options.report) printReport(picture, summarize(before, n), summarize(after, n));
    return flushStandardOutput() ? SUCCESS : FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    app::holdStandardDescriptors();
    app::installSignalCleanup();
    Options options;
    std::string problem;
    switch (parse(argc, argv, options, problem)) {
        case Parsed::HELP:
            std::cout << usageText();
            return flushStandardOutput() ? SUCCESS : FAILURE;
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
        return run(options);
    } catch (const std::bad_alloc&) {
        return fail(shown(options.in, "standard input"), "Not enough memory for the image.");
    }
}
