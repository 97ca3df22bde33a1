// Every accelerated path of dip (counting, remapping) and of Image::Bmp (red/blue exchange)
// against the plain loop, on random images of odd sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "histogram.h"
#include "histogram_kernels.h"
#include "pixel_kernels.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Counts = std::vector<std::uint32_t>;

enum class Kind { UNIFORM, NARROW, CONSTANT };

Pixels makePixels(std::size_t n, Kind kind, std::mt19937& random) {
    Pixels p(n);
    std::normal_distribution<float> narrow(200.0f, 3.0f);
    for (unsigned char& v : p) {
        if (kind == Kind::UNIFORM) v = static_cast<unsigned char>(random());
        if (kind == Kind::NARROW) {
            const float level = narrow(random);
            v = static_cast<unsigned char>(level < 0 ? 0 : level > 255 ? 255 : level);
        }
        if (kind == Kind::CONSTANT) v = 255;
    }
    return p;
}

Counts plainCounts(const unsigned char* src, std::size_t n) {
    Counts c(256, 0);
    for (std::size_t i = 0; i < n; ++i) ++c[src[i]];
    return c;
}

Pixels plainRemap(const Pixels& src, const unsigned char* lut) {
    Pixels out(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) out[i] = lut[src[i]];
    return out;
}

using Remap = void (*)(const unsigned char*, std::size_t, const unsigned char*, unsigned char*);

struct RemapPath {
    const char* name;
    Remap remap;
    bool (*available)();
};

bool always() {
    return true;
}

std::vector<RemapPath> remapPaths() {
    std::vector<RemapPath> paths = {{"portable", dip::kernels::remapPortable, always},
                                    {"dispatched", dip::kernels::remap, always}};
#if defined(__x86_64__) || defined(__i386__)
    paths.push_back({"ssse3", dip::kernels::remapSsse3, dip::kernels::hasSsse3});
    paths.push_back({"avx2", dip::kernels::remapAvx2, dip::kernels::hasAvx2});
#endif
    return paths;
}

// Sizes in pixels: every width from 1 to 100 on a few heights, then images past the pair table's
// and the streaming stores' thresholds, with odd lengths so that every loop has a tail.
std::vector<std::size_t> sizes() {
    std::vector<std::size_t> s;
    for (std::size_t width = 1; width <= 100; ++width)
        for (std::size_t height : {1, 3, 7}) s.push_back(width * height);
    s.push_back(1021 * 1031);
    s.push_back(4099 * 257);
    s.push_back((std::size_t{32} << 20) + 45);
    return s;
}

TEST(CountPaths, SinglesAndPairsEqualThePlainCountOnEveryKindAndSize) {
    std::mt19937 random(11);
    for (Kind kind : {Kind::UNIFORM, Kind::NARROW, Kind::CONSTANT}) {
        for (std::size_t n : sizes()) {
            const Pixels p = makePixels(n, kind, random);
            const Counts expected = plainCounts(p.data(), n);
            Counts singles(256, 0xDEAD);
            Counts pairs(256, 0xDEAD);
            Counts chosen(256, 0xDEAD);
            dip::kernels::countSingles(p.data(), n, singles.data());
            dip::kernels::countPairs(p.data(), n, pairs.data());
            dip::kernels::countPixels(p.data(), n, chosen.data());
            ASSERT_EQ(singles, expected) << "kind " << int(kind) << ", " << n << " pixels";
            ASSERT_EQ(pairs, expected) << "kind " << int(kind) << ", " << n << " pixels";
            ASSERT_EQ(chosen, expected) << "kind " << int(kind) << ", " << n << " pixels";
        }
    }
}

TEST(CountPaths, PairsAreChosenForFewLevelsOnlyAndOnLargeImages) {
    std::mt19937 random(5);
    const std::size_t large = 1 << 21;
    EXPECT_TRUE(
        dip::kernels::prefersPairs(makePixels(large, Kind::CONSTANT, random).data(), large));
    EXPECT_TRUE(dip::kernels::prefersPairs(makePixels(large, Kind::NARROW, random).data(), large));
    EXPECT_FALSE(
        dip::kernels::prefersPairs(makePixels(large, Kind::UNIFORM, random).data(), large));
    const std::size_t small = 1000;
    EXPECT_FALSE(
        dip::kernels::prefersPairs(makePixels(small, Kind::CONSTANT, random).data(), small));
}

TEST(RemapPaths, EveryPathGivesThePlainLookupAtEveryOffsetSeparateAndInPlace) {
    std::mt19937 random(3);
    for (const RemapPath& path : remapPaths()) {
        if (!path.available()) {
            std::cout << path.name << " is not available on this processor\n";
            continue;
        }
        for (std::size_t n : sizes()) {
            // A random table hits every slice; each size starts at another offset into its
            // buffers, so aligned and unaligned heads both occur.
            unsigned char lut[256];
            for (unsigned char& v : lut) v = static_cast<unsigned char>(random());
            const std::size_t offset = n % 37;
            Pixels src = makePixels(n + offset, Kind::UNIFORM, random);
            const Pixels input(src.begin() + offset, src.end());
            const Pixels expected = plainRemap(input, lut);

            Pixels dst(n + offset + 1, 0xAA);
            path.remap(src.data() + offset, n, lut, dst.data() + offset);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin() + offset))
                << path.name << ", " << n << " pixels";
            ASSERT_EQ(dst.back(), 0xAA) << path.name << " wrote past the end, " << n << " pixels";

            path.remap(src.data() + offset, n, lut, src.data() + offset);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), src.begin() + offset))
                << path.name << " in place, " << n << " pixels";
        }
    }
}

TEST(RemapPaths, EqualizeKeepsItsResultsOnEveryKind) {
    // The public function end to end on large images of each kind, against the table built the
    // slow way from the plain count: entry v is trunc(single(cum(v) * single(255 / N))), the
    // product exact in double precision for N below 2^29.
    std::mt19937 random(9);
    const int width = 2053;
    const int height = 1031;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    for (Kind kind : {Kind::UNIFORM, Kind::NARROW, Kind::CONSTANT}) {
        const Pixels src = makePixels(n, kind, random);
        const Counts counts = plainCounts(src.data(), n);
        const float scale = 255.0f / static_cast<float>(n);
        unsigned char lut[256];
        std::uint32_t cum = 0;
        for (int v = 0; v < 256; ++v) {
            cum += counts[v];
            lut[v] = static_cast<unsigned char>(
                static_cast<float>(static_cast<double>(cum) * static_cast<double>(scale)));
        }
        Pixels dst(n);
        ASSERT_TRUE(dip::equalizeHistogram(src.data(), width, height, dst.data()));
        EXPECT_EQ(dst, plainRemap(src, lut)) << "kind " << int(kind);
        unsigned int histo[256];
        ASSERT_TRUE(dip::getHistogram(src.data(), width, height, histo, 256));
        EXPECT_TRUE(std::equal(counts.begin(), counts.end(), histo)) << "kind " << int(kind);
    }
}

using Copy = void (*)(const unsigned char*, unsigned char*, std::size_t);

TEST(RgbPaths, EveryPathExchangesRedAndBlueOfEachPixelAndWritesNothingElse) {
    struct CopyPath {
        const char* name;
        Copy copy;
        bool (*available)();
    };
    std::vector<CopyPath> paths = {{"portable", Image::kernels::copySwapped24Portable, always},
                                   {"dispatched", Image::kernels::copySwapped24, always}};
#if defined(__x86_64__) || defined(__i386__)
    paths.push_back({"ssse3", Image::kernels::copySwapped24Ssse3, Image::kernels::hasSsse3});
#endif
    std::mt19937 random(17);
    for (const CopyPath& path : paths) {
        if (!path.available()) {
            std::cout << path.name << " is not available on this processor\n";
            continue;
        }
        for (std::size_t pixels :
             {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{7},
              std::size_t{99}, std::size_t{100}, std::size_t{8191}, std::size_t{1} << 20}) {
            const Pixels src = makePixels(3 * pixels, Kind::UNIFORM, random);
            Pixels expected = src;
            for (std::size_t k = 0; k < src.size(); k += 3) std::swap(expected[k], expected[k + 2]);
            Pixels dst(src.size() + 16, 0xAA);
            path.copy(src.data(), dst.data(), pixels);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()))
                << path.name << ", " << pixels << " pixels";
            ASSERT_EQ(Pixels(dst.begin() + src.size(), dst.end()), Pixels(16, 0xAA))
                << path.name << " wrote past the end, " << pixels << " pixels";
        }
    }
}

}  // namespace
