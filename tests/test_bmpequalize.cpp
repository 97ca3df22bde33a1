// Tests of the bmpequalize program, run as a child process with its output in files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Bmp.h"
#include "bmp_builder.h"
#include "gray.h"
#include "histogram.h"

extern char** environ;

namespace {

using testbmp::Bytes;
using testbmp::makeBmp;
using testbmp::TempDir;

struct Result {
    int status = -1;  // exit status; -1 when the program did not start or did not exit
    std::string out;
    std::string err;
};

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Runs the program with args; its standard output and error go to files of dir.
Result run(const TempDir& dir, std::vector<std::string> args) {
    std::string program = BMPEQUALIZE_PATH;
    std::vector<char*> argv = {program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outFile = dir.path() + "/stdout";
    const std::string errFile = dir.path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Result r;
    if (spawned != 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = text(dir.readBack("stdout"));
    r.err = text(dir.readBack("stderr"));
    return r;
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
// takes (raw indices for 8 bits, whatever the palette says; luma for the others), a plain run
// prints nothing, and every column of --csv agrees with the images.
TEST(Bmpequalize, OutputIsTheEqualizedGrayOfEveryDepth) {
    const int w = 37;
    const int h = 23;
    for (int bitCount : {8, 16, 24, 32}) {
        SCOPED_TRACE(bitCount);
        TempDir dir;
        const Bytes pixels = unevenPixels(static_cast<std::size_t>(w) * h * bitCount / 8);
        Bytes file = makeBmp(w, h, bitCount, pixels);
        if (bitCount == 8) {
            for (int k = 0; k < 256; ++k)  // an inverted palette, which must not matter
                file[54 + 4 * k] = file[55 + 4 * k] = file[56 + 4 * k] =
                    static_cast<unsigned char>(255 - k);
        }
        const std::string in = dir.write("in.bmp", file);
        const Bytes gray = grayOf(in);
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
        EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getDataSize()), expected);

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
              "===== Bmp =====\n"
              "Width: 4 pixels\n"
              "Height: 2 pixels\n"
              "Bit Count: 8 bits\n"
              "Data Size: 8 bytes\n"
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

// {in} is a valid input, {out} a name in the temporary folder, {dir} the folder.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;          // the whole standard error; "{usage}" for the usage text
    bool outWritten = false;  // the output comes before the CSV file
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ErrorCase> errorCases() {
    const std::string name = "bmpequalize: ";
    return {
        {"noArguments", {}, 2, name + "Expected an input and an output file name.\n\n{usage}"},
        {"oneFile", {"{in}"}, 2, name + "Expected an input and an output file name.\n\n{usage}"},
        {"threeFiles",
         {"{in}", "{out}", "{dir}/more.bmp"},
         2,
         name + "Expected an input and an output file name.\n\n{usage}"},
        {"unknownOption",
         {"--frobnicate", "{in}", "{out}"},
         2,
         name + "Unknown option --frobnicate.\n\n{usage}"},
        {"csvWithoutName",
         {"{in}", "{out}", "--csv"},
         2,
         name + "Option --csv needs a file name.\n\n{usage}"},
        {"missingInput",
         {"{dir}/missing.bmp", "{out}"},
         1,
         name + "{dir}/missing.bmp: Failed to open a BMP file to read.\n"},
        {"notABmp",
         {"{dir}/text.bmp", "{out}"},
         1,
         name + "{dir}/text.bmp: Magic ID is invalid.\n"},
        {"noPixels",
         {"{dir}/empty.bmp", "{out}"},
         1,
         name + "{dir}/empty.bmp: The image has no pixels.\n"},
        {"outputFolderMissing",
         {"{in}", "{dir}/no/out.bmp"},
         1,
         name + "{dir}/no/out.bmp: Failed to open an optput file.\n"},
        {"outputFull",
         {"{in}", "/dev/full"},
         1,
         name + "/dev/full: Failed to write the output file.\n"},
        {"sameFile",
         {"{in}", "{in}"},
         1,
         name + "{in}: Names the input file, which is not overwritten.\n"},
        {"sameFileOtherSpelling",
         {"{in}", "{dir}/./in.bmp"},
         1,
         name + "{dir}/./in.bmp: Names the input file, which is not overwritten.\n"},
        {"sameFileThroughLink",
         {"{in}", "{dir}/link.bmp"},
         1,
         name + "{dir}/link.bmp: Names the input file, which is not overwritten.\n"},
        {"csvIsInput",
         {"--csv", "{in}", "{in}", "{out}"},
         1,
         name + "{in}: Names the input or the output file.\n"},
        {"csvUnwritable",
         {"--csv", "{dir}/no/t.csv", "{in}", "{out}"},
         1,
         name + "{dir}/no/t.csv: Failed to write the CSV file.\n",
         true},
    };
}

std::string expand(std::string s, const TempDir& dir, const std::string& usage) {
    const std::pair<std::string, std::string> marks[] = {{"{in}", dir.path() + "/in.bmp"},
                                                         {"{out}", dir.path() + "/out.bmp"},
                                                         {"{dir}", dir.path()},
                                                         {"{usage}", usage}};
    for (const auto& [mark, value] : marks) {
        for (std::size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, mark.size(), value);
    }
    return s;
}

class BmpequalizeError : public ::testing::TestWithParam<ErrorCase> {};

// The exit status and the whole standard error of each error path; nothing on standard output,
// the input unchanged, and no output file unless the failure came after it.
TEST_P(BmpequalizeError, StatusAndMessage) {
    const ErrorCase& c = GetParam();
    if (c.name == std::string("outputFull") && !std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const Bytes input = makeBmp(3, 2, 8, {1, 2, 3, 4, 5, 6});
    dir.write("in.bmp", input);
    dir.write("text.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
    dir.write("empty.bmp", makeBmp(3, 0, 8, {}));
    std::filesystem::create_symlink(dir.path() + "/in.bmp", dir.path() + "/link.bmp");
    const std::string usage = run(dir, {"--help"}).out;
    ASSERT_NE(usage.find("Usage: bmpequalize"), std::string::npos);

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a, dir, usage));
    const Result r = run(dir, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, expand(c.err, dir, usage));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.readBack("in.bmp"), input);
    EXPECT_EQ(std::filesystem::exists(dir.path() + "/out.bmp"), c.outWritten);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpequalizeError, ::testing::ValuesIn(errorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bmpequalize, HelpGoesToStandardOutput) {
    TempDir dir;
    for (const char* option : {"-h", "--help"}) {
        const Result r = run(dir, {option, "ignored.bmp"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: bmpequalize [--report] [--csv FILE] IN.bmp OUT.bmp\n", 0),
                  0u);
        EXPECT_NE(r.out.find("population standard deviation"), std::string::npos);
    }
}

TEST(Bmpequalize, VersionGoesToStandardOutput) {
    TempDir dir;
    const Result r = run(dir, {"--version", "ignored.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "bmpequalize " HISTVIEW_VERSION "\n");
}

}  // namespace
