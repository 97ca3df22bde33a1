// bench_methods.cpp: dip's CLAHE, histogram matching, exact matching and colour with chroma
// kept, timed against OpenCV on the same images, one thread. The exact matching's peer is
// scikit-image's match_histograms, run by bench/exact_skimage.py from scripts/bench.sh.
#include "bench_methods.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "colour.h"
#include "histogram.h"
#include "methods.h"

namespace {

using Pixels = std::vector<unsigned char>;

// CLAHE with OpenCV's own default clip limit, 40, on an 8 x 8 grid: the setting its cost is
// usually quoted at.
const int TILES = 8;
// cv::createCLAHE defaults to this clip limit and to an 8 x 8 grid, but both are passed explicitly
// to each library so that the two always work with the same setting.
const double CLIP = 40.0;

// One gray picture, a byte per pixel, rows packed without padding, so gray holds exactly width *
// height bytes. The name ends up in benchmark names and mismatch messages.
struct Image {
    std::string name;
    int width, height;
    Pixels gray;
};

// The centre of a side x side image, cut to width x height.
Image centre(const std::string& name, const unsigned char* pixels, int side, int width,
             int height) {
    Image image{name, width, height, Pixels(static_cast<std::size_t>(width) * height)};
    // The margins round down, so an odd remainder leaves the extra column or row at the right or
    // bottom; a side of 8192 and a width of 4000 give x0 = 2096. The cut must not exceed the side,
    // or the offsets turn negative and the index leaves the source.
    const int x0 = (side - width) / 2;
    const int y0 = (side - height) / 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.gray[static_cast<std::size_t>(y) * width + x] =
                pixels[static_cast<std::size_t>(y0 + y) * side + x0 + x];
    return image;
}

// The Mat only borrows the bytes: the vector must outlive it and keep its size. The const is cast
// away because cv::Mat takes a plain pointer, so a wrapped image may serve only as a source.
cv::Mat wrap(const Pixels& pixels, int width, int height, int type) {
    return cv::Mat(height, width, type, const_cast<unsigned char*>(pixels.data()));
}

// Items are pixels, not bytes, so a colour pixel of three bytes still counts once and the gray and
// colour rates compare directly. Call it after the timing loop, when the iteration count is final.
void finish(benchmark::State& state, std::size_t pixels) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// Demands equality byte for byte, so that the CLAHE timings that follow compare two ways to the
// same result.
bool claheAgrees(const Image& image) {
    Pixels ours(image.gray.size());
    cv::Mat theirs;
    dip::clahe(image.gray.data(), image.width, image.height, ours.data(), TILES, TILES, CLIP);
    cv::createCLAHE(CLIP, cv::Size(TILES, TILES))
        ->apply(wrap(image.gray, image.width, image.height, CV_8UC1), theirs);
    // The comparison reads theirs.data as one unbroken run, which holds only for a continuous Mat.
    if (theirs.isContinuous() && std::equal(ours.begin(), ours.end(), theirs.data)) return true;
    std::cerr << "MISMATCH: dip::clahe and cv::CLAHE differ on " << image.name << '\n';
    return false;
}

// The output histogram of exact matching with a uniform target is flat within one count,
// and matching with it keeps the order of the levels.
bool rulesHold(const Image& image) {
    const std::size_t n = image.gray.size();
    const std::vector<unsigned int> uniform(dip::LEVELS, 1);
    Pixels out(n);
    dip::specifyHistogramExact(image.gray.data(), image.width, image.height, uniform.data(),
                               out.data());
    std::vector<std::size_t> counts(dip::LEVELS, 0);
    for (unsigned char v : out) ++counts[v];
    bool flat = true;
    // The counts may differ by one because n need not divide evenly: with 256 levels, 1000 pixels
    // must leave 3 or 4 at each level.
    for (std::size_t c : counts) flat = flat && c >= n / dip::LEVELS && c <= n / dip::LEVELS + 1;
    // Matching: one output level per input level, never decreasing.
    Pixels matched(n);
    dip::matchHistogram(image.gray.data(), image.width, image.height, uniform.data(),
                        matched.data());
    // -1 marks an input level not met yet. The first pixel of a level records its output, and each
    // later pixel of that level must repeat it.
    std::vector<int> lut(dip::LEVELS, -1);
    bool ordered = true;
    for (std::size_t i = 0; i < n; ++i) {
        int& level = lut[image.gray[i]];
        ordered = ordered && (level < 0 || level == matched[i]);
        level = matched[i];
    }
    for (int v = 0, last = 0; v < dip::LEVELS; ++v) {
        // Levels absent from the image have no output to judge, so each level is compared with the
        // nearest lower one that is present. Equal outputs pass, since matching may merge levels.
        if (lut[v] < 0) continue;
        ordered = ordered && lut[v] >= last;
        last = lut[v];
    }
    if (flat && ordered) return true;
    std::cerr << "MISMATCH: exact matching or matching breaks its rule on " << image.name << '\n';
    return false;
}

// A colour image whose BT.601 gray is near the photo-like one: red and blue pulled apart around it.
void colourOf(const Image& image, Pixels& rgb, Pixels& gray) {
    const std::size_t n = image.gray.size();
    rgb.resize(3 * n);
    gray.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int v = image.gray[i];
        // Both shifts stop at the ends of the byte range: a level of 230 gives red 255 and blue
        // 190.
        const int r = v + 40 > 255 ? 255 : v + 40;
        const int b = v - 40 < 0 ? 0 : v - 40;
        rgb[3 * i] = static_cast<unsigned char>(r);
        rgb[3 * i + 1] = static_cast<unsigned char>(v);
        rgb[3 * i + 2] = static_cast<unsigned char>(b);
        // The weights add up to 1000 and the 500 rounds to nearest. A level of 100 gives red 140
        // and blue 60, and so (41860 + 58700 + 6840 + 500) / 1000 = 107, near the original but not
        // equal to it.
        gray[i] = static_cast<unsigned char>((299 * r + 587 * v + 114 * b + 500) / 1000);
    }
}

// The core clock in GHz: a chain of dependent additions, one cycle each, timed. 0 where the chain
// cannot be written.
double clockGhz() {
#if defined(__x86_64__) || defined(__i386__)
    // Eight additions an iteration, so that the loop's own instructions hide beside the chain.
    const long iterations = 50000000;
    std::uint64_t x = 0;
    const auto start = std::chrono::steady_clock::now();
    // Each addition needs the result of the one before, so the processor cannot overlap them;
    // volatile keeps the compiler from dropping a chain whose result is never used.
    for (long i = 0; i < iterations; ++i)
        asm volatile(
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
            : "+r"(x));
    const auto stop = std::chrono::steady_clock::now();
    // Additions per nanosecond are cycles per nanosecond, hence GHz: the 400 million additions
    // taking 100 ms would give 4.
    return 8.0 * iterations / std::chrono::duration<double, std::nano>(stop - start).count();
#else
    return 0;
#endif
}

bool writePgm(const Image& image, const std::string& path) {
    std::ofstream file(path, std::ios::binary);
    file << "P5\n" << image.width << ' ' << image.height << "\n255\n";
    file.write(reinterpret_cast<const char*>(image.gray.data()),
               static_cast<std::streamsize>(image.gray.size()));
    // A file that could not be opened leaves the stream failed and the writes above without
    // effect, so that case also ends here as false.
    return static_cast<bool>(file);
}

}  // namespace

namespace bench {

// Cuts the images, checks the results, and only then registers the benchmarks, so a false return,
// with its reason already on std::cerr, leaves none registered. Both inputs must hold side * side
// bytes; they are copied, so the caller may free them afterwards. An empty dir skips the PGM file,
// but a null one is not allowed.
bool registerMethods(const unsigned char* uniform, const unsigned char* photo, int side,
                     const char* dir) {
    // The frame shrinks with the side: 8192 gives 4000 x 3000 and 1024 gives 500 x 375. Sides of 1
    // or 2 would round down to zero, hence the floor of 1.
    const int width = side * 4000 / 8192 > 0 ? side * 4000 / 8192 : 1;
    const int height = side * 3000 / 8192 > 0 ? side * 3000 / 8192 : 1;
    const std::string square = std::to_string(side) + "x" + std::to_string(side);
    const std::string frame = std::to_string(width) + "x" + std::to_string(height);
    // Shared with the benchmarks, which run after this returns.
    using Shared = std::shared_ptr<const Image>;
    const Shared images[] = {
        std::make_shared<const Image>(centre("uniform/" + square, uniform, side, side, side)),
        std::make_shared<const Image>(centre("photo/" + square, photo, side, side, side)),
        std::make_shared<const Image>(centre("uniform/" + frame, uniform, side, width, height)),
        std::make_shared<const Image>(centre("photo/" + frame, photo, side, width, height))};
    // Index 3 is the photo-like frame, here and where im is set below, so the order of the array
    // matters.
    const Image& framePhoto = *images[3];
    for (const Shared& image : images)
        if (!claheAgrees(*image)) return false;
    if (!rulesHold(framePhoto)) return false;
    // This goes straight into dir and not into the per-process folder that main deletes at the
    // end, so the picture outlasts the run.
    if (*dir && !writePgm(framePhoto, std::string(dir) + "/photo-" + frame + ".pgm")) {
        std::cerr << "Cannot write the photo-like image in " << dir << '\n';
        return false;
    }

    // Must come before the benchmarks run, because the context is printed at the head of the
    // report. The clock is measured once, here.
    benchmark::AddCustomContext("clock_ghz", std::to_string(clockGhz()));

    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (const Shared& im : images) {
        // Although im is a reference, [=] copies the shared_ptr it names, and that copy keeps the
        // image alive until the benchmark runs.
        add("clahe/dip/" + im->name, [=](benchmark::State& state) {
            // Allocated and zeroed outside the loop, so that neither the allocation nor the first
            // touch of its pages is timed.
            Pixels out(im->gray.size());
            for (auto _ : state) {
                dip::clahe(im->gray.data(), im->width, im->height, out.data(), TILES, TILES, CLIP);
                benchmark::DoNotOptimize(out.data());
                benchmark::ClobberMemory();
            }
            finish(state, im->gray.size());
        });
        add("clahe/opencv/" + im->name, [=](benchmark::State& state) {
            const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(CLIP, cv::Size(TILES, TILES));
            const cv::Mat src = wrap(im->gray, im->width, im->height, CV_8UC1);
            // Already of the size and type that apply needs, so OpenCV writes into this buffer
            // instead of allocating one in the first pass.
            cv::Mat dst(im->height, im->width, CV_8UC1);
            for (auto _ : state) {
                clahe->apply(src, dst);
                benchmark::DoNotOptimize(dst.data);
                benchmark::ClobberMemory();
            }
            finish(state, im->gray.size());
        });
    }

    // Copies the handle, not the picture: a [=] lambda that named framePhoto would copy the whole
    // Image.
    const Shared im = images[3];
    const std::size_t n = framePhoto.gray.size();
    add("match/dip/photo/" + frame, [=](benchmark::State& state) {
        const std::vector<unsigned int> target(dip::LEVELS, 1);
        Pixels out(n);
        for (auto _ : state) {
            dip::matchHistogram(im->gray.data(), im->width, im->height, target.data(), out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    // Equalization stands in as the peer because the target of equal counts also asks for a flat
    // histogram. The two outputs are not compared; rulesHold checks dip's alone.
    add("match/opencv/photo/" + frame, [=](benchmark::State& state) {
        const cv::Mat src = wrap(im->gray, im->width, im->height, CV_8UC1);
        cv::Mat dst(im->height, im->width, CV_8UC1);
        for (auto _ : state) {
            cv::equalizeHist(src, dst);
            benchmark::DoNotOptimize(dst.data);
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    add("exact/dip/photo/" + frame, [=](benchmark::State& state) {
        const std::vector<unsigned int> target(dip::LEVELS, 1);
        Pixels out(n);
        for (auto _ : state) {
            dip::specifyHistogramExact(im->gray.data(), im->width, im->height, target.data(),
                                       out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });

    // Colour: ours is equalization of the gray the picture comes with, then the chroma kept;
    // OpenCV's the YCrCb recipe, Y equalized.
    Pixels rgbPixels, grayPixels;
    colourOf(framePhoto, rgbPixels, grayPixels);
    // The three colour benchmarks share these buffers, const so that none can change another's
    // input.
    const auto rgb = std::make_shared<const Pixels>(std::move(rgbPixels));
    const auto gray = std::make_shared<const Pixels>(std::move(grayPixels));
    add("colour/dip/photo/" + frame, [=](benchmark::State& state) {
        Pixels equalized(n);
        Pixels out(3 * n);
        for (auto _ : state) {
            // Both steps are timed, and in this order, since keepChroma reads the equalized gray
            // as the new gray.
            dip::equalizeHistogram(gray->data(), im->width, im->height, equalized.data());
            dip::keepChroma(rgb->data(), gray->data(), equalized.data(), im->width, im->height,
                            out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    add("colour/opencv/photo/" + frame, [=](benchmark::State& state) {
        const cv::Mat src = wrap(*rgb, im->width, im->height, CV_8UC3);
        cv::Mat ycrcb, y, dst;
        for (auto _ : state) {
            cv::cvtColor(src, ycrcb, cv::COLOR_RGB2YCrCb);
            cv::extractChannel(ycrcb, y, 0);
            // Only the extracted Y plane is equalized, in place; Cr and Cb stay in ycrcb untouched
            // until Y is put back.
            cv::equalizeHist(y, y);
            cv::insertChannel(y, ycrcb, 0);
            cv::cvtColor(ycrcb, dst, cv::COLOR_YCrCb2RGB);
            benchmark::DoNotOptimize(dst.data);
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    add("colour/keepChroma/photo/" + frame, [=](benchmark::State& state) {
        Pixels out(3 * n);
        for (auto _ : state) {
            // The photo's own gray serves as the new gray, which leaves equalization out and times
            // the chroma step alone. It differs from the gray of the colour picture, as 100 does
            // from 107, so the pixels still have to change.
            dip::keepChroma(rgb->data(), gray->data(), im->gray.data(), im->width, im->height,
                            out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        finish(state, n);
    });
    return true;
}

}  // namespace bench
