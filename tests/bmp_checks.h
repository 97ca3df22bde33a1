// bmp_checks.h: GoogleTest checks of Image::Bmp objects shared by the reader's tests.
#ifndef TESTS_BMP_CHECKS_H
#define TESTS_BMP_CHECKS_H

#include <gtest/gtest.h>

#include <string>

#include "Bmp.h"
#include "bmp_builder.h"
#include "cases.h"

namespace testbmp {

using testcases::operator<<;

// The pixel bytes of an image, getDataSize() of them, as getData() and getDataRGB() give them.
inline Bytes dataOf(const Image::Bmp& bmp) {
    return Bytes(bmp.getData(), bmp.getData() + bmp.getDataSize());
}
inline Bytes rgbOf(const Image::Bmp& bmp) {
    return Bytes(bmp.getDataRGB(), bmp.getDataRGB() + bmp.getDataSize());
}

// The empty image: its numbers 0 (the stored format and palette too) and no buffers.
inline void expectEmpty(const Image::Bmp& bmp) {
    EXPECT_EQ(bmp.getWidth(), 0);
    EXPECT_EQ(bmp.getHeight(), 0);
    EXPECT_EQ(bmp.getBitCount(), 0);
    EXPECT_EQ(bmp.getDataSize(), 0);
    EXPECT_EQ(bmp.getFileBitCount(), 0);
    EXPECT_EQ(bmp.getCompression(), 0);
    EXPECT_EQ(bmp.getPaletteSize(), 0);
    EXPECT_EQ(bmp.getData(), nullptr);
    EXPECT_EQ(bmp.getDataRGB(), nullptr);
}

// A file read must refuse, and the message it must give.
struct Refusal {
    const char* name;
    Bytes file;
    const char* message;
};

// Reads a good file, then r.file from a temporary folder, and again from memory: each read fails
// with r.message and leaves the object empty, with nothing of the earlier image.
inline void expectRefused(const Refusal& r) {
    TempDir dir;
    const std::string good = dir.write("good.bmp", makeBmp(2, 2, 8, ramp(4)));
    const std::string bad = dir.write("bad.bmp", r.file);
    Image::Bmp bmp;
    ASSERT_TRUE(bmp.read(good.c_str()));
    EXPECT_FALSE(bmp.read(bad.c_str()));
    EXPECT_STREQ(bmp.getError(), r.message);
    expectEmpty(bmp);
    ASSERT_TRUE(bmp.read(good.c_str()));
    EXPECT_FALSE(bmp.read(r.file.data(), r.file.size()));
    EXPECT_STREQ(bmp.getError(), r.message) << "from memory";
    expectEmpty(bmp);
}

}  // namespace testbmp

#endif
