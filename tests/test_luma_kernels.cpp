// The fast path of the R G B luma against the portable one and the formula, on every colour.
#include <gtest/gtest.h>

#include <vector>

#include "luma_kernels.h"
#include "pixel_kernels.h"

namespace {

// All 2^24 colours in one row, then every length from 0 to 40 pixels at odd offsets, so that
// the 16-pixel steps and the tail both meet every colour and every remainder.
TEST(LumaKernels, EveryColourExact) {
    const std::size_t n = std::size_t(1) << 24;
    std::vector<unsigned char> rgb(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        rgb[3 * i] = static_cast<unsigned char>(i >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(i >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(i);
    }
    std::vector<unsigned char> fast(n), portable(n);
    Image::kernels::lumaRgb(rgb.data(), fast.data(), n);
    Image::kernels::lumaRgbPortable(rgb.data(), portable.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned expected =
            (299 * (i >> 16) + 587 * (i >> 8 & 255) + 114 * (i & 255) + 500) / 1000;
        ASSERT_EQ(portable[i], expected) << i;
        ASSERT_EQ(fast[i], expected) << i;
    }
#if defined(__x86_64__) || defined(__i386__)
    if (!Image::kernels::hasPath(Image::kernels::Path::SSSE3)) GTEST_SKIP() << "no SSSE3";
    for (std::size_t length = 0; length <= 40; ++length) {
        std::vector<unsigned char> out(length + 1, 0xAA);
        Image::kernels::lumaRgbSsse3(rgb.data() + 3 * 1234567, out.data(), length);
        for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(out[i], portable[1234567 + i]) << length;
        EXPECT_EQ(out[length], 0xAA) << "wrote past " << length << " pixels";
    }
#endif
}

}  // namespace
