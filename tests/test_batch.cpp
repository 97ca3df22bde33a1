// Tests of bmpequalize's batch mode, run as a child process on folders of images built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bmp_builder.h"
#include "child_process.h"
#include "histogram.h"
#include "picture.h"
#include "write.h"

namespace {

namespace fs = std::filesystem;
using testbmp::Bytes;
using testbmp::TempDir;

struct Result {
    int status = -1;  // exit status; -1 when the program did not exit by itself
    int signal = 0;   // the signal that ended it
    std::string out;
    std::string err;
};

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& file, const std::string& bytes) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

pid_t start(const TempDir& dir, const std::vector<std::string>& args, int input = -1,
            const std::string& errFile = "") {
    return testproc::start(BMPEQUALIZE_PATH, args, dir.path() + "/stdout",
                           errFile.empty() ? dir.path() + "/stderr" : errFile, input, {},
                           dir.path());
}

Result finish(const TempDir& dir, pid_t pid) {
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    r.out = slurp(dir.path() + "/stdout");
    r.err = slurp(dir.path() + "/stderr");
    return r;
}

// Runs bmpequalize with args in dir, which the relative names of args are taken from.
Result run(const TempDir& dir, const std::vector<std::string>& args, int input = -1) {
    return finish(dir, start(dir, args, input));
}

// Every regular file below folder (relative to it) and its bytes.
std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = slurp(entry.path().string());
    }
    return files;
}

// Whether two trees hold the same names with the same bytes; the names that differ in
// message, not the bytes.
::testing::AssertionResult sameTrees(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
    std::string differ;
    for (const auto& [name, bytes] : a) {
        if (!b.count(name) || b.at(name) != bytes) differ += " " + name;
    }
    for (const auto& [name, bytes] : b) {
        if (!a.count(name)) differ += " " + name;
    }
    if (differ.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "files that differ:" << differ;
}

// A gray image whose levels crowd a band that depends on seed, so that every file of a folder
// has its own histogram.
Bytes grayPixels(int w, int h, int seed) {
    Bytes p(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<unsigned char>(40 + seed * 17 + (i * 7 + i / w * 3) % (20 + seed * 5));
    return p;
}

std::string bmpFile(int w, int h, int seed) {
    const Bytes b = testbmp::makeBmp(w, h, 8, grayPixels(w, h, seed));
    return std::string(b.begin(), b.end());
}

// A colour PNG, from the library's writer, so that --color has chroma to keep.
std::string pngFile(const TempDir& dir, int w, int h, int seed) {
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>(60 + seed * 11 + (i * 13) % (50 + seed * 3));
    const std::string file = dir.path() + "/png-fixture";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string error;
    Image::writePng(fd, w, h, 3, rgb.data(), error);
    close(fd);
    const std::string bytes = slurp(file);
    unlink(file.c_str());
    return bytes;
}

// The sample tree: three images at three depths, and a file that is no image.
void makeTree(const TempDir& dir) {
    spit(dir.path() + "/in/a.bmp", bmpFile(37, 23, 1));
    spit(dir.path() + "/in/sub/b.png", pngFile(dir, 29, 31, 2));
    spit(dir.path() + "/in/sub/deeper/c.bmp", bmpFile(64, 40, 3));
    spit(dir.path() + "/in/notes.txt", "not an image\n");
}

// The names of the files below dir that a batch's writes may leave (".hv" and six characters).
std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 9 && name.rfind(".hv", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
}

std::vector<std::vector<std::string>> joblogRows(const std::string& file) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(slurp(file));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::size_t from = 0;
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            cells.push_back(line.substr(from, tab - from));
        cells.push_back(line.substr(from));
        rows.push_back(cells);
    }
    return rows;
}

// For each method, any number of jobs and with or without colour: the folder mirrored below
// DIR, each output byte for byte what bmpequalize writes from that one file, the file that is no
// image skipped, and the summary.
TEST(Batch, MirrorsTheTreeWithTheBytesOfSingleRuns) {
    TempDir dir;
    makeTree(dir);
    spit(dir.path() + "/ref.bmp", bmpFile(16, 16, 5));
    struct Case {
        std::vector<std::string> options;
        std::string jobs;
    };
    const Case cases[] = {
        {{}, "1"},
        {{}, "3"},
        {{"--color"}, "16"},
        {{"--method", "clahe", "--tiles", "3x2", "--clip", "1.5"}, "2"},
        {{"--method", "match", "--reference", "ref.bmp", "--color"}, "2"},
        {{"--method", "exact"}, "4"},
        {{"--format", "pgm"}, "2"},
    };
    const std::map<std::string, std::string> inputs = {{"a.bmp", "in/a.bmp"},
                                                       {"sub/b.png", "in/sub/b.png"},
                                                       {"sub/deeper/c.bmp", "in/sub/deeper/c.bmp"}};
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& o : c.options) shown += o + " ";
        SCOPED_TRACE(shown + "--jobs " + c.jobs);
        fs::remove_all(dir.path() + "/out");
        std::vector<std::string> args = c.options;
        for (const char* a : {"--jobs", c.jobs.c_str(), "-r", "--outdir", "out", "in"})
            args.push_back(a);
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "4 files: 3 written, 1 skipped, 0 failed\n");
        const auto written = tree(dir.path() + "/out");
        const bool pgm = c.options.size() == 2 && c.options[1] == "pgm";
        ASSERT_EQ(written.size(), 3u);
        for (const auto& [place, input] : inputs) {
            const std::string name =
                pgm ? fs::path(place).replace_extension(".pgm").string() : place;
            const std::string out = "single" + fs::path(name).extension().string();
            std::vector<std::string> single = c.options;
            single.push_back(input);
            single.push_back(out);
            ASSERT_EQ(run(dir, single).status, 0) << place;
            ASSERT_TRUE(written.count(name)) << name;
            EXPECT_TRUE(written.at(name) == slurp(dir.path() + "/" + out)) << name;
        }
    }
}

// --name's marks; the format from the output's name as OUT's; a name two inputs share fails
// for the later one, a name that climbs out of DIR for its input; a bad template is wrong usage.
// A 16-bit file: gray or RGB, written by the library's 16-bit writer (PNG or TIFF), or R G B A
// of maxval 65535 as PAM, transparent where x + y is a multiple of 3.
std::string deepFile(const TempDir& dir, const std::string& kind, int w, int h, int seed) {
    const int channels = kind == "rgb" ? 3 : kind == "pam" ? 4 : 1;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(w) * h * channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint16_t>(9000 + seed * 700 + (i * 2731) % (9000 + seed * 3));
    if (kind == "pam") {
        std::string pam = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                          "\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::size_t pixel = i / 4;
            const bool clear = i % 4 == 3 && (pixel % w + pixel / w) % 3 == 0;
            const std::uint16_t v = clear ? 0 : samples[i];
            pam += {static_cast<char>(v >> 8), static_cast<char>(v)};
        }
        return pam;
    }
    const std::string file = dir.path() + "/deep-fixture";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string error;
    if (kind == "tiff")
        Image::writeTiff16(fd, w, h, channels, samples.data(), error);
    else
        Image::writePng16(fd, w, h, channels, samples.data(), Image::WriteOptions{}, error);
    close(fd);
    const std::string bytes = slurp(file);
    unlink(file.c_str());
    return bytes;
}

// --depth, 16-bit inputs kept at 16 bits where the output holds them, --alpha-mask and a
// reference of 16 bits read at both depths: each output the bytes of a single run.
TEST(Batch, SixteenBitsAndAlphaMaskWithTheBytesOfSingleRuns) {
    TempDir dir;
    spit(dir.path() + "/in/g.png", deepFile(dir, "gray", 23, 17, 1));
    spit(dir.path() + "/in/c.tif", deepFile(dir, "rgb", 19, 13, 2));
    spit(dir.path() + "/in/a.pam", deepFile(dir, "pam", 21, 11, 3));
    spit(dir.path() + "/in/e.bmp", bmpFile(17, 9, 4));
    spit(dir.path() + "/ref.png", deepFile(dir, "gray", 16, 16, 5));
    const std::vector<std::string> cases[] = {
        {},
        {"--depth", "8"},
        {"--depth", "16", "--format", "png"},
        {"--alpha-mask", "--color", "--format", "tiff"},
        {"--method", "clahe", "--tiles", "3x2", "--alpha-mask", "--format", "ppm"},
        {"--method", "match", "--reference", "ref.png", "--format", "png"},
    };
    for (const std::vector<std::string>& options : cases) {
        std::string shown;
        for (const std::string& o : options) shown += o + " ";
        SCOPED_TRACE(shown);
        fs::remove_all(dir.path() + "/out");
        std::vector<std::string> args = options;
        for (const char* a : {"--jobs", "2", "-r", "--outdir", "out", "in"}) args.push_back(a);
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto written = tree(dir.path() + "/out");
        ASSERT_EQ(written.size(), 4u);
        for (const auto& [name, bytes] : written) {
            const std::string input = "in/" + fs::path(name).stem().string() +
                                      (name[0] == 'a'   ? ".pam"
                                       : name[0] == 'c' ? ".tif"
                                       : name[0] == 'e' ? ".bmp"
                                                        : ".png");
            std::vector<std::string> single = options;
            single.push_back(input);
            single.push_back("single" + fs::path(name).extension().string());
            ASSERT_EQ(run(dir, single).status, 0) << name;
            EXPECT_TRUE(bytes == slurp(dir.path() + "/" + single.back())) << name;
        }
    }
}

TEST(Batch, NameTemplate) {
    TempDir dir;
    makeTree(dir);
    spit(dir.path() + "/in/sub/a.bmp", bmpFile(8, 8, 4));
    struct Case {
        std::vector<std::string> options;
        int status;
        std::vector<std::string> outputs;
        std::string error;  // a part of standard error
    };
    const Case cases[] = {
        {{"--name", "{method}/{dir}/{stem}.png"},
         0,
         {"global/a.png", "global/sub/a.png", "global/sub/b.png", "global/sub/deeper/c.png"},
         "5 files: 4 written, 1 skipped, 0 failed\n"},
        {{"--name", "{stem}-{method}.{ext}", "--format", "pgm", "--method", "exact"},
         1,
         {"a-exact.pgm", "b-exact.pgm", "c-exact.pgm"},
         "bmpequalize: in/sub/a.bmp: Its output out/a-exact.pgm is also that of in/a.bmp, before "
         "it in the list.\n"},
        {{"--name", "{dir}/../../{stem}.{ext}"},
         1,
         {"c.bmp"},
         "in/a.bmp: Its name from --name, ../../a.bmp, is no file below --outdir."},
        {{"--name", "{stem}.{size}"}, 2, {}, "Unknown mark {size} in --name"},
        {{"--name", "/{stem}"}, 2, {}, "not empty, not starting with /"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1]);
        fs::remove_all(dir.path() + "/out");
        std::vector<std::string> args = c.options;
        for (const char* a : {"-r", "--outdir", "out", "in"}) args.push_back(a);
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        std::vector<std::string> names;
        for (const auto& [name, bytes] : tree(dir.path() + "/out")) names.push_back(name);
        EXPECT_EQ(names, c.outputs);
    }
    // The format follows the name: a .png output is a PNG, a name of no format's extension BMP.
    fs::remove_all(dir.path() + "/out");
    ASSERT_EQ(
        run(dir, {"--name", "{stem}.{ext}", "--outdir", "out", "in/a.bmp", "in/sub/b.png"}).status,
        0);
    EXPECT_EQ(slurp(dir.path() + "/out/b.png").substr(1, 3), "PNG");
    EXPECT_EQ(slurp(dir.path() + "/out/a.bmp").substr(0, 2), "BM");
}

// An output that is an input, through DIR being the inputs' folder or a link to an input, is
// refused for that file, whatever --overwrite says, and the input is kept.
TEST(Batch, AnOutputIsNeverAnInput) {
    TempDir dir;
    makeTree(dir);
    const std::string original = slurp(dir.path() + "/in/a.bmp");
    Result r =
        run(dir, {"--overwrite", "--name", "{dir}/{stem}.bmp", "-r", "--outdir", "in", "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bmpequalize: in/a.bmp: Its output in/a.bmp names an input file, which "
                         "is not overwritten.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("4 files: 1 written, 1 skipped, 2 failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir.path() + "/in/a.bmp"), original);
    EXPECT_TRUE(fs::exists(dir.path() + "/in/sub/b.bmp"));  // b.png's output is no input

    fs::create_directories(dir.path() + "/out/in");
    fs::create_symlink("../../in/a.bmp", dir.path() + "/out/in/a.bmp");
    r = run(dir, {"--overwrite", "--outdir", "out", "in/a.bmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("names an input file"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir.path() + "/in/a.bmp"), original);
}

// An existing output is skipped and kept; --overwrite replaces it with the same bytes a first
// run wrote.
TEST(Batch, ExistingOutputsAreSkippedUnlessOverwritten) {
    TempDir dir;
    makeTree(dir);
    ASSERT_EQ(run(dir, {"-r", "--outdir", "out", "in"}).status, 0);
    const auto first = tree(dir.path() + "/out");
    spit(dir.path() + "/out/sub/b.png", "kept");
    Result r = run(dir, {"-r", "--outdir", "out", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "4 files: 0 written, 4 skipped, 0 failed\n");
    EXPECT_EQ(slurp(dir.path() + "/out/sub/b.png"), "kept");
    r = run(dir, {"--overwrite", "-r", "--outdir", "out", "in"});
    EXPECT_EQ(r.err, "4 files: 3 written, 1 skipped, 0 failed\n");
    EXPECT_TRUE(sameTrees(tree(dir.path() + "/out"), first));
}

// The joblog: a header, then one row per input in sorted order with its output, status,
// milliseconds and message, names with tabs and newlines escaped. --resume with the same joblog
// skips what it records as done, adds rows for the rest only, and retries what failed.
TEST(Batch, JoblogAndResume) {
    TempDir dir;
    makeTree(dir);
    spit(dir.path() + "/in/tab\there.bmp", bmpFile(9, 9, 6));
    spit(dir.path() + "/in/new\nline.bmp", "BMbroken");
    Result r = run(dir, {"--joblog", "log.tsv", "-r", "--outdir", "out", "in"});
    EXPECT_EQ(r.status, 1);
    auto rows = joblogRows(dir.path() + "/log.tsv");
    const std::vector<std::string> header = {"input", "output", "status", "ms", "message"};
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], header);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"in/a.bmp", "written"},
        {"in/new\\nline.bmp", "failed"},
        {"in/notes.txt", "skipped"},
        {"in/sub/b.png", "written"},
        {"in/sub/deeper/c.bmp", "written"},
        {"in/tab\\there.bmp", "written"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        ASSERT_EQ(rows[i + 1].size(), 5u);
        EXPECT_EQ(rows[i + 1][0], expected[i].first);
        EXPECT_EQ(rows[i + 1][2], expected[i].second);
        EXPECT_TRUE(std::regex_match(rows[i + 1][3], std::regex("[0-9]+")));
        EXPECT_EQ(rows[i + 1][4].empty(), expected[i].second == "written");
    }
    EXPECT_EQ(rows[1][1], "out/a.bmp");
    EXPECT_EQ(rows[3][4], "Not an image file the reader takes.");

    // The broken file mended and one output removed: only the failed input is read again; the
    // removed output stays removed, since the joblog records its input as written.
    spit(dir.path() + "/in/new\nline.bmp", bmpFile(5, 5, 7));
    fs::remove(dir.path() + "/out/a.bmp");
    r = run(dir, {"--joblog", "log.tsv", "--resume", "log.tsv", "-r", "--outdir", "out", "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "6 files: 1 written, 5 skipped, 0 failed\n");
    rows = joblogRows(dir.path() + "/log.tsv");
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[7][0], "in/new\\nline.bmp");
    EXPECT_EQ(rows[7][2], "written");
    EXPECT_FALSE(fs::exists(dir.path() + "/out/a.bmp"));
    EXPECT_TRUE(fs::exists(dir.path() + "/out/new\nline.bmp"));

    // Another joblog gets a row for every input, the resumed ones too.
    r = run(dir, {"--joblog", "again.tsv", "--resume", "log.tsv", "-r", "--outdir", "out", "in"});
    EXPECT_EQ(r.err, "6 files: 0 written, 6 skipped, 0 failed\n");
    rows = joblogRows(dir.path() + "/again.tsv");
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[2][4], "Done, as the joblog of --resume records.");
}

// Wrong usage is status 2 with the usage; a failed input status 1, with the summary and each
// failed name and its reason last; a file of the batch itself that cannot be read status 1.
TEST(Batch, ExitStatusesAndMessages) {
    TempDir dir;
    makeTree(dir);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{"--jobs", "0", "--outdir", "out", "in/a.bmp"}, 2, "Bad count 0 for --jobs"},
        {{"--shard", "4/4", "--outdir", "out", "in/a.bmp"}, 2, "Bad share 4/4 for --shard"},
        {{"--sync", "later", "--outdir", "out", "in/a.bmp"}, 2, "Unknown value later for --sync"},
        {{"--jobs", "2", "in/a.bmp", "out.bmp"}, 2, "Option --jobs is one of batch mode"},
        {{"--outdir", "out"}, 2, "A batch needs inputs"},
        {{"--outdir", "out", "-"}, 2, "Standard input is no input of a batch"},
        {{"-0", "--outdir", "out", "in/a.bmp"},
         2,
         "Option -0 applies to the names of --files-from"},
        {{"--report", "--outdir", "out", "in/a.bmp"}, 2, "Option --report describes one file"},
        {{"--stack", "--method", "clahe", "--outdir", "out", "in/a.bmp"},
         2,
         "Option --stack applies to --method global, match, full, stretch or gamma only"},
        {{"--stack", "--shard", "0/2", "--outdir", "out", "in/a.bmp"},
         2,
         "Option --stack would take its table from one share alone"},
        {{"--stack", "--table-from", "h.csv", "--outdir", "out", "in/a.bmp"}, 2, "choose one"},
        {{"--overwrite", "--histogram-out", "h.csv", "in/a.bmp"},
         2,
         "Option --overwrite applies to outputs"},
        {{"--outdir", "out", "in"}, 1, "  in: Is a folder: -r takes the files in it.\n"},
        {{"--outdir", "out", "in/a.bmp", "missing.bmp"},
         1,
         "2 files: 1 written, 0 skipped, 1 failed\n"
         "  missing.bmp: Failed to open the file: No such file or directory.\n"},
        {{"--files-from", "nolist", "--outdir", "out"},
         1,
         "bmpequalize: nolist: Failed to open the list: No such file or directory.\n"},
        {{"--table-from", "in/notes.txt", "--outdir", "out", "in/a.bmp"},
         1,
         "in/notes.txt: Line 1 is not the header level,count of a histogram."},
        {{"--outdir", "in/a.bmp/out", "in/a.bmp"}, 1, "Failed to make the output folder"},
        {{"--joblog", "in/a.bmp", "--outdir", "out", "in/a.bmp"},
         1,
         "in/a.bmp: Names an input file, which is not overwritten."},
        {{"--depth", "16", "--format", "jpeg", "--outdir", "out", "in/a.bmp"},
         2,
         "Option --depth 16 needs an output format of 16 bits: png, pgm, ppm or tiff."},
        {{"--depth", "16", "--stack", "--outdir", "out", "in/a.bmp"},
         2,
         "count 8-bit levels: not with --depth 16"},
        {{"--alpha-mask", "--stack", "--outdir", "out", "in/a.bmp"},
         2,
         "Option --stack applies one table to every pixel: not with --alpha-mask."},
        {{"--depth", "16", "--outdir", "out", "in/a.bmp"},
         1,
         "out/in/a.bmp: Option --depth 16 needs an output format of 16 bits"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        fs::remove_all(dir.path() + "/out");
        const Result r = run(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Usage: bmpequalize") != std::string::npos, c.status == 2) << r.err;
    }
    EXPECT_NE(slurp(dir.path() + "/in/a.bmp").size(), 0u);
}

// The names of --files-from, one a line or NUL-ended with -0, from a file or standard input,
// each named file placed at its path below DIR, a leading / and ../ taken off.
TEST(Batch, FilesFromAList) {
    TempDir dir;
    makeTree(dir);
    spit(dir.path() + "/list", "in/a.bmp\n\nin/sub/b.png\n");
    const std::string nul("in/sub/deeper/c.bmp\0in/a.bmp\0", 29);
    spit(dir.path() + "/nul-list", nul);
    Result r = run(dir, {"--files-from", "list", "--outdir", "out"});
    EXPECT_EQ(r.err, "2 files: 2 written, 0 skipped, 0 failed\n");
    EXPECT_TRUE(fs::exists(dir.path() + "/out/in/sub/b.png"));
    const int list = open((dir.path() + "/nul-list").c_str(), O_RDONLY);
    r = run(dir, {"-0", "--files-from", "-", "--outdir", "out2"}, list);
    close(list);
    EXPECT_EQ(r.err, "2 files: 2 written, 0 skipped, 0 failed\n");
    EXPECT_TRUE(fs::exists(dir.path() + "/out2/in/sub/deeper/c.bmp"));
    r = run(dir,
            {"--outdir", "out3", "../" + fs::path(dir.path()).filename().string() + "/in/a.bmp",
             dir.path() + "/in/sub/b.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        fs::exists(dir.path() + "/out3/" + fs::path(dir.path()).filename().string() + "/in/a.bmp"));
    EXPECT_TRUE(fs::exists(dir.path() + "/out3/" + fs::path(dir.path()).relative_path().string() +
                           "/in/sub/b.png"));
}

// The histogram of a batch's gray images, summed as the test sums them itself.
std::string summedCsv(const std::vector<std::string>& files) {
    std::uint64_t counts[256] = {};
    for (const std::string& file : files) {
        Image::Picture p;
        std::string error;
        EXPECT_TRUE(Image::readPicture(file.c_str(), p, false, error)) << error;
        unsigned int h[256];
        dip::getHistogram(p.gray.get(), p.width, p.height, h, 256);
        for (int v = 0; v < 256; ++v) counts[v] += h[v];
    }
    std::string csv = "level,count\n";
    for (int v = 0; v < 256; ++v) csv += std::to_string(v) + "," + std::to_string(counts[v]) + "\n";
    return csv;
}

// --histogram-out writes the summed histogram; --stack equalizes every file by its table, which
// for one file is that file's own run; --table-from that CSV, the same CSV split in two, or with
// every count times 2^33 (past any one image's pixels) writes the same bytes as --stack; a
// malformed CSV names its line.
TEST(Batch, StackHistogramOutAndTableFrom) {
    TempDir dir;
    makeTree(dir);
    spit(dir.path() + "/ref.bmp", bmpFile(16, 16, 5));
    const std::vector<std::string> images = {dir.path() + "/in/a.bmp", dir.path() + "/in/sub/b.png",
                                             dir.path() + "/in/sub/deeper/c.bmp"};
    for (const std::vector<std::string>& method :
         {std::vector<std::string>{}, {"--method", "match", "--reference", "ref.bmp"}}) {
        SCOPED_TRACE(method.empty() ? "global" : "match");
        fs::remove_all(dir.path() + "/stack");
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.begin(), method.begin(), method.end());
            return run(dir, args);
        };
        Result r = with(
            {"--stack", "--color", "--histogram-out", "h.csv", "-r", "--outdir", "stack", "in"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir.path() + "/h.csv"), summedCsv(images));
        const auto stacked = tree(dir.path() + "/stack");
        EXPECT_EQ(stacked.size(), 3u);

        // Split in two shards' CSVs, and scaled past 2^32 pixels.
        std::string half = "level,count\n", rest = "level,count\n", scaled = "level,count\n";
        std::istringstream lines(slurp(dir.path() + "/h.csv"));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            const std::size_t comma = line.find(',');
            const std::uint64_t count = std::stoull(line.substr(comma + 1));
            const std::string level = line.substr(0, comma + 1);
            half += level + std::to_string(count / 2) + "\n";
            rest += level + std::to_string(count - count / 2) + "\n";
            scaled += level + std::to_string(count << 33) + "\n";
        }
        spit(dir.path() + "/half.csv", half);
        spit(dir.path() + "/rest.csv", rest);
        spit(dir.path() + "/scaled.csv", scaled);
        for (const std::vector<std::string>& tables :
             {std::vector<std::string>{"--table-from", "h.csv"},
              {"--table-from", "half.csv", "--table-from", "rest.csv"},
              {"--table-from", "scaled.csv"}}) {
            SCOPED_TRACE(tables.back());
            fs::remove_all(dir.path() + "/from");
            std::vector<std::string> args = tables;
            for (const char* a : {"--color", "--jobs", "2", "-r", "--outdir", "from", "in"})
                args.push_back(a);
            r = with(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(sameTrees(tree(dir.path() + "/from"), stacked));
        }

        fs::remove_all(dir.path() + "/one");
        r = with({"--stack", "--outdir", "one", "in/sub/deeper/c.bmp"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> single = method;
        single.push_back("in/sub/deeper/c.bmp");
        single.push_back("single.bmp");
        ASSERT_EQ(run(dir, single).status, 0);
        EXPECT_TRUE(slurp(dir.path() + "/one/in/sub/deeper/c.bmp") ==
                    slurp(dir.path() + "/single.bmp"));
    }
    // A histogram alone: counted, nothing written; on standard output with -.
    Result r = run(dir, {"--joblog", "count.tsv", "--histogram-out", "-", "-r", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summedCsv(images));
    EXPECT_EQ(r.err, "4 files: 3 counted, 1 skipped, 0 failed\n");
    EXPECT_EQ(joblogRows(dir.path() + "/count.tsv")[1][2], "counted");

    std::string bad = slurp(dir.path() + "/h.csv");
    bad.replace(bad.find("\n7,") + 3, 1, "x");
    spit(dir.path() + "/bad.csv", bad);
    r = run(dir, {"--table-from", "bad.csv", "--outdir", "bad", "in/a.bmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.csv: Line 9 is not level 7 and its count."), std::string::npos)
        << r.err;
}

// N shards of one list: each input in exactly one, their outputs together those of the whole
// batch, byte for byte, whatever their jobs.
TEST(Batch, ShardsMakeTheWholeBatch) {
    TempDir dir;
    for (int i = 0; i < 11; ++i)
        spit(dir.path() + "/in/" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bmp",
             bmpFile(10 + i, 7 + i % 4, i % 5));
    ASSERT_EQ(run(dir, {"-r", "--outdir", "whole", "in"}).status, 0);
    for (int k = 0; k < 4; ++k) {
        const std::string shard = std::to_string(k) + "/4";
        const Result r = run(dir, {"--shard", shard, "--jobs", std::to_string(k + 1), "-r",
                                   "--outdir", "shards", "in"});
        EXPECT_EQ(r.status, 0) << r.err;
        // 11 files in 4 shares: from floor(11 k / 4) to floor(11 (k + 1) / 4).
        EXPECT_EQ(r.err, std::string(k == 0 ? "2" : "3") + " files: " + (k == 0 ? "2" : "3") +
                             " written, 0 skipped, 0 failed\n")
            << shard;
    }
    const auto joined = tree(dir.path() + "/shards");
    EXPECT_TRUE(sameTrees(joined, tree(dir.path() + "/whole")));
    EXPECT_EQ(joined.size(), 11u);
}

// SIGTERM and SIGINT in the middle of a batch: the batch ends with that signal after the files
// in flight are abandoned, no temporary file left; every written row of the joblog has its
// output, every output its row, and the summary says how many were not done.
TEST(Batch, ASignalEndsTheBatchWithoutTemporaryFiles) {
    TempDir dir;
    // Large enough that exact matching takes a while on each under the sanitizers.
    for (int i = 0; i < 24; ++i)
        spit(dir.path() + "/in/f" + std::to_string(100 + i) + ".bmp", bmpFile(900, 700, i % 5));
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove_all(dir.path() + "/out");
        const pid_t pid = start(dir, {"--method", "exact", "--jobs", "4", "--joblog", "log.tsv",
                                      "-r", "--outdir", "out", "in"});
        ASSERT_GT(pid, 0);
        // Once the first output is there, others are in flight.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (tree(dir.path() + "/out").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, sig);
        const Result r = finish(dir, pid);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(temporaries(dir.path() + "/out"), std::vector<std::string>());
        std::set<std::string> logged;
        for (const auto& row : joblogRows(dir.path() + "/log.tsv")) {
            if (row.size() == 5 && row[2] == "written")
                logged.insert(fs::path(row[1]).filename().string());
        }
        std::set<std::string> outputs;
        for (const auto& [name, bytes] : tree(dir.path() + "/out"))
            outputs.insert(fs::path(name).filename().string());
        EXPECT_EQ(logged, outputs);
        EXPECT_LT(outputs.size(), 24u);
        const std::string stopped = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_TRUE(std::regex_search(
            r.err, std::regex("^24 files: [0-9]+ written, 0 skipped, 0 failed, [0-9]+ not done "
                              "\\(stopped by " +
                              stopped + "\\)\n$")))
            << r.err;
    }
}

// The progress line goes to a terminal alone, and not with --quiet; the summary always.
TEST(Batch, ProgressOnATerminalOnly) {
    TempDir dir;
    makeTree(dir);
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string pty = ptsname(terminal);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "terminal");
        fs::remove_all(dir.path() + "/out");
        std::vector<std::string> args = {"-r", "--outdir", "out", "in"};
        if (quiet) args.insert(args.begin(), "--quiet");
        const pid_t pid = start(dir, args, -1, pty);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string shown;
        char chunk[4096];
        for (ssize_t got; (got = read(terminal, chunk, sizeof chunk)) > 0;) {
            shown.append(chunk, static_cast<std::size_t>(got));
            if (shown.find("failed\r\n") != std::string::npos) break;
        }
        const bool progress = std::regex_search(
            shown, std::regex("\r[0-4]/4 done, 0 failed, [0-9]+\\.[0-9] files/s, [-0-9:]+ left"));
        EXPECT_EQ(progress, !quiet) << shown;
        EXPECT_NE(shown.find("4 files: 3 written, 1 skipped, 0 failed"), std::string::npos)
            << shown;
    }
    close(terminal);
}

}  // namespace
