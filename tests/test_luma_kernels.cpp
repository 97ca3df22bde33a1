// The R G B luma on every path of the image library against the formula, on every colour.
#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "pixel_kernels.h"

namespace {

// All 2^24 colours in one row, then every length from 0 to 40 pixels at an odd offset, so that
// the 16-pixel steps and the tail both meet every colour and every remainder.
TEST(LumaKernels, EveryPathEveryColourExact) {
    const std::size_t n = std::size_t(1) << 24;
    std::vector<unsigned char> rgb(3 * n);
    std::vector<unsigned char> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        rgb[3 * i] = static_cast<unsigned char>(i >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(i >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(i);
        expected[i] = static_cast<unsigned char>(
            (299 * (i >> 16) + 587 * (i >> 8 & 255) + 114 * (i & 255) + 500) / 1000);
    }
    for (const histview::simd::PathInfo& p : histview::simd::PATHS) {
        if (!Image::kernels::hasPath(p.path)) {
            std::cout << p.name << " is not in the image library's table or this processor\n";
            continue;
        }
        const auto lumaRgb = Image::kernels::kernelsOf(p.path).lumaRgb;
        std::vector<unsigned char> gray(n);
        lumaRgb(rgb.data(), gray.data(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(gray[i], expected[i]) << p.name << ", " << i;
        for (std::size_t length = 0; length <= 40; ++length) {
            std::vector<unsigned char> out(length + 1, 0xAA);
            lumaRgb(rgb.data() + 3 * 1234567, out.data(), length);
            for (std::size_t i = 0; i < length; ++i)
                ASSERT_EQ(out[i], expected[1234567 + i]) << p.name << ", " << length;
            EXPECT_EQ(out[length], 0xAA) << p.name << " wrote past " << length << " pixels";
        }
    }
}

}  // namespace
