// The one-table methods of tables.h at 8 and 16 bits: the histograms and the tables applied,
// through a mask or not; equalization and matching at 16 bits; full-range equalization, the
// percentile stretch and gamma, against their rules written the obvious way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "histogram.h"
#include "tables.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Pixels16 = std::vector<std::uint16_t>;
using Counts = std::vector<unsigned int>;
using Mask = std::vector<unsigned char>;

// A 16-bit image of a few kinds: uniform noise over levels 0..range-1, a smooth ramp with noise
// and a flat band (runs of equal pixels longer than a block, at several levels), or a constant.
enum class Kind { UNIFORM, SMOOTH, CONSTANT };

// Values are drawn row by row from the caller's generator, so a fixed seed repeats the image. In
// SMOOTH the top h / 4 rows form the flat band at range - 1; for 640 x 481 that is 120 rows, while
// a height below 4 has none. CONSTANT divides as integers: 65536 / 3 gives 21845.
Pixels16 image16(std::size_t w, std::size_t h, Kind kind, unsigned range, std::mt19937& random) {
    Pixels16 p(w * h);
    std::normal_distribution<double> noise(0, 40);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            double v = 0;
            if (kind == Kind::UNIFORM) v = random() % range;
            if (kind == Kind::SMOOTH)
                v = y < h / 4 ? range - 1 : (range - 1) * (x + 0.5) / w + noise(random);
            if (kind == Kind::CONSTANT) v = range / 3;
            // The noise can push a value below 0 or above range - 1. Clamping keeps the conversion
            // to 16 bits defined and the level within range.
            p[y * w + x] = static_cast<std::uint16_t>(std::clamp(v, 0.0, range - 1.0));
        }
    }
    return p;
}

Mask randomMask(std::size_t n, std::mt19937& random) {
    Mask m(n);
    // About a third of the bytes are 0 and the others take arbitrary values, not just 255. A
    // function that tests for one particular value or bit instead of non-zero therefore disagrees
    // with the reference.
    for (unsigned char& b : m) b = random() % 3 == 0 ? 0 : static_cast<unsigned char>(random());
    return m;
}

// The reference count for both depths. A null mask counts every pixel; otherwise the mask needs as
// many bytes as p has pixels. No index is checked, so levels must exceed the largest pixel value.
template <class Pixel>
Counts countsOf(const std::vector<Pixel>& p, const Mask* mask, std::size_t levels) {
    Counts c(levels, 0);
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!mask || (*mask)[i]) ++c[p[i]];
    return c;
}

TEST(Histogram16, CountsEveryKindWithAndWithoutAMask) {
    std::mt19937 random(1);
    // Sizes whose pixel count is no multiple of the 16-pixel blocks, and one of exactly one.
    const std::pair<int, int> sizes[] = {{1, 1}, {17, 3}, {640, 481}};
    for (const auto& size : sizes) {
        for (Kind kind : {Kind::UNIFORM, Kind::SMOOTH, Kind::CONSTANT}) {
            const Pixels16 p = image16(size.first, size.second, kind, 65536, random);
            const Mask mask = randomMask(p.size(), random);
            // Starting at 99, and reusing the buffer for the masked call, shows that the function
            // sets the counts instead of adding to what is there.
            Counts histo(dip::LEVELS16, 99);
            ASSERT_TRUE(
                dip::getHistogram16(p.data(), size.first, size.second, nullptr, histo.data()));
            EXPECT_EQ(histo, countsOf(p, nullptr, dip::LEVELS16)) << size.first;
            ASSERT_TRUE(
                dip::getHistogram16(p.data(), size.first, size.second, mask.data(), histo.data()));
            EXPECT_EQ(histo, countsOf(p, &mask, dip::LEVELS16)) << size.first;
        }
    }
    // 8 bits through a mask, on an image large enough for the counting strategies to race.
    Pixels p8(1024 * 1024);
    // Only the seven levels 0, 30, ..., 180 occur, so each counter is hit very often and equal
    // neighbours are common.
    for (unsigned char& v : p8) v = static_cast<unsigned char>(random() % 7 * 30);
    const Mask mask = randomMask(p8.size(), random);
    Counts histo(256, 99);
    ASSERT_TRUE(dip::getMaskedHistogram(p8.data(), 1024, 1024, mask.data(), histo.data()));
    EXPECT_EQ(histo, countsOf(p8, &mask, 256));
    // A null mask is accepted here and counts the whole image.
    ASSERT_TRUE(dip::getMaskedHistogram(p8.data(), 1024, 1024, nullptr, histo.data()));
    EXPECT_EQ(histo, countsOf(p8, nullptr, 256));
}

TEST(ApplyTable, MaskedPixelsMapTheOthersStayInPlaceOrNot) {
    std::mt19937 random(2);
    const int w = 123;
    const int h = 7;
    const Pixels16 p = image16(w, h, Kind::UNIFORM, 65536, random);
    Pixels16 lut(dip::LEVELS16);
    for (std::uint16_t& e : lut) e = static_cast<std::uint16_t>(random());
    const Mask mask = randomMask(p.size(), random);
    // The cast gives both elements of the list the same type, without which the loop's type could
    // not be deduced.
    for (const Mask* m : {static_cast<const Mask*>(nullptr), &mask}) {
        Pixels16 expected(p.size());
        // A pixel outside the mask is expected to keep its source value, in a separate destination
        // too, so the function has to copy it and not merely skip it.
        for (std::size_t i = 0; i < p.size(); ++i) expected[i] = !m || (*m)[i] ? lut[p[i]] : p[i];
        // The fill of 7 exposes a pixel that was skipped: it would still read 7 instead of the
        // value of p.
        Pixels16 out(p.size(), 7);
        ASSERT_TRUE(
            dip::applyTable16(p.data(), w, h, lut.data(), m ? m->data() : nullptr, out.data()));
        EXPECT_EQ(out, expected);
        Pixels16 inPlace = p;
        ASSERT_TRUE(dip::applyTable16(inPlace.data(), w, h, lut.data(), m ? m->data() : nullptr,
                                      inPlace.data()));
        EXPECT_EQ(inPlace, expected);
    }
    Pixels p8(p.size());
    // Keeps the low byte of each 16-bit pixel, which spreads the 8-bit image over all levels.
    for (std::size_t i = 0; i < p.size(); ++i) p8[i] = static_cast<unsigned char>(p[i]);
    Pixels lut8(256);
    for (int v = 0; v < 256; ++v) lut8[v] = static_cast<unsigned char>(255 - v);
    Pixels out8 = p8;
    // Source and destination are the same buffer; p8 stays untouched as the reference. Inside the
    // mask 10 becomes 245, outside it stays 10.
    ASSERT_TRUE(dip::applyTable(out8.data(), w, h, lut8.data(), mask.data(), out8.data()));
    for (std::size_t i = 0; i < p.size(); ++i)
        ASSERT_EQ(out8[i], mask[i] ? 255 - p8[i] : p8[i]) << i;
}

TEST(Tables, RefusalsWriteNothing) {
    // A count of 1 at every level is a valid histogram, so a call that receives it can only be
    // refused for the argument its case names.
    const Counts histo(dip::LEVELS16, 1);
    const Counts empty(dip::LEVELS16, 0);
    const Pixels16 in(4, 1);
    Pixels16 lut(dip::LEVELS16, 7);
    Pixels lut8(256, 7);
    Counts counts(dip::LEVELS16, 7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The calls run while this array is initialized; the loop below only inspects the stored
    // results. The cases also mark the limits of the arguments: a saturated share must be at least
    // 0 and below 100, a gamma positive and finite.
    const struct {
        const char* name;
        bool result;
    } cases[] = {
        // clang-format off
        {"histogram16, null src", dip::getHistogram16(nullptr, 2, 2, nullptr, counts.data())},
        {"histogram16, null histo", dip::getHistogram16(in.data(), 2, 2, nullptr, nullptr)},
        {"masked histogram, null src", dip::getMaskedHistogram(nullptr, 2, 2, nullptr, counts.data())},
        {"apply16, null lut", dip::applyTable16(in.data(), 2, 2, nullptr, nullptr, lut.data())},
        {"apply16, null dst", dip::applyTable16(in.data(), 2, 2, lut.data(), nullptr, nullptr)},
        {"apply, null src", dip::applyTable(nullptr, 2, 2, lut8.data(), nullptr, lut8.data())},
        {"equalize16, null histo", dip::getEqualizationTable16(nullptr, lut.data())},
        {"full, null lut", dip::getFullEqualizationTable(histo.data(), nullptr)},
        {"full16, null histo", dip::getFullEqualizationTable16(nullptr, lut.data())},
        {"stretch, negative", dip::getStretchTable(histo.data(), -0.1, lut8.data())},
        {"stretch, 100", dip::getStretchTable(histo.data(), 100, lut8.data())},
        {"stretch16, NaN", dip::getStretchTable16(histo.data(), nan, lut.data())},
        {"stretch16, null histo", dip::getStretchTable16(nullptr, 1, lut.data())},
        {"gamma, 0", dip::getGammaTable(0, lut8.data())},
        {"gamma, negative", dip::getGammaTable(-1, lut8.data())},
        {"gamma16, NaN", dip::getGammaTable16(nan, lut.data())},
        {"gamma16, infinite", dip::getGammaTable16(inf, lut.data())},
        {"match16, all-zero target", dip::getMatchingTable16(histo.data(), empty.data(), lut.data())},
        {"match16, null target", dip::getMatchingTable16(histo.data(), nullptr, lut.data())},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name;
    // The calls share these buffers, so a surviving 7 everywhere proves that no refused call wrote
    // to them. A failure here does not tell which call did it.
    EXPECT_EQ(lut, Pixels16(dip::LEVELS16, 7));
    EXPECT_EQ(lut8, Pixels(256, 7));
    EXPECT_EQ(counts, Counts(dip::LEVELS16, 7));
}

TEST(Equalize16, FloorOfTheScaledCumulativeCountExactly) {
    std::mt19937 random(3);
    // Counts past 2^16, so that cum * 65535 passes 32 bits, and an empty histogram.
    Counts histo(dip::LEVELS16, 0);
    // Draws may hit the same level again, so the counts accumulate. The total is about 150
    // million, and times 65535 it needs far more than 32 bits.
    for (int k = 0; k < 3000; ++k) histo[random() % dip::LEVELS16] += random() % 100000;
    Pixels16 lut(dip::LEVELS16);
    ASSERT_TRUE(dip::getEqualizationTable16(histo.data(), lut.data()));
    std::uint64_t n = 0;
    for (unsigned int c : histo) n += c;
    std::uint64_t cum = 0;
    for (int v = 0; v < dip::LEVELS16; ++v) {
        cum += histo[v];
        // Integer division gives the floor. With counts 1, 1, 2 the entries are 16383, 32767 and
        // 65535: the darkest level in use does not go to 0, unlike in full-range equalization.
        ASSERT_EQ(lut[v], static_cast<std::uint16_t>(cum * 65535 / n)) << v;
    }
    EXPECT_EQ(lut.back(), 65535);
    // An empty histogram is accepted and gives zeros, although the rule above would divide by n =
    // 0. The table still holds the previous result, so the zeros must really be written.
    ASSERT_TRUE(dip::getEqualizationTable16(Counts(dip::LEVELS16, 0).data(), lut.data()));
    EXPECT_EQ(lut, Pixels16(dip::LEVELS16, 0));
}

// Full-range equalization leaves the darkest level's count out of both sides: entry = (cum -
// first) * top / (n - first), rounded to nearest. With four single pixels level 20 gets (2 - 1) *
// 255 / 3 = 85.
TEST(Full, HandCheckedTables) {
    const struct {
        const char* name;
        std::vector<std::pair<int, unsigned>> counts;  // level, count
        std::vector<std::pair<int, int>> entries;      // level, expected entry
    } cases[] = {
        // clang-format off
        // 255 / 3 = 85 exactly; the darkest level goes to 0 and so does every level below it.
        {"four levels", {{10, 1}, {20, 1}, {30, 1}, {40, 1}}, {{0, 0}, {10, 0}, {15, 0}, {20, 85}, {30, 170}, {39, 170}, {40, 255}}},
        // single(255 / 2) * 1 = 127.5: a tie, to even.
        {"a tie rounds to even", {{0, 1}, {1, 1}, {2, 1}}, {{0, 0}, {1, 128}, {2, 255}}},
        // 255 / 6 * 3 = 127.5 again, and 255 / 6 * 1 = 42.5 to 42.
        {"ties to even below", {{5, 1}, {6, 1}, {7, 2}, {9, 3}}, {{5, 0}, {6, 42}, {7, 128}, {9, 255}}},
        // One level in use: the identity, so a constant image stays as it is.
        {"one level", {{77, 5}}, {{0, 0}, {77, 77}, {200, 200}}},
        {"empty", {}, {{0, 0}, {128, 128}, {255, 255}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        Counts histo(256, 0);
        Counts histo16(dip::LEVELS16, 0);
        // Both depths get the same levels and counts, so one list of cases serves both tables.
        for (const auto& e : c.counts) histo[e.first] = histo16[e.first] = e.second;
        Pixels lut(256);
        Pixels16 lut16(dip::LEVELS16);
        ASSERT_TRUE(dip::getFullEqualizationTable(histo.data(), lut.data())) << c.name;
        ASSERT_TRUE(dip::getFullEqualizationTable16(histo16.data(), lut16.data())) << c.name;
        for (const auto& e : c.entries)
            EXPECT_EQ(lut[e.first], e.second) << c.name << ", " << e.first;
        // At 16 bits the same levels reach 0, 65535 and the exact ratio between.
        std::uint64_t n = 0;
        for (const auto& e : c.counts) n += e.second;
        std::uint64_t below = 0;
        // The count of the darkest level in use, which is subtracted so that this level lands on
        // 0. This relies on the cases listing their levels in ascending order.
        const std::uint64_t first = c.counts.empty() ? 0 : c.counts.front().second;
        for (const auto& e : c.counts) {
            below += e.second;
            // With one level n - first is 0 and the ratio is undefined, so the identity is
            // expected instead. For the empty case the loop does not run at all.
            if (c.counts.size() < 2) {
                EXPECT_EQ(lut16[e.first], e.first) << c.name;
                continue;
            }
            const double exact = (below - first) * 65535.0 / (n - first);
            // The tolerance of 0.5 admits both neighbours of a tie: in the third case level 7
            // gives 3 * 65535 / 6 = 32767.5, and 32767 or 32768 would pass. The direction of a tie
            // is pinned by the separate check after the loop.
            EXPECT_LE(std::abs(lut16[e.first] - exact), 0.5) << c.name << ", " << e.first;
        }
    }
    // 65535 / 2 = 32767.5: the tie goes to the even 32768.
    Counts histo16(dip::LEVELS16, 0);
    histo16[0] = histo16[1] = histo16[2] = 1;
    Pixels16 lut16(dip::LEVELS16);
    ASSERT_TRUE(dip::getFullEqualizationTable16(histo16.data(), lut16.data()));
    EXPECT_EQ(lut16[1], 32768);
    EXPECT_EQ(lut16[2], 65535);
}

// The stretch the obvious way: the pixels sorted, low the (k + 1)-th smallest and high the
// (k + 1)-th largest, and the level rounded in long double, whose rounding cannot reach a tie.
template <class Pixel>
std::vector<Pixel> stretched(std::vector<Pixel> p, double saturated, long double top) {
    std::vector<Pixel> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    // Half of the saturated percentage is cut at each end, hence 200. For 60000 pixels and 1
    // percent k is 300, so low is sorted[300] and high sorted[59699]. A share below 100 keeps k
    // under half the pixels, so the two positions cannot cross; p must not be empty.
    const std::size_t k = static_cast<std::size_t>(std::floor(sorted.size() * saturated / 200.0));
    const long double low = sorted[k];
    const long double high = sorted[sorted.size() - 1 - k];
    // Equal limits would divide by 0. The image is returned unchanged, which covers constant
    // images and the single pixel.
    if (low == high) return p;
    // Pixels below low come out negative and those above high exceed top, so the clamp sends them
    // to the ends. Halves round up: with low 50, high 150 and top 255, the pixel 100 gives 127.5
    // and becomes 128.
    for (Pixel& v : p)
        v = static_cast<Pixel>(
            std::clamp(std::floor((v - low) * top / (high - low) + 0.5L), 0.0L, top));
    return p;
}

TEST(Stretch, AgainstSortedPixelsAtBothDepths) {
    std::mt19937 random(4);
    // The shares run from no cut at all to nearly everything. At 99.9 the image of 6 pixels has k
    // = 2, so the limits are the two middle pixels, sorted[2] and sorted[3].
    const double shares[] = {0, dip::DEFAULT_SATURATED, 1, 10, 99.9};
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {57, 41}, {300, 200}};
    for (const auto& size : sizes) {
        for (Kind kind : {Kind::UNIFORM, Kind::SMOOTH, Kind::CONSTANT}) {
            const Pixels16 p16 = image16(size.first, size.second, kind, 65536, random);
            Pixels p8(p16.size());
            // The high byte of the same image, so both depths are tested on the same shapes; the
            // constant 21845 becomes 85.
            for (std::size_t i = 0; i < p16.size(); ++i)
                p8[i] = static_cast<unsigned char>(p16[i] >> 8);
            const Counts histo16 = countsOf(p16, nullptr, dip::LEVELS16);
            const Counts histo8 = countsOf(p8, nullptr, 256);
            for (double s : shares) {
                Pixels16 lut16(dip::LEVELS16);
                Pixels lut8(256);
                ASSERT_TRUE(dip::getStretchTable16(histo16.data(), s, lut16.data()));
                ASSERT_TRUE(dip::getStretchTable(histo8.data(), s, lut8.data()));
                Pixels16 out16(p16.size());
                Pixels out8(p8.size());
                // The tables are compared through the images they produce, so entries for levels
                // that do not occur in the image are not checked.
                for (std::size_t i = 0; i < p16.size(); ++i) {
                    out16[i] = lut16[p16[i]];
                    out8[i] = lut8[p8[i]];
                }
                EXPECT_EQ(out16, stretched(p16, s, 65535))
                    << size.first << " x " << size.second << ", " << s;
                EXPECT_EQ(out8, stretched(p8, s, 255))
                    << size.first << " x " << size.second << ", " << s;
            }
        }
    }
}

TEST(Gamma, AgainstTheFormulaInLongDouble) {
    // Exponents below 1 brighten, those above 1 darken, and 1.0 must give the identity.
    for (double g : {0.1, 0.45, 1 / 2.2, 1.0, 1.5, 2.2, 3.0, 10.0}) {
        Pixels lut(256);
        Pixels16 lut16(dip::LEVELS16);
        ASSERT_TRUE(dip::getGammaTable(g, lut.data()));
        ASSERT_TRUE(dip::getGammaTable16(g, lut16.data()));
        for (int v = 0; v < dip::LEVELS16; ++v) {
            const long double x16 = 65535.0L * std::pow(v / 65535.0L, static_cast<long double>(g));
            ASSERT_EQ(lut16[v], static_cast<int>(std::floor(x16 + 0.5L))) << g << ", " << v;
            // One loop checks both tables; from level 256 on only the 16-bit one has entries. As
            // an example at 8 bits, level 128 with gamma 2.2 gives about 55.98, so 56.
            if (v > 255) continue;
            const long double x = 255.0L * std::pow(v / 255.0L, static_cast<long double>(g));
            ASSERT_EQ(lut[v], static_cast<int>(std::floor(x + 0.5L))) << g << ", " << v;
        }
        EXPECT_EQ(lut[0], 0);
        EXPECT_EQ(lut[255], 255);
        EXPECT_EQ(lut16[65535], 65535);
    }
}

TEST(Match16, TheRulesTableAndItsEdges) {
    std::mt19937 random(5);
    Counts histo(dip::LEVELS16, 0);
    // The source uses only levels 20000 to 22999 while the target spans the whole range. Levels
    // below have cum = 0 and must map to 0; those above have cum = N and must map to the highest
    // target level in use.
    for (int k = 0; k < 5000; ++k) histo[random() % 3000 + 20000] += 1 + random() % 50;
    std::uint64_t n = 0;
    for (unsigned int c : histo) n += c;
    // A random target with its weight spread over the whole range, and one whose total passes
    // 32 bits.
    Counts target(dip::LEVELS16, 0);
    for (int k = 0; k < 10000; ++k) target[random() % dip::LEVELS16] = random();
    std::uint64_t t = 0;
    for (unsigned int c : target) t += c;
    // Guards the test's own premise: a target whose total fitted in 32 bits would not exercise the
    // wide sums.
    ASSERT_GT(t, 0xFFFFFFFFu);
    Pixels16 lut(dip::LEVELS16);
    ASSERT_TRUE(dip::getMatchingTable16(histo.data(), target.data(), lut.data()));
    // lut[v] is the smallest z with cumT(z) * N >= cum(v) * T.
    std::vector<std::uint64_t> cumT(dip::LEVELS16);
    std::uint64_t running = 0;
    for (int z = 0; z < dip::LEVELS16; ++z) cumT[z] = running += target[z];
    // 128 bits hold the product of any two 64-bit totals, so both sides are compared exactly,
    // without division or rounding. The __extension__ keeps pedantic builds from complaining about
    // the non-standard type.
    __extension__ typedef unsigned __int128 Wide;
    std::uint64_t cum = 0;
    for (int v = 0; v < dip::LEVELS16; ++v) {
        cum += histo[v];
        const int z = lut[v];
        // cumT never decreases, so it is enough that z meets the bound and z - 1 misses it. With
        // target counts 1, 1, 2 and cum = 1 of N = 2, level 0 gives 1 * 2 < 1 * 4 and level 1
        // gives 2 * 2 >= 4, so z is 1.
        ASSERT_GE(Wide{cumT[z]} * n, Wide{cum} * t) << v;
        if (z > 0) {
            ASSERT_LT(Wide{cumT[z - 1]} * n, Wide{cum} * t) << v;
        }
    }
    // An image's own histogram as target leaves every level in use as it is.
    Pixels16 own(dip::LEVELS16);
    ASSERT_TRUE(dip::getMatchingTable16(histo.data(), histo.data(), own.data()));
    // Only levels in use are checked. An unused one has the same cumulative count as the used
    // level below it and maps there, or to 0 when there is none.
    for (int v = 0; v < dip::LEVELS16; ++v)
        if (histo[v]) {
            ASSERT_EQ(own[v], v);
        }
    // An empty image maps every level to 0.
    ASSERT_TRUE(
        dip::getMatchingTable16(Counts(dip::LEVELS16, 0).data(), target.data(), lut.data()));
    // With no source pixels both sides of the rule are 0, so the smallest z is 0. An all-zero
    // target, in contrast, is refused. The buffer still held the earlier table, so the zeros were
    // written by this call.
    EXPECT_EQ(lut, Pixels16(dip::LEVELS16, 0));
}

}  // namespace
