// Tests of the bmpequalize program, run as a child process with its output in files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Bmp.h"
#include "bmp_builder.h"
#include "bmp_checks.h"
#include "cases.h"
#include "child_process.h"
#include "colour.h"
#include "format_helpers.h"
#include "gray.h"
#include "histogram.h"
#include "methods.h"
#include "methods16.h"
#include "picture.h"
#include "tables.h"
#include "version.h"
#include "write.h"

namespace {

using testbmp::Bytes;
using testbmp::dataOf;
using testbmp::makeBmp;
using testbmp::TempDir;
using testcases::operator<<;

struct Result {
    int status = -1;  // exit status; -1 when the program did not start or did not exit
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// How the program is started besides its arguments.
struct Launch {
    // Bytes no file it writes may grow past (RLIMIT_FSIZE), as on a full disk.
    rlim_t fileSizeLimit = RLIM_INFINITY;
    int input = -1;           // its standard input; -1 for this process's own
    std::string output;       // where its standard output goes; empty for the file stdout of dir
    std::vector<int> closed;  // standard descriptors it starts without
};

// Starts the program with args; its standard error goes to the file stderr of dir. posix_spawn
// has no attribute for limits, so the child inherits the file size limit from this process,
// which sets it around the spawn only, with SIGXFSZ at its default action (ending the process):
// the program must ignore it itself to report the failed write. Returns the child's pid, or -1.
pid_t start(const TempDir& dir, std::vector<std::string> args, const Launch& launch = {}) {
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = launch.fileSizeLimit;
    struct sigaction defaults {};
    struct sigaction savedAction {};
    defaults.sa_handler = SIG_DFL;
    const bool limited = launch.fileSizeLimit != RLIM_INFINITY;
    if (limited) {
        sigaction(SIGXFSZ, &defaults, &savedAction);
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    const std::string output = launch.output.empty() ? dir.path() + "/stdout" : launch.output;
    const pid_t pid = testproc::start(BMPEQUALIZE_PATH, std::move(args), output,
                                      dir.path() + "/stderr", launch.input, launch.closed);
    if (limited) {
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &savedAction, nullptr);
    }
    return pid;
}

// Waits for the child that start() gave and collects what it wrote to stdout and stderr.
Result finish(const TempDir& dir, pid_t pid) {
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    r.out = text(dir.readBack("stdout"));
    r.err = text(dir.readBack("stderr"));
    return r;
}

Result run(const TempDir& dir, std::vector<std::string> args, const Launch& launch = {}) {
    return finish(dir, start(dir, std::move(args), launch));
}

// The names in dir besides the program's stdout and stderr: a leftover file shows here.
std::set<std::string> listing(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    names.erase("stdout");
    names.erase("stderr");
    return names;
}

mode_t permissions(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gray levels of a BMP file, as histview takes them.
Bytes grayOf(const std::string& file) {
    Image::Bmp bmp;
    if (!bmp.read(file.c_str())) return {};
    Bytes gray(static_cast<std::size_t>(bmp.getWidth()) * bmp.getHeight());
    Image::convertToGray(bmp, gray.data());
    return gray;
}

Bytes equalized(const Bytes& gray, int w, int h) {
    Bytes out(gray.size());
    dip::equalizeHistogram(gray.data(), w, h, out.data());
    return out;
}

std::vector<std::vector<std::string>> csvRows(const std::string& csv) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

const char* const CSV_HEADER = "level,count,cumulative,output_level,count_after,cumulative_after";

// An image whose levels are unevenly spread: most pixels in a narrow dark band, a few bright, and
// many levels unused, so that the output level of an unused level must be read off correctly.
Bytes unevenPixels(std::size_t count) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = static_cast<unsigned char>(i % 7 == 0 ? 200 + i % 40 : 60 + (i * i) % 23);
    return b;
}

// For every depth: the output read back equals dip::equalizeHistogram of the gray that histview
// takes (the luma of the colours shown: for 8 bits, of the palette entries), a plain run prints
// nothing, and every column of --csv agrees with the images.
TEST(Bmpequalize, OutputIsTheEqualizedGrayOfEveryDepth) {
    const int w = 37;
    const int h = 23;
    for (int bitCount : {8, 16, 24, 32}) {
        SCOPED_TRACE(bitCount);
        TempDir dir;
        const Bytes pixels = unevenPixels(static_cast<std::size_t>(w) * h * bitCount / 8);
        Bytes file = makeBmp(w, h, bitCount, pixels);
        if (bitCount == 8) {
            for (int k = 0; k < 256; ++k)  // an inverted palette: index k shows gray 255 - k
                file[54 + 4 * k] = file[55 + 4 * k] = file[56 + 4 * k] =
                    static_cast<unsigned char>(255 - k);
        }
        const std::string in = dir.write("in.bmp", file);
        const Bytes gray = grayOf(in);
        if (bitCount == 8) {
            ASSERT_EQ(gray.size(), pixels.size());
            for (std::size_t i = 0; i < gray.size(); ++i) ASSERT_EQ(gray[i], 255 - pixels[i]) << i;
        }
        const Bytes expected = equalized(gray, w, h);

        const Result plain = run(dir, {in, dir.path() + "/out.bmp"});
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err, "");
        Image::Bmp out;
        ASSERT_TRUE(out.read((dir.path() + "/out.bmp").c_str())) << out.getError();
        EXPECT_EQ(out.getWidth(), w);
        EXPECT_EQ(out.getHeight(), h);
        EXPECT_EQ(out.getBitCount(), 8);
        EXPECT_EQ(dataOf(out), expected);

        const Result withCsv =
            run(dir, {"--csv", dir.path() + "/t.csv", in, dir.path() + "/2.bmp"});
        EXPECT_EQ(withCsv.status, 0);
        EXPECT_EQ(withCsv.out, "");
        EXPECT_EQ(dir.readBack("2.bmp"), dir.readBack("out.bmp"));
        const auto rows = csvRows(text(dir.readBack("t.csv")));
        ASSERT_EQ(rows.size(), 257u);
        unsigned int before[256], sumBefore[256], after[256], sumAfter[256];
        dip::getHistogram(gray.data(), w, h, before, 256);
        dip::getSumHistogram(gray.data(), w, h, sumBefore, 256);
        dip::getHistogram(expected.data(), w, h, after, 256);
        dip::getSumHistogram(expected.data(), w, h, sumAfter, 256);
        std::vector<int> lut(256);
        for (int v = 0; v < 256; ++v) {
            const auto& row = rows[v + 1];
            ASSERT_EQ(row.size(), 6u) << "level " << v;
            EXPECT_EQ(row[0], std::to_string(v));
            EXPECT_EQ(row[1], std::to_string(before[v])) << "level " << v;
            EXPECT_EQ(row[2], std::to_string(sumBefore[v])) << "level " << v;
            EXPECT_EQ(row[4], std::to_string(after[v])) << "level " << v;
            EXPECT_EQ(row[5], std::to_string(sumAfter[v])) << "level " << v;
            lut[v] = std::stoi(row[3]);
        }
        for (std::size_t i = 0; i < gray.size(); ++i) ASSERT_EQ(lut[gray[i]], expected[i]) << i;
        // A level not in use maps where the level in use below it maps, or to 0 below the darkest.
        for (int v = 0; v < 256; ++v) {
            if (before[v] == 0) {
                EXPECT_EQ(lut[v], v == 0 ? 0 : lut[v - 1]) << "level " << v;
            }
        }
    }
}

// A 4 x 2 image whose numbers are known by hand: N = 8, and 255 / 8 = 31.875 is exact, so the
// cumulative counts 4, 6, 7, 8 give 127.5, 191.25, 223.125, 255 and the levels 127, 191, 223, 255.
// Input: mean 150 / 8 = 18.75, variance 887.5 / 8, entropy of the shares 1/2, 1/4, 1/8, 1/8 is
// 1.75 bits. Output: mean 1368 / 8 = 171, variance 18304 / 8 = 2288, the same entropy.
TEST(Bmpequalize, ReportAndCsvOfAKnownImage) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(4, 2, 8, {10, 10, 10, 10, 20, 20, 30, 40}));
    const std::string csv = dir.path() + "/levels.csv";
    const Result r = run(dir, {"--report", "--csv", csv, in, dir.path() + "/out.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Width: 4 pixels\n"
              "Height: 2 pixels\n"
              "Stored as: BMP, 8 bits per pixel, uncompressed, 256 palette entries\n"
              "\n"
              "                   input   output\n"
              "levels used            4        4\n"
              "minimum               10      127\n"
              "maximum               40      255\n"
              "mean               18.75   171.00\n"
              "std deviation      10.53    47.83\n"
              "entropy (bits)     1.750    1.750\n");

    Image::Bmp out;
    ASSERT_TRUE(out.read((dir.path() + "/out.bmp").c_str()));
    EXPECT_EQ(Bytes(out.getData(), out.getData() + 8),
              (Bytes{127, 127, 127, 127, 191, 191, 223, 255}));

    // Input level: count and cumulative count. Output level of each input level, and the count
    // and cumulative count of each level of the output.
    std::string expected = std::string(CSV_HEADER) + "\n";
    for (int v = 0; v < 256; ++v) {
        const int count = v == 10 ? 4 : v == 20 ? 2 : v == 30 || v == 40 ? 1 : 0;
        const int cumulative = v < 10 ? 0 : v < 20 ? 4 : v < 30 ? 6 : v < 40 ? 7 : 8;
        const int level = v < 10 ? 0 : v < 20 ? 127 : v < 30 ? 191 : v < 40 ? 223 : 255;
        const int after = v == 127 ? 4 : v == 191 ? 2 : v == 223 || v == 255 ? 1 : 0;
        const int cumulativeAfter = v < 127 ? 0 : v < 191 ? 4 : v < 223 ? 6 : v < 255 ? 7 : 8;
        expected += std::to_string(v) + "," + std::to_string(count) + "," +
                    std::to_string(cumulative) + "," + std::to_string(level) + "," +
                    std::to_string(after) + "," + std::to_string(cumulativeAfter) + "\n";
    }
    EXPECT_EQ(text(dir.readBack("levels.csv")), expected);
}

// The format line of --report, between the size and the table, for each kind of
// compression and of palette: as the file stores them, not as they are read.
TEST(Bmpequalize, ReportStatesTheStoredFormat) {
    using testbmp::Format;
    Format fourBit;
    fourBit.bitCount = 4;
    fourBit.palette = testbmp::grayPalette(16);
    Format oneEntry;
    oneEntry.bitCount = 1;
    oneEntry.palette = testbmp::grayPalette(1);
    oneEntry.clrUsed = 1;
    Format rle4 = fourBit;
    rle4.compression = Image::BI_RLE4;
    Format bitFields;
    bitFields.bitCount = 16;
    bitFields.compression = Image::BI_BITFIELDS;
    bitFields.masks = {0xF800, 0x07E0, 0x001F};
    Format alphaBitFields;
    alphaBitFields.bitCount = 32;
    alphaBitFields.compression = Image::BI_ALPHABITFIELDS;
    alphaBitFields.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    const struct {
        const char* name;
        Bytes file;
        const char* line;
    } cases[] = {
        // clang-format off
        {"gray", makeBmp(2, 1, 8, {3, 4}), "8 bits per pixel, uncompressed, 256 palette entries"},
        {"rle8", testbmp::makeRle8(2, 1, {2, 7, 0, 1}), "8 bits per pixel, RLE8, 256 palette entries"},
        {"colour", makeBmp(1, 1, 24, {1, 2, 3}), "24 bits per pixel, uncompressed, no palette"},
        {"fourBit", testbmp::makeFile(2, 1, fourBit, {0x01}), "4 bits per pixel, uncompressed, 16 palette entries"},
        {"oneBitOneEntry", testbmp::makeFile(8, 1, oneEntry, {0x00}), "1 bit per pixel, uncompressed, 1 palette entry"},
        {"rle4", testbmp::makeFile(2, 1, rle4, {2, 0x12, 0, 1}), "4 bits per pixel, RLE4, 16 palette entries"},
        {"bitFields", testbmp::makeFile(1, 1, bitFields, {0x00, 0xF8}), "16 bits per pixel, bit fields, no palette"},
        {"alphaBitFields", testbmp::makeFile(1, 1, alphaBitFields, {1, 2, 3, 4}), "32 bits per pixel, alpha bit fields, no palette"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.write("in.bmp", c.file);
        const Result r = run(dir, {"--report", in, dir.path() + "/out.bmp"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(" pixels\nStored as: BMP, ") + c.line +
                             "\n\n                   input"),
                  std::string::npos)
            << r.out;
    }
}

// {in} is a valid input, {out} a name in the temporary folder, {dir} the folder.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;                       // the whole standard error; "{usage}" for the usage text
    rlim_t fileSizeLimit = RLIM_INFINITY;  // bytes: a full disk at that size
};

std::vector<ErrorCase> errorCases() {
    const std::string name = "bmpequalize: ";
    // clang-format off
    return {
        {"noArguments", {}, 2, name + "Expected an input and an output file name.\n\n{usage}"},
        {"oneFile", {"{in}"}, 2, name + "Expected an input and an output file name.\n\n{usage}"},
        {"threeFiles", {"{in}", "{out}", "{dir}/more.bmp"}, 2, name + "Expected an input and an output file name.\n\n{usage}"},
        {"emptyOutputName", {"{in}", ""}, 2, name + "A file name is empty.\n\n{usage}"},
        {"emptyCsvName", {"--csv", "", "{in}", "{out}"}, 2, name + "A file name is empty.\n\n{usage}"},
        {"unknownOption", {"--frobnicate", "{in}", "{out}"}, 2, name + "Unknown option --frobnicate.\n\n{usage}"},
        {"csvWithoutName", {"{in}", "{out}", "--csv"}, 2, name + "Option --csv needs a file name.\n\n{usage}"},
        {"missingInput", {"{dir}/missing.bmp", "{out}"}, 1, name + "{dir}/missing.bmp: Failed to open the file: No such file or directory.\n"},
        {"inputIsAFolder", {"{dir}/folder", "{out}"}, 1, name + "{dir}/folder: Failed to read the file: Is a directory.\n"},
        {"inputUnderAFile", {"{in}/in.bmp", "{out}"}, 1, name + "{in}/in.bmp: Failed to open the file: Not a directory.\n"},
        {"notAnImage", {"{dir}/text.bmp", "{out}"}, 1, name + "{dir}/text.bmp: The file is not an image of a supported format.\n"},
        {"noPixels", {"{dir}/empty.bmp", "{out}"}, 1, name + "{dir}/empty.bmp: The BMP image has no pixels.\n"},
        {"outputFolderMissing", {"{in}", "{dir}/no/out.bmp"}, 1, name + "{dir}/no/out.bmp: Failed to create a file in its folder (No such file or directory).\n"},
        // ulimit -f: the 1,094 bytes of the output pass 1,024; the CSV, about 3.5 KB, passes
        // 2,048. The write fails with EFBIG rather than SIGXFSZ ending the program.
        {"fileSizeLimitAtOutput", {"--csv", "{dir}/t.csv", "{in}", "{out}"}, 1, name + "{out}: Failed to write the BMP file: File too large.\n", 1024},
        {"fileSizeLimitAtCsv", {"--csv", "{dir}/t.csv", "{in}", "{out}"}, 1, name + "{dir}/t.csv: Failed to write the CSV file: File too large.\n", 2048},
        {"outputFull", {"{in}", "/dev/full"}, 1, name + "/dev/full: Failed to write the BMP file: No space left on device.\n"},
        {"outputFullAsPng", {"--format", "png", "{in}", "/dev/full"}, 1, name + "/dev/full: Failed to write the PNG file: No space left on device.\n"},
        {"outputFullAsJpeg", {"--format", "jpeg", "{in}", "/dev/full"}, 1, name + "/dev/full: Failed to write the JPEG file: No space left on device.\n"},
        {"outputFullAsWebp", {"--format", "webp", "{in}", "/dev/full"}, 1, name + "/dev/full: Failed to write the WebP file: No space left on device.\n"},
        {"outputFullAsTiff", {"--format", "tif", "{in}", "/dev/full"}, 1, name + "/dev/full: Failed to write the TIFF file: No space left on device.\n"},
        {"unknownFormat", {"--format", "gif", "{in}", "{out}"}, 2, name + "Unknown format gif for --format: bmp, png, pgm, ppm, jpeg, webp or tiff.\n\n{usage}"},
        // The options of the compressed formats, and the formats they apply to.
        {"qualityZero", {"--quality", "0", "{in}", "{dir}/out.jpg"}, 2, name + "Bad quality 0 for --quality: a whole number from 1 to 100.\n\n{usage}"},
        {"qualityPast100", {"--quality", "101", "{in}", "{dir}/out.jpg"}, 2, name + "Bad quality 101 for --quality: a whole number from 1 to 100.\n\n{usage}"},
        {"qualityNotANumber", {"--quality", "9O", "{in}", "{dir}/out.webp"}, 2, name + "Bad quality 9O for --quality: a whole number from 1 to 100.\n\n{usage}"},
        {"qualityWithoutValue", {"{in}", "{dir}/out.jpg", "--quality"}, 2, name + "Option --quality needs a quality.\n\n{usage}"},
        {"qualityWithPng", {"--quality", "80", "{in}", "{dir}/out.png"}, 2, name + "Option --quality applies to JPEG and WebP output only.\n\n{usage}"},
        {"qualityWithBmp", {"--quality", "80", "{in}", "{out}"}, 2, name + "Option --quality applies to JPEG and WebP output only.\n\n{usage}"},
        {"qualityWithLossless", {"--quality", "80", "--lossless", "{in}", "{dir}/out.webp"}, 2, name + "Option --quality applies to lossy output, not with --lossless.\n\n{usage}"},
        {"losslessWithJpeg", {"--lossless", "{in}", "{dir}/out.jpg"}, 2, name + "Option --lossless applies to WebP output only.\n\n{usage}"},
        {"pngLevelTen", {"--png-level", "10", "{in}", "{dir}/out.png"}, 2, name + "Bad level 10 for --png-level: a whole number from 0 to 9.\n\n{usage}"},
        {"pngLevelNegative", {"--png-level", "-1", "{in}", "{dir}/out.png"}, 2, name + "Bad level -1 for --png-level: a whole number from 0 to 9.\n\n{usage}"},
        {"pngLevelWithoutValue", {"{in}", "{dir}/out.png", "--png-level"}, 2, name + "Option --png-level needs a level.\n\n{usage}"},
        {"pngLevelWithTiff", {"--png-level", "6", "--format", "tiff", "{in}", "{dir}/out.png"}, 2, name + "Option --png-level applies to PNG output only.\n\n{usage}"},
        {"formatWithoutName", {"{in}", "{out}", "--format"}, 2, name + "Option --format needs a format.\n\n{usage}"},
        {"outputAndCsvBothStandardOutput", {"--csv", "-", "{in}", "-"}, 2, name + "OUT and the CSV file cannot both be standard output.\n\n{usage}"},
        {"reportWithImageOnStandardOutput", {"--report", "{in}", "-"}, 2, name + "Option --report prints to standard output, which takes a file here.\n\n{usage}"},
        {"reportWithCsvOnStandardOutput", {"--report", "--csv", "-", "{in}", "{out}"}, 2, name + "Option --report prints to standard output, which takes a file here.\n\n{usage}"},
        {"sameFile", {"{in}", "{in}"}, 1, name + "{in}: Names the input file, which is not overwritten.\n"},
        {"sameFileOtherSpelling", {"{in}", "{dir}/./in.bmp"}, 1, name + "{dir}/./in.bmp: Names the input file, which is not overwritten.\n"},
        {"sameFileThroughLink", {"{in}", "{dir}/link.bmp"}, 1, name + "{dir}/link.bmp: Names the input file, which is not overwritten.\n"},
        // A hard link: one file under two paths, which only equivalent() tells apart.
        {"sameFileThroughHardLink", {"{in}", "{dir}/hard.bmp"}, 1, name + "{dir}/hard.bmp: Names the input file, which is not overwritten.\n"},
        {"csvIsInput", {"--csv", "{in}", "{in}", "{out}"}, 1, name + "{in}: Names the input file, which is not overwritten.\n"},
        {"csvIsInputThroughLink", {"--csv", "{dir}/link.bmp", "{in}", "{out}"}, 1, name + "{dir}/link.bmp: Names the input file, which is not overwritten.\n"},
        {"csvIsOutput", {"--csv", "{dir}/../{dirName}/out.bmp", "{in}", "{out}"}, 1, name + "{dir}/../{dirName}/out.bmp: Names the output file, which holds the image.\n"},
        // ln -s out.bmp c.csv: the link leads to OUT whether or not OUT exists yet.
        {"csvIsOutputThroughLink", {"--csv", "{dir}/c.csv", "{in}", "{out}"}, 1, name + "{dir}/c.csv: Names the output file, which holds the image.\n"},
        // - as OUT is the file stdout, which the CSV file names as well.
        {"csvIsStandardOutputsFile", {"--csv", "{dir}/stdout", "{in}", "-"}, 1, name + "{dir}/stdout: Names the output file, which holds the image.\n"},
        {"csvFolderMissing", {"--csv", "{dir}/no/t.csv", "{in}", "{out}"}, 1, name + "{dir}/no/t.csv: Failed to create a file in its folder (No such file or directory).\n"},
        {"csvFull", {"--csv", "/dev/full", "{in}", "{out}"}, 1, name + "/dev/full: Failed to write the CSV file: No space left on device.\n"},
        // The methods and their options.
        {"unknownMethod", {"--method", "ahe", "{in}", "{out}"}, 2, name + "Unknown method ahe for --method: global, clahe, match, exact, full, stretch or gamma.\n\n{usage}"},
        {"methodWithoutName", {"{in}", "{out}", "--method"}, 2, name + "Option --method needs a method.\n\n{usage}"},
        {"tilesZeroColumns", {"--method", "clahe", "--tiles", "0x8", "{in}", "{out}"}, 2, name + "Bad grid 0x8 for --tiles: CxR, two whole numbers from 1, as 8x8.\n\n{usage}"},
        {"tilesOneNumber", {"--method", "clahe", "--tiles", "8", "{in}", "{out}"}, 2, name + "Bad grid 8 for --tiles: CxR, two whole numbers from 1, as 8x8.\n\n{usage}"},
        {"tilesNegative", {"--method", "clahe", "--tiles", "-2x2", "{in}", "{out}"}, 2, name + "Bad grid -2x2 for --tiles: CxR, two whole numbers from 1, as 8x8.\n\n{usage}"},
        {"tilesThreeNumbers", {"--method", "clahe", "--tiles", "2x2x2", "{in}", "{out}"}, 2, name + "Bad grid 2x2x2 for --tiles: CxR, two whole numbers from 1, as 8x8.\n\n{usage}"},
        {"tilesPastInt", {"--method", "clahe", "--tiles", "2147483648x1", "{in}", "{out}"}, 2, name + "Bad grid 2147483648x1 for --tiles: CxR, two whole numbers from 1, as 8x8.\n\n{usage}"},
        // The input is 3 x 2 pixels: one tile per pixel at most.
        {"tilesFinerThanTheImage", {"--method", "clahe", "--tiles", "3x3", "{in}", "{out}"}, 2, name + "Grid 3x3 of --tiles is finer than the 3x2 image: at most one tile per pixel.\n\n{usage}"},
        {"clipNan", {"--method", "clahe", "--clip", "nan", "{in}", "{out}"}, 2, name + "Bad clip limit nan for --clip: a finite number, as 2 or 0.5.\n\n{usage}"},
        {"clipInfinite", {"--method", "clahe", "--clip", "inf", "{in}", "{out}"}, 2, name + "Bad clip limit inf for --clip: a finite number, as 2 or 0.5.\n\n{usage}"},
        {"clipTrailingText", {"--method", "clahe", "--clip", "2x", "{in}", "{out}"}, 2, name + "Bad clip limit 2x for --clip: a finite number, as 2 or 0.5.\n\n{usage}"},
        {"clipEmpty", {"--method", "clahe", "--clip", "", "{in}", "{out}"}, 2, name + "Bad clip limit  for --clip: a finite number, as 2 or 0.5.\n\n{usage}"},
        {"tilesWithGlobal", {"--tiles", "4x4", "{in}", "{out}"}, 2, name + "Option --tiles applies to --method clahe only.\n\n{usage}"},
        {"clipWithExact", {"--method", "exact", "--clip", "3", "{in}", "{out}"}, 2, name + "Option --clip applies to --method clahe only.\n\n{usage}"},
        {"referenceWithClahe", {"--method", "clahe", "--reference", "{in}", "{in}", "{out}"}, 2, name + "Option --reference applies to --method match or exact only.\n\n{usage}"},
        {"referenceWithGlobal", {"--reference", "{in}", "{in}", "{out}"}, 2, name + "Option --reference applies to --method match or exact only.\n\n{usage}"},
        {"matchWithoutReference", {"--method", "match", "{in}", "{out}"}, 2, name + "Method match needs --reference, the image whose histogram it takes.\n\n{usage}"},
        {"emptyReferenceName", {"--method", "match", "--reference", "", "{in}", "{out}"}, 2, name + "A file name is empty.\n\n{usage}"},
        {"inputAndReferenceBothStandardInput", {"--method", "exact", "--reference", "-", "-", "{out}"}, 2, name + "IN and the reference cannot both be standard input.\n\n{usage}"},
        {"colorWithPgmName", {"--color", "{in}", "{dir}/out.pgm"}, 2, name + "Option --color writes colour, which PGM does not hold: write OUT as ppm.\n\n{usage}"},
        {"colorWithPgmFormat", {"--color", "--format", "pgm", "{in}", "{out}"}, 2, name + "Option --color writes colour, which PGM does not hold: write OUT as ppm.\n\n{usage}"},
        {"missingReference", {"--method", "match", "--reference", "{dir}/missing.png", "{in}", "{out}"}, 1, name + "{dir}/missing.png: Failed to open the file: No such file or directory.\n"},
        {"referenceNotAnImage", {"--method", "exact", "--reference", "{dir}/text.bmp", "{in}", "{out}"}, 1, name + "{dir}/text.bmp: The file is not an image of a supported format.\n"},
        {"referenceWithoutPixels", {"--method", "match", "--reference", "{dir}/empty.bmp", "{in}", "{out}"}, 1, name + "{dir}/empty.bmp: The BMP image has no pixels.\n"},
        // ln -s out.bmp c.csv, as the reference: OUT would overwrite it.
        {"outputIsTheReference", {"--method", "match", "--reference", "{dir}/c.csv", "{in}", "{out}"}, 1, name + "{out}: Names the reference file, which is not overwritten.\n"},
        {"csvIsTheReference", {"--method", "exact", "--reference", "{dir}/text.bmp", "--csv", "{dir}/text.bmp", "{in}", "{out}"}, 1, name + "{dir}/text.bmp: Names the reference file, which is not overwritten.\n"},
        // The stretch's share and gamma: numbers in their ranges, for their methods only.
        {"saturatedHundred", {"--method", "stretch", "--saturated", "100", "{in}", "{out}"}, 2, name + "Bad percentage 100 for --saturated: a number from 0 to below 100, as 0.35 or 1.\n\n{usage}"},
        {"saturatedNegative", {"--method", "stretch", "--saturated", "-0.5", "{in}", "{out}"}, 2, name + "Bad percentage -0.5 for --saturated: a number from 0 to below 100, as 0.35 or 1.\n\n{usage}"},
        {"saturatedNan", {"--method", "stretch", "--saturated", "nan", "{in}", "{out}"}, 2, name + "Bad percentage nan for --saturated: a number from 0 to below 100, as 0.35 or 1.\n\n{usage}"},
        {"saturatedWithPercentSign", {"--method", "stretch", "--saturated", "1%", "{in}", "{out}"}, 2, name + "Bad percentage 1% for --saturated: a number from 0 to below 100, as 0.35 or 1.\n\n{usage}"},
        {"saturatedWithoutValue", {"--method", "stretch", "{in}", "{out}", "--saturated"}, 2, name + "Option --saturated needs a percentage.\n\n{usage}"},
        {"saturatedWithGlobal", {"--saturated", "1", "{in}", "{out}"}, 2, name + "Option --saturated applies to --method stretch only.\n\n{usage}"},
        {"gammaZero", {"--method", "gamma", "--gamma", "0", "{in}", "{out}"}, 2, name + "Bad gamma 0 for --gamma: a finite number above 0, as 0.5 or 2.2.\n\n{usage}"},
        {"gammaNegative", {"--method", "gamma", "--gamma", "-2", "{in}", "{out}"}, 2, name + "Bad gamma -2 for --gamma: a finite number above 0, as 0.5 or 2.2.\n\n{usage}"},
        {"gammaInfinite", {"--method", "gamma", "--gamma", "inf", "{in}", "{out}"}, 2, name + "Bad gamma inf for --gamma: a finite number above 0, as 0.5 or 2.2.\n\n{usage}"},
        {"gammaEmpty", {"--method", "gamma", "--gamma", "", "{in}", "{out}"}, 2, name + "Bad gamma  for --gamma: a finite number above 0, as 0.5 or 2.2.\n\n{usage}"},
        {"gammaWithoutValue", {"--method", "gamma", "{in}", "{out}", "--gamma"}, 2, name + "Option --gamma needs a gamma.\n\n{usage}"},
        {"gammaWithStretch", {"--method", "stretch", "--gamma", "2", "{in}", "{out}"}, 2, name + "Option --gamma applies to --method gamma only.\n\n{usage}"},
        // The mask: an image of IN's size, read as the reference is.
        {"maskOfAnotherSize", {"--mask", "{dir}/small.bmp", "{in}", "{out}"}, 2, name + "The mask is 2x3; IN is 3x2.\n\n{usage}"},
        {"emptyMaskName", {"--mask", "", "{in}", "{out}"}, 2, name + "A file name is empty.\n\n{usage}"},
        {"maskWithoutName", {"{in}", "{out}", "--mask"}, 2, name + "Option --mask needs a file name.\n\n{usage}"},
        {"missingMask", {"--mask", "{dir}/missing.png", "{in}", "{out}"}, 1, name + "{dir}/missing.png: Failed to open the file: No such file or directory.\n"},
        {"maskNotAnImage", {"--method", "clahe", "--mask", "{dir}/text.bmp", "{in}", "{out}"}, 1, name + "{dir}/text.bmp: The file is not an image of a supported format.\n"},
        {"inputAndMaskBothStandardInput", {"--mask", "-", "-", "{out}"}, 2, name + "IN and the mask cannot both be standard input.\n\n{usage}"},
        {"referenceAndMaskBothStandardInput", {"--method", "exact", "--reference", "-", "--mask", "-", "{in}", "{out}"}, 2, name + "The reference and the mask cannot both be standard input.\n\n{usage}"},
        {"outputIsTheMask", {"--mask", "{dir}/c.csv", "{in}", "{out}"}, 1, name + "{out}: Names the mask file, which is not overwritten.\n"},
        {"csvIsTheMask", {"--mask", "{dir}/text.bmp", "--csv", "{dir}/text.bmp", "{in}", "{out}"}, 1, name + "{dir}/text.bmp: Names the mask file, which is not overwritten.\n"},
        {"maskInABatch", {"--mask", "{in}", "--outdir", "{dir}/batch", "{in}"}, 2, name + "Option --mask has one image's size: a batch takes none.\n\n{usage}"},
    };
    // clang-format on
}

std::string expand(std::string s, const TempDir& dir, const std::string& usage) {
    const std::pair<std::string, std::string> marks[] = {
        {"{in}", dir.path() + "/in.bmp"},
        {"{out}", dir.path() + "/out.bmp"},
        {"{dirName}", std::filesystem::path(dir.path()).filename().string()},
        {"{dir}", dir.path()},
        {"{usage}", usage}};
    for (const auto& [mark, value] : marks) {
        for (std::size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, mark.size(), value);
    }
    return s;
}

class BmpequalizeError : public ::testing::TestWithParam<ErrorCase> {};

// The exit status and the whole standard error of each error path, and nothing on standard
// output; the input unchanged, and no file left behind: without an OUT, none; with an existing
// OUT, that file exactly as it was.
TEST_P(BmpequalizeError, StatusAndMessage) {
    const ErrorCase& c = GetParam();
    for (const std::string& a : c.args) {
        if (a == "/dev/full" && !std::filesystem::exists(a))
            GTEST_FAIL() << "cannot run: "
                         << "no /dev/full";
    }
    for (const bool outputExists : {false, true}) {
        SCOPED_TRACE(outputExists ? "existing output" : "no output");
        TempDir dir;
        const Bytes input = makeBmp(3, 2, 8, {1, 2, 3, 4, 5, 6});
        const Bytes oldOutput = makeBmp(1, 1, 24, {9, 9, 9});
        dir.write("in.bmp", input);
        dir.write("text.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
        dir.write("empty.bmp", makeBmp(3, 0, 8, {}));
        dir.write("small.bmp", makeBmp(2, 3, 8, {1, 0, 1, 0, 1, 0}));
        std::filesystem::create_directory(dir.path() + "/folder");
        if (outputExists) dir.write("out.bmp", oldOutput);
        std::filesystem::create_symlink(dir.path() + "/in.bmp", dir.path() + "/link.bmp");
        std::filesystem::create_hard_link(dir.path() + "/in.bmp", dir.path() + "/hard.bmp");
        std::filesystem::create_symlink("out.bmp", dir.path() + "/c.csv");
        const std::string usage = run(dir, {"--help"}).out;
        ASSERT_NE(usage.find("Usage: bmpequalize"), std::string::npos);
        const std::set<std::string> files = listing(dir);

        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, dir, usage));
        Launch launch;
        launch.fileSizeLimit = c.fileSizeLimit;
        const Result r = run(dir, args, launch);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, expand(c.err, dir, usage));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.readBack("in.bmp"), input);
        EXPECT_EQ(listing(dir), files);
        if (outputExists) {
            EXPECT_EQ(dir.readBack("out.bmp"), oldOutput);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BmpequalizeError, ::testing::ValuesIn(errorCases()),
                         testcases::byName);

// An existing OUT reached through a link, and an existing CSV file, are replaced whole: the link
// stays a link to the new image, each file keeps its permissions, and no other file is left. A
// new file gets 0666 less the umask.
TEST(Bmpequalize, ReplacesExistingFilesWhole) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(5, 3, 24, unevenPixels(45)));
    const mode_t savedMask = umask(027);
    const Result fresh =
        run(dir, {"--csv", dir.path() + "/fresh.csv", in, dir.path() + "/fresh.bmp"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(permissions(dir.path() + "/fresh.bmp"), 0640u);
    EXPECT_EQ(permissions(dir.path() + "/fresh.csv"), 0640u);

    dir.write("real.bmp", Bytes(5000, 'x'));
    chmod((dir.path() + "/real.bmp").c_str(), 0604);
    std::filesystem::create_symlink("real.bmp", dir.path() + "/out.bmp");
    dir.write("t.csv", Bytes(5000, 'y'));
    chmod((dir.path() + "/t.csv").c_str(), 0600);
    const std::set<std::string> files = listing(dir);
    const Result r = run(dir, {"--csv", dir.path() + "/t.csv", in, dir.path() + "/out.bmp"});
    umask(savedMask);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(dir), files);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/out.bmp"));
    EXPECT_EQ(dir.readBack("real.bmp"), dir.readBack("fresh.bmp"));
    EXPECT_EQ(dir.readBack("t.csv"), dir.readBack("fresh.csv"));
    EXPECT_EQ(permissions(dir.path() + "/real.bmp"), 0604u);
    EXPECT_EQ(permissions(dir.path() + "/t.csv"), 0600u);
}

// What is not a regular file is written in place, and nothing is made beside it: OUT a FIFO,
// the CSV /dev/stdout, whose file (the child's standard output, a regular file) must stay the
// same file rather than have a new one renamed over its name.
TEST(Bmpequalize, WritesInPlaceWhatIsNotARegularFile) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(5, 3, 24, unevenPixels(45)));
    ASSERT_EQ(run(dir, {"--csv", dir.path() + "/t.csv", in, dir.path() + "/out.bmp"}).status, 0);
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the child starts, so that its open never waits; its 1,134 bytes fit in the
    // pipe's buffer, so that it never waits to write either.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ASSERT_EQ(stat((dir.path() + "/stdout").c_str(), &before), 0);
    const std::set<std::string> files = listing(dir);

    const Result r = finish(dir, start(dir, {"--csv", "/dev/stdout", in, fifo}));
    Bytes image;
    unsigned char chunk[4096];
    for (ssize_t got; (got = read(reader, chunk, sizeof chunk)) > 0;)
        image.insert(image.end(), chunk, chunk + got);
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image, dir.readBack("out.bmp"));
    EXPECT_EQ(r.out, text(dir.readBack("t.csv")));
    EXPECT_EQ(listing(dir), files);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    struct stat after {};
    ASSERT_EQ(stat((dir.path() + "/stdout").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(Bmpequalize, HelpGoesToStandardOutput) {
    TempDir dir;
    for (const char* option : {"-h", "--help"}) {
        const Result r = run(dir, {option, "ignored.bmp"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(
                      "Usage: bmpequalize [--method global|clahe|match|exact|full|stretch|gamma]\n"
                      "                   [--tiles CxR] [--clip L] [--saturated S] [--gamma G]\n",
                      0),
                  0u);
        EXPECT_NE(r.out.find("population standard deviation"), std::string::npos);
        // The parameters' methods and defaults, from the method table.
        EXPECT_NE(r.out.find("  --saturated S stretch: the percent of the pixels saturated"),
                  std::string::npos);
        EXPECT_NE(r.out.find("a number from 0 to below 100 (default 0.35)\n"), std::string::npos);
        EXPECT_NE(r.out.find("  --gamma G     gamma: the exponent, a finite number above 0 "
                             "(default 0.5)\n"),
                  std::string::npos);
        // The formats read, from the image library's table.
        EXPECT_NE(r.out.find("IN may be a " + Image::formatList() + " file"), std::string::npos);
    }
}

TEST(Bmpequalize, VersionGoesToStandardOutput) {
    TempDir dir;
    const Result r = run(dir, {"--version", "ignored.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "bmpequalize " HISTVIEW_VERSION "\n");
}

using ImageWriter = bool (*)(int, int, int, int, const unsigned char*, std::string&);

// The bytes one of the writers gives for an image.
Bytes encoded(ImageWriter write, int w, int h, int channels, const Bytes& pixels) {
    const int fd = memfd_create("encoded", MFD_CLOEXEC);
    std::string error;
    EXPECT_TRUE(write(fd, w, h, channels, pixels.data(), error)) << error;
    Bytes bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

Bytes withHeader(const std::string& header, const Bytes& pixels) {
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// Peak signal-to-noise ratio of b against a, of the same size, in decibels; infinite when they
// are equal.
double psnr(const Bytes& a, const Bytes& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * a.size() / squares);
}

// The gray image of a file's bytes, as readPicture takes it; empty when it cannot.
Bytes pictureGray(const Bytes& file) {
    Image::Picture picture;
    std::string error;
    if (!testfmt::readBytes(file, picture, false, error)) return {};
    return Bytes(picture.gray.get(),
                 picture.gray.get() + std::size_t(picture.width) * picture.height);
}

// Each input format: the output is the equalized gray of the policy (BT.601 luma of the colour,
// each sample first scaled to 8 bits), and --report names the format.
TEST(Bmpequalize, ReadsEveryInputFormat) {
    const int w = 37;
    const int h = 23;
    const std::size_t n = std::size_t(w) * h;
    const Bytes rgb = unevenPixels(3 * n);
    const Bytes gray = unevenPixels(n);
    Bytes bgr = rgb;
    Bytes luma(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::swap(bgr[3 * i], bgr[3 * i + 2]);
        luma[i] = testfmt::policyGray(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    }
    // ASCII P2 with maxval 1000: each sample v of 0..1000 scales to 8 bits with rounding.
    std::string ascii = "P2\n# a comment\n37 23\n1000\n";
    Bytes scaled(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = (gray[i] * 997u) % 1001u;
        ascii += std::to_string(v) + (i % 16 == 15 ? "\n" : " ");
        scaled[i] = testfmt::scaleTo8(v, 1000);
    }
    const struct {
        const char* name;
        Bytes file;
        const Bytes& gray;
        const char* format;  // the value of the "Stored as" line
    } cases[] = {
        // clang-format off
        {"bmp24", makeBmp(w, h, 24, bgr), luma, "BMP, 24 bits per pixel, uncompressed, no palette"},
        {"pngRgb", encoded(Image::writePng, w, h, 3, rgb), luma, "PNG, 8-bit RGB"},
        {"pngGray", encoded(Image::writePng, w, h, 1, gray), gray, "PNG, 8-bit gray"},
        {"ppmBinary", withHeader("P6\n37 23\n255\n", rgb), luma, "PPM, binary, maxval 255"},
        {"pgmAsciiMaxval1000", Bytes(ascii.begin(), ascii.end()), scaled, "PGM, ASCII, maxval 1000"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.write("in", c.file);
        const Result r = run(dir, {"--report", in, dir.path() + "/out.bmp"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("\nStored as: ") + c.format + "\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(grayOf(dir.path() + "/out.bmp"), equalized(c.gray, w, h));
    }
}

// OUT's format from its extension, in any case, or from --format, which wins (by any of its
// names); standard output is BMP unless --format says otherwise, and so is a name of no known
// extension. BMP is the bytes Image::Bmp::save writes, PGM a P5 header and the pixels; the
// lossless formats read back as the equalized image exactly, JPEG and WebP within a bound.
TEST(Bmpequalize, WritesTheFormatItsNameOrFormatOptionChooses) {
    const int w = 37;
    const int h = 23;
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(w, h, 24, unevenPixels(3 * w * h)));
    const Bytes expected = equalized(grayOf(in), w, h);
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.save((dir.path() + "/saved.bmp").c_str(), w, h, 1, expected.data()));
    const Bytes bmpBytes = dir.readBack("saved.bmp");
    const Bytes pgmBytes = withHeader("P5\n37 23\n255\n", expected);
    const std::string png = "\x89PNG\r\n\x1a\n";
    const std::string jpeg = "\xff\xd8\xff";
    const std::string webp = "RIFF";
    const std::string tiff("II*\0", 4);
    const double lossy = 33;  // decibels of PSNR at least, at the default quality
    const struct {
        const char* out;
        std::vector<std::string> options;
        std::string magic;
        double psnr = INFINITY;  // the same image exactly
    } cases[] = {
        {"out.bmp", {}, "BM"},
        {"out.png", {}, png},
        {"out.PNG", {}, png},
        {"out.pgm", {}, "P5"},
        {"out.image", {}, "BM"},
        {"noExtension", {}, "BM"},
        {"out.png", {"--format", "bmp"}, "BM"},
        {"out.bmp", {"--format", "pgm"}, "P5"},
        {"out.pgm", {"--format", "png"}, png},
        {"out.ppm", {}, "P5"},  // a gray output: the PNM writer's P5
        {"out.bmp", {"--format", "ppm"}, "P5"},
        {"-", {}, "BM"},
        {"-", {"--format", "png"}, png},
        {"out.jpg", {}, jpeg, lossy},
        {"out.JPEG", {}, jpeg, lossy},
        {"out.webp", {}, webp, lossy},
        {"out.tif", {}, tiff},
        {"out.Tiff", {}, tiff},
        {"out.bmp", {"--format", "jpg"}, jpeg, lossy},
        {"out.png", {"--format", "webp"}, webp, lossy},
        {"out.jpg", {"--format", "tiff"}, tiff},
        {"out.webp", {"--format", "bmp"}, "BM"},
        {"out.jpg.old", {}, "BM"},
        {"-", {"--format", "tif"}, tiff},
        {"-", {"--format", "jpeg"}, jpeg, lossy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.out) + (c.options.empty() ? "" : " " + c.options[1]));
        std::vector<std::string> args = c.options;
        const bool standard = std::string(c.out) == "-";
        args.push_back(in);
        args.push_back(standard ? "-" : dir.path() + "/" + c.out);
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const Bytes file = standard ? Bytes(r.out.begin(), r.out.end()) : dir.readBack(c.out);
        EXPECT_EQ(text(file).rfind(c.magic, 0), 0u);
        const Bytes gray = pictureGray(file);
        if (c.psnr == INFINITY) {
            EXPECT_EQ(gray, expected);
        } else {
            ASSERT_EQ(gray.size(), expected.size());
            EXPECT_GE(psnr(gray, expected), c.psnr);
        }
        if (c.magic == "BM") {
            EXPECT_EQ(file, bmpBytes);
        } else if (c.magic == "P5") {
            EXPECT_EQ(file, pgmBytes);
        }
        if (!standard) std::filesystem::remove(dir.path() + "/" + c.out);
    }
}

// Writes bytes to fd, a pipe or FIFO the program reads; false when it stops reading (the pipe
// closed, or no room for 30 seconds) rather than end or hang this process.
bool feed(int fd, const Bytes& bytes) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const auto saved = signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, 30000) != 1) break;
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno != EAGAIN) break;
        if (put > 0) done += static_cast<std::size_t>(put);
    }
    signal(SIGPIPE, saved);
    return done == bytes.size();
}

// - as IN reads standard input whole, from a pipe (more than a pipe's buffer holds) or a file,
// and gives what the named file gives; so does a named FIFO (as a shell's <(...) gives); - as
// OUT or as the CSV file writes standard output.
TEST(Bmpequalize, ReadsAndWritesStandardStreams) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(300, 300, 24, unevenPixels(270000)));
    ASSERT_EQ(run(dir, {"--csv", dir.path() + "/ref.csv", in, dir.path() + "/ref.bmp"}).status, 0);
    const Bytes image = dir.readBack("ref.bmp");
    const Bytes csv = dir.readBack("ref.csv");
    const Bytes input = dir.readBack("in.bmp");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        const char* input;  // what IN's bytes come through: "pipe", "file", "empty" or "fifo"
        std::vector<std::string> args;
        Bytes out;      // standard output expected
        Bytes written;  // the file out.bmp expected; empty for none
        int status;
        std::string err;
    } cases[] = {
        // clang-format off
        {"pipeToFile", "pipe", {"-", "{dir}/out.bmp"}, {}, image, 0, ""},
        {"fileToFile", "file", {"-", "{dir}/out.bmp"}, {}, image, 0, ""},
        {"namedFifoToFile", "fifo", {"{dir}/fifo", "{dir}/out.bmp"}, {}, image, 0, ""},
        {"pipeToStandardOutput", "pipe", {"-", "-"}, image, {}, 0, ""},
        {"fileToStandardOutput", "file", {"{in}", "-"}, image, {}, 0, ""},
        {"csvToStandardOutput", "file", {"--csv", "-", "{in}", "{dir}/out.bmp"}, csv, image, 0, ""},
        {"outIsTheFileOfStandardInput", "file", {"-", "{in}"}, {}, {}, 1, "bmpequalize: {in}: Names the input file, which is not overwritten.\n"},
        {"emptyPipe", "empty", {"-", "{dir}/out.bmp"}, {}, {}, 1, "bmpequalize: standard input: The file is not an image of a supported format.\n"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() + "/out.bmp");
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, dir, ""));
        const std::string kind = c.input;
        int fds[2] = {-1, -1};
        Launch launch;
        if (kind == "file") {
            launch.input = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        } else if (kind == "fifo") {
            fds[1] = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never waits for the reader
        } else {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            launch.input = fds[0];
        }
        const pid_t pid = start(dir, args, launch);
        if (launch.input >= 0) close(launch.input);
        if (kind != "empty" && fds[1] >= 0) {
            EXPECT_TRUE(feed(fds[1], input)) << "the program stopped reading";
        }
        if (fds[1] >= 0) close(fds[1]);
        const Result r = finish(dir, pid);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, expand(c.err, dir, ""));
        EXPECT_EQ(r.out, text(c.out));
        EXPECT_EQ(dir.readBack("out.bmp"), c.written);
    }
}

// Started without standard input, output or error (as `<&-`, `>&-` and `2>&-` leave it): a read
// or write of the closed stream fails as on a bad descriptor, and nothing else the program opens
// stands in for it. Without standard error the messages are lost, but the status stays.
TEST(Bmpequalize, ClosedStandardStreams) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(5, 3, 24, unevenPixels(45)));
    ASSERT_EQ(run(dir, {"--csv", dir.path() + "/ref.csv", in, dir.path() + "/ref.bmp"}).status, 0);
    const Bytes image = dir.readBack("ref.bmp");
    const std::string name = "bmpequalize: ";
    const std::string bad = "Bad file descriptor.\n";
    const struct {
        const char* name;
        std::vector<int> closed;
        std::vector<std::string> args;
        int status;
        std::string err;
        Bytes written;  // out.bmp afterwards; empty for none
    } cases[] = {
        // clang-format off
        {"inputFromClosedStandardInput", {0}, {"-", "{dir}/out.bmp"}, 1, name + "standard input: Failed to read the file: " + bad, {}},
        {"referenceFromClosedStandardInput", {0}, {"--method", "match", "--reference", "-", "{in}", "{dir}/out.bmp"}, 1, name + "standard input: Failed to read the file: " + bad, {}},
        {"outputToClosedStandardOutput", {1}, {"{in}", "-"}, 1, name + "standard output: Failed to write the BMP file: " + bad, {}},
        {"csvToClosedStandardOutput", {1}, {"--csv", "-", "{in}", "{dir}/out.bmp"}, 1, name + "standard output: Failed to write the CSV file: " + bad, {}},
        {"reportToClosedStandardOutput", {1}, {"--report", "{in}", "{dir}/out.bmp"}, 1, name + "Failed to write to standard output: " + bad, image},
        {"allClosed", {0, 1, 2}, {"--csv", "{dir}/t.csv", "{in}", "{dir}/out.bmp"}, 0, "", image},
        {"failureWithoutStandardError", {2}, {"{dir}/missing.bmp", "{dir}/out.bmp"}, 1, "", {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() + "/out.bmp");
        std::filesystem::remove(dir.path() + "/t.csv");
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, dir, ""));
        Launch launch;
        launch.closed = c.closed;
        const Result r = run(dir, args, launch);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.readBack("out.bmp"), c.written);
        if (c.status == 0) {
            EXPECT_EQ(dir.readBack("t.csv"), dir.readBack("ref.csv"));
        }
        std::set<std::string> others = listing(dir);
        others.erase("out.bmp");
        others.erase("t.csv");
        EXPECT_EQ(others, (std::set<std::string>{"in.bmp", "ref.bmp", "ref.csv"}));
    }
}

// The failures found by attacking the tool, each one case: an immutable CSV file makes its
// rename fail after OUT's rename, and OUT is put back, so that both stay as they were.
TEST(Bmpequalize, ImmutableCsvLeavesBothFilesAsTheyWere) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(5, 3, 24, unevenPixels(45)));
    dir.write("out.bmp", Bytes{'o', 'l', 'd'});
    const std::string csv = dir.write("t.csv", Bytes{'o', 'l', 'd', ','});
    const auto chattr = [&](const char* flag) {
        return testproc::wait(
            testproc::start("chattr", {flag, csv}, dir.path() + "/stdout", dir.path() + "/stderr"));
    };
    if (chattr("+i") != 0)
        GTEST_FAIL() << "cannot run: "
                     << "chattr +i does not work here";
    const std::set<std::string> files = listing(dir);
    const Result r = run(dir, {"--csv", csv, in, dir.path() + "/out.bmp"});
    const std::set<std::string> after = listing(dir);
    chattr("-i");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bmpequalize: " + csv + ": Failed to replace it (Operation not permitted).\n");
    EXPECT_EQ(after, files);
    EXPECT_EQ(text(dir.readBack("out.bmp")), "old");
    EXPECT_EQ(text(dir.readBack("t.csv")), "old,");
}

// Names of 255 bytes, the longest a folder entry may have, for OUT (replaced) and the CSV file
// (new): the temporary names are short names of their own.
TEST(Bmpequalize, WritesNamesOf255Bytes) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(5, 3, 24, unevenPixels(45)));
    ASSERT_EQ(run(dir, {"--csv", dir.path() + "/ref.csv", in, dir.path() + "/ref.bmp"}).status, 0);
    const std::string out(255, 'o');
    const std::string csv(251, 'c');
    dir.write(out, Bytes{'o', 'l', 'd'});
    const Result r =
        run(dir, {"--csv", dir.path() + "/" + csv + ".csv", in, dir.path() + "/" + out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.readBack(out), dir.readBack("ref.bmp"));
    EXPECT_EQ(dir.readBack(csv + ".csv"), dir.readBack("ref.csv"));
    EXPECT_EQ(listing(dir),
              (std::set<std::string>{"in.bmp", "ref.bmp", "ref.csv", out, csv + ".csv"}));
}

// Each signal whose default action ends the process, while the program writes: its temporary
// files are removed and it ends with the signal (SIGXCPU as ulimit -t sends it, SIGALRM and
// SIGVTALRM as a timer of its own would). OUT is a FIFO that is opened but never read, and the
// image is larger than a pipe holds, so the program is sure to be inside its write, the CSV
// file's new file already made, when the signal comes. The signals a sanitizer may handle itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP) are left out. No core file is written.
TEST(Bmpequalize, SignalsRemoveTheTemporaryFiles) {
    rlimit savedCore{};
    getrlimit(RLIMIT_CORE, &savedCore);
    rlimit noCore = savedCore;
    noCore.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &noCore);
    const int signals[] = {SIGTERM,   SIGINT,  SIGHUP,    SIGQUIT,  SIGPIPE,      SIGALRM,
                           SIGVTALRM, SIGPROF, SIGUSR1,   SIGUSR2,  SIGXCPU,      SIGPOLL,
                           SIGSYS,    SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
    for (const int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        const std::string in = dir.write("in.bmp", makeBmp(1000, 1000, 8, unevenPixels(1000000)));
        const std::string csv = dir.write("t.csv", Bytes{'o', 'l', 'd', ','});
        const std::string fifo = dir.path() + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const std::set<std::string> files = listing(dir);
        // A signal this process ignores would stay ignored in the child.
        struct sigaction defaults {};
        struct sigaction saved {};
        defaults.sa_handler = SIG_DFL;
        sigaction(sig, &defaults, &saved);
        const pid_t pid = start(dir, {"--csv", csv, in, fifo});
        sigaction(sig, &saved, nullptr);
        ASSERT_GT(pid, 0);
        pollfd ready{reader, POLLIN, 0};
        const bool writing = poll(&ready, 1, 60000) == 1;
        EXPECT_TRUE(writing) << "the image never came";
        kill(pid, writing ? sig : SIGKILL);
        const Result r = finish(dir, pid);
        close(reader);
        EXPECT_EQ(r.signal, writing ? sig : SIGKILL);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listing(dir), files);
        EXPECT_EQ(text(dir.readBack("t.csv")), "old,");
    }
    setrlimit(RLIMIT_CORE, &savedCore);
}

// What is printed to standard output is checked: a full disk there fails with status 1 and a
// line on standard error.
TEST(Bmpequalize, FailedWritesToStandardOutputAreReported) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_FAIL() << "cannot run: "
                     << "no /dev/full";
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(5, 3, 24, unevenPixels(45)));
    const std::string full = "No space left on device.\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // clang-format off
        {{"--help"}, "bmpequalize: Failed to write to standard output: " + full},
        {{"--version"}, "bmpequalize: Failed to write to standard output: " + full},
        {{"--report", in, dir.path() + "/out.bmp"}, "bmpequalize: Failed to write to standard output: " + full},
        {{in, "-"}, "bmpequalize: standard output: Failed to write the BMP file: " + full},
        {{"--csv", "-", in, dir.path() + "/out.bmp"}, "bmpequalize: standard output: Failed to write the CSV file: " + full},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Launch launch;
        launch.output = "/dev/full";
        const Result r = run(dir, c.args, launch);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// A GIF file of 30 bytes that declares a screen of width x height pixels, a global table of two
// colours and a frame of one pixel, and ends before that pixel's data: any decoding fails at once.
Bytes screenWithoutPixels(int width, int height, const Bytes& twoColours) {
    const auto u16 = [](int v) {
        return Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    };
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
    for (const Bytes& part : {u16(width), u16(height), Bytes{0x80, 0, 0}, twoColours, Bytes{','},
                              u16(0), u16(0), u16(1), u16(1), Bytes{0, 2}})
        gif.insert(gif.end(), part.begin(), part.end());
    return gif;
}

// OUT's format refuses an image it cannot hold from IN's declared size, naming OUT as the
// writer would, before a pixel is decoded: the file has none, so a decoder that ran would fail
// with its own message. 65535 x 10923 pixels fit an 8-bit BMP (64 KiB a row) but not a 24-bit
// one (192 KiB a row, past 2 GiB in all): the colour a file stores counts only with --color,
// and PNG has no such limit.
TEST(Bmpequalize, OutputLimitIsCheckedBeforeDecoding) {
    TempDir dir;
    const std::string colour =
        dir.write("colour.gif", screenWithoutPixels(65535, 10923, {255, 0, 0, 0, 0, 255}));
    const std::string gray =
        dir.write("gray.gif", screenWithoutPixels(65535, 10923, {0, 0, 0, 255, 255, 255}));
    const std::string name = "bmpequalize: ";
    const std::string tooLarge = "Image is too large for a BMP file.\n";
    const std::string truncated = "{in}: The GIF file is truncated.\n";
    const struct {
        const char* name;
        std::vector<std::string> args;  // {in} is colour.gif unless gray.gif is named
        std::string err;
    } cases[] = {
        // clang-format off
        {"colourToBmp", {"--color", "{in}", "{dir}/out.bmp"}, name + "{dir}/out.bmp: " + tooLarge},
        {"colourToStandardOutput", {"--color", "{in}", "-"}, name + "standard output: " + tooLarge},
        {"colourWithAMethod", {"--color", "--method", "clahe", "{in}", "{dir}/out.bmp"}, name + "{dir}/out.bmp: " + tooLarge},
        {"grayOfAColourFile", {"{in}", "{dir}/out.bmp"}, name + truncated},
        {"grayFileWithColor", {"--color", "{gray}", "{dir}/out.bmp"}, name + "{gray}: The GIF file is truncated.\n"},
        {"colourToPng", {"--color", "{in}", "{dir}/out.png"}, name + truncated},
        {"grayToJpeg", {"{in}", "{dir}/out.jpg"}, name + "{dir}/out.jpg: Image is too large for a JPEG file: at most 65500 pixels a side.\n"},
        {"grayToWebp", {"{in}", "{dir}/out.webp"}, name + "{dir}/out.webp: Image is too large for a WebP file: at most 16383 pixels a side.\n"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        const auto expanded = [&](std::string s) {
            for (const auto& [mark, file] :
                 {std::pair{std::string("{in}"), colour}, std::pair{std::string("{gray}"), gray}}) {
                for (std::size_t at; (at = s.find(mark)) != std::string::npos;)
                    s.replace(at, mark.size(), file);
            }
            return expand(s, dir, "");
        };
        for (const std::string& a : c.args) args.push_back(expanded(a));
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expanded(c.err));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(dir), (std::set<std::string>{"colour.gif", "gray.gif"}));
    }
}

// The gray and, when it has colour, the R G B pixels of an image file.
struct Decoded {
    int width = 0;
    int height = 0;
    Bytes gray;
    Bytes rgb;  // empty for a gray file
};

Decoded decoded(const std::string& file) {
    Image::Picture picture;
    std::string error;
    Decoded d;
    if (!Image::readPicture(file.c_str(), picture, true, error)) return d;
    const std::size_t n = std::size_t(picture.width) * picture.height;
    d.width = picture.width;
    d.height = picture.height;
    d.gray.assign(picture.gray.get(), picture.gray.get() + n);
    if (picture.rgb) d.rgb.assign(picture.rgb.get(), picture.rgb.get() + 3 * n);
    return d;
}

std::vector<unsigned> histogramOf(const Bytes& gray) {
    std::vector<unsigned> h(256);
    for (unsigned char v : gray) ++h[v];
    return h;
}

// What a method gives the gray of the input, by dip's own function.
using MethodResult = std::function<Bytes(const Bytes& gray, int w, int h, const Bytes& refGray)>;

Bytes byClahe(const Bytes& gray, int w, int h, int tilesX, int tilesY, double clip) {
    Bytes out(gray.size());
    EXPECT_TRUE(dip::clahe(gray.data(), w, h, out.data(), tilesX, tilesY, clip));
    return out;
}

// Exact matching to the reference's histogram, or to a flat one without a reference.
Bytes byExact(const Bytes& gray, int w, int h, const Bytes& refGray) {
    std::vector<unsigned> target =
        refGray.empty() ? std::vector<unsigned>(256, 1u) : histogramOf(refGray);
    Bytes out(gray.size());
    EXPECT_TRUE(dip::specifyHistogramExact(gray.data(), w, h, target.data(), out.data()));
    return out;
}

// The levels of gray, each mapped through the 256 entries of lut.
Bytes mapped(const Bytes& gray, const Bytes& lut) {
    Bytes out(gray.size());
    for (std::size_t i = 0; i < gray.size(); ++i) out[i] = lut[gray[i]];
    return out;
}

// The tables of dip's one-table methods whose unused levels have their own entries.
using LevelTable = std::function<Bytes(const Bytes& gray)>;

LevelTable fullTable() {
    return [](const Bytes& gray) {
        Bytes lut(256);
        EXPECT_TRUE(dip::getFullEqualizationTable(histogramOf(gray).data(), lut.data()));
        return lut;
    };
}

LevelTable stretchTable(double saturated) {
    return [saturated](const Bytes& gray) {
        Bytes lut(256);
        EXPECT_TRUE(dip::getStretchTable(histogramOf(gray).data(), saturated, lut.data()));
        return lut;
    };
}

LevelTable gammaTable(double gamma) {
    return [gamma](const Bytes&) {
        Bytes lut(256);
        EXPECT_TRUE(dip::getGammaTable(gamma, lut.data()));
        return lut;
    };
}

struct MethodCase {
    const char* name;
    std::vector<std::string> options;  // "{ref}" stands for the reference image
    int width;                         // of the input
    int height;
    bool singleTable;  // the CSV has an output level per input level
    MethodResult expected;
    // The output levels of the CSV, when an unused level does not map as the level below it.
    LevelTable table = {};
};

// A one-table method's case: OUT is the input mapped by table, and so is the CSV.
MethodCase byTable(const char* name, std::vector<std::string> options, const LevelTable& table) {
    return {name, std::move(options),
            37,   23,
            true, [table](const Bytes& g, int, int, const Bytes&) { return mapped(g, table(g)); },
            table};
}

// Each method and option: OUT equals the dip function's result on the gray that is read, and the
// CSV's columns agree with it: for a method with one table, output_level is that table (a level
// not in use maps as the level in use below it, or to 0 below the darkest); for the others it is
// empty; the counts after are the output's. The input is colour, so the gray is its luma, and
// the reference a gray image of other sizes and levels, so that matching changes the levels.
TEST(Bmpequalize, EachMethodWritesItsDipResult) {
    using R = const Bytes&;
    // clang-format off
    const std::vector<MethodCase> cases = {
        {"default", {}, 37, 23, true, [](R g, int w, int h, R) { return equalized(g, w, h); }},
        {"global", {"--method", "global"}, 37, 23, true,
         [](R g, int w, int h, R) { return equalized(g, w, h); }},
        {"claheDefaults", {"--method", "clahe"}, 37, 23, false,
         [](R g, int w, int h, R) { return byClahe(g, w, h, 8, 8, 2.0); }},
        {"claheGridAndNoClipping", {"--method", "clahe", "--tiles", "2x3", "--clip", "0"}, 37, 23, false,
         [](R g, int w, int h, R) { return byClahe(g, w, h, 2, 3, 0); }},
        {"claheOneTilePerColumn", {"--method", "clahe", "--tiles", "37x1", "--clip", "40"}, 37, 23, false,
         [](R g, int w, int h, R) { return byClahe(g, w, h, 37, 1, 40); }},
        // Smaller than the default grid: as many tiles as pixels in each dimension.
        {"claheDefaultGridOnASmallImage", {"--method", "clahe"}, 5, 3, false,
         [](R g, int w, int h, R) { return byClahe(g, w, h, 5, 3, 2.0); }},
        {"match", {"--method", "match", "--reference", "{ref}"}, 37, 23, true,
         [](R g, int w, int h, R ref) {
             Bytes out(g.size());
             EXPECT_TRUE(dip::matchHistogram(g.data(), w, h, histogramOf(ref).data(), out.data()));
             return out;
         }},
        {"exactFlat", {"--method", "exact"}, 37, 23, false,
         [](R g, int w, int h, R) { return byExact(g, w, h, {}); }},
        {"exactToReference", {"--method", "exact", "--reference", "{ref}"}, 37, 23, false,
         [](R g, int w, int h, R ref) { return byExact(g, w, h, ref); }},
        byTable("full", {"--method", "full"}, fullTable()),
        byTable("stretchDefault", {"--method", "stretch"}, stretchTable(0.35)),
        byTable("stretchFivePercent", {"--method", "stretch", "--saturated", "5"}, stretchTable(5)),
        byTable("stretchNoneSaturated", {"--method", "stretch", "--saturated", "0"}, stretchTable(0)),
        byTable("gammaDefault", {"--method", "gamma"}, gammaTable(0.5)),
        byTable("gammaDarkening", {"--method", "gamma", "--gamma", "2.2"}, gammaTable(2.2)),
    };
    // clang-format on
    TempDir dir;
    Bytes refPixels(19 * 11);
    for (std::size_t i = 0; i < refPixels.size(); ++i)
        refPixels[i] = static_cast<unsigned char>(i < 150 ? 220 + i % 30 : (i * 37) % 90);
    const std::string ref = dir.write("ref.bmp", makeBmp(19, 11, 8, refPixels));
    const Bytes refGray = grayOf(ref);
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.write(
            "in.bmp",
            makeBmp(c.width, c.height, 24, unevenPixels(std::size_t(3) * c.width * c.height)));
        const Bytes gray = grayOf(in);
        const Bytes expected = c.expected(gray, c.width, c.height, refGray);
        std::vector<std::string> args;
        for (const std::string& o : c.options) args.push_back(o == "{ref}" ? ref : o);
        for (const char* tail : {"--csv", "t.csv", "in.bmp", "out.bmp"})
            args.push_back(
                std::string(tail).find('.') == std::string::npos ? tail : dir.path() + "/" + tail);
        const Result r = run(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(grayOf(dir.path() + "/out.bmp"), expected);

        const auto rows = csvRows(text(dir.readBack("t.csv")));
        ASSERT_EQ(rows.size(), 257u);
        const std::vector<unsigned> after = histogramOf(expected);
        std::vector<int> lut(256, -1);
        for (std::size_t i = 0; i < gray.size(); ++i) lut[gray[i]] = expected[i];
        for (int v = 0; v < 256; ++v) {
            if (lut[v] < 0) lut[v] = v == 0 ? 0 : lut[v - 1];
        }
        if (c.table) {
            const Bytes table = c.table(gray);
            lut.assign(table.begin(), table.end());
        }
        for (int v = 0; v < 256; ++v) {
            const auto& row = rows[v + 1];
            ASSERT_EQ(row.size(), 6u) << "level " << v;
            EXPECT_EQ(row[3], c.singleTable ? std::to_string(lut[v]) : "") << "level " << v;
            EXPECT_EQ(row[4], std::to_string(after[v])) << "level " << v;
        }
    }
}

// --color: a colour input gives a colour output in every format that holds colour, each pixel's
// R G B the dip::keepChroma of the input's colour, gray and the method's level; the output's gray
// read back is then what the file shows. A gray input stays a gray file. The input's colours
// reach both ends of the clamp: white and black pixels, and saturated ones.
TEST(Bmpequalize, ColorKeepsTheChromaOfEveryMethod) {
    const int w = 16;
    const int h = 9;
    const std::size_t n = std::size_t(w) * h;
    Bytes rgb = unevenPixels(3 * n);
    const Bytes corners[] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
    for (std::size_t k = 0; k < std::size(corners); ++k)
        std::copy(corners[k].begin(), corners[k].end(), rgb.begin() + 3 * 7 * k);
    Bytes bgr = rgb;
    for (std::size_t i = 0; i < n; ++i) std::swap(bgr[3 * i], bgr[3 * i + 2]);
    TempDir dir;
    const std::string colourIn = dir.write("colour.bmp", makeBmp(w, h, 24, bgr));
    const std::string grayIn =
        dir.write("gray.png", encoded(Image::writePng, w, h, 1, unevenPixels(n)));
    const Decoded colour = decoded(colourIn);
    ASSERT_EQ(colour.rgb, rgb);
    const struct {
        std::vector<std::string> method;
        MethodResult result;
    } methods[] = {
        {{}, [](const Bytes& g, int w, int h, const Bytes&) { return equalized(g, w, h); }},
        {{"--method", "clahe", "--tiles", "2x2"},
         [](const Bytes& g, int w, int h, const Bytes&) { return byClahe(g, w, h, 2, 2, 2.0); }},
        {{"--method", "exact"},
         [](const Bytes& g, int w, int h, const Bytes&) { return byExact(g, w, h, {}); }},
    };
    for (const auto& m : methods) {
        const std::string name = m.method.empty() ? "global" : m.method[1];
        for (const char* out : {"out.bmp", "out.png", "out.ppm", "out.tif"}) {
            SCOPED_TRACE(name + " to " + out);
            const Bytes result = m.result(colour.gray, w, h, {});
            Bytes expected(3 * n);
            ASSERT_TRUE(dip::keepChroma(rgb.data(), colour.gray.data(), result.data(), w, h,
                                        expected.data()));
            std::vector<std::string> args = m.method;
            for (const std::string& a : {std::string("--color"), colourIn, dir.path() + "/" + out})
                args.push_back(a);
            Result r = run(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(decoded(dir.path() + "/" + out).rgb, expected);

            const Decoded grayInput = decoded(grayIn);
            args.back() = dir.path() + "/gray-" + out;
            args[args.size() - 2] = grayIn;
            r = run(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Decoded grayOut = decoded(dir.path() + "/gray-" + out);
            EXPECT_TRUE(grayOut.rgb.empty());
            EXPECT_EQ(grayOut.gray, m.result(grayInput.gray, w, h, {}));
        }
    }
}

// --quality, --lossless and --png-level take effect: a lower JPEG or WebP quality makes a smaller
// file and a higher one a larger; lossless WebP and every PNG level give the equalized image
// exactly, level 0 stored (no smaller than its pixels) and larger than the default's; --color
// writes JPEG and WebP files in colour, close to the exact colours of a BMP.
TEST(Bmpequalize, TheOptionsOfTheCompressedFormats) {
    const int w = 64;
    const int h = 48;
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(w, h, 24, unevenPixels(3 * w * h)));
    const Bytes expected = equalized(grayOf(in), w, h);
    const auto made = [&](std::vector<std::string> args, const std::string& out) {
        args.push_back(in);
        args.push_back(dir.path() + "/" + out);
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir.readBack(out);
    };
    for (const char* extension : {".jpg", ".webp"}) {
        SCOPED_TRACE(extension);
        const std::size_t byDefault = made({}, std::string("q90") + extension).size();
        EXPECT_LT(made({"--quality", "30"}, std::string("q30") + extension).size(), byDefault);
        EXPECT_GT(made({"--quality", "100"}, std::string("q100") + extension).size(), byDefault);
    }
    EXPECT_EQ(pictureGray(made({"--lossless"}, "lossless.webp")), expected);
    const Bytes stored = made({"--png-level", "0"}, "0.png");
    const Bytes fastest = made({}, "1.png");
    EXPECT_GE(stored.size(), expected.size());
    EXPECT_GT(stored.size(), fastest.size());
    for (const Bytes& png : {stored, fastest, made({"--png-level", "9"}, "9.png")})
        EXPECT_EQ(pictureGray(png), expected);

    // Colour that changes smoothly, as the 4:2:0 chroma of JPEG and lossy WebP can hold it.
    Bytes smooth(3 * w * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* bgr = &smooth[3 * (y * w + x)];
            bgr[0] = static_cast<unsigned char>(40 + 3 * x);
            bgr[1] = static_cast<unsigned char>(200 - 3 * y);
            bgr[2] = static_cast<unsigned char>(60 + x + 2 * y);
        }
    }
    dir.write("in.bmp", makeBmp(w, h, 24, smooth));
    made({"--color"}, "colour.bmp");
    const Decoded exact = decoded(dir.path() + "/colour.bmp");
    for (const char* out : {"colour.jpg", "colour.webp"}) {
        SCOPED_TRACE(out);
        made({"--color"}, out);
        const Decoded d = decoded(dir.path() + "/" + out);
        ASSERT_EQ(d.rgb.size(), exact.rgb.size());
        EXPECT_GE(psnr(d.rgb, exact.rgb), 38.0);
    }
}

// A method through a mask, as dip gives it: a one-table method's table of the counts in the mask
// (their number as width, 1 as height), applied to those pixels alone; or another's whole result.
struct MaskCase {
    std::vector<std::string> options;  // "{ref}" stands for the reference image
    std::function<bool(const unsigned* counts, int n, unsigned char* lut)> table = {};
    std::function<bool(const Bytes& gray, int w, int h, const Bytes& mask, unsigned char* out)>
        result = {};
};

// --mask: only the pixels whose mask level is not 0 are counted and change, by every method; the
// others are written as IN has them, and with --color keep their colour exactly. The CSV still
// counts the whole images, its output level the table of the pixels in the mask. The mask, a
// gray PNG of levels 0 (out), 1 and 128, crosses CLAHE's tiles.
TEST(Bmpequalize, MaskChangesOnlyItsPixels) {
    const int w = 24;
    const int h = 15;
    const std::size_t n = std::size_t(w) * h;
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(w, h, 24, unevenPixels(3 * n)));
    const Decoded input = decoded(in);
    Bytes mask(n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            mask[y * w + x] = (x / 3 + y / 2) % 3 == 0 ? 0 : (x + y) % 2 ? 1 : 128;
    }
    const std::string maskFile = dir.write("mask.png", encoded(Image::writePng, w, h, 1, mask));
    Bytes refPixels(11 * 7);
    for (std::size_t i = 0; i < refPixels.size(); ++i)
        refPixels[i] = static_cast<unsigned char>(150 + (i * 13) % 90);
    const std::string ref = dir.write("ref.bmp", makeBmp(11, 7, 8, refPixels));
    const std::vector<unsigned> target = histogramOf(grayOf(ref));
    const std::vector<unsigned> ones(256, 1);
    const MaskCase cases[] = {
        {{},
         [](const unsigned* c, int in, unsigned char* lut) {
             return dip::getEqualizationTable(c, in, 1, lut);
         }},
        {{"--method", "match", "--reference", "{ref}"},
         [&](const unsigned* c, int in, unsigned char* lut) {
             return dip::getMatchingTable(c, in, 1, target.data(), lut);
         }},
        {{"--method", "full"},
         [](const unsigned* c, int, unsigned char* lut) {
             return dip::getFullEqualizationTable(c, lut);
         }},
        {{"--method", "stretch", "--saturated", "2"},
         [](const unsigned* c, int, unsigned char* lut) {
             return dip::getStretchTable(c, 2, lut);
         }},
        {{"--method", "gamma"},
         [](const unsigned*, int, unsigned char* lut) { return dip::getGammaTable(0.5, lut); }},
        {{"--method", "clahe", "--tiles", "3x2"},
         {},
         [](const Bytes& g, int w, int h, const Bytes& m, unsigned char* out) {
             return dip::claheMasked(g.data(), w, h, out, 3, 2, 2.0, m.data());
         }},
        {{"--method", "exact"},
         {},
         [&](const Bytes& g, int w, int h, const Bytes& m, unsigned char* out) {
             return dip::specifyHistogramExactMasked(g.data(), w, h, ones.data(), out, m.data());
         }},
    };
    for (const MaskCase& c : cases) {
        std::vector<std::string> args;
        for (const std::string& o : c.options) args.push_back(o == "{ref}" ? ref : o);
        SCOPED_TRACE(c.options.empty() ? "global" : c.options[1]);
        const Bytes& gray = input.gray;
        Bytes expected(n);
        Bytes lut(256);
        if (c.table) {
            std::vector<unsigned> counts(256);
            ASSERT_TRUE(dip::getMaskedHistogram(gray.data(), w, h, mask.data(), counts.data()));
            int inMask = 0;
            for (unsigned count : counts) inMask += static_cast<int>(count);
            ASSERT_TRUE(c.table(counts.data(), inMask, lut.data()));
            ASSERT_TRUE(
                dip::applyTable(gray.data(), w, h, lut.data(), mask.data(), expected.data()));
        } else {
            ASSERT_TRUE(c.result(gray, w, h, mask, expected.data()));
        }
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_TRUE(mask[i] || expected[i] == gray[i]) << i;
            changed += expected[i] != gray[i];
        }
        EXPECT_GT(changed, n / 3);

        std::vector<std::string> grayArgs = args;
        for (const std::string& a : {std::string("--mask"), maskFile, std::string("--csv"),
                                     dir.path() + "/t.csv", in, dir.path() + "/out.pgm"})
            grayArgs.push_back(a);
        Result r = run(dir, grayArgs);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(decoded(dir.path() + "/out.pgm").gray, expected);
        const auto rows = csvRows(text(dir.readBack("t.csv")));
        ASSERT_EQ(rows.size(), 257u);
        const std::vector<unsigned> before = histogramOf(gray);
        const std::vector<unsigned> after = histogramOf(expected);
        for (int v = 0; v < 256; ++v) {
            const auto& row = rows[v + 1];
            ASSERT_EQ(row.size(), 6u) << "level " << v;
            EXPECT_EQ(row[1], std::to_string(before[v])) << "level " << v;
            EXPECT_EQ(row[3], c.table ? std::to_string(lut[v]) : "") << "level " << v;
            EXPECT_EQ(row[4], std::to_string(after[v])) << "level " << v;
        }

        Bytes colour(3 * n);
        ASSERT_TRUE(
            dip::keepChroma(input.rgb.data(), gray.data(), expected.data(), w, h, colour.data()));
        std::vector<std::string> colourArgs = args;
        for (const std::string& a :
             {std::string("--color"), std::string("--mask"), maskFile, in, dir.path() + "/out.ppm"})
            colourArgs.push_back(a);
        r = run(dir, colourArgs);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes written = decoded(dir.path() + "/out.ppm").rgb;
        EXPECT_EQ(written, colour);
        Bytes kept = written;
        for (std::size_t i = 0; i < n; ++i) {
            if (!mask[i]) std::copy(&input.rgb[3 * i], &input.rgb[3 * i + 3], &kept[3 * i]);
        }
        EXPECT_EQ(written, kept) << "a pixel out of the mask changed its colour";
    }
}

// Full-range equalization is cv::equalizeHist byte for byte, on images of one level, two, every
// level, ties to even (N - cum(m) = 510 makes every other product k + 1/2), and of hundreds of
// thousands of pixels, whose single-precision products round. Debian's python3 with cv2 makes
// OpenCV's outputs from the raw levels.
TEST(Bmpequalize, FullIsOpenCvsEqualizeHist) {
    const char* python = PYTHON3;
    if (std::system((std::string(python) + " -c 'import cv2' 2>/dev/null").c_str()) != 0)
        GTEST_FAIL() << "cannot run: "
                     << "python3 with cv2 is not installed";
    std::mt19937 random(5);
    const auto image = [&](std::size_t n, const std::function<int()>& level) {
        Bytes b(n);
        for (unsigned char& v : b) v = static_cast<unsigned char>(std::clamp(level(), 0, 255));
        return b;
    };
    Bytes ties = {0};
    for (int v = 1; ties.size() < 511; ++v) ties.insert(ties.end(), v % 3 + 1, v);
    ties.resize(511);
    std::normal_distribution<double> dark(70, 12);
    std::geometric_distribution<int> skewed(0.02);
    const struct {
        const char* name;
        int width;
        int height;
        Bytes gray;
    } cases[] = {
        {"constant", 5, 4, Bytes(20, 77)},
        {"twoLevels", 7, 3, image(21, [&] { return random() % 2 ? 20 : 200; })},
        {"oneBright", 31, 17, image(31 * 17, [i = 0]() mutable { return i++ == 200 ? 250 : 10; })},
        {"everyLevel", 256, 3, image(768, [i = 0]() mutable { return i++ % 256; })},
        {"ties", 511, 1, ties},
        {"darkBand", 301, 203, image(301 * 203, [&] { return static_cast<int>(dark(random)); })},
        {"skewed", 997, 613, image(997 * 613, [&] { return 30 + skewed(random); })},
        {"noise", 640, 480, image(640 * 480, [&] { return static_cast<int>(random() % 256); })},
    };
    TempDir dir;
    std::string script =
        "import sys, numpy, cv2\n"
        "for name, w, h in zip(*[iter(sys.argv[1:])] * 3):\n"
        "    gray = numpy.fromfile(name + '.raw', numpy.uint8).reshape(int(h), int(w))\n"
        "    cv2.equalizeHist(gray).tofile(name + '.cv')\n";
    std::string command = std::string(python) + " -c \"" + script + "\"";
    for (const auto& c : cases) {
        const std::string base = dir.path() + "/" + c.name;
        dir.write(std::string(c.name) + ".raw", c.gray);
        dir.write(std::string(c.name) + ".pgm", withHeader("P5\n" + std::to_string(c.width) + " " +
                                                               std::to_string(c.height) + "\n255\n",
                                                           c.gray));
        const Result r = run(dir, {"--method", "full", base + ".pgm", base + "-full.pgm"});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        command += " " + base + " " + std::to_string(c.width) + " " + std::to_string(c.height);
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ours = decoded(dir.path() + "/" + c.name + "-full.pgm").gray;
        const Bytes theirs = dir.readBack(std::string(c.name) + ".cv");
        ASSERT_EQ(theirs.size(), c.gray.size());
        EXPECT_EQ(ours, theirs);
    }
}

// The one regular file below folder.
std::string onlyFile(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? "" : files[0];
}

// A batch takes --saturated and --gamma as one run does, and so does the table of --stack, which
// for one file is that file's own.
TEST(Bmpequalize, BatchTakesTheParametersOptions) {
    TempDir dir;
    const std::string in = dir.write("in.bmp", makeBmp(37, 23, 24, unevenPixels(3 * 37 * 23)));
    const std::vector<std::string> methods[] = {
        {"--method", "stretch", "--saturated", "5"},
        {"--method", "gamma", "--gamma", "2.2"},
        {"--method", "full"},
    };
    for (const auto& method : methods) {
        SCOPED_TRACE(method.back());
        std::vector<std::string> single = method;
        single.push_back(in);
        single.push_back(dir.path() + "/single.bmp");
        ASSERT_EQ(run(dir, single).status, 0);
        const Bytes expected = dir.readBack("single.bmp");
        for (const bool stack : {false, true}) {
            SCOPED_TRACE(stack ? "--stack" : "its own table");
            std::filesystem::remove_all(dir.path() + "/batch");
            std::vector<std::string> args = method;
            if (stack) args.push_back("--stack");
            for (const std::string& a : {std::string("--outdir"), dir.path() + "/batch", in})
                args.push_back(a);
            const Result r = run(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::ifstream file(onlyFile(dir.path() + "/batch"), std::ios::binary);
            EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(file), {}) == expected);
        }
    }
}

}  // namespace
