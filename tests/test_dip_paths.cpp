// Every accelerated path of dip (counting, remapping, CLAHE's mix at 8 and 16 bits and its 16-bit
// tables, keepChroma, exact matching's rows) and of the image library (red/blue exchange) against
// the plain loop, on random images of odd sizes, on each path this processor has; and the choice of
// a path, the same for both.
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
#include "pixel_kernels.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Counts = std::vector<std::uint32_t>;
using dip::kernels::Path;

// RUNS: flat stretches of random lengths (1 to 3000 pixels) and levels, with a stray pixel now and
// then, so that runs start, end and change level inside blocks, and flat blocks follow each other
// at new levels. ALTERNATING: two levels pixel by pixel (one pair, and a level per other table,
// again and again). BINARY: two levels in blocks of 1 to 200 pixels, as a scanned page. FOUR:
// four levels at random. GRADIENT: a horizontal ramp of every level in runs, rows of 1000.
enum class Kind { UNIFORM, NARROW, NORMAL15, CONSTANT, RUNS, ALTERNATING, BINARY, FOUR, GRADIENT };

const Kind KINDS[] = {Kind::UNIFORM,     Kind::NARROW, Kind::NORMAL15, Kind::CONSTANT, Kind::RUNS,
                      Kind::ALTERNATING, Kind::BINARY, Kind::FOUR,     Kind::GRADIENT};

const char* kindName(Kind kind) {
    const char* const names[] = {"uniform",     "narrow", "normal sd 15", "constant", "runs",
                                 "alternating", "binary", "four levels",  "gradient"};
    return names[static_cast<int>(kind)];
}

unsigned char clamped(float x) {
    return static_cast<unsigned char>(x < 0 ? 0 : x > 255 ? 255 : x);
}

Pixels makePixels(std::size_t n, Kind kind, std::mt19937& random) {
    Pixels p(n);
    std::normal_distribution<float> narrow(200.0f, 3.0f);
    std::normal_distribution<float> normal15(128.0f, 15.0f);
    const unsigned char four[] = {0, 85, 170, 255};
    unsigned char level = 0;
    std::size_t runLeft = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char& v = p[i];
        switch (kind) {
            case Kind::UNIFORM:
                v = static_cast<unsigned char>(random());
                break;
            case Kind::NARROW:
                v = clamped(narrow(random));
                break;
            case Kind::NORMAL15:
                v = clamped(normal15(random));
                break;
            case Kind::CONSTANT:
                v = 255;
                break;
            case Kind::RUNS:
                if (runLeft == 0) {
                    level = static_cast<unsigned char>(random());
                    runLeft = 1 + random() % 3000;
                }
                --runLeft;
                v = random() % 500 == 0 ? static_cast<unsigned char>(random()) : level;
                break;
            case Kind::ALTERNATING:
                v = i % 2 ? 200 : 40;
                break;
            case Kind::BINARY:
                if (runLeft == 0) {
                    level = level == 0 ? 255 : 0;
                    runLeft = 1 + random() % 200;
                }
                --runLeft;
                v = level;
                break;
            case Kind::FOUR:
                v = four[random() % 4];
                break;
            case Kind::GRADIENT:
                v = static_cast<unsigned char>(i % 1000 * 256 / 1000);
                break;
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

// The paths of a library's table (its hasPath) this processor runs; the others are named once on
// the test's output.
std::vector<Path> pathsOf(const char* library, bool (*hasPath)(Path)) {
    std::vector<Path> paths;
    for (const histview::simd::PathInfo& p : histview::simd::PATHS) {
        if (hasPath(p.path))
            paths.push_back(p.path);
        else
            std::cout << library << ": " << p.name << " is not in its table or this processor\n";
    }
    return paths;
}

std::vector<Path> availablePaths() {
    return pathsOf("dip", dip::kernels::hasPath);
}

const dip::kernels::Strategy STRATEGIES[] = {
    dip::kernels::Strategy::EIGHT_TABLES, dip::kernels::Strategy::PAIR_TABLE,
    dip::kernels::Strategy::WIDE_PAIR_TABLE, dip::kernels::Strategy::TWO_TABLES};

// Sizes in pixels (only the count matters): every one from 1 to 100, a few between blocks, then
// images of whole 32-byte blocks and with a partial block after them, past the calibration's
// threshold and past the pair tables' candidacy, with odd lengths so that every loop has a tail.
std::vector<std::size_t> sizes() {
    std::vector<std::size_t> s;
    for (std::size_t n = 1; n <= 100; ++n) s.push_back(n);
    for (std::size_t n : {127, 255, 257, 511, 700}) s.push_back(n);
    s.push_back(2048);
    s.push_back(3 * 2048 + 100);
    s.push_back(1021 * 1031);
    s.push_back(1543 * 1409);
    return s;
}

std::string where(Path path, dip::kernels::Strategy strategy, Kind kind, std::size_t n) {
    return std::string(dip::kernels::pathName(path)) + ", " + dip::kernels::strategyName(strategy) +
           ", " + kindName(kind) + ", " + std::to_string(n) + " pixels";
}

TEST(CountPaths, EveryStrategyOnEveryPathAndTheCalibratedChoiceEqualThePlainCount) {
    std::mt19937 random(11);
    const std::vector<Path> paths = availablePaths();
    for (Kind kind : KINDS) {
        for (std::size_t n : sizes()) {
            const Pixels p = makePixels(n, kind, random);
            const Counts expected = plainCounts(p.data(), n);
            Counts chosen(256, 0xDEAD);
            dip::kernels::countPixels(p.data(), n, chosen.data(), 1);
            ASSERT_EQ(chosen, expected) << kindName(kind) << ", " << n << " pixels";
            for (Path path : paths) {
                for (dip::kernels::Strategy strategy : STRATEGIES) {
                    Counts forced(256, 0xDEAD);
                    dip::kernels::countBlock(path, strategy, p.data(), n, 1, n, forced.data());
                    ASSERT_EQ(forced, expected) << where(path, strategy, kind, n);
                }
            }
        }
    }
}

TEST(CountPaths, SixteenBitCountersCarryWhenTheyWrap) {
    // 150001 pairs (40, 200) and as many 40s in one of two tables: 16-bit counters wrap twice.
    // The odd length leaves a tail, and the blocks are never flat.
    std::mt19937 random(2);
    const std::size_t n = 300003;
    const Pixels p = makePixels(n, Kind::ALTERNATING, random);
    const Counts expected = plainCounts(p.data(), n);
    ASSERT_EQ(expected[40], 150002u);
    for (Path path : availablePaths())
        for (dip::kernels::Strategy strategy : STRATEGIES) {
            Counts forced(256, 0xDEAD);
            dip::kernels::countBlock(path, strategy, p.data(), n, 1, n, forced.data());
            ASSERT_EQ(forced, expected) << where(path, strategy, Kind::ALTERNATING, n);
        }
}

TEST(CountPaths, TheThreadsPairTablesComeBackZeroAfterEveryCall) {
    // The same thread counts, in turn, an image whose 16-bit counters wrap, a flat one (no pixel
    // in a table), and the first again: a table left dirty by a call would show in the next.
    std::mt19937 random(9);
    const std::size_t n = 300003;
    const Pixels wrapping = makePixels(n, Kind::ALTERNATING, random);
    const Pixels flat = makePixels(n, Kind::CONSTANT, random);
    for (Path path : availablePaths())
        for (dip::kernels::Strategy strategy :
             {dip::kernels::Strategy::PAIR_TABLE, dip::kernels::Strategy::WIDE_PAIR_TABLE})
            for (const Pixels* p : {&wrapping, &flat, &wrapping, &flat}) {
                Counts forced(256, 0xDEAD);
                dip::kernels::countBlock(path, strategy, p->data(), n, 1, n, forced.data());
                ASSERT_EQ(forced, plainCounts(p->data(), n))
                    << where(path, strategy, p == &flat ? Kind::CONSTANT : Kind::ALTERNATING, n);
            }
}

TEST(CountPaths, StridedBlocksCountTheirRowsOnlyCalibratedAndForced) {
    // Rows of a larger image; the bytes between them hold level 7, which no block pixel has.
    std::mt19937 random(13);
    const struct {
        std::size_t width, rows, stride;
    } cases[] = {{1, 5, 3}, {31, 40, 33}, {100, 9, 100}, {1000, 700, 1111}, {2500, 1000, 2600}};
    for (const auto& c : cases) {
        for (Kind kind : {Kind::UNIFORM, Kind::RUNS, Kind::FOUR}) {
            Pixels image(c.stride * c.rows, 7);
            const Pixels rows = makePixels(c.width * c.rows, kind, random);
            Pixels block;
            for (std::size_t r = 0; r < c.rows; ++r)
                for (std::size_t x = 0; x < c.width; ++x) {
                    const unsigned char v = rows[r * c.width + x] == 7 ? 8 : rows[r * c.width + x];
                    image[r * c.stride + x] = v;
                    block.push_back(v);
                }
            const Counts expected = plainCounts(block.data(), block.size());
            const std::string name = std::string(kindName(kind)) + ", " + std::to_string(c.width) +
                                     " x " + std::to_string(c.rows);
            Counts chosen(256, 0xDEAD);
            dip::kernels::countBlock(image.data(), c.width, c.rows, c.stride, chosen.data());
            ASSERT_EQ(chosen, expected) << name;
            for (dip::kernels::Strategy strategy : STRATEGIES) {
                Counts forced(256, 0xDEAD);
                dip::kernels::countBlock(dip::kernels::chosenPath(), strategy, image.data(),
                                         c.width, c.rows, c.stride, forced.data());
                ASSERT_EQ(forced, expected) << name << ", " << dip::kernels::strategyName(strategy);
            }
        }
    }
}

TEST(CountPaths, LargeImagesSumTheLosersTablesToThePlainCount) {
    // Large images, whose calibration pieces are long enough that a losing pair table may be
    // summed with the winner's instead of its pieces being counted again.
    std::mt19937 random(6);
    const std::size_t n = 3001 * 2903;
    for (Kind kind : {Kind::UNIFORM, Kind::NORMAL15, Kind::FOUR}) {
        const Pixels p = makePixels(n, kind, random);
        Counts chosen(256, 0xDEAD);
        dip::kernels::countPixels(p.data(), n, chosen.data(), 1);
        ASSERT_EQ(chosen, plainCounts(p.data(), n)) << kindName(kind);
    }
}

TEST(CountPaths, SmallImagesSkipTheCalibration) {
    std::mt19937 random(4);
    const std::size_t n = dip::kernels::CALIBRATION_PIXELS - 1;
    const Pixels p = makePixels(n, Kind::UNIFORM, random);
    EXPECT_EQ(dip::kernels::calibratedStrategy(p.data(), n, 1, n),
              dip::kernels::Strategy::EIGHT_TABLES);
}

TEST(ChosenPath, APathsNameSetsTheCeilingAndAnyOtherTextIsRefused) {
    using histview::simd::ceilingOf;
    const struct {
        const char* request;
        Path ceiling;
        bool refused;
    } cases[] = {
        // clang-format off
        {nullptr,    Path::AVX512,   false},
        {"",         Path::AVX512,   false},
        {"portable", Path::PORTABLE, false},
        {"ssse3",    Path::SSSE3,    false},
        {"avx2",     Path::AVX2,     false},
        {"avx512",   Path::AVX512,   false},
        {"avx-2",    Path::AVX512,   true},
        {"AVX2",     Path::AVX512,   true},
        {"avx2 ",    Path::AVX512,   true},
        // clang-format on
    };
    for (const auto& c : cases) {
        const std::string name = c.request ? c.request : "(unset)";
        std::string refusal = "stale";
        EXPECT_EQ(ceilingOf(c.request, refusal), c.ceiling) << name;
        EXPECT_EQ(!refusal.empty(), c.refused) << name;
        if (!c.refused) continue;
        EXPECT_NE(refusal.find(std::string("HISTVIEW_DIP_PATH=") + c.request), std::string::npos)
            << refusal;
        for (const histview::simd::PathInfo& p : histview::simd::PATHS)
            EXPECT_NE(refusal.find(p.name), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
    }
}

// A library's highest path at or below ceiling that its table has and this processor runs.
Path highestAtMost(Path ceiling, bool (*hasPath)(Path)) {
    Path best = Path::PORTABLE;
    for (const histview::simd::PathInfo& p : histview::simd::PATHS)
        if (p.path <= ceiling && hasPath(p.path)) best = p.path;
    return best;
}

TEST(ChosenPath, EachLibraryTakesItsHighestPathAtOrBelowTheCeiling) {
    EXPECT_TRUE(dip::kernels::hasPath(Path::PORTABLE));
    EXPECT_TRUE(Image::kernels::hasPath(Path::PORTABLE));
    for (const histview::simd::PathInfo& ceiling : histview::simd::PATHS) {
        EXPECT_EQ(dip::kernels::bestPath(ceiling.path),
                  highestAtMost(ceiling.path, dip::kernels::hasPath))
            << ceiling.name;
        EXPECT_EQ(Image::kernels::bestPath(ceiling.path),
                  highestAtMost(ceiling.path, Image::kernels::hasPath))
            << ceiling.name;
    }
}

TEST(ChosenPath, BothLibrariesFollowTheEnvironmentWhichIsRefusedOnceIfUnknown) {
    // Run as it is, and with HISTVIEW_DIP_PATH set to portable, ssse3 and a value that names no
    // path (see CMakeLists.txt), each time in a process of its own, so that these are the first
    // choices the process makes.
    std::string refusal;
    const Path ceiling = histview::simd::ceilingOf(std::getenv("HISTVIEW_DIP_PATH"), refusal);
    testing::internal::CaptureStderr();
    const Path dipPath = dip::kernels::chosenPath();
    const Path imagePath = Image::kernels::chosenPath();
    dip::kernels::chosenPath();
    Image::kernels::chosenPath();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dipPath, dip::kernels::bestPath(ceiling));
    EXPECT_EQ(imagePath, Image::kernels::bestPath(ceiling));
    EXPECT_EQ(printed, refusal.empty() ? "" : refusal + "\n");
    std::cout << "chosen paths: dip " << dip::kernels::pathName(dipPath) << ", image "
              << Image::kernels::pathName(imagePath) << '\n';
}

TEST(RemapPaths, EveryPathGivesThePlainLookupAtEveryOffsetSeparateAndInPlace) {
    std::mt19937 random(3);
    // Past the size that the dispatched remap streams from too, with an odd length.
    std::vector<std::size_t> remapSizes = sizes();
    remapSizes.push_back(dip::kernels::STREAM_BYTES + 45);
    for (Path path : availablePaths()) {
        for (std::size_t n : remapSizes) {
            for (bool stream : {false, true}) {
                // A random table hits every slice; each size starts at another offset into its
                // buffers, so aligned and unaligned heads both occur, streamed or not.
                unsigned char lut[256];
                for (unsigned char& v : lut) v = static_cast<unsigned char>(random());
                const std::size_t offset = n % 67;
                Pixels src = makePixels(n + offset, Kind::UNIFORM, random);
                const Pixels input(src.begin() + offset, src.end());
                const Pixels expected = plainRemap(input, lut);
                const std::string name =
                    std::string(dip::kernels::pathName(path)) + (stream ? ", streamed" : "");

                Pixels dst(n + offset + 1, 0xAA);
                const auto remap = dip::kernels::kernelsOf(path).remap;
                remap(src.data() + offset, n, lut, dst.data() + offset, stream);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin() + offset))
                    << name << ", " << n << " pixels";
                ASSERT_EQ(dst.back(), 0xAA) << name << " wrote past the end, " << n << " pixels";

                remap(src.data() + offset, n, lut, src.data() + offset, stream);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), src.begin() + offset))
                    << name << " in place, " << n << " pixels";
            }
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
        EXPECT_EQ(dst, plainRemap(src, lut)) << kindName(kind);
        unsigned int histo[256];
        ASSERT_TRUE(dip::getHistogram(src.data(), width, height, histo, 256));
        EXPECT_TRUE(std::equal(counts.begin(), counts.end(), histo)) << kindName(kind);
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
    Pixels planes(4 * quads.size());
    for (std::size_t i = 0; i < quads.size(); ++i)
        for (std::size_t k = 0; k < 4; ++k)
            planes[4 * (i / 256 * 256) + 256 * k + i % 256] =
                static_cast<unsigned char>(quads[i] >> (8 * k));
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
        dip::kernels::kernelsOf(Path::PORTABLE)
            .claheRow(src.data(), width, quads.data(), planes.data(), offsets.data(), xa.data(),
                      xa1.data(), ya, 1.0f - ya, expected.data());
        for (Path path : paths) {
            Pixels dst(width + 1, 0xAA);
            dip::kernels::kernelsOf(path).claheRow(src.data(), width, quads.data(), planes.data(),
                                                   offsets.data(), xa.data(), xa1.data(), ya,
                                                   1.0f - ya, dst.data());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()))
                << dip::kernels::pathName(path) << ", width " << width;
            ASSERT_EQ(dst.back(), 0xAA) << dip::kernels::pathName(path) << " wrote past the end";
        }
    }
}

TEST(Clahe16Paths, EveryPathMixesAndMakesTablesAsThePortableLoops) {
    // The mix: random pairs (every entry up to 65535, so that the sums reach the clamp) and
    // weights, ties included, at every width of the sizes, no write past the row.
    std::mt19937 random(17);
    const std::vector<Path> paths = availablePaths();
    std::vector<std::uint32_t> upper(65536);
    std::vector<std::uint32_t> lower(65536);
    for (std::uint32_t& p : upper) p = static_cast<std::uint32_t>(random());
    for (std::uint32_t& p : lower) p = random() % 8 == 0 ? 0xFFFFFFFFu : random();
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    for (std::size_t width : sizes()) {
        if (width > 100000) continue;
        std::vector<std::uint16_t> src(width);
        for (std::uint16_t& v : src) v = static_cast<std::uint16_t>(random());
        std::vector<float> xa(width);
        std::vector<float> xa1(width);
        for (std::size_t x = 0; x < width; ++x) {
            xa[x] = random() % 4 == 0 ? 0.5f : weight(random);
            xa1[x] = 1.0f - xa[x];
        }
        const float ya = width % 3 == 0 ? 0.5f : weight(random);
        std::vector<std::uint16_t> expected(width);
        dip::kernels::kernelsOf(Path::PORTABLE)
            .claheRow16(src.data(), width, upper.data(), lower.data(), xa.data(), xa1.data(), ya,
                        1.0f - ya, expected.data());
        for (Path path : paths) {
            std::vector<std::uint16_t> dst(width + 1, 0xAAAA);
            dip::kernels::kernelsOf(path).claheRow16(src.data(), width, upper.data(), lower.data(),
                                                     xa.data(), xa1.data(), ya, 1.0f - ya,
                                                     dst.data());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()))
                << dip::kernels::pathName(path) << ", width " << width;
            ASSERT_EQ(dst.back(), 0xAAAA) << dip::kernels::pathName(path) << " wrote past the end";
        }
    }
    // The tables: counts of every size at every depth, limits from 1 to past the counts (no
    // clipping), scales that round ties and pass 65535.
    for (int bits = 1; bits <= 16; ++bits) {
        const std::size_t bins = std::size_t{1} << bits;
        for (int trial = 0; trial < 6; ++trial) {
            std::vector<std::uint32_t> hist(bins);
            std::uint64_t count = 0;
            for (std::uint32_t& h : hist) count += h = random() % (trial < 3 ? 4 : 3000);
            const std::uint32_t limit = trial % 3 == 0   ? 1
                                        : trial % 3 == 1 ? static_cast<std::uint32_t>(random() % 50)
                                                         : static_cast<std::uint32_t>(count);
            const float scale = trial == 5 ? 65536.0f / std::max<float>(count, 1)
                                           : 65535.0f / std::max<float>(count, 1);
            std::vector<std::uint16_t> left(bins);
            for (std::uint16_t& l : left) l = static_cast<std::uint16_t>(random());
            std::vector<std::uint32_t> plain = hist;
            std::vector<std::uint16_t> lut(bins);
            std::vector<std::uint32_t> pairs(bins);
            dip::kernels::kernelsOf(Path::PORTABLE)
                .claheTable16(plain.data(), bits, limit, scale, left.data(), lut.data(),
                              pairs.data());
            ASSERT_EQ(plain, std::vector<std::uint32_t>(bins, 0)) << "portable left counts";
            for (Path path : paths) {
                std::vector<std::uint32_t> counts = hist;
                std::vector<std::uint16_t> pathLut(bins + 1, 0xAAAA);
                std::vector<std::uint32_t> pathPairs(bins + 1, 0xAAAAAAAAu);
                dip::kernels::kernelsOf(path).claheTable16(counts.data(), bits, limit, scale,
                                                           left.data(), pathLut.data(),
                                                           pathPairs.data());
                const std::string name = std::string(dip::kernels::pathName(path)) + ", bits " +
                                         std::to_string(bits) + ", trial " + std::to_string(trial);
                EXPECT_EQ(counts, std::vector<std::uint32_t>(bins, 0)) << name;
                EXPECT_TRUE(std::equal(lut.begin(), lut.end(), pathLut.begin())) << name;
                EXPECT_TRUE(std::equal(pairs.begin(), pairs.end(), pathPairs.begin())) << name;
                EXPECT_EQ(pathLut.back(), 0xAAAA) << name << ": wrote past the table";
                EXPECT_EQ(pathPairs.back(), 0xAAAAAAAAu) << name << ": wrote past the pairs";
            }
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
            dip::kernels::kernelsOf(path).keepChroma(rgb.data(), gray.data(), result.data(), n,
                                                     out.data());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
                << name << ", " << n << " pixels";
            ASSERT_EQ(out.back(), 0xAA) << name << " wrote past the end, " << n << " pixels";
            Pixels inPlace = rgb;
            dip::kernels::kernelsOf(path).keepChroma(inPlace.data(), gray.data(), result.data(), n,
                                                     inPlace.data());
            ASSERT_EQ(inPlace, expected) << name << " in place, " << n << " pixels";
        }
    }
}

TEST(ExactRowPaths, EveryPathSumsSquaresAndMapsFlatPixelsAsThePlainDefinition) {
    // Rows of four levels in runs (flat stretches of every length, ending anywhere in a 32-pixel
    // word) and of binary runs, walked down a few rows each so that the runs count up and reset.
    std::mt19937 random(19);
    const std::vector<Path> paths = availablePaths();
    for (std::size_t width : sizes()) {
        if (width > 3000) continue;
        for (Kind kind : {Kind::BINARY, Kind::RUNS, Kind::FOUR}) {
            const std::size_t h = 14;
            Pixels image = makePixels(width * h, kind, random);
            // Repeat some rows, so that columns stay flat downwards as well.
            for (std::size_t y = 1; y < h; ++y)
                if (random() % 3 != 0)
                    std::copy_n(image.begin() + (y - 1) * width, width, image.begin() + y * width);
            auto at = [&](std::size_t y, std::ptrdiff_t x) {
                const std::ptrdiff_t c = std::clamp<std::ptrdiff_t>(x, 0, width - 1);
                return image[y * width + static_cast<std::size_t>(c)];
            };
            for (Path path : paths) {
                const char* name = dip::kernels::pathName(path);
                const dip::kernels::Kernels& k = dip::kernels::kernelsOf(path);
                std::vector<unsigned char> runs(width, 0), plainRuns(width, 0);
                std::vector<std::uint32_t> bits((width + 31) / 32 + 1, 0xAAAAAAAAu);
                std::vector<std::uint16_t> sums(width + 1, 0xAAAA);
                for (std::size_t y = 0; y < h; ++y) {
                    const std::size_t up = y == 0 ? 0 : y - 1;
                    const std::size_t down = y + 1 < h ? y + 1 : y;
                    k.squareRow3(&image[up * width], &image[y * width], &image[down * width], width,
                                 sums.data());
                    const unsigned need = static_cast<unsigned>(1 + y % 11);
                    k.flatRow(&image[y * width], &image[up * width], width, runs.data(), need,
                              bits.data());
                    for (std::size_t x = 0; x < width; ++x) {
                        const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(x);
                        int sum = 0;
                        bool flat = true;
                        for (std::ptrdiff_t d = -1; d <= 1; ++d)
                            sum += at(up, c + d) + at(y, c + d) + at(down, c + d);
                        for (std::ptrdiff_t d = -5; d <= 5; ++d)
                            flat = flat && at(y, c + d) == at(y, c);
                        plainRuns[x] = !flat                   ? 0
                                       : at(y, c) != at(up, c) ? 1
                                                               : std::min(plainRuns[x] + 1, 255);
                        ASSERT_EQ(sums[x], sum) << name << ", width " << width << ", x " << x;
                        ASSERT_EQ(runs[x], plainRuns[x])
                            << name << ", width " << width << ", x " << x;
                        ASSERT_EQ(bits[x / 32] >> (x % 32) & 1, plainRuns[x] >= need ? 1u : 0u)
                            << name << ", width " << width << ", x " << x;
                    }
                    if (width % 32) {
                        ASSERT_EQ(bits[width / 32] >> (width % 32), 0u) << name;
                    }
                    ASSERT_EQ(bits.back(), 0xAAAAAAAAu) << name << " wrote past the map's row";
                    ASSERT_EQ(sums.back(), 0xAAAA) << name << " wrote past the sums";
                }
            }
        }
    }
}

TEST(RgbPaths, EveryPathExchangesRedAndBlueOfEachPixelAndWritesNothingElse) {
    struct CopyPath {
        const char* name;
        void (*copy)(const unsigned char*, unsigned char*, std::size_t);
    };
    std::vector<CopyPath> paths = {{"dispatched", Image::kernels::copySwapped24}};
    for (Path path : pathsOf("image", Image::kernels::hasPath))
        paths.push_back(
            {Image::kernels::pathName(path), Image::kernels::kernelsOf(path).copySwapped24});
    std::mt19937 random(17);
    for (const CopyPath& path : paths) {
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
