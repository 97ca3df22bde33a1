// Tests of replaceFiles and createFile: what a folder holds after each job, every file and link
// in it listed, so that a temporary file left behind or an old file lost shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "cases.h"
#include "child_process.h"
#include "replace.h"

namespace {

namespace fs = std::filesystem;
using testbmp::TempDir;
using testcases::operator<<;

// A folder's contents: name -> "text" for a file, "->target" for a symbolic link, "/" for a
// folder.
using Listing = std::map<std::string, std::string>;

std::string readFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY);
    char chunk[4096];
    for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, got);
    if (fd >= 0) close(fd);
    return text;
}

Listing listing(const TempDir& dir) {
    Listing names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink())
            names[name] = "->" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            names[name] = "/";
        else
            names[name] = readFile(entry.path().string());
    }
    return names;
}

void make(const TempDir& dir, const Listing& files) {
    for (const auto& [name, what] : files) {
        const std::string path = dir.path() + "/" + name;
        if (what.rfind("->", 0) == 0)
            fs::create_symlink(what.substr(2), path);
        else if (what == "/")
            fs::create_directory(path);
        else
            dir.write(name, testbmp::Bytes(what.begin(), what.end()));
    }
}

mode_t permissions(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool writeText(int fd, const std::string& text, std::string& error) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = std::string("Failed to write (") + strerror(errno) + ").";
        return false;
    }
    return true;
}

// A job's writer by what it is to do: "FAIL" fails; "DIR" writes and then puts an empty folder
// where its file is to go, so that the rename fails; "SWAP" writes and then puts a link to the
// file "victim" where its temporary file is, as another user could in a world-writable folder;
// anything else is the text it writes. Every writer also checks that its descriptor is not the
// file at path: the name shows the old file (or nothing) until the rename.
app::FileWriter writer(const std::string& what, const std::string& path) {
    return [what, path](int fd, std::string& error) {
        struct stat mine {};
        struct stat named {};
        fstat(fd, &mine);
        if (S_ISREG(mine.st_mode) && stat(path.c_str(), &named) == 0) {
            EXPECT_FALSE(mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) << path;
        }
        if (what == "FAIL") {
            error = "Cannot write.";
            return false;
        }
        if (!writeText(fd, "new", error)) return false;
        if (what == "DIR") {
            fs::remove(path);
            fs::create_directory(path);
        } else if (what == "SWAP") {
            const std::string temporary = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
            fs::remove(temporary);
            fs::create_symlink("victim", temporary);
        }
        return what == "DIR" || what == "SWAP" || writeText(fd, what.substr(3), error);
    };
}

// name in dir; an absolute or empty name as it is.
std::string pathIn(const TempDir& dir, const std::string& name) {
    return name.empty() || name[0] == '/' ? name : dir.path() + "/" + name;
}

struct ReplaceCase {
    const char* name;
    Listing before;
    std::vector<std::pair<std::string, std::string>> jobs;  // name in the folder, its writer
    bool ok;
    Listing after;
    std::map<std::string, mode_t> modes;  // permissions expected after, where they matter
    std::string error;                    // "{dir}" stands for the folder
};

const std::string LONG_A(255, 'a');
const std::string LONG_B(255, 'b');

std::vector<ReplaceCase> replaceCases() {
    // clang-format off
    return {
        {"newFile", {}, {{"a", "newA"}}, true, {{"a", "newA"}}, {{"a", 0640}}, ""},
        {"replacedFileKeepsItsMode", {{"a", "old"}}, {{"a", "newA"}}, true, {{"a", "newA"}}, {{"a", 0604}}, ""},
        {"linkKeptAndItsFileReplaced", {{"real", "old"}, {"l", "->real"}}, {{"l", "newL"}}, true, {{"real", "newL"}, {"l", "->real"}}, {{"real", 0604}}, ""},
        {"danglingLinkCreatesItsFile", {{"l", "->real"}}, {{"l", "newL"}}, true, {{"real", "newL"}, {"l", "->real"}}, {}, ""},
        {"namesOf255Bytes", {{LONG_B, "old"}}, {{LONG_A, "newA"}, {LONG_B, "newB"}}, true, {{LONG_A, "newA"}, {LONG_B, "newB"}}, {}, ""},
        {"twoFilesReplaced", {{"a", "old a"}, {"b", "old b"}}, {{"a", "newA"}, {"b", "newB"}}, true, {{"a", "newA"}, {"b", "newB"}}, {}, ""},
        {"notARegularFileIsWrittenInPlace", {{"a", "old"}}, {{"/dev/null", "newN"}, {"a", "newA"}}, true, {{"a", "newA"}}, {}, ""},
        {"secondWriteFails", {{"a", "old"}}, {{"a", "newA"}, {"b", "FAIL"}}, false, {{"a", "old"}}, {}, "{dir}/b: Cannot write."},
        {"secondFolderMissing", {{"a", "old"}}, {{"a", "newA"}, {"no/b", "newB"}}, false, {{"a", "old"}}, {}, "{dir}/no/b: Failed to create a file in its folder (No such file or directory)."},
        {"writeInPlaceFails", {{"a", "old"}}, {{"a", "newA"}, {"/dev/full", "newF"}}, false, {{"a", "old"}}, {}, "/dev/full: Failed to write (No space left on device)."},
        {"secondRenameFailsFirstPutBack", {{"a", "old a"}, {"b", "old b"}}, {{"a", "newA"}, {"b", "DIR"}}, false, {{"a", "old a"}, {"b", "/"}}, {{"a", 0604}}, "{dir}/b: Failed to replace it (Is a directory)."},
        {"secondRenameFailsNewFirstRemoved", {{"b", "old b"}}, {{"a", "newA"}, {"b", "DIR"}}, false, {{"b", "/"}}, {}, "{dir}/b: Failed to replace it (Is a directory)."},
        {"thirdRenameFailsBothPutBack", {{"l", "->a"}, {"a", "old a"}, {"b", "old b"}}, {{"l", "newA"}, {"b", "newB"}, {"c", "DIR"}}, false, {{"l", "->a"}, {"a", "old a"}, {"b", "old b"}, {"c", "/"}}, {}, "{dir}/c: Failed to replace it (Is a directory)."},
        {"loopOfLinksRefused", {{"a", "old"}, {"x", "->y"}, {"y", "->x"}}, {{"a", "newA"}, {"x", "newX"}}, false, {{"a", "old"}, {"x", "->y"}, {"y", "->x"}}, {}, "{dir}/x: Failed to reach it (Too many levels of symbolic links)."},
        {"emptyNameRefusedBeforeAnythingIsWritten", {{"a", "old"}}, {{"a", "newA"}, {"", "newB"}}, false, {{"a", "old"}}, {}, "No file name was given."},
        {"temporaryNameSwappedWritesNothingThroughIt", {{"victim", "secret"}}, {{"a", "SWAP"}}, true, {{"victim", "secret"}, {"a", "->victim"}}, {{"victim", 0600}}, ""},
    };
    // clang-format on
}

class ReplaceFiles : public ::testing::TestWithParam<ReplaceCase> {};

// Every existing file of the case has mode 0604 ("victim" 0600), under a umask of 027.
TEST_P(ReplaceFiles, LeavesTheFolderAsExpected) {
    const ReplaceCase& c = GetParam();
    TempDir dir;
    make(dir, c.before);
    for (const auto& [name, what] : c.before) {
        if (what.rfind("->", 0) != 0 && what != "/")
            chmod(pathIn(dir, name).c_str(), name == "victim" ? 0600 : 0604);
    }
    std::vector<app::FileJob> jobs;
    for (const auto& [name, what] : c.jobs) {
        const std::string path = pathIn(dir, name);
        jobs.push_back({path, writer(what, path)});
    }
    const mode_t savedMask = umask(027);
    std::string error;
    const bool ok = app::replaceFiles(jobs, error);
    umask(savedMask);

    EXPECT_EQ(ok, c.ok);
    std::string expectedError = c.error;
    if (expectedError.rfind("{dir}", 0) == 0) expectedError.replace(0, 5, dir.path());
    if (!ok) {
        EXPECT_EQ(error, expectedError);
    }
    EXPECT_EQ(listing(dir), c.after);
    for (const auto& [name, mode] : c.modes)
        EXPECT_EQ(permissions(pathIn(dir, name)), mode) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, ReplaceFiles, ::testing::ValuesIn(replaceCases()),
                         testcases::byName);

// A job with a descriptor is written to it in place (here a pipe), and a file job beside it is
// replaced.
TEST(ReplaceFiles, WritesAnOpenDescriptorInPlace) {
    TempDir dir;
    make(dir, {{"a", "old"}});
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string a = dir.path() + "/a";
    std::vector<app::FileJob> jobs = {{"standard output", writer("newP", ""), pipeFds[1]},
                                      {a, writer("newA", a)}};
    std::string error;
    EXPECT_TRUE(app::replaceFiles(jobs, error)) << error;
    close(pipeFds[1]);
    char got[16] = {};
    EXPECT_EQ(read(pipeFds[0], got, sizeof got), 4);
    close(pipeFds[0]);
    EXPECT_EQ(std::string(got), "newP");
    EXPECT_EQ(listing(dir), (Listing{{"a", "newA"}}));
}

// An immutable file (chattr +i) cannot be renamed over: the first file, already renamed, is put
// back. Skipped where chattr is missing or the file system or user cannot set the flag.
TEST(ReplaceFiles, ImmutableSecondFileLeavesBothAsTheyWere) {
    TempDir dir;
    make(dir, {{"a", "old a"}, {"b", "old b"}});
    const std::string a = dir.path() + "/a";
    const std::string b = dir.path() + "/b";
    const auto chattr = [&](const char* flag) {
        return testproc::wait(
            testproc::start("chattr", {flag, b}, dir.path() + "/.out", dir.path() + "/.err"));
    };
    if (chattr("+i") != 0)
        GTEST_FAIL() << "cannot run: "
                     << "chattr +i does not work here";
    fs::remove(dir.path() + "/.out");
    fs::remove(dir.path() + "/.err");
    std::string error;
    const bool ok = app::replaceFiles({{a, writer("newA", a)}, {b, writer("newB", b)}}, error);
    const Listing after = listing(dir);
    chattr("-i");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, b + ": Failed to replace it (Operation not permitted).");
    EXPECT_EQ(after, (Listing{{"a", "old a"}, {"b", "old b"}}));
}

struct CreateCase {
    const char* name;
    Listing before;
    std::string file;    // the name to create
    std::string writer;  // as for ReplaceFiles; "RACE" writes and meanwhile a file takes the name
    app::Created result;
    Listing after;
    std::string error;  // "{dir}" stands for the folder
};

class CreateFile : public ::testing::TestWithParam<CreateCase> {};

// Under a umask of 027: a created file has mode 0640.
TEST_P(CreateFile, NeverReplacesAName) {
    const CreateCase& c = GetParam();
    TempDir dir;
    make(dir, c.before);
    const std::string path = pathIn(dir, c.file);
    bool called = false;
    const app::FileWriter plain = writer(c.writer, path);
    const app::FileWriter write = [&](int fd, std::string& error) {
        called = true;
        if (c.writer != "RACE") return plain(fd, error);
        dir.write(c.file, {'r', 'a', 'c', 'e', 'r'});
        return writeText(fd, "new", error);
    };
    const mode_t savedMask = umask(027);
    std::string error;
    const app::Created result = app::createFile(path, write, error);
    umask(savedMask);
    EXPECT_EQ(result, c.result);
    std::string expectedError = c.error;
    if (expectedError.rfind("{dir}", 0) == 0) expectedError.replace(0, 5, dir.path());
    if (result == app::Created::FAILED) {
        EXPECT_EQ(error, expectedError);
    }
    if (!c.before.empty()) {
        EXPECT_FALSE(called) << "a name in use is found before writing";
    }
    EXPECT_EQ(listing(dir), c.after);
    if (result == app::Created::CREATED) {
        EXPECT_EQ(permissions(path), 0640u);
    }
}

std::vector<CreateCase> createCases() {
    using app::Created;
    // clang-format off
    return {
        {"created", {}, "a", "newA", Created::CREATED, {{"a", "newA"}}, ""},
        {"nameOf255Bytes", {}, LONG_A, "newA", Created::CREATED, {{LONG_A, "newA"}}, ""},
        {"fileExists", {{"a", "old"}}, "a", "newA", Created::EXISTS, {{"a", "old"}}, ""},
        {"danglingLinkExists", {{"a", "->nowhere"}}, "a", "newA", Created::EXISTS, {{"a", "->nowhere"}}, ""},
        {"folderExists", {{"a", "/"}}, "a", "newA", Created::EXISTS, {{"a", "/"}}, ""},
        {"nameTakenWhileWriting", {}, "a", "RACE", Created::EXISTS, {{"a", "racer"}}, ""},
        {"writeFails", {}, "a", "FAIL", Created::FAILED, {}, "{dir}/a: Cannot write."},
        {"emptyName", {}, "", "newA", Created::FAILED, {}, "No file name was given."},
        {"folderMissing", {}, "no/a", "newA", Created::FAILED, {}, "{dir}/no/a: Failed to create a file in its folder (No such file or directory)."},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Table, CreateFile, ::testing::ValuesIn(createCases()), testcases::byName);

}  // namespace
