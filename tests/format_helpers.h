// format_helpers.h: small helpers shared by the tests of the image formats: a scratch folder,
// a program run as a child, the gray the policy gives an 8-bit colour (and a 16-bit one), the
// scaling of other sample depths to 8 (and 16) bits, and readPicture over bytes, through a memfd
// or from memory, with what a read at 8 and at 16 bits must give.
#ifndef TESTS_FORMAT_HELPERS_H
#define TESTS_FORMAT_HELPERS_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// The same to 16 bits: (v * 65535 * 2 + m) / (2 * m), so that 65535 keeps v and 255 makes it
// v * 257.
inline std::uint16_t scaleTo16(unsigned v, unsigned m) {
    return static_cast<std::uint16_t>((v * 131070ull + m) / (2ull * m));
}

// The gray of a 16-bit colour, as policyGray's at 16 bits.
inline std::uint16_t policyGray16(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint16_t>((299ull * r + 587ull * g + 114ull * b + 500) / 1000);
}

// An alpha sample v of 0..m as a picture's alpha holds it: 0 only for 0, else at least 1.
inline unsigned char alphaByte(unsigned v, unsigned m) {
    return v == 0 ? 0 : std::max<unsigned char>(1, scaleTo8(v, m));
}

// The bits that hold maxval: 1 for 1, 12 for 4095, 16 for 65535.
inline int bitsOf(unsigned maxval) {
    int bits = 1;
    while (bits < 16 && (1u << bits) <= maxval) ++bits;
    return bits;
}

// How readPicture is given a file's bytes: through a memfd (a descriptor that seeks), or as bytes
// in memory. Every format must read the same either way.
enum class Via { MEMFD, MEMORY };

inline const char* viaName(Via via) {
    return via == Via::MEMFD ? "through a memfd" : "from memory";
}

// readPicture with options over bytes, through a memfd or from memory.
inline bool readBytes(const Bytes& bytes, Image::Picture& picture,
                      const Image::ReadOptions& options, std::string& error, Via via = Via::MEMFD) {
    testbmp::keepAsFixture("picture", bytes);
    if (via == Via::MEMORY)
        return Image::readPicture(bytes.data(), bytes.size(), picture, options, Image::SizeCheck(),
                                  error);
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
    const bool ok =
        done == bytes.size() && Image::readPicture(fd, picture, options, Image::SizeCheck(), error);
    ::close(fd);
    return ok;
}

// readPicture over bytes, with or without colour, at 8 bits.
inline bool readBytes(const Bytes& bytes, Image::Picture& picture, bool withColour,
                      std::string& error, Via via = Via::MEMFD) {
    return readBytes(bytes, picture, Image::ReadOptions{withColour}, error, via);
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

// What reading a file at 16 bits must give besides expectPicture's: the bits in use and where they
// lie, each pixel's colour at 16 bits (R G B, top row first), gray, when not empty, the gray16
// expected instead of the policy's of rgb, and alpha, empty for a file without it.
struct Expected16 {
    int bits = 8;
    int levelShift = 8;
    std::vector<std::uint16_t> rgb;
    std::vector<std::uint16_t> gray;
    Bytes alpha;
};

// Reads file of width x height pixels at 16 bits with alpha asked for, with and without colour,
// through a memfd and from memory, and checks each read against e; and that a read at 8 bits
// with alpha gives the same alpha and bits, and one of Depth::AS_FILE the depth of its bits.
inline void expectPicture16(const Bytes& file, int width, int height, bool hasColour,
                            const Expected16& e) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    ASSERT_EQ(e.rgb.size(), 3 * pixels) << "the case's expected colours";
    for (const auto& [via, withColour] :
         {std::pair{Via::MEMFD, false}, std::pair{Via::MEMFD, true}, std::pair{Via::MEMORY, false},
          std::pair{Via::MEMORY, true}}) {
        SCOPED_TRACE(std::string(viaName(via)) +
                     (withColour ? ", 16-bit colour" : ", 16-bit gray"));
        Image::Picture picture;
        std::string error;
        ASSERT_TRUE(readBytes(file, picture, {withColour, Image::Depth::SIXTEEN, true}, error, via))
            << error;
        ASSERT_EQ(picture.width, width);
        ASSERT_EQ(picture.height, height);
        EXPECT_EQ(picture.depth, 16);
        EXPECT_EQ(picture.bits, e.bits);
        EXPECT_EQ(picture.levelShift, e.levelShift);
        EXPECT_EQ(picture.hasColour, hasColour);
        EXPECT_EQ(picture.hasAlpha, !e.alpha.empty());
        EXPECT_FALSE(picture.gray);
        EXPECT_FALSE(picture.rgb);
        ASSERT_TRUE(picture.gray16);
        ASSERT_EQ(picture.rgb16 != nullptr, withColour && hasColour);
        ASSERT_EQ(picture.alpha != nullptr, !e.alpha.empty());
        int wrong = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint16_t* c = e.rgb.data() + 3 * i;
            const std::uint16_t gray = e.gray.empty() ? policyGray16(c[0], c[1], c[2]) : e.gray[i];
            const bool rgbWrong =
                picture.rgb16 && !std::equal(c, c + 3, picture.rgb16.get() + 3 * i);
            const bool alphaWrong = picture.alpha && picture.alpha[i] != e.alpha[i];
            if ((picture.gray16[i] != gray || rgbWrong || alphaWrong) && ++wrong <= 3)
                ADD_FAILURE() << "pixel " << i % width << ", " << i / width << ": gray "
                              << picture.gray16[i] << " for " << gray
                              << (rgbWrong ? ", colour differs" : "")
                              << (alphaWrong ? ", alpha " + std::to_string(picture.alpha[i]) +
                                                   " for " + std::to_string(e.alpha[i])
                                             : "");
            if (static_cast<unsigned>(picture.gray16[i] >> picture.levelShift) >=
                    (1u << picture.bits) &&
                ++wrong <= 3)
                ADD_FAILURE() << "pixel " << i << ": level past the bits in use";
        }
        EXPECT_EQ(wrong, 0) << "pixels that differ";
    }
    Image::Picture eight, asFile;
    std::string error;
    ASSERT_TRUE(readBytes(file, eight, {false, Image::Depth::EIGHT, true}, error)) << error;
    EXPECT_EQ(eight.depth, 8);
    EXPECT_EQ(eight.bits, e.bits);
    ASSERT_EQ(eight.alpha != nullptr, !e.alpha.empty());
    if (eight.alpha) {
        EXPECT_TRUE(std::equal(e.alpha.begin(), e.alpha.end(), eight.alpha.get()));
    }
    ASSERT_TRUE(readBytes(file, asFile, {false, Image::Depth::AS_FILE, false}, error)) << error;
    EXPECT_EQ(asFile.depth, eight.bits > 8 ? 16 : 8);
    EXPECT_EQ(asFile.gray16 != nullptr, asFile.depth == 16);
    EXPECT_FALSE(asFile.alpha);
}

// expectPicture16 for a file of 8-bit samples only, from what expectPicture takes of it: at 16
// bits its colour times 257, its gray the 16-bit luma of that colour (e.gray times 257 instead,
// where given: a JPEG's own luma), 8 bits in use; alpha as expectPicture16 takes it.
inline void expectWidened(const Bytes& file, const Expected& e, const Bytes& alpha = {}) {
    Expected16 wide;
    wide.alpha = alpha;
    for (unsigned char v : e.rgb) wide.rgb.push_back(static_cast<std::uint16_t>(v * 257));
    for (unsigned char v : e.gray) wide.gray.push_back(static_cast<std::uint16_t>(v * 257));
    expectPicture16(file, e.width, e.height, e.hasColour, wide);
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
