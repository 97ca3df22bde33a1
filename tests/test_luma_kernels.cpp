// The luma of R G B, B G R and B G R X pixels on every path of the image library against the
// formula, on every colour.
#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "pixel_kernels.h"

namespace {

using Kernel = void (*)(const unsigned char*, unsigned char*, std::size_t);

// One luma column: where red, green and blue lie in a pixel of `bytes` bytes, the kernel's choice
// from a row of the table.
struct Column {
    const char* name;
    int bytes;
    int red, green, blue;
    Kernel Image::kernels::Kernels::*kernel;
};

const Column COLUMNS[] = {
    {"lumaRgb", 3, 0, 1, 2, &Image::kernels::Kernels::lumaRgb},
    {"lumaBgr", 3, 2, 1, 0, &Image::kernels::Kernels::lumaBgr},
    {"lumaBgrx", 4, 2, 1, 0, &Image::kernels::Kernels::lumaBgrx},
};

// All 2^24 colours in one row (the fourth byte of B G R X pixels running through every value),
// then every length from 0 to 40 pixels at an odd offset, so that the 16-pixel steps and the
// tail both meet every colour and every remainder.
TEST(LumaKernels, EveryColumnOnEveryPathEveryColourExact) {
    const std::size_t n = std::size_t(1) << 24;
    std::vector<unsigned char> expected(n);
    for (std::size_t i = 0; i < n; ++i)
        expected[i] = static_cast<unsigned char>(
            (299 * (i >> 16) + 587 * (i >> 8 & 255) + 114 * (i & 255) + 500) / 1000);
    for (const Column& c : COLUMNS) {
        std::vector<unsigned char> pixels(c.bytes * n);
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char* p = pixels.data() + c.bytes * i;
            p[c.red] = static_cast<unsigned char>(i >> 16);
            p[c.green] = static_cast<unsigned char>(i >> 8);
            p[c.blue] = static_cast<unsigned char>(i);
            if (c.bytes == 4) p[3] = static_cast<unsigned char>(i * 37);
        }
        for (const histview::simd::PathInfo& p : histview::simd::PATHS) {
            if (!Image::kernels::hasPath(p.path)) {
                std::cout << p.name << " is not in the image library's table or this processor\n";
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + " on " + p.name);
            const Kernel luma = Image::kernels::kernelsOf(p.path).*c.kernel;
            std::vector<unsigned char> gray(n);
            luma(pixels.data(), gray.data(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(gray[i], expected[i]) << i;
            for (std::size_t length = 0; length <= 40; ++length) {
                std::vector<unsigned char> out(length + 1, 0xAA);
                luma(pixels.data() + c.bytes * 1234567, out.data(), length);
                for (std::size_t i = 0; i < length; ++i)
                    ASSERT_EQ(out[i], expected[1234567 + i]) << length;
                EXPECT_EQ(out[length], 0xAA) << "wrote past " << length << " pixels";
            }
        }
    }
}

}  // namespace
