// The programs' shared layer: the method table's promises, row by row, and writes of every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "colour.h"
#include "histogram.h"
#include "io.h"
#include "method_table.h"
#include "tables.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Counts = std::vector<unsigned int>;

constexpr int W = 45;  // of the test image: not a multiple of the default grid
constexpr int H = 29;

// A gray image whose levels crowd a dark band and leave most levels unused, and a target that
// weighs a band of its own, so that every method moves the levels.
Bytes grayImage() {
    std::mt19937 random(7);
    std::normal_distribution<double> dark(70, 12);
    Bytes gray(std::size_t(W) * H);
    for (unsigned char& v : gray)
        v = static_cast<unsigned char>(std::clamp(dark(random), 0., 255.));
    return gray;
}

Counts bandTarget() {
    Counts t(256, 0);
    for (int z = 120; z < 230; ++z) t[z] = static_cast<unsigned>(1 + (z * 37) % 11);
    return t;
}

// The settings a row is tested with: its defaults, and a target when it takes a reference.
app::Settings settingsOf(const app::Method& m, const Counts& target) {
    app::Settings s = app::defaultsFor(m, W, H);
    if (m.reference != app::Reference::NONE) s.target = target.data();
    return s;
}

// Its defaults, then other values of each parameter that changes a one-table row's table.
std::vector<app::Settings> variantsOf(const app::Method& m, const Counts& target) {
    std::vector<app::Settings> variants = {settingsOf(m, target)};
    if (m.parameters & app::SATURATED) {
        for (double percent : {0.0, 5.0, 99.9}) {
            variants.push_back(variants[0]);
            variants.back().saturated = percent;
        }
    }
    if (m.parameters & app::GAMMA) {
        for (double gamma : {0.25, 2.2}) {
            variants.push_back(variants[0]);
            variants.back().gamma = gamma;
        }
    }
    return variants;
}

// Pixels in and out in bands a few pixels wide, crossing the image's tiles: nonzero levels of
// every kind are in.
Bytes bandMask() {
    Bytes mask(std::size_t(W) * H);
    for (std::size_t i = 0; i < mask.size(); ++i)
        mask[i] = (i % W + i / W) % 9 < 4 ? static_cast<unsigned char>(1 + i % 255) : 0;
    return mask;
}

Bytes applied(const app::Method& m, const Bytes& gray, const app::Settings& s) {
    Bytes out(gray.size(), 0xAA);
    EXPECT_TRUE(m.apply(gray.data(), W, H, s, out.data())) << m.name;
    return out;
}

// Names are unique and found; the first row, the default, is global equalization.
TEST(MethodTable, NamesFindTheirRows) {
    std::set<std::string> names;
    for (const app::Method& m : app::methods()) {
        EXPECT_TRUE(names.insert(m.name).second) << m.name;
        EXPECT_EQ(app::findMethod(m.name), &m);
        EXPECT_NE(std::string(m.label), "");
        EXPECT_EQ(m.defaults.target, nullptr) << m.name;
        EXPECT_EQ(m.defaults.mask, nullptr) << m.name;
    }
    EXPECT_EQ(std::string(app::methods().begin()->name), "global");
    EXPECT_EQ(app::findMethod("ahe"), nullptr);
    EXPECT_EQ(app::findMethod(""), nullptr);
}

// What each row promises of itself: a one-table method's table is what apply does to every
// pixel; an in-place method gives the same over its input; a method whose reference is optional
// takes none as a flat target; the colour keeps the chroma of apply's levels.
TEST(MethodTable, EveryRowKeepsItsPromises) {
    const Bytes gray = grayImage();
    const Counts target = bandTarget();
    Bytes rgb(3 * gray.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 29);
    Counts histogram(256);
    dip::getHistogram(gray.data(), W, H, histogram.data(), 256);
    for (const app::Method& m : app::methods()) {
        SCOPED_TRACE(m.name);
        const app::Settings s = settingsOf(m, target);
        const Bytes out = applied(m, gray, s);
        EXPECT_NE(out, gray);
        if (m.table) {
            Bytes lut(256);
            ASSERT_TRUE(m.table(histogram.data(), W, H, s, lut.data()));
            Bytes mapped(gray.size());
            for (std::size_t i = 0; i < gray.size(); ++i) mapped[i] = lut[gray[i]];
            EXPECT_EQ(mapped, out);
        }
        if (m.inPlace) {
            Bytes over = gray;
            ASSERT_TRUE(m.apply(over.data(), W, H, s, over.data()));
            EXPECT_EQ(over, out);
        }
        if (m.reference == app::Reference::OPTIONAL) {
            app::Settings none = s;
            none.target = nullptr;
            app::Settings flat = s;
            const Counts ones(256, 1);
            flat.target = ones.data();
            EXPECT_EQ(applied(m, gray, none), applied(m, gray, flat));
        }
        Bytes result(gray.size());
        Bytes colour = rgb;
        ASSERT_TRUE(app::applyToColour(m, colour.data(), gray.data(), W, H, s, result.data(),
                                       colour.data()));
        EXPECT_EQ(result, out);
        Bytes kept(rgb.size());
        ASSERT_TRUE(dip::keepChroma(rgb.data(), gray.data(), out.data(), W, H, kept.data()));
        EXPECT_EQ(colour, kept);
    }
}

// A summed table is the row's own table wherever one image can have the counts, and the same
// again for those counts times 2^k, whose total passes 2^32: the scale 255 / N and every product
// only move by the power of two. Rows without a table have no summed one.
TEST(MethodTable, SummedTablesAreTheTablesOfOneImage) {
    const Counts target = bandTarget();
    std::mt19937 random(11);
    for (const app::Method& m : app::methods()) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.table == nullptr, m.summedTable == nullptr);
        if (!m.table) continue;
        for (const app::Settings& s : variantsOf(m, target)) {
            SCOPED_TRACE(s.saturated);
            SCOPED_TRACE(s.gamma);
            for (int trial = 0; trial < 200; ++trial) {
                SCOPED_TRACE(trial);
                // Sparse, dense, tiny and near-limit totals: a share of levels empty, counts up to
                // 2^(trial % 23).
                Counts histogram(256, 0);
                std::uint64_t n = 0;
                for (unsigned& c : histogram) {
                    if (random() % 4 == 0) continue;
                    c = static_cast<unsigned>(random() % ((1u << (trial % 23)) + 1));
                    n += c;
                }
                ASSERT_LT(n, std::uint64_t{1} << 31);
                Bytes expected(256);
                ASSERT_TRUE(m.table(histogram.data(), static_cast<int>(n), 1, s, expected.data()));
                for (int k : {0, 1, 9, 33}) {
                    std::vector<std::uint64_t> counts(256);
                    for (int v = 0; v < 256; ++v) counts[v] = std::uint64_t{histogram[v]} << k;
                    Bytes lut(256);
                    ASSERT_TRUE(m.summedTable(counts.data(), s, lut.data()));
                    EXPECT_EQ(lut, expected) << "counts times 2^" << k;
                }
            }
            const std::vector<std::uint64_t> none(256, 0);
            Bytes lut(256, 9);
            Bytes expected(256, 9);
            const Counts empty(256, 0);
            ASSERT_TRUE(m.table(empty.data(), 0, 0, s, expected.data()));
            ASSERT_TRUE(m.summedTable(none.data(), s, lut.data()));
            EXPECT_EQ(lut, expected) << "no pixels";
            if (m.reference != app::Reference::NONE) {
                app::Settings zeros = s;
                zeros.target = empty.data();
                EXPECT_FALSE(m.summedTable(none.data(), zeros, lut.data()));
            }
        }
    }
}

// The rows of full-range equalization, the stretch and gamma are dip's tables with the row's
// defaults (0.35 percent saturated, gamma 0.5) or the settings given.
TEST(MethodTable, NewOneTableRowsAreDipsTables) {
    const Bytes gray = grayImage();
    Counts histogram(256);
    dip::getHistogram(gray.data(), W, H, histogram.data(), 256);
    const auto stretch = [](double percent) {
        return [percent](Counts h, unsigned char* lut) {
            return dip::getStretchTable(h.data(), percent, lut);
        };
    };
    const auto gamma = [](double g) {
        return [g](Counts, unsigned char* lut) { return dip::getGammaTable(g, lut); };
    };
    const struct {
        const char* name;
        double saturated;  // 0: the row's default
        double gamma;
        std::function<bool(Counts, unsigned char*)> dipTable;
    } cases[] = {
        {"full", 0, 0,
         [](Counts h, unsigned char* lut) { return dip::getFullEqualizationTable(h.data(), lut); }},
        {"stretch", 0, 0, stretch(0.35)},
        {"stretch", 5, 0, stretch(5)},
        {"gamma", 0, 0, gamma(0.5)},
        {"gamma", 0, 2.2, gamma(2.2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.saturated + c.gamma));
        const app::Method* m = app::findMethod(c.name);
        ASSERT_NE(m, nullptr);
        app::Settings s = app::defaultsFor(*m, W, H);
        if (c.saturated != 0) s.saturated = c.saturated;
        if (c.gamma != 0) s.gamma = c.gamma;
        Bytes expected(256);
        ASSERT_TRUE(c.dipTable(histogram, expected.data()));
        Bytes lut(256);
        ASSERT_TRUE(m->table(histogram.data(), W, H, s, lut.data()));
        EXPECT_EQ(lut, expected);
    }
    EXPECT_EQ(app::findMethod("stretch")->defaults.saturated, dip::DEFAULT_SATURATED);
}

// The viewer's names: the label, then each parameter's value.
TEST(MethodTable, LabelsWithTheirParameters) {
    const struct {
        const char* name;
        std::function<void(app::Settings&)> change;  // of the defaults
        const char* label;
    } cases[] = {
        {"global", {}, "global equalization"},
        {"clahe", {}, "CLAHE 8x8, clip 2"},
        {"clahe", [](app::Settings& s) { s.tilesX = 5, s.tilesY = 3, s.clipLimit = 0.5; },
         "CLAHE 5x3, clip 0.5"},
        {"exact", {}, "exact equalization"},
        {"full", {}, "full-range equalization"},
        {"stretch", {}, "stretch 0.35%"},
        {"stretch", [](app::Settings& s) { s.saturated = 2; }, "stretch 2%"},
        {"gamma", {}, "gamma 0.5"},
        {"gamma", [](app::Settings& s) { s.gamma = 2.2; }, "gamma 2.2"},
    };
    for (const auto& c : cases) {
        const app::Method* m = app::findMethod(c.name);
        ASSERT_NE(m, nullptr) << c.name;
        app::Settings s = m->defaults;
        if (c.change) c.change(s);
        EXPECT_EQ(app::labelWith(*m, s), c.label);
    }
}

// Through a mask every row changes the pixels in it alone, and a one-table row maps them by its
// table of their counts; a mask of every pixel is none, a mask of no pixel leaves the image, and
// in colour the pixels out keep their colour.
TEST(MethodTable, EveryRowKeepsToItsMask) {
    const Bytes gray = grayImage();
    const Counts target = bandTarget();
    const Bytes mask = bandMask();
    Bytes rgb(3 * gray.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 29);
    Counts counted(256);
    unsigned in = 0;
    for (std::size_t i = 0; i < gray.size(); ++i) {
        if (mask[i]) ++counted[gray[i]], ++in;
    }
    for (const app::Method& m : app::methods()) {
        SCOPED_TRACE(m.name);
        app::Settings s = settingsOf(m, target);
        const Bytes whole = applied(m, gray, s);
        s.mask = mask.data();
        const Bytes out = applied(m, gray, s);
        // Out of the mask the input; in it the table's level, or (no table) what apply gave.
        Bytes expected = out;
        Bytes lut(256);
        if (m.table) {
            ASSERT_TRUE(m.table(counted.data(), static_cast<int>(in), 1, s, lut.data()));
        }
        for (std::size_t i = 0; i < gray.size(); ++i)
            expected[i] = !mask[i] ? gray[i] : m.table ? lut[gray[i]] : out[i];
        EXPECT_EQ(out, expected);
        EXPECT_GT(std::inner_product(out.begin(), out.end(), gray.begin(), std::size_t{0},
                                     std::plus<>(), std::not_equal_to<>()),
                  gray.size() / 4);
        if (m.inPlace) {
            Bytes over = gray;
            ASSERT_TRUE(m.apply(over.data(), W, H, s, over.data()));
            EXPECT_EQ(over, out);
        }
        Bytes result(gray.size());
        Bytes colour = rgb;
        ASSERT_TRUE(app::applyToColour(m, colour.data(), gray.data(), W, H, s, result.data(),
                                       colour.data()));
        EXPECT_EQ(result, out);
        Bytes kept = colour;
        for (std::size_t i = 0; i < gray.size(); ++i) {
            if (!mask[i]) std::copy(&rgb[3 * i], &rgb[3 * i + 3], &kept[3 * i]);
        }
        EXPECT_EQ(colour, kept);

        const Bytes all(gray.size(), 0xFF);
        s.mask = all.data();
        EXPECT_EQ(applied(m, gray, s), whole);
        const Bytes none(gray.size(), 0);
        s.mask = none.data();
        EXPECT_EQ(applied(m, gray, s), gray);
    }
}

// A default grid is made no finer than the image; the other defaults are kept.
TEST(MethodTable, DefaultGridFitsTheImage) {
    for (const app::Method& m : app::methods()) {
        if (!(m.parameters & app::GRID)) continue;
        SCOPED_TRACE(m.name);
        const app::Settings large = app::defaultsFor(m, 1000, 1000);
        EXPECT_EQ(large.tilesX, m.defaults.tilesX);
        EXPECT_EQ(large.tilesY, m.defaults.tilesY);
        EXPECT_EQ(large.clipLimit, m.defaults.clipLimit);
        const app::Settings small = app::defaultsFor(m, 5, 1);
        EXPECT_EQ(small.tilesX, std::min(5, m.defaults.tilesX));
        EXPECT_EQ(small.tilesY, 1);
        EXPECT_EQ(small.clipLimit, m.defaults.clipLimit);
    }
}

extern "C" void ignoreAlarm(int) {}

// Into a pipe that a slow reader empties, while a timer's signal, without SA_RESTART, interrupts
// the writes again and again: some return short, some with EINTR, and every byte still arrives
// once, in order.
TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
    Bytes bytes(4 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 16));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes received;
    std::thread reader([&] {
        unsigned char chunk[4096];
        for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) != 0;) {
            if (got > 0) received.insert(received.end(), chunk, chunk + got);
            if (received.size() % (64 << 10) < sizeof chunk) usleep(200);
        }
    });
    struct sigaction alarm {};
    struct sigaction saved {};
    alarm.sa_handler = ignoreAlarm;
    sigemptyset(&alarm.sa_mask);
    sigaction(SIGALRM, &alarm, &saved);
    const itimerval often{{0, 300}, {0, 300}};
    setitimer(ITIMER_REAL, &often, nullptr);
    const bool written = app::writeAll(fds[1], bytes.data(), bytes.size());
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == bytes) << received.size() << " bytes of " << bytes.size();
}

// A write that fails leaves its errno: a full disk, a descriptor not open.
TEST(WriteAll, FailsWithTheSystemsReason) {
    const unsigned char byte = 7;
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    errno = 0;
    EXPECT_FALSE(app::writeAll(full, &byte, 1));
    EXPECT_EQ(errno, ENOSPC);
    close(full);
    EXPECT_FALSE(app::writeAll(-1, &byte, 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(app::writeAll(-1, &byte, 0));
}

}  // namespace
