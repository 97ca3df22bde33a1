// bmp_checks.h: GoogleTest checks of Image::Bmp objects shared by the reader's tests.
#ifndef TESTS_BMP_CHECKS_H
#define TESTS_BMP_CHECKS_H

#include <gtest/gtest.h>

#include "Bmp.h"

namespace testbmp {

// The empty image: four numbers 0 and no buffers.
inline void expectEmpty(const Image::Bmp& bmp) {
    EXPECT_EQ(bmp.getWidth(), 0);
    EXPECT_EQ(bmp.getHeight(), 0);
    EXPECT_EQ(bmp.getBitCount(), 0);
    EXPECT_EQ(bmp.getDataSize(), 0);
    EXPECT_EQ(bmp.getData(), nullptr);
    EXPECT_EQ(bmp.getDataRGB(), nullptr);
}

}  // namespace testbmp

#endif
