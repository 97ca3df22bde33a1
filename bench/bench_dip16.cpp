// bench_dip16.cpp: dip's 16-bit histogram, equalization and CLAHE, and full-range equalization
// and the percentile stretch, timed against OpenCV on the same images, one thread. The
// scikit-image peers (equalize_hist, np.percentile with rescale_intensity) are timed by
// bench/dip16_skimage.py from scripts/bench.sh on the files this writes.
#include "bench_dip16.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "methods16.h"
#include "tables.h"

namespace {

using Pixels = std::vector<unsigned char>;
using Pixels16 = std::vector<std::uint16_t>;

// CLAHE as bench_methods.cpp times it at 8 bits: OpenCV's default clip limit, an 8 x 8 grid.
const int TILES = 8;
// The timed CLAHE runs of both libraries take this limit, while the agreement check passes 0
// instead, so the outputs at this limit are never compared.
const double CLIP = 40.0;

// Pixels lie row by row with no padding, width * height of them. The images are held through
// shared pointers to const, since the benchmarks that read them run after the function that makes
// them has returned.
struct Image16 {
    std::string name;
    int width, height;
    Pixels16 pixels;
};

// The photo-like image of bench_main.cpp at 16 bits: two slow waves of shading across the frame
// (levels about 10000 to 55000) with grain of standard deviation 385 (1.5 levels of 8 bits), a
// flat highlight over the top fifth, a black disc and a flat rectangle.
Pixels16 photo16(int w, int h, std::mt19937_64& random) {
    const double pi = 3.14159265358979323846;
    std::normal_distribution<float> noise(0.0f, 385.0f);
    Pixels16 p(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const double t = (y + 0.5) / h;
        // The vertical wave depends on y alone, so it is worked out once per row. With the
        // horizontal one the shading spans 128 * 257 plus or minus 87 * 257, that is 10537 to
        // 55255 before grain.
        const double down = 27.0 * 257 * std::cos(2 * pi * 0.8 * t);
        for (int x = 0; x < w; ++x) {
            const double s = (x + 0.5) / w;
            const double u = s - 0.7;
            const double v = t - 0.6;
            // Grain is drawn for every pixel, even those a flat region then overwrites, so the
            // regions do not shift the random sequence of the pixels after them. The 0.5 turns the
            // truncation at the end into rounding.
            double level = 128.0 * 257 + 60.0 * 257 * std::sin(2 * pi * 0.6 * s + 1.0) + down +
                           noise(random) + 0.5;
            if (y < h / 5) level = 64250;
            if (u * u + v * v < 0.18 * 0.18) level = 0;
            if (x > w / 10 && x < w * 4 / 10 && y > h / 2 && y < h * 8 / 10) level = 23130;
            // Clamping comes before the conversion because a double outside the range of a 16-bit
            // integer has no defined result when cast.
            p[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint16_t>(level < 0       ? 0
                                           : level > 65535 ? 65535
                                                           : level);
        }
    }
    return p;
}

// Only a header over the vector's memory, with no copy: the image must outlive the Mat, and the
// Mat may serve only as a source. The cast is there because the constructor takes a non-const
// pointer.
cv::Mat wrap16(const Image16& im) {
    return cv::Mat(im.height, im.width, CV_16UC1, const_cast<std::uint16_t*>(im.pixels.data()));
}

// Called after the timing loop, when the iteration count is final, so that the report gives pixels
// per second.
void finish(benchmark::State& state, std::size_t pixels) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// A 16-bit binary PGM (most significant byte first), for the Python peers.
bool writePgm16(const Image16& im, const std::string& path) {
    // Binary mode keeps a pixel byte equal to a newline from being translated on systems that do
    // so.
    std::ofstream file(path, std::ios::binary);
    file << "P5\n" << im.width << ' ' << im.height << "\n65535\n";
    for (std::uint16_t v : im.pixels) {
        // Shifting rather than copying memory gives the same order on any host: 0x1234 is written
        // as 0x12, then 0x34.
        const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
        file.write(bytes, 2);
    }
    return static_cast<bool>(file);
}

// Our 16-bit counts against cv::calcHist's, full-range equalization against cv::equalizeHist,
// and the 16-bit CLAHE without clipping (where OpenCV's rest never arises) against OpenCV's.
bool agrees(const Image16& im, const Pixels& gray8, int w8, int h8) {
    std::vector<unsigned int> ours(dip::LEVELS16);
    dip::getHistogram16(im.pixels.data(), im.width, im.height, nullptr, ours.data());
    cv::Mat hist;
    const int channel = 0;
    const int bins = dip::LEVELS16;
    // calcHist leaves out the upper bound, so it has to be 65536 for level 65535 to be counted.
    const float range[] = {0, 65536};
    const float* ranges[] = {range};
    const cv::Mat src = wrap16(im);
    cv::calcHist(&src, 1, &channel, cv::Mat(), hist, 1, &bins, ranges);
    for (int v = 0; v < bins; ++v) {
        // OpenCV counts in floats, which hold every whole number up to 2^24 = 16777216. The 4000 x
        // 3000 frame has 12000000 pixels, so even a single level holding them all converts
        // exactly.
        if (ours[v] != static_cast<unsigned int>(hist.at<float>(v))) {
            std::cerr << "MISMATCH: dip::getHistogram16 and cv::calcHist differ on " << im.name
                      << '\n';
            return false;
        }
    }
    Pixels16 clahe(im.pixels.size());
    cv::Mat theirs;
    dip::clahe16(im.pixels.data(), im.width, im.height, clahe.data(), TILES, TILES, 0, 16, nullptr);
    cv::createCLAHE(0, cv::Size(TILES, TILES))->apply(src, theirs);
    // The result can be read as one run from row 0 because a Mat that OpenCV allocates itself has
    // no gaps between rows.
    if (!std::equal(clahe.begin(), clahe.end(), theirs.ptr<std::uint16_t>(0))) {
        std::cerr << "MISMATCH: dip::clahe16 and cv::CLAHE differ on " << im.name << '\n';
        return false;
    }
    unsigned int counts[256];
    unsigned char lut[256];
    Pixels full(gray8.size());
    dip::getMaskedHistogram(gray8.data(), w8, h8, nullptr, counts);
    dip::getFullEqualizationTable(counts, lut);
    dip::applyTable(gray8.data(), w8, h8, lut, nullptr, full.data());
    cv::Mat equalized;
    cv::equalizeHist(cv::Mat(h8, w8, CV_8UC1, const_cast<unsigned char*>(gray8.data())), equalized);
    if (!std::equal(full.begin(), full.end(), equalized.data)) {
        std::cerr << "MISMATCH: full-range equalization and cv::equalizeHist differ\n";
        return false;
    }
    return true;
}

}  // namespace

namespace bench {

// Builds the test images, checks that the two libraries agree, writes the PGM if asked, and only
// then registers the benchmarks, so a false return leaves none registered. photo must hold side *
// side bytes, row by row; the part needed is copied, so the caller may free it afterwards. dir
// must not be null, and an empty one skips the file.
bool registerDip16(const unsigned char* photo, int side, const char* dir) {
    // Multiplying first matters, as 4000 / 8192 alone would be 0 in integers. A side of 1024 gives
    // 500 x 375, and the fallback to 1 keeps a very small side from making an empty image.
    const int width = side * 4000 / 8192 > 0 ? side * 4000 / 8192 : 1;
    const int height = side * 3000 / 8192 > 0 ? side * 3000 / 8192 : 1;
    const std::string frame = std::to_string(width) + "x" + std::to_string(height);
    // A fixed seed gives the same images on every run. The uniform noise draws from it before the
    // photo-like image does, so swapping the two would change both.
    std::mt19937_64 random(16);
    using Shared = std::shared_ptr<const Image16>;
    Pixels16 noise(static_cast<std::size_t>(width) * height);
    // The cast keeps the low 16 bits of each 64-bit draw, which makes all 65536 levels equally
    // likely.
    for (std::uint16_t& v : noise) v = static_cast<std::uint16_t>(random());
    const Shared images[] = {
        std::make_shared<const Image16>(
            Image16{"photo16/" + frame, width, height, photo16(width, height, random)}),
        std::make_shared<const Image16>(Image16{"uniform16/" + frame, width, height, noise})};
    // The 8-bit photo-like image's centre, as bench_methods.cpp cuts it.
    auto gray = std::make_shared<Pixels>(static_cast<std::size_t>(width) * height);
    // Equal margins are cut on both sides: for a side of 1024, the 500 x 375 frame starts at row
    // 324 and column 262.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            (*gray)[static_cast<std::size_t>(y) * width + x] =
                photo[static_cast<std::size_t>((side - height) / 2 + y) * side +
                      (side - width) / 2 + x];
    for (const Shared& im : images)
        if (!agrees(*im, *gray, width, height)) return false;
    if (*dir && !writePgm16(*images[0], std::string(dir) + "/photo16-" + frame + ".pgm")) {
        std::cerr << "Cannot write the 16-bit photo-like image in " << dir << '\n';
        return false;
    }

    // Wall-clock time decides both the iteration count and the reported rate.
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (const Shared& im : images) {
        const std::size_t n = im->pixels.size();
        // The capture copies the shared pointer, not the pixels, and so keeps the image alive
        // until the benchmark runs. Buffers are made before the loop so that their allocation is
        // not timed.
        add("hist16/dip/" + im->name, [=](benchmark::State& state) {
            std::vector<unsigned int> histo(dip::LEVELS16);
            for (auto _ : state) {
                dip::getHistogram16(im->pixels.data(), im->width, im->height, nullptr,
                                    histo.data());
                // These two calls make the compiler treat the result as read and memory as
                // changed; without them it could drop work whose output nobody uses.
                benchmark::DoNotOptimize(histo.data());
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
        add("hist16/opencv/" + im->name, [=](benchmark::State& state) {
            const cv::Mat src = wrap16(*im);
            const int channel = 0;
            const int bins = dip::LEVELS16;
            const float range[] = {0, 65536};
            const float* ranges[] = {range};
            // Declared outside the loop, so that after the first pass calcHist finds a matrix of
            // the right size and type and reuses it.
            cv::Mat hist;
            for (auto _ : state) {
                cv::calcHist(&src, 1, &channel, cv::Mat(), hist, 1, &bins, ranges);
                benchmark::DoNotOptimize(hist.data);
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
        add("clahe16/dip/" + im->name, [=](benchmark::State& state) {
            Pixels16 out(n);
            for (auto _ : state) {
                dip::clahe16(im->pixels.data(), im->width, im->height, out.data(), TILES, TILES,
                             CLIP, 16, nullptr);
                benchmark::DoNotOptimize(out.data());
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
        add("clahe16/opencv/" + im->name, [=](benchmark::State& state) {
            // Built once, outside the loop, so that only apply is timed.
            const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(CLIP, cv::Size(TILES, TILES));
            const cv::Mat src = wrap16(*im);
            cv::Mat dst(im->height, im->width, CV_16UC1);
            for (auto _ : state) {
                clahe->apply(src, dst);
                benchmark::DoNotOptimize(dst.data);
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
    }

    // The whole methods as a program runs them: count, table, apply.
    const Shared im = images[0];
    const std::size_t n = im->pixels.size();
    add("equalize16/dip/" + im->name, [=](benchmark::State& state) {
        std::vector<unsigned int> histo(dip::LEVELS16);
        Pixels16 lut(dip::LEVELS16);
        Pixels16 out(n);
        for (auto _ : state) {
            dip::getHistogram16(im->pixels.data(), im->width, im->height, nullptr, histo.data());
            dip::getEqualizationTable16(histo.data(), lut.data());
            dip::applyTable16(im->pixels.data(), im->width, im->height, lut.data(), nullptr,
                              out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    // Differs from the equalization benchmark only in the table step, so the gap between their
    // times is the cost of the table.
    add("stretch16/dip/" + im->name, [=](benchmark::State& state) {
        std::vector<unsigned int> histo(dip::LEVELS16);
        Pixels16 lut(dip::LEVELS16);
        Pixels16 out(n);
        for (auto _ : state) {
            dip::getHistogram16(im->pixels.data(), im->width, im->height, nullptr, histo.data());
            dip::getStretchTable16(histo.data(), dip::DEFAULT_SATURATED, lut.data());
            dip::applyTable16(im->pixels.data(), im->width, im->height, lut.data(), nullptr,
                              out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    const std::string photo8 = "photo/" + frame;
    // Reads the same 8-bit crop that the agreement check used, kept alive by the captured pointer.
    add("stretch8/dip/" + photo8, [=](benchmark::State& state) {
        unsigned int histo[256];
        unsigned char lut[256];
        Pixels out(n);
        for (auto _ : state) {
            dip::getMaskedHistogram(gray->data(), width, height, nullptr, histo);
            dip::getStretchTable(histo, dip::DEFAULT_SATURATED, lut);
            dip::applyTable(gray->data(), width, height, lut, nullptr, out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    add("full/dip/" + photo8, [=](benchmark::State& state) {
        unsigned int histo[256];
        unsigned char lut[256];
        Pixels out(n);
        for (auto _ : state) {
            dip::getMaskedHistogram(gray->data(), width, height, nullptr, histo);
            dip::getFullEqualizationTable(histo, lut);
            dip::applyTable(gray->data(), width, height, lut, nullptr, out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    // The check before registration found this output equal to that of the dip benchmark above,
    // byte for byte, so the two times are for the same result.
    add("full/opencv/" + photo8, [=](benchmark::State& state) {
        const cv::Mat src(height, width, CV_8UC1, gray->data());
        cv::Mat dst(height, width, CV_8UC1);
        for (auto _ : state) {
            cv::equalizeHist(src, dst);
            benchmark::DoNotOptimize(dst.data);
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    return true;
}

}  // namespace bench
