// bench_main.cpp: dip's histogram and equalization and Image::Bmp's reader and writer, timed side
// by side with OpenCV's counterparts on the same images, on one thread, with memcpy of the same
// bytes as the memory bound.
//
// The images are square, HISTVIEW_BENCH_SIZE pixels on a side (8192 when unset), of these kinds:
// narrow normal noise (mean 128, standard deviation 6), wider normal noise (deviation 15),
// uniform noise, a constant level (every pixel hits one counter), a photo-like image (smooth
// shading with mild noise, and flat areas), two levels alternating pixel by pixel, a binary scan
// (two levels in blocks), four levels at random, and a horizontal gradient (every level in runs
// of side / 256 pixels). Each counting strategy of dip is also timed forced, so that the report
// can check the calibrated choice against the best of them; and the SSSE3 remap alone and right
// after every AVX2 and AVX-512 kernel, so that it can check that none leaves AVX state dirty.
// The reader and writer use an 8-bit file of the normal image and a 24-bit file of uniform noise,
// written once to a temporary folder (HISTVIEW_BENCH_DIR, or the system's) and read again from the
// warm page cache. cv::imread gets IMREAD_UNCHANGED, so that it decodes to the file's own depth as
// Image::Bmp::read does: one gray channel for the 8-bit gray file, three for the 24-bit one.
// The methods' benchmarks are bench_methods.cpp's; the same count, equalization and CLAHE on
// several threads against OpenCV's on as many, bench_threads.cpp's (uniform, normal, photo-like
// and constant images; CLAHE on the first and the third).
//
// The JSON output's context names the processor (cpu_model) and dip's path (dip_path: the best
// the processor has, or the one HISTVIEW_DIP_PATH asks for).
//
// Before timing anything the program checks that our counts equal cv::calcHist's and that both
// readers give the same pixels; on a mismatch it says so and exits with status 1.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "Bmp.h"
#include "bench_dip16.h"
#include "bench_methods.h"
#include "bench_threads.h"
#include "histogram.h"
#include "histogram_kernels.h"

namespace {

namespace fs = std::filesystem;

using Pixels = std::vector<unsigned char>;

const int LEVELS = 256;

int sideLength() {
    const char* text = std::getenv("HISTVIEW_BENCH_SIZE");
    const int side = text ? std::atoi(text) : 8192;
    if (side <= 0 || side > 8192) {
        std::cerr << "HISTVIEW_BENCH_SIZE must be 1 to 8192\n";
        std::exit(2);
    }
    return side;
}

struct Kind {
    const char* name;
    Pixels pixels;
};

// Smooth shading, two slow waves across the frame (levels about 40 to 215), with mild noise
// (standard deviation 1.5), and flat areas without noise, as clipped highlights and shadows and
// plain backdrops are in photographs: the top fifth at 250, a disc at 0 and a rectangle at 90,
// about a third of the frame.
Pixels photoLike(int side, std::mt19937_64& random) {
    const double pi = 3.14159265358979323846;
    std::vector<float> across(side);
    std::vector<float> down(side);
    for (int k = 0; k < side; ++k) {
        const double t = (k + 0.5) / side;
        across[k] = static_cast<float>(60.0 * std::sin(2 * pi * 0.6 * t + 1.0));
        down[k] = static_cast<float>(27.0 * std::cos(2 * pi * 0.8 * t));
    }
    std::normal_distribution<float> noise(0.0f, 1.5f);
    Pixels p(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double u = (x + 0.5) / side - 0.7;
            const double v = (y + 0.5) / side - 0.6;
            float level = 128.0f + across[x] + down[y] + noise(random) + 0.5f;
            if (y < side / 5) level = 250;
            if (u * u + v * v < 0.18 * 0.18) level = 0;
            if (x > side / 10 && x < side * 4 / 10 && y > side / 2 && y < side * 8 / 10) level = 90;
            p[static_cast<std::size_t>(y) * side + x] =
                static_cast<unsigned char>(level < 0     ? 0
                                           : level > 255 ? 255
                                                         : level);
        }
    }
    return p;
}

unsigned char clamped(float v) {
    return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
}

Kind normalNoise(const char* name, float deviation, std::size_t n, std::mt19937_64& random) {
    Kind kind{name, Pixels(n)};
    std::normal_distribution<float> level(128.0f, deviation);
    for (unsigned char& p : kind.pixels) p = clamped(level(random) + 0.5f);
    return kind;
}

// Two levels in runs of 1 to 400 pixels, as text and lines on a scanned page.
Pixels binaryScan(std::size_t n, std::mt19937_64& random) {
    Pixels p(n);
    unsigned char level = 255;
    for (std::size_t i = 0; i < n;) {
        const std::size_t run = 1 + random() % 400;
        for (std::size_t k = 0; k < run && i < n; ++k) p[i++] = level;
        level = level == 255 ? 20 : 255;
    }
    return p;
}

std::vector<Kind> makeImages(int side) {
    const std::size_t n = static_cast<std::size_t>(side) * side;
    std::mt19937_64 random(20240531);
    std::vector<Kind> kinds;
    kinds.push_back(normalNoise("normal", 6.0f, n, random));
    Kind uniform{"uniform", Pixels(n)};
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t bits = random();
        std::memcpy(uniform.pixels.data() + i, &bits, n - i < 8 ? n - i : 8);
    }
    kinds.push_back(std::move(uniform));
    kinds.push_back(Kind{"constant", Pixels(n, 128)});
    kinds.push_back(Kind{"photo", photoLike(side, random)});
    kinds.push_back(normalNoise("normal15", 15.0f, n, random));
    Kind alternating{"alternating", Pixels(n)};
    for (std::size_t i = 0; i < n; ++i) alternating.pixels[i] = i % 2 ? 180 : 60;
    kinds.push_back(std::move(alternating));
    kinds.push_back(Kind{"binary", binaryScan(n, random)});
    Kind four{"four", Pixels(n)};
    for (std::size_t i = 0; i < n; i += 32) {
        const std::uint64_t bits = random();
        for (std::size_t k = 0; k < 32 && i + k < n; ++k)
            four.pixels[i + k] = static_cast<unsigned char>(85 * (bits >> (2 * k) & 3));
    }
    kinds.push_back(std::move(four));
    Kind gradient{"gradient", Pixels(n)};
    for (std::size_t i = 0; i < n; ++i)
        gradient.pixels[i] = static_cast<unsigned char>(i % side * 256 / side);
    kinds.push_back(std::move(gradient));
    return kinds;
}

cv::Mat wrap(const Pixels& pixels, int side, int type) {
    return cv::Mat(side, side, type, const_cast<unsigned char*>(pixels.data()));
}

void calcHist(const cv::Mat& src, cv::Mat& hist) {
    const int channels[] = {0};
    const int histSize[] = {LEVELS};
    const float range[] = {0, LEVELS};
    const float* ranges[] = {range};
    cv::calcHist(&src, 1, channels, cv::Mat(), hist, 1, histSize, ranges);
}

// The loop anyone would write first: one table, one increment per pixel.
void plainHistogram(const unsigned char* src, std::size_t n, unsigned int* histo) {
    for (int v = 0; v < LEVELS; ++v) histo[v] = 0;
    for (std::size_t i = 0; i < n; ++i) ++histo[src[i]];
}

// Our counts against the two others; cv::calcHist gives floats, so a count is compared as the
// float it rounds to.
bool countsAgree(const Kind& kind, int side) {
    const std::size_t n = kind.pixels.size();
    unsigned int ours[LEVELS];
    unsigned int plain[LEVELS];
    dip::getHistogram(kind.pixels.data(), side, side, ours, LEVELS);
    plainHistogram(kind.pixels.data(), n, plain);
    cv::Mat hist;
    calcHist(wrap(kind.pixels, side, CV_8UC1), hist);
    for (int v = 0; v < LEVELS; ++v) {
        if (ours[v] != plain[v] || static_cast<float>(ours[v]) != hist.at<float>(v)) {
            std::cerr << "MISMATCH: histogram of the " << kind.name << " image, level " << v
                      << ": dip " << ours[v] << ", plain " << plain[v] << ", OpenCV "
                      << hist.at<float>(v) << '\n';
            return false;
        }
    }
    return true;
}

bool readersAgree(const std::string& file, int channels) {
    Image::Bmp bmp;
    const cv::Mat theirs = cv::imread(file, cv::IMREAD_UNCHANGED);
    const bool same = bmp.read(file.c_str()) && theirs.isContinuous() &&
                      theirs.channels() == channels && theirs.depth() == CV_8U &&
                      theirs.total() * channels == static_cast<std::size_t>(bmp.getDataSize()) &&
                      std::memcmp(theirs.data, bmp.getData(), bmp.getDataSize()) == 0;
    if (!same)
        std::cerr << "MISMATCH: Image::Bmp::read and cv::imread disagree on " << file << '\n';
    return same;
}

// A strategy's name without spaces, for the benchmark names.
std::string strategyLabel(dip::kernels::Strategy strategy) {
    std::string name = dip::kernels::strategyName(strategy);
    for (char& c : name)
        if (c == ' ') c = '-';
    return name;
}

// Every benchmark handles the same number of bytes as its peer; the rate is reported per byte of
// image.
void finish(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void registerAll(const std::vector<Kind>& kinds, int side, const std::string& file8,
                 const std::string& file24, const Pixels& rgb, const std::string& dir) {
    const std::size_t n = static_cast<std::size_t>(side) * side;
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };

    for (const Kind& kind : kinds) {
        const Kind* k = &kind;
        const std::string image = kind.name;
        add("histogram/dip/" + image, [=](benchmark::State& state) {
            unsigned int histo[LEVELS];
            for (auto _ : state) {
                dip::getHistogram(k->pixels.data(), side, side, histo, LEVELS);
                benchmark::DoNotOptimize(histo);
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
        add("histogram/opencv/" + image, [=](benchmark::State& state) {
            const cv::Mat src = wrap(k->pixels, side, CV_8UC1);
            cv::Mat hist;
            for (auto _ : state) {
                calcHist(src, hist);
                benchmark::DoNotOptimize(hist.data);
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
        for (dip::kernels::Strategy strategy :
             {dip::kernels::Strategy::EIGHT_TABLES, dip::kernels::Strategy::PAIR_TABLE,
              dip::kernels::Strategy::WIDE_PAIR_TABLE, dip::kernels::Strategy::TWO_TABLES}) {
            const std::string name = strategyLabel(strategy);
            add("strategy/" + name + "/" + image, [=](benchmark::State& state) {
                std::uint32_t counts[LEVELS];
                for (auto _ : state) {
                    dip::kernels::countBlock(dip::kernels::chosenPath(), strategy, k->pixels.data(),
                                             n, 1, n, counts);
                    benchmark::DoNotOptimize(counts);
                    benchmark::ClobberMemory();
                }
                finish(state, n);
            });
        }
        add("histogram/plain/" + image, [=](benchmark::State& state) {
            unsigned int histo[LEVELS];
            for (auto _ : state) {
                plainHistogram(k->pixels.data(), n, histo);
                benchmark::DoNotOptimize(histo);
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
        add("equalize/dip/" + image, [=](benchmark::State& state) {
            Pixels dst(n, 0);
            for (auto _ : state) {
                dip::equalizeHistogram(k->pixels.data(), side, side, dst.data());
                benchmark::DoNotOptimize(dst.data());
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
        add("equalize/opencv/" + image, [=](benchmark::State& state) {
            Pixels out(n, 0);
            const cv::Mat src = wrap(k->pixels, side, CV_8UC1);
            cv::Mat dst = wrap(out, side, CV_8UC1);
            for (auto _ : state) {
                cv::equalizeHist(src, dst);
                benchmark::DoNotOptimize(dst.data);
                benchmark::ClobberMemory();
            }
            finish(state, n);
        });
    }

    // The SSSE3 remap of the uniform image, alone and each time right after one AVX2 or AVX-512
    // kernel that this processor runs, on 64 pixels (the count on 4096): were that kernel to leave
    // the upper halves of the registers dirty, every SSE instruction after it would pay.
    if (dip::kernels::hasPath(dip::kernels::Path::AVX2)) {
        using dip::kernels::Path;
        const Pixels* uniform = &kinds[1].pixels;
        struct Before {
            std::string name;
            std::function<void(const unsigned char*, unsigned char*)> run;
        };
        const std::size_t few = 64;
        auto lut = std::make_shared<std::vector<unsigned char>>(LEVELS);
        // CLAHE's mix of one pair of tile columns whose four tables all give the level, packed
        // and as four byte planes.
        auto quads = std::make_shared<std::vector<std::uint32_t>>(LEVELS);
        auto planes = std::make_shared<std::vector<unsigned char>>(4 * LEVELS);
        for (int v = 0; v < LEVELS; ++v) {
            (*lut)[v] = static_cast<unsigned char>(255 - v);
            (*quads)[v] = 0x01010101u * static_cast<std::uint32_t>(v);
            for (int k = 0; k < 4; ++k) (*planes)[k * LEVELS + v] = static_cast<unsigned char>(v);
        }
        auto offsets = std::make_shared<std::vector<std::int32_t>>(few, 0);
        auto half = std::make_shared<std::vector<float>>(few, 0.5f);
        std::vector<Before> befores = {{"alone", nullptr}};
        befores.push_back({"after-avx2-count", [](const unsigned char* src, unsigned char*) {
                               std::uint32_t counts[LEVELS];
                               dip::kernels::countBlock(Path::AVX2,
                                                        dip::kernels::Strategy::EIGHT_TABLES, src,
                                                        4096, 1, 4096, counts);
                               benchmark::DoNotOptimize(counts);
                           }});
        // Each kernel once: the AVX-512 row's cells that name the AVX2 kernels are not repeated.
        const dip::kernels::Kernels* avx2 = &dip::kernels::kernelsOf(Path::AVX2);
        for (Path path : {Path::AVX2, Path::AVX512}) {
            if (!dip::kernels::hasPath(path)) continue;
            const dip::kernels::Kernels* k = &dip::kernels::kernelsOf(path);
            const bool first = path == Path::AVX2;
            const std::string row = std::string("after-") + dip::kernels::pathName(path);
            if (first || k->remap != avx2->remap)
                befores.push_back(
                    {row + "-remap", [=](const unsigned char* src, unsigned char* dst) {
                         k->remap(src, few, lut->data(), dst, false);
                     }});
            if (first || k->claheRow != avx2->claheRow)
                befores.push_back(
                    {row + "-clahe", [=](const unsigned char* src, unsigned char* dst) {
                         k->claheRow(src, few, quads->data(), planes->data(), offsets->data(),
                                     half->data(), half->data(), 0.5f, 0.5f, dst);
                     }});
            if (first || k->keepChroma != avx2->keepChroma)
                befores.push_back(
                    {row + "-chroma", [=](const unsigned char* src, unsigned char* dst) {
                         k->keepChroma(src, src + 3 * few, src + 4 * few, few, dst);
                     }});
        }
        for (const Before& before : befores) {
            add("remap/ssse3/" + before.name, [=](benchmark::State& state) {
                const auto& ssse3 = dip::kernels::kernelsOf(Path::SSSE3);
                Pixels dst(n, 0);
                Pixels small(3 * few, 0);
                for (auto _ : state) {
                    if (before.run) {
                        before.run(uniform->data(), small.data());
                        benchmark::DoNotOptimize(small.data());
                    }
                    ssse3.remap(uniform->data(), n, lut->data(), dst.data(), false);
                    benchmark::DoNotOptimize(dst.data());
                    benchmark::ClobberMemory();
                }
                finish(state, n);
            });
        }
    }

    const struct {
        const char* name;
        std::string file;
        int channels;
    } files[] = {{"8bit", file8, 1}, {"24bit", file24, 3}};
    for (const auto& f : files) {
        const std::string file = f.file;
        const std::size_t bytes = n * f.channels;
        add(std::string("read/dip/") + f.name, [=](benchmark::State& state) {
            Image::Bmp bmp;
            for (auto _ : state) {
                if (!bmp.read(file.c_str())) state.SkipWithError(bmp.getError());
                benchmark::DoNotOptimize(bmp.getData());
            }
            finish(state, bytes);
        });
        add(std::string("read/opencv/") + f.name, [=](benchmark::State& state) {
            for (auto _ : state) {
                const cv::Mat image = cv::imread(file, cv::IMREAD_UNCHANGED);
                if (image.empty()) state.SkipWithError("cv::imread failed");
                benchmark::DoNotOptimize(image.data);
            }
            finish(state, bytes);
        });
    }

    const struct {
        const char* name;
        const Pixels* pixels;
        int channels;
    } images[] = {{"8bit", &kinds[0].pixels, 1}, {"24bit", &rgb, 3}};
    for (const auto& img : images) {
        const Pixels* pixels = img.pixels;
        const int channels = img.channels;
        const std::string ours = dir + "/save-dip-" + img.name + ".bmp";
        const std::string theirs = dir + "/save-opencv-" + img.name + ".bmp";
        const std::size_t bytes = n * channels;
        add(std::string("save/dip/") + img.name, [=](benchmark::State& state) {
            Image::Bmp bmp;
            for (auto _ : state) {
                if (!bmp.save(ours.c_str(), side, side, channels, pixels->data()))
                    state.SkipWithError(bmp.getError());
            }
            finish(state, bytes);
        });
        add(std::string("save/opencv/") + img.name, [=](benchmark::State& state) {
            const cv::Mat src = wrap(*pixels, side, CV_8UC(channels));
            for (auto _ : state) {
                if (!cv::imwrite(theirs, src)) state.SkipWithError("cv::imwrite failed");
            }
            finish(state, bytes);
        });
        add(std::string("memcpy/") + img.name, [=](benchmark::State& state) {
            Pixels dst(bytes, 0);
            for (auto _ : state) {
                std::memcpy(dst.data(), pixels->data(), bytes);
                benchmark::DoNotOptimize(dst.data());
                benchmark::ClobberMemory();
            }
            finish(state, bytes);
        });
    }
}

// The processor's name as the kernel gives it, or "unknown".
std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        const std::size_t colon = line.find(':');
        if (line.rfind("model name", 0) == 0 && colon != std::string::npos)
            return line.substr(colon + 2);
    }
    return "unknown";
}

// The time-stamp counter's rate in GHz over 50 ms, so that the report can give cycles per pixel;
// "0" where there is none.
std::string timeStampGhz() {
#if defined(__x86_64__) || defined(__i386__)
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = __rdtsc();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) {
    }
    const std::uint64_t last = __rdtsc();
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return std::to_string((last - first) / ns);
#else
    return "0";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("cpu_model", cpuModel());
    benchmark::AddCustomContext("tsc_ghz", timeStampGhz());
    benchmark::AddCustomContext("dip_path", dip::kernels::pathName(dip::kernels::chosenPath()));
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    cv::setNumThreads(1);

    const int side = sideLength();
    const std::vector<Kind> kinds = makeImages(side);
    Pixels rgb(static_cast<std::size_t>(side) * side * 3);
    std::mt19937 random(7);
    for (unsigned char& p : rgb) p = static_cast<unsigned char>(random());

    const char* dirVar = std::getenv("HISTVIEW_BENCH_DIR");
    const fs::path base = dirVar ? fs::path(dirVar) : fs::temp_directory_path();
    const fs::path dir = base / ("histview-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string file8 = (dir / "normal-8bit.bmp").string();
    const std::string file24 = (dir / "uniform-24bit.bmp").string();

    int status = 0;
    Image::Bmp writer;
    if (!writer.save(file8.c_str(), side, side, 1, kinds[0].pixels.data()) ||
        !writer.save(file24.c_str(), side, side, 3, rgb.data())) {
        std::cerr << "Cannot write the benchmark files in " << dir << ": " << writer.getError()
                  << '\n';
        status = 1;
    }
    for (const Kind& kind : kinds)
        if (status == 0 && !countsAgree(kind, side)) status = 1;
    if (status == 0 && !(readersAgree(file8, 1) && readersAgree(file24, 3))) status = 1;

    // The strategy dip's calibration takes for each image, in this process, for the report.
    for (const Kind& kind : kinds) {
        const std::size_t n = kind.pixels.size();
        benchmark::AddCustomContext(std::string("strategy_") + kind.name,
                                    dip::kernels::strategyName(dip::kernels::calibratedStrategy(
                                        kind.pixels.data(), n, 1, n)));
    }
    auto pixelsOf = [&kinds](const std::string& name) {
        for (const Kind& kind : kinds)
            if (kind.name == name) return kind.pixels.data();
        return kinds[0].pixels.data();
    };
    if (status == 0 &&
        !bench::registerMethods(pixelsOf("uniform"), pixelsOf("photo"), side, dirVar ? dirVar : ""))
        status = 1;
    if (status == 0 && !bench::registerDip16(pixelsOf("photo"), side, dirVar ? dirVar : ""))
        status = 1;
    if (status == 0) {
        registerAll(kinds, side, file8, file24, rgb, dir.string());
        std::vector<std::pair<std::string, const unsigned char*>> threaded;
        for (const char* name : {"uniform", "normal", "photo", "constant"})
            threaded.emplace_back(name, pixelsOf(name));
        bench::registerThreads(threaded, {"uniform", "photo"}, side);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
