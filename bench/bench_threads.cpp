// bench_threads.cpp: dip's count, equalization and CLAHE on T threads against OpenCV's on T
// threads, and a memcpy on T threads as the memory bound. Every benchmark sets both libraries'
// thread count when it starts and gives both back 1 when it ends, as the other benchmarks of the
// program run on one thread.
#include "bench_threads.h"

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "histogram.h"
#include "methods.h"

namespace {

using Pixels = std::vector<unsigned char>;

const int LEVELS = 256;
// Both CLAHE benchmarks take the same grid and clip limit, so a change here alters the two sides
// together and keeps the comparison even.
const int TILES = 8;
const double CLIP = 40.0;

// Both libraries on T threads for the life of the object.
class Threads {
  public:
    // The counts are process-wide settings, not per object, so two of these must not overlap: the
    // first to end would put the other back on one thread.
    explicit Threads(int t) {
        dip::setThreadCount(t);
        cv::setNumThreads(t);
    }
    ~Threads() {
        dip::setThreadCount(1);
        cv::setNumThreads(1);
    }
    // A copy would run the destructor a second time and reset both libraries to one thread while
    // the original is still in use.
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
};

// The Mat is only a header over the caller's pixels: nothing is copied, and the pixels must
// outlive it. The const_cast is there because cv::Mat takes a non-const pointer; a result may go
// only to a Mat wrapped around writable memory.
cv::Mat wrap(const unsigned char* pixels, int side) {
    return cv::Mat(side, side, CV_8UC1, const_cast<unsigned char*>(pixels));
}

void calcHist(const cv::Mat& src, cv::Mat& hist) {
    const int channels[] = {0};
    const int histSize[] = {LEVELS};
    // The upper bound is exclusive, so 0 to 256 over 256 bins gives each level a bin of its own,
    // 255 included.
    const float range[] = {0, LEVELS};
    const float* ranges[] = {range};
    cv::calcHist(&src, 1, channels, cv::Mat(), hist, 1, histSize, ranges);
}

// memcpy of n bytes on t threads of oneTBB, as dip runs its chunks: an arena of t, four chunks of
// whole pages a thread.
void copyInChunks(unsigned char* dst, const unsigned char* src, std::size_t n, int t) {
    const std::size_t page = 4096;
    // Rounds a quarter of a thread's share up to whole pages: for n = 67108864 (side 8192) and t =
    // 8, n / 32 = 2097152, already 512 pages; for n = 10000 and t = 4, 625 becomes 4096.
    const std::size_t chunk = (n / (4 * static_cast<std::size_t>(t)) + page - 1) / page * page;
    tbb::task_arena arena(t);
    arena.execute([&] {
        // With simple_partitioner the range is halved until no piece exceeds chunk, so chunk is an
        // upper limit on a piece's size. The pieces don't overlap, so the copies need no locking.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, chunk),
            [&](const tbb::blocked_range<std::size_t>& r) {
                std::memcpy(dst + r.begin(), src + r.begin(), r.size());
            },
            tbb::simple_partitioner());
    });
}

}  // namespace

namespace bench {

void registerThreads(const std::vector<std::pair<std::string, const unsigned char*>>& images,
                     const std::vector<std::string>& clahe, int side) {
    const std::size_t n = static_cast<std::size_t>(side) * side;
    // The benchmarks run after registerThreads has returned, so n and fn are captured by value.
    // The byte count is set after fn, once its loop has finished and the iterations are known.
    // Real time is used because the main thread's CPU time would leave out the other threads'
    // work.
    auto add = [n](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(
            name.c_str(),
            [=](benchmark::State& state) {
                fn(state);
                state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
            })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (int t : THREAD_COUNTS) {
        const std::string prefix = "threads/" + std::to_string(t) + "/";
        for (const auto& [image, pixels] : images) {
            // A plain copy of the pointer, because a structured binding can't portably be captured
            // by a lambda in C++17. Only the pointer is copied, hence the caller's duty to keep
            // the pixels alive.
            const unsigned char* p = pixels;
            add(prefix + "histogram/dip/" + image, [=](benchmark::State& state) {
                // Made inside the benchmark body, not at registration: otherwise the counts would
                // be set and reset long before the timing starts.
                const Threads threads(t);
                unsigned int histo[LEVELS];
                for (auto _ : state) {
                    dip::getHistogram(p, side, side, histo, LEVELS);
                    benchmark::DoNotOptimize(histo);
                    benchmark::ClobberMemory();
                }
            });
            add(prefix + "histogram/opencv/" + image, [=](benchmark::State& state) {
                const Threads threads(t);
                const cv::Mat src = wrap(p, side);
                cv::Mat hist;
                for (auto _ : state) {
                    calcHist(src, hist);
                    benchmark::DoNotOptimize(hist.data);
                    benchmark::ClobberMemory();
                }
            });
            add(prefix + "equalize/dip/" + image, [=](benchmark::State& state) {
                const Threads threads(t);
                // Filling the buffer here touches its pages before the timed loop, which then
                // doesn't pay for their first use.
                Pixels dst(n, 0);
                for (auto _ : state) {
                    dip::equalizeHistogram(p, side, side, dst.data());
                    benchmark::DoNotOptimize(dst.data());
                    benchmark::ClobberMemory();
                }
            });
            add(prefix + "equalize/opencv/" + image, [=](benchmark::State& state) {
                const Threads threads(t);
                Pixels out(n, 0);
                const cv::Mat src = wrap(p, side);
                // The size and type already match what cv::equalizeHist needs, so it writes into
                // out instead of allocating.
                cv::Mat dst = wrap(out.data(), side);
                for (auto _ : state) {
                    cv::equalizeHist(src, dst);
                    benchmark::DoNotOptimize(dst.data);
                    benchmark::ClobberMemory();
                }
            });
        }
        for (const auto& [image, pixels] : images) {
            bool wanted = false;
            // Names must match exactly; one in clahe that no image bears registers nothing.
            for (const std::string& name : clahe) wanted = wanted || name == image;
            if (!wanted) continue;
            const unsigned char* p = pixels;
            add(prefix + "clahe/dip/" + image, [=](benchmark::State& state) {
                const Threads threads(t);
                Pixels out(n);
                for (auto _ : state) {
                    dip::clahe(p, side, side, out.data(), TILES, TILES, CLIP);
                    benchmark::DoNotOptimize(out.data());
                    benchmark::ClobberMemory();
                }
            });
            add(prefix + "clahe/opencv/" + image, [=](benchmark::State& state) {
                const Threads threads(t);
                // Created once, outside the loop, so that only apply is timed.
                const cv::Ptr<cv::CLAHE> apply = cv::createCLAHE(CLIP, cv::Size(TILES, TILES));
                const cv::Mat src = wrap(p, side);
                cv::Mat dst(side, side, CV_8UC1);
                for (auto _ : state) {
                    apply->apply(src, dst);
                    benchmark::DoNotOptimize(dst.data);
                    benchmark::ClobberMemory();
                }
            });
        }
        // Needs at least one image. One copy benchmark per thread count is enough, as memcpy's
        // work doesn't depend on the pixel values.
        const unsigned char* first = images.front().second;
        // No Threads object here: copyInChunks limits itself to t threads through its own arena
        // and calls neither library.
        add(prefix + "memcpy", [=](benchmark::State& state) {
            Pixels dst(n, 0);
            for (auto _ : state) {
                copyInChunks(dst.data(), first, n, t);
                benchmark::DoNotOptimize(dst.data());
                benchmark::ClobberMemory();
            }
        });
    }
}

}  // namespace bench
