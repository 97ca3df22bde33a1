// bmpequalize.cpp: equalizes the histogram of a BMP image's gray levels and writes the result as
// an 8-bit gray BMP file: byte for byte the picture of histview's enhanced panel.
//
// The gray of a file is the luma of the colours it shows, from Image::convertToGray, as histview
// shows it.
//
// Usage: bmpequalize [--report] [--csv FILE] IN.bmp OUT.bmp

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Bmp.h"
#include "gray.h"
#include "histogram.h"

namespace {

namespace fs = std::filesystem;

constexpr int LEVELS = 256;  // gray levels, and entries of every table

// Exit statuses.
constexpr int SUCCESS = 0;
constexpr int FAILURE = 1;  // a file cannot be read or written, or memory runs out
constexpr int USAGE = 2;    // wrong command line

const char* const USAGE_TEXT =
    "Usage: bmpequalize [--report] [--csv FILE] IN.bmp OUT.bmp\n"
    "       bmpequalize -h | --help | --version\n"
    "\n"
    "Equalizes the histogram of the gray levels of IN, an 8-, 16-, 24- or 32-bit BMP file, and\n"
    "writes the result to OUT as an 8-bit gray BMP file. The gray of an 8-bit file is its raw\n"
    "pixel values; that of a colour file is its luma, (299 R + 587 G + 114 B) / 1000 rounded.\n"
    "OUT must not name the file IN.\n"
    "\n"
    "Options:\n"
    "  --report    print the size of IN and, for IN and OUT, the gray levels used, the minimum,\n"
    "              maximum and mean level, the population standard deviation\n"
    "              sqrt(sum (v - mean)^2 / N) and the entropy -sum p log2 p in bits, where p is\n"
    "              the share of the N pixels at a level in use\n"
    "  --csv FILE  write one row per gray level 0 to 255 to FILE: level, count, cumulative\n"
    "              count, output level (what the level becomes), count after and cumulative\n"
    "              count after; a header row first\n"
    "  -h, --help  print this help\n"
    "  --version   print the version\n"
    "  --          end of options\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2 on wrong usage.\n";

struct Options {
    bool report = false;
    std::optional<std::string> csv;
    std::string in;
    std::string out;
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
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            return Parsed::HELP;
        } else if (arg == "--version") {
            return Parsed::VERSION;
        } else if (arg == "--report") {
            options.report = true;
        } else if (arg == "--csv") {
            if (i + 1 == argc) {
                problem = "Option --csv needs a file name.";
                return Parsed::WRONG;
            }
            options.csv = argv[++i];
        } else {
            problem = "Unknown option " + arg + ".";
            return Parsed::WRONG;
        }
    }
    if (files.size() != 2) {
        problem = "Expected an input and an output file name.";
        return Parsed::WRONG;
    }
    options.in = files[0];
    options.out = files[1];
    return Parsed::RUN;
}

int fail(const std::string& file, const std::string& message) {
    std::cerr << "bmpequalize: " << file << ": " << message << '\n';
    return FAILURE;
}

// Whether a and b name one file: the same file system object when both exist, else the same
// absolute path once "." and ".." are resolved. A name that does not exist yet cannot be the
// other's file unless the two paths are equal.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    if (!error) return same;
    return fs::absolute(a, error).lexically_normal() == fs::absolute(b, error).lexically_normal();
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

void printSummary(const Summary& in, const Summary& out) {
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

bool writeCsv(const std::string& file, const unsigned int* before, const unsigned char* lut,
              const unsigned int* after) {
    std::ofstream csv(file, std::ios::trunc);
    if (!csv.good()) return false;
    csv << "level,count,cumulative,output_level,count_after,cumulative_after\n";
    std::uint64_t cumulative = 0;
    std::uint64_t cumulativeAfter = 0;
    for (int v = 0; v < LEVELS; ++v) {
        cumulative += before[v];
        cumulativeAfter += after[v];
        csv << v << ',' << before[v] << ',' << cumulative << ',' << int{lut[v]} << ',' << after[v]
            << ',' << cumulativeAfter << '\n';
    }
    csv.close();
    return !csv.fail();
}

int run(const Options& options) {
    if (sameFile(options.in, options.out))
        return fail(options.out, "Names the input file, which is not overwritten.");
    if (options.csv && (sameFile(options.in, *options.csv) || sameFile(options.out, *options.csv)))
        return fail(*options.csv, "Names the input or the output file.");

    Image::Bmp bmp;
    if (!bmp.read(options.in.c_str())) return fail(options.in, bmp.getError());
    const int w = bmp.getWidth();
    const int h = bmp.getHeight();
    if (w <= 0 || h <= 0) return fail(options.in, "The image has no pixels.");
    const std::int64_t n = static_cast<std::int64_t>(w) * h;  // the reader keeps it below 2^31

    // The one image buffer: the gray input, then the equalized output written over it in place.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[n]);
    Image::convertToGray(bmp, buffer.get());
    const unsigned char* gray = buffer.get();

    const bool tables = options.report || options.csv;
    unsigned int before[LEVELS];
    unsigned char lut[LEVELS];
    if (tables) {
        dip::getHistogram(gray, w, h, before, LEVELS);
        dip::getEqualizationTable(before, w, h, lut);
    }
    dip::equalizeHistogram(gray, w, h, buffer.get());
    if (!bmp.save(options.out.c_str(), w, h, 1, buffer.get()))
        return fail(options.out, bmp.getError());
    if (!tables) return SUCCESS;

    unsigned int after[LEVELS] = {};
    for (int v = 0; v < LEVELS; ++v) after[lut[v]] += before[v];

    if (options.csv && !writeCsv(*options.csv, before, lut, after))
        return fail(*options.csv, "Failed to write the CSV file.");
    if (options.report) {
        bmp.printSelf();
        printSummary(summarize(before, n), summarize(after, n));
    }
    return SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string problem;
    switch (parse(argc, argv, options, problem)) {
        case Parsed::HELP:
            std::cout << USAGE_TEXT;
            return SUCCESS;
        case Parsed::VERSION:
            std::cout << "bmpequalize " HISTVIEW_VERSION "\n";
            return SUCCESS;
        case Parsed::WRONG:
            std::cerr << "bmpequalize: " << problem << "\n\n" << USAGE_TEXT;
            return USAGE;
        case Parsed::RUN:
            break;
    }
    try {
        return run(options);
    } catch (const std::bad_alloc&) {
        return fail(options.in, "Not enough memory for the image.");
    }
}
