// bmpequalize.cpp: equalizes the histogram of a BMP image's gray levels and writes the result as
// an 8-bit gray BMP file: byte for byte the picture of histview's enhanced panel.
//
// The gray of a file is the luma of the colours it shows, palette applied, from
// Image::convertToGray, as histview shows it.
//
// OUT and the CSV file are each written to a new file in their folder and renamed over the name
// only once both are complete, so that a failure leaves an existing file as it was. A name that
// is not a regular file (a terminal, a pipe, a device, /dev/stdout) is written in place.
//
// Usage: bmpequalize [--report] [--csv FILE] IN.bmp OUT.bmp

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "version.h"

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
    "Equalizes the histogram of the gray levels of IN, a BMP file, and writes the result to OUT\n"
    "as an 8-bit gray BMP file. The gray of a pixel is the luma of the colour the file shows,\n"
    "(299 R + 587 G + 114 B) / 1000 rounded, with the palette applied to indexed pixels.\n"
    "IN, OUT and the CSV file must be three different files. OUT and the CSV file replace an\n"
    "existing file only once both are complete; on failure it is left as it was.\n"
    "\n"
    "Options:\n"
    "  --report    print the size of IN, its format as stored (bits per pixel, compression,\n"
    "              palette entries) and, for IN and OUT, the gray levels used, the minimum,\n"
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

// Links followed one at a time, at most: the kernel's own limit (a loop of links ends there).
constexpr int MAX_LINKS = 40;

// The absolute path name leads to, with ".", ".." and links resolved, including a last link whose
// file does not exist yet: writing through it creates that file.
fs::path resolve(const fs::path& name) {
    std::error_code error;
    fs::path p = fs::absolute(name, error);
    for (int hop = 0; hop < MAX_LINKS && fs::is_symlink(p, error) && !fs::exists(p, error); ++hop)
        p = p.parent_path() / fs::read_symlink(p, error);
    const fs::path resolved = fs::weakly_canonical(p, error);
    return error ? p.lexically_normal() : resolved;
}

// Whether a and b name one file: the same file system object where both exist, else the same
// resolved path.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
    return resolve(a) == resolve(b);
}

// Whether name reaches its file through /proc (/dev/stdout, /dev/fd/1, /proc/self/fd/1): those
// links stand for an open descriptor, whose file may be open for appending or have no name left,
// so nothing may be renamed over the path they show.
bool namesDescriptor(const fs::path& name) {
    std::error_code error;
    fs::path p = fs::absolute(name, error);
    for (int hop = 0; hop <= MAX_LINKS && !error; ++hop) {
        const fs::path folder = fs::weakly_canonical(p.parent_path(), error);
        if (!error && folder.string().rfind("/proc/", 0) == 0) return true;
        if (!fs::is_symlink(p, error)) return false;
        p = p.parent_path() / fs::read_symlink(p, error);
    }
    return false;
}

// Where one output goes. A regular file, or a name not in use, is written as a new file of its
// folder (the same file system, so that the rename is atomic), which replace() renames over the
// file; anything else is written in place, as nothing can be renamed over a terminal, a pipe or a
// device. A new file left that was not renamed is removed with the object.
class Destination {
  public:
    Destination() = default;
    ~Destination() {
        if (!temporary.empty()) ::unlink(temporary.c_str());
    }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    // Prepares to write name: creates the new file, under a name no other process can have
    // chosen, with the permissions of the file it replaces, or those of a new file (0666 less
    // the umask). False, with problem in one sentence, when it cannot be created.
    bool open(const std::string& name, std::string& problem) {
        std::error_code error;
        const fs::file_status status = fs::status(name, error);
        const bool exists = fs::exists(status);
        if ((exists && !fs::is_regular_file(status)) || namesDescriptor(name)) {
            target = name;
            return true;
        }
        // A link is kept: the file it leads to is the one replaced, as writing through it would.
        target = resolve(name).string();
        const fs::path folder = fs::path(target).parent_path();
        std::string pattern =
            (folder / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());  // O_CREAT | O_EXCL, mode 0600
        if (fd < 0) {
            problem = "Failed to create a file in its folder (" +
                      std::string(std::strerror(errno)) + ").";
            return false;
        }
        temporary = pattern;
        const mode_t mask = ::umask(0);  // the umask is only read by setting it: put it back
        ::umask(mask);
        const mode_t mode =
            exists ? static_cast<mode_t>(status.permissions()) & 0777 : 0666 & ~mask;
        if (::fchmod(fd, mode) != 0) {
            problem = "Failed to set the permissions of a new file (" +
                      std::string(std::strerror(errno)) + ").";
            ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }

    // The path to write to: the new file, or the name itself when it is written in place.
    const std::string& path() const { return temporary.empty() ? target : temporary; }

    // Renames the new file over the name; false, with problem in one sentence, when that fails.
    bool replace(std::string& problem) {
        if (temporary.empty()) return true;
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            problem = "Failed to replace it (" + std::string(std::strerror(errno)) + ").";
            return false;
        }
        temporary.clear();
        return true;
    }

  private:
    std::string target;
    std::string temporary;  // empty when written in place, or once renamed
};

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

// The name of a biCompression code the reader accepts.
std::string compressionName(int compression) {
    switch (compression) {
        case Image::BI_RGB:
            return "uncompressed";
        case Image::BI_RLE8:
            return "RLE8";
        case Image::BI_RLE4:
            return "RLE4";
        case Image::BI_BITFIELDS:
            return "bit fields";
        case Image::BI_ALPHABITFIELDS:
            return "alpha bit fields";
        default:
            return "compression " + std::to_string(compression);
    }
}

// The file's own format, after the report of the Bmp as read.
void printFormat(const Image::Bmp& bmp) {
    const int bits = bmp.getFileBitCount();
    const int entries = bmp.getPaletteSize();
    std::cout << "Stored as: " << bits << (bits == 1 ? " bit" : " bits") << " per pixel, "
              << compressionName(bmp.getCompression()) << ", ";
    if (entries == 0)
        std::cout << "no palette";
    else
        std::cout << entries << (entries == 1 ? " palette entry" : " palette entries");
    std::cout << "\n\n";
}

int run(const Options& options) {
    if (sameFile(options.in, options.out))
        return fail(options.out, "Names the input file, which is not overwritten.");
    if (options.csv && sameFile(options.in, *options.csv))
        return fail(*options.csv, "Names the input file, which is not overwritten.");
    if (options.csv && sameFile(options.out, *options.csv))
        return fail(*options.csv, "Names the output file, which holds the image.");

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
    unsigned int after[LEVELS] = {};
    if (tables) {
        dip::getHistogram(gray, w, h, before, LEVELS);
        dip::getEqualizationTable(before, w, h, lut);
        for (int v = 0; v < LEVELS; ++v) after[lut[v]] += before[v];
    }
    dip::equalizeHistogram(gray, w, h, buffer.get());

    // Both files are complete before either replaces anything.
    std::string problem;
    Destination out;
    if (!out.open(options.out, problem)) return fail(options.out, problem);
    if (!bmp.save(out.path().c_str(), w, h, 1, buffer.get()))
        return fail(options.out, bmp.getError());
    Destination csv;
    if (options.csv) {
        if (!csv.open(*options.csv, problem)) return fail(*options.csv, problem);
        if (!writeCsv(csv.path(), before, lut, after))
            return fail(*options.csv, "Failed to write the CSV file.");
    }
    if (!out.replace(problem)) return fail(options.out, problem);
    if (!csv.replace(problem)) return fail(*options.csv, problem);

    if (options.report) {
        bmp.printSelf();
        printFormat(bmp);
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
