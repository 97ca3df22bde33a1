// bmpequalize.cpp: equalizes the histogram of an image's gray levels and writes the result as an
// 8-bit gray BMP, PNG or PGM file: for BMP, byte for byte the picture of histview's enhanced
// panel.
//
// The input is any format Image::readPicture reads, its gray as histview shows it. OUT and the
// CSV file go through Image::replaceFiles: both replace their names, or neither does.
//
// Usage: bmpequalize [--report] [--csv FILE] [--format bmp|png|pgm] IN OUT

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "histogram.h"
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
    "Usage: bmpequalize [--report] [--csv FILE] [--format bmp|png|pgm] IN OUT\n"
    "       bmpequalize -h | --help | --version\n"
    "\n"
    "Equalizes the histogram of the gray levels of IN, an image file, and writes the result to\n"
    "OUT as an 8-bit gray image. IN may be a BMP, PNG, JPEG, TIFF, WebP, GIF or PNM/PAM file,\n"
    "its format known from its first bytes; - reads standard input. The gray of a pixel is the\n"
    "luma of the colour the file shows, (299 R + 587 G + 114 B) / 1000 rounded, with the palette\n"
    "applied and each sample first scaled to 8 bits; a JPEG file gives its own luma.\n"
    "OUT is written as PNG when its name ends in .png, as binary PGM (P5) when it ends in .pgm,\n"
    "and as BMP otherwise; - writes standard output, as BMP unless --format says otherwise.\n"
    "IN, OUT and the CSV file must be three different files. OUT and the CSV file replace\n"
    "existing files only once both are complete; on failure both are left as they were.\n"
    "\n"
    "Options:\n"
    "  --report      print the size of IN and its format as stored, and for IN and OUT the\n"
    "                gray levels used, the minimum, maximum and mean level, the\n"
    "                population standard deviation sqrt(sum (v - mean)^2 / N) and the entropy\n"
    "                -sum p log2 p in bits, where p is the share of the N pixels at a level\n"
    "                in use\n"
    "  --csv FILE    write one row per gray level 0 to 255 to FILE (- for standard output):\n"
    "                level, count, cumulative count, output level (what the level becomes),\n"
    "                count after and cumulative count after; a header row first\n"
    "  --format F    write OUT as F, bmp, png or pgm, whatever its name\n"
    "  -h, --help    print this help\n"
    "  --version     print the version\n"
    "  --            end of options\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2 on wrong usage.\n";

using ImageWriter = bool (*)(int fd, int width, int height, int channels,
                             const unsigned char* pixels, std::string& error);

// The formats OUT can be written in: the name --format takes, the extension that chooses it.
struct OutputFormat {
    const char* name;
    const char* extension;
    ImageWriter write;
};

const OutputFormat OUTPUT_FORMATS[] = {
    {"bmp", ".bmp", Image::writeBmp},
    {"png", ".png", Image::writePng},
    {"pgm", ".pgm", Image::writePnm},
};
const OutputFormat& BMP = OUTPUT_FORMATS[0];

struct Options {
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

const OptionRule OPTION_RULES[] = {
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
         problem = "Unknown format " + v + " for --format: bmp, png or pgm.";
         return false;
     }},
};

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
    if (options.in.empty() || options.out.empty() || options.csv == "") {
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
    return Parsed::RUN;
}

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

// Reads the image open on fd into picture: straight from a regular file at its start, or else
// (a pipe, a FIFO, a terminal) from its bytes read whole into memory first, since the formats
// seek.
bool readOpenInput(int fd, Image::Picture& picture, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0)
        return Image::readPicture(fd, picture, false, error);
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
    ok = ok && Image::readPicture(memory, picture, false, error);
    ::close(memory);
    return ok;
}

// Reads IN, a named file or standard input, into picture.
bool readInput(const std::string& in, Image::Picture& picture, std::string& error) {
    if (in == STANDARD) return readOpenInput(STDIN_FILENO, picture, error);
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("Failed to open the file: ") + std::strerror(errno) + ".";
        return false;
    }
    const bool ok = readOpenInput(fd, picture, error);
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

std::string csvText(const unsigned int* before, const unsigned char* lut,
                    const unsigned int* after) {
    std::string csv = "level,count,cumulative,output_level,count_after,cumulative_after\n";
    std::uint64_t cumulative = 0;
    std::uint64_t cumulativeAfter = 0;
    for (int v = 0; v < LEVELS; ++v) {
        cumulative += before[v];
        cumulativeAfter += after[v];
        csv += std::to_string(v) + ',' + std::to_string(before[v]) + ',' +
               std::to_string(cumulative) + ',' + std::to_string(lut[v]) + ',' +
               std::to_string(after[v]) + ',' + std::to_string(cumulativeAfter) + '\n';
    }
    return csv;
}

// A job for OUT or the CSV file: standard output for "-", in place.
Image::FileJob job(const std::string& file, Image::FileWriter write) {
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

    Image::Picture picture;
    std::string error;
    if (!readInput(options.in, picture, error))
        return fail(shown(options.in, "standard input"), error);
    const int w = picture.width;
    const int h = picture.height;
    const std::int64_t n = static_cast<std::int64_t>(w) * h;  // the reader keeps it below 2^31

    // The one image buffer: the gray input, then the equalized output written over it in place.
    unsigned char* const gray = picture.gray.get();
    const bool tables = options.report || options.csv;
    unsigned int before[LEVELS];
    unsigned char lut[LEVELS];
    unsigned int after[LEVELS] = {};
    if (tables) {
        dip::getHistogram(gray, w, h, before, LEVELS);
        dip::getEqualizationTable(before, w, h, lut);
        for (int v = 0; v < LEVELS; ++v) after[lut[v]] += before[v];
    }
    dip::equalizeHistogram(gray, w, h, gray);

    const ImageWriter writeImage = outputFormat(options).write;
    std::vector<Image::FileJob> jobs = {
        job(options.out, [&](int fd, std::string& e) { return writeImage(fd, w, h, 1, gray, e); })};
    if (options.csv) {
        const std::string csv = csvText(before, lut, after);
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
