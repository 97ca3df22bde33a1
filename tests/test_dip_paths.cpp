// Every accelerated path of dip (counting, remapping, CLAHE's mix, keepChroma) and of Image::Bmp
// (red/blue exchange)
// against the plain loop, on random images of odd sizes, on each path this processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "histogram.h"
#include "histogram_kernels.h"
#include "method_kernels.h"
#include "pixel_kernels.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Counts = std::vector<std::uint32_t>;
using dip::kernels::Path;

// RUNS: flat stretches of random lengths (1 to 3000 pixels) and levels, with a stray pixel now and
// then, so that runs start, end and change level inside blocks, and flat blocks follow each other
// at new levels.
enum class Kind { UNIFORM, NARROW, CONSTANT, RUNS };

const Kind KINDS[] = {Kind::UNIFORM, Kind::NARROW, Kind::CONSTANT, Kind::RUNS};

Pixels makePixels(std::size_t n, Kind kind, std::mt19937& random) {
    Pixels p(n);
    std::normal_distribution<float> narrow(200.0f, 3.0f);
    unsigned char level = 0;
    std::size_t runLeft = 0;
    for (unsigned char& v : p) {
        if (kind == Kind::UNIFORM) v = static_cast<unsigned char>(random());
        if (kind == Kind::NARROW) {
            const float x = narrow(random);
            v = static_cast<unsigned char>(x < 0 ? 0 : x > 255 ? 255 : x);
        }
        if (kind == Kind::CONSTANT) v = 255;
        if (kind == Kind::RUNS) {
            if (runLeft == 0) {
                level = static_cast<unsigned char>(random());
                runLeft = 1 + random() % 3000;
            }
            --runLeft;
            v = random() % 500 == 0 ? static_cast<unsigned char>(random()) : level;
        }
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

// The paths this processor runs; the others are named once on the test's output.
std::vector<Path> availablePaths() {
    std::vector<Path> paths;
    for (Path path : {Path::PORTABLE, Path::SSSE3, Path::AVX2, Path::AVX512}) {
        if (dip::kernels::hasPath(path))
            paths.push_back(path);
        else
            std::cout << dip::kernels::pathName(path) << " is not available on this processor\n";
    }
    return paths;
}

// Sizes in pixels: every width from 1 to 100 on a few heights, then images of whole 64-byte blocks
// and with a partial block after them, and past the pair table's threshold, with odd lengths so
// that every loop has a tail.
std::vector<std::size_t> sizes() {
    std::vector<std::size_t> s;
    for (std::size_t width = 1; width <= 100; ++width)
        for (std::size_t height : {1, 3, 7}) s.push_back(width * height);
    s.push_back(2048);
    s.push_back(3 * 2048 + 100);
    s.push_back(1021 * 1031);
    s.push_back(4099 * 257);
    return s;
}

TEST(CountPaths, SinglesAndPairsEqualThePlainCountOnEveryPathKindAndSize) {
    std::mt19937 random(11);
    const std::vector<Path> paths = availablePaths();
    for (Kind kind : KINDS) {
        for (std::size_t n : sizes()) {
            const Pixels p = makePixels(n, kind, random);
            const Counts expected = plainCounts(p.data(), n);
            Counts chosen(256, 0xDEAD);
            dip::kernels::countPixels(p.data(), n, chosen.data());
            ASSERT_EQ(chosen, expected) << "kind " << int(kind) << ", " << n << " pixels";
            for (Path path : paths) {
                Counts singles(256, 0xDEAD);
                Counts pairs(256, 0xDEAD);
                dip::kernels::countSingles(path, p.data(), n, singles.data());
                dip::kernels::countPairs(path, p.data(), n, pairs.data());
                ASSERT_EQ(singles, expected) << dip::kernels::pathName(path) << ", kind "
                                             << int(kind) << ", " << n << " pixels";
                ASSERT_EQ(pairs, expected) << dip::kernels::pathName(path) << ", kind " << int(kind)
                                           << ", " << n << " pixels";
            }
        }
    }
}

TEST(CountPaths, PairsAreChosenForFewLevelsNoneCommonAndOnLargeImagesOnly) {
    // Normal noise of standard deviation 6: about 40 levels, the most common 6.6 % of the pixels.
    std::mt19937 random(5);
    const std::size_t large = 1 << 21;
    Pixels wide(large);
    std::normal_distribution<float> level(100.0f, 6.0f);
    for (unsigned char& v : wide) v = static_cast<unsigned char>(level(random));
    Pixels twoLevels(large);
    for (unsigned char& v : twoLevels) v = random() % 2 ? 10 : 20;
    const struct {
        const char* name;
        Pixels pixels;
        bool pairs;
    } cases[] = {
        {"normal, deviation 6", wide, true},
        {"normal, deviation 6, small", Pixels(wide.begin(), wide.begin() + 1000), false},
        {"uniform: the pairs fill the table", makePixels(large, Kind::UNIFORM, random), false},
        {"two levels: their pairs would be chains", twoLevels, false},
        {"constant: all blocks flat, no pair counted", makePixels(large, Kind::CONSTANT, random),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dip::kernels::prefersPairs(c.pixels.data(), c.pixels.size()), c.pairs) << c.name;
}

TEST(ChosenPath, RequestsResolveToThePathBelowOrTheBest) {
    const struct {
        const char* request;
        Path best;
        Path expected;
    } cases[] = {
        {nullptr, Path::AVX2, Path::AVX2},   {"", Path::AVX512, Path::AVX512},
        {"avx-2", Path::SSSE3, Path::SSSE3}, {"portable", Path::AVX512, Path::PORTABLE},
        {"ssse3", Path::AVX2, Path::SSSE3},  {"avx2", Path::AVX2, Path::AVX2},
        {"avx512", Path::AVX2, Path::AVX2},  {"avx2", Path::PORTABLE, Path::PORTABLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dip::kernels::resolvePath(c.request, c.best), c.expected)
            << (c.request ? c.request : "(unset)");
}

TEST(ChosenPath, IsTheRequestOfTheEnvironmentOnThisProcessor) {
    // Run once as it is and once with HISTVIEW_DIP_PATH set (see CMakeLists.txt).
    Path best = Path::PORTABLE;
    for (Path path : availablePaths()) best = path;
    const Path chosen = dip::kernels::chosenPath();
    EXPECT_TRUE(dip::kernels::hasPath(chosen));
    EXPECT_EQ(chosen, dip::kernels::resolvePath(std::getenv("HISTVIEW_DIP_PATH"), best));
    std::cout << "chosen path: " << dip::kernels::pathName(chosen) << '\n';
}

TEST(RemapPaths, EveryPathGivesThePlainLookupAtEveryOffsetSeparateAndInPlace) {
    std::mt19937 random(3);
    // Past the streaming stores' threshold too, with an odd length.
    std::vector<std::size_t> remapSizes = sizes();
    remapSizes.push_back((std::size_t{32} << 20) + 45);
    for (Path path : availablePaths()) {
        for (std::size_t n : remapSizes) {
            // A random table hits every slice; each size starts at another offset into its
            // buffers, so aligned and unaligned heads both occur.
            unsigned char lut[256];
            for (unsigned char& v : lut) v = static_cast<unsigned char>(random());
            const std::size_t offset = n % 67;
            Pixels src = makePixels(n + offset, Kind::UNIFORM, random);
            const Pixels input(src.begin() + offset, src.end());
            const Pixels expected = plainRemap(input, lut);
            const char* name = dip::kernels::pathName(path);

            Pixels dst(n + offset + 1, 0xAA);
            dip::kernels::remap(path, src.data() + offset, n, lut, dst.data() + offset);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin() + offset))
                << name << ", " << n << " pixels";
            ASSERT_EQ(dst.back(), 0xAA) << name << " wrote past the end, " << n << " pixels";

            dip::kernels::remap(path, src.data() + offset, n, lut, src.data() + offset);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), src.begin() + offset))
                << name << " in place, " << n << " pixels";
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
    for (Kind kind : KINDS) {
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

TEST(ClaheRowPaths, EveryPathMixesAsThePortableLoopAtEveryWidth) {
    // Random tables and weights, as CLAHE makes them: quads of 5 tile-column pairs, each column's
    // offset a whole table, weights t - floor(t) and their complements, so that every rounding
    // case (ties included, as when a weight is 0.5) comes up.
    std::mt19937 random(13);
    const std::vector<Path> paths = availablePaths();
    std::vector<std::uint32_t> quads(5 * 256);
    for (std::uint32_t& q : quads) q = static_cast<std::uint32_t>(random());
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    for (std::size_t width : sizes()) {
        if (width > 100000) continue;
        const Pixels src = makePixels(width, Kind::UNIFORM, random);
        std::vector<std::int32_t> offsets(width);
        std::vector<float> xa(width);
        std::vector<float> xa1(width);
        for (std::size_t x = 0; x < width; ++x) {
            offsets[x] = static_cast<std::int32_t>(256 * (x * 5 / width));
            xa[x] = random() % 4 == 0 ? 0.5f : weight(random);
            xa1[x] = 1.0f - xa[x];
        }
        const float ya = width % 3 == 0 ? 0.5f : weight(random);
        Pixels expected(width);
        dip::kernels::claheRow(Path::PORTABLE, src.data(), width, quads.data(), offsets.data(),
                               xa.data(), xa1.data(), ya, 1.0f - ya, expected.data());
        for (Path path : paths) {
            Pixels dst(width + 1, 0xAA);
            dip::kernels::claheRow(path, src.data(), width, quads.data(), offsets.data(), xa.data(),
                                   xa1.data(), ya, 1.0f - ya, dst.data());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()))
                << dip::kernels::pathName(path) << ", width " << width;
            ASSERT_EQ(dst.back(), 0xAA) << dip::kernels::pathName(path) << " wrote past the end";
        }
    }
}

TEST(KeepChromaPaths, EveryPathClampsAsThePortableLoopSeparateAndInPlace) {
    // Random colours, grays and results: shifts of every size, both signs, clamping often.
    std::mt19937 random(15);
    const std::vector<Path> paths = availablePaths();
    for (std::size_t n : sizes()) {
        if (n > 100000) continue;
        const Pixels rgb = makePixels(3 * n, Kind::UNIFORM, random);
        const Pixels gray = makePixels(n, Kind::UNIFORM, random);
        const Pixels result = makePixels(n, Kind::UNIFORM, random);
        Pixels expected(3 * n);
        for (std::size_t i = 0; i < 3 * n; ++i)
            expected[i] = static_cast<unsigned char>(
                std::clamp(rgb[i] + result[i / 3] - gray[i / 3], 0, 255));
        for (Path path : paths) {
            const char* name = dip::kernels::pathName(path);
            Pixels out(3 * n + 1, 0xAA);
            dip::kernels::keepChroma(path, rgb.data(), gray.data(), result.data(), n, out.data());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
                << name << ", " << n << " pixels";
            ASSERT_EQ(out.back(), 0xAA) << name << " wrote past the end, " << n << " pixels";
            Pixels inPlace = rgb;
            dip::kernels::keepChroma(path, inPlace.data(), gray.data(), result.data(), n,
                                     inPlace.data());
            ASSERT_EQ(inPlace, expected) << name << " in place, " << n << " pixels";
        }
    }
}

using Copy = void (*)(const unsigned char*, unsigned char*, std::size_t);

bool always() {
    return true;
}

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
