// format_helpers.h: small helpers shared by the tests of the image formats: a scratch folder,
// a program run as a child, the gray the policy gives an 8-bit colour, the scaling of other
// sample depths to 8 bits, and readPicture over bytes, through a memfd or from memory.
#ifndef TESTS_FORMAT_HELPERS_H
#define TESTS_FORMAT_HELPERS_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bmp_builder.h"
#include "child_process.h"
#include "picture.h"

namespace testfmt {

using testbmp::Bytes;
using testbmp::TempDir;

struct Output {
    int status = -1;  // the exit status; -1 when the program did not start or a signal ended it
    Bytes out;
    std::string err;
};

// Runs program (looked up on PATH) with args, its standard output and error kept in files of dir.
inline Output run(const TempDir& dir, const std::string& program,
                  const std::vector<std::string>& args) {
    Output r;
    r.status = testproc::wait(
        testproc::start(program, args, dir.path() + "/stdout", dir.path() + "/stderr"));
    r.out = dir.readBack("stdout");
    const Bytes err = dir.readBack("stderr");
    r.err.assign(err.begin(), err.end());
    return r;
}

// The gray of an 8-bit colour: ITU-R BT.601 luma (299 R + 587 G + 114 B + 500) / 1000.
inline unsigned char policyGray(unsigned r, unsigned g, unsigned b) {
    return static_cast<unsigned char>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// A sample v of 0..m (m = 2^depth - 1, or a PNM maxval) scaled to 8 bits:
// (v * 255 * 2 + m) / (2 * m) in integers.
inline unsigned char scaleTo8(unsigned v, unsigned m) {
    return static_cast<unsigned char>((v * 510ull + m) / (2ull * m));
}

// How readPicture is given a file's bytes: through a memfd (a descriptor that seeks), or as bytes
// in memory. Every format must read the same either way.
enum class Via { MEMFD, MEMORY };

inline const char* viaName(Via via) {
    return via == Via::MEMFD ? "through a memfd" : "from memory";
}

// readPicture over bytes, through a memfd or from memory.
inline bool readBytes(const Bytes& bytes, Image::Picture& picture, bool withColour,
                      std::string& error, Via via = Via::MEMFD) {
    testbmp::keepAsFixture("picture", bytes);
    if (via == Via::MEMORY)
        return Image::readPicture(bytes.data(), bytes.size(), picture, withColour, error);
    const int fd = memfd_create("picture", MFD_CLOEXEC);
    if (fd < 0) {
        error = "memfd_create failed.";
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    const bool ok = done == bytes.size() && Image::readPicture(fd, picture, withColour, error);
    ::close(fd);
    return ok;
}

// What reading a file must give: its size, whether it has colour, its storedAs, and each pixel's
// colour (R G B, top row first). gray, when not empty, is the gray expected instead of the
// policy's gray of rgb (a JPEG's own luma).
struct Expected {
    int width = 0;
    int height = 0;
    bool hasColour = false;
    std::string storedAs;
    Bytes rgb;
    Bytes gray;
};

// Reads file with and without colour, through a memfd and from memory, and checks each read
// against e: the gray always, the colour only when asked for and the file has colour. Reports the
// first pixels that differ.
inline void expectPicture(const Bytes& file, const Expected& e) {
    const std::size_t pixels = static_cast<std::size_t>(e.width) * e.height;
    ASSERT_EQ(e.rgb.size(), 3 * pixels) << "the case's expected colours";
    for (const auto& [via, withColour] :
         {std::pair{Via::MEMFD, false}, std::pair{Via::MEMFD, true}, std::pair{Via::MEMORY, false},
          std::pair{Via::MEMORY, true}}) {
        SCOPED_TRACE(std::string(viaName(via)) + (withColour ? ", with colour" : ", gray only"));
        Image::Picture picture;
        std::string error;
        ASSERT_TRUE(readBytes(file, picture, withColour, error, via)) << error;
        ASSERT_EQ(picture.width, e.width);
        ASSERT_EQ(picture.height, e.height);
        EXPECT_EQ(picture.hasColour, e.hasColour);
        EXPECT_EQ(picture.storedAs, e.storedAs);
        ASSERT_TRUE(picture.gray);
        ASSERT_EQ(picture.rgb != nullptr, withColour && e.hasColour);
        int wrong = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            const unsigned char* c = e.rgb.data() + 3 * i;
            const unsigned char gray = e.gray.empty() ? policyGray(c[0], c[1], c[2]) : e.gray[i];
            const bool rgbWrong = picture.rgb && !std::equal(c, c + 3, picture.rgb.get() + 3 * i);
            if ((picture.gray[i] != gray || rgbWrong) && ++wrong <= 3)
                ADD_FAILURE() << "pixel " << i % e.width << ", " << i / e.width << ": gray "
                              << int{picture.gray[i]} << " for " << int{gray}
                              << (rgbWrong ? ", colour differs" : "");
        }
        EXPECT_EQ(wrong, 0) << "pixels that differ";
    }
}

// Reading file with or without colour, through a memfd or from memory, fails with message and
// leaves the picture empty.
inline void expectRefused(const Bytes& file, const std::string& message) {
    for (const auto& [via, withColour] :
         {std::pair{Via::MEMFD, false}, std::pair{Via::MEMFD, true}, std::pair{Via::MEMORY, false},
          std::pair{Via::MEMORY, true}}) {
        SCOPED_TRACE(std::string(viaName(via)) + (withColour ? ", with colour" : ", gray only"));
        Image::Picture picture;
        std::string error;
        EXPECT_FALSE(readBytes(file, picture, withColour, error, via));
        EXPECT_EQ(error, message);
        EXPECT_FALSE(picture.gray);
        EXPECT_FALSE(picture.rgb);
        EXPECT_EQ(picture.width, 0);
        EXPECT_EQ(picture.height, 0);
    }
}

}  // namespace testfmt

#endif
